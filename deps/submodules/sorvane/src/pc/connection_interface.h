#pragma once

#include <cstdint>

#include "pc/ice_work_msg.h"

namespace sorvane {

// The per-remote-user connection as the peer connection drives it. The
// media-side operations belong to the connection classes.
class ConnectionInterface {
 public:
  virtual ~ConnectionInterface() = default;
  virtual int32_t Init() = 0;
  virtual void Destroy() = 0;
  virtual void ProcessIceWorkMsg(const IceWorkMsg& msg) = 0;
};

}  // namespace sorvane
