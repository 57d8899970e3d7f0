#pragma once

#include <memory>
#include <string>

#include "pc/connection_info.h"
#include "pc/connection_interface.h"
#include "pc/signal_sender.h"

namespace sorvane {

// Makes the connection object for one remote user (native or browser peer).
class ConnectionFactory {
 public:
  virtual ~ConnectionFactory() = default;
  virtual std::shared_ptr<ConnectionInterface> Create(const ConnectionInfo& info,
                                                      ConnectionCallbacks callbacks,
                                                      std::shared_ptr<SignalSender> sender) = 0;
};

}  // namespace sorvane
