#pragma once

#include <memory>
#include <string>

#include "common/system_clock.h"
#include "pc/connection_info.h"
#include "pc/connection_interface.h"
#include "transport/signal_sender.h"

namespace sorvane {

// Makes the connection object for one remote user (native or browser peer).
class ConnectionFactory {
 public:
  virtual ~ConnectionFactory() = default;
  // The peer's clock and stream lists, handed over when the peer starts.
  virtual void SetClock(std::shared_ptr<SystemClock> /*clock*/) {}
  virtual void SetMediaStreams(const MediaStreamIds& /*streams*/) {}
  virtual std::shared_ptr<ConnectionInterface> Create(const ConnectionInfo& info,
                                                      ConnectionCallbacks callbacks,
                                                      std::shared_ptr<SignalSender> sender) = 0;
};

}  // namespace sorvane
