/*
 * Binds an agent's send and state calls into an IcePath, each lambda holding its own shared
 * reference.
 */
#include "channels/ice_path.h"

#include "ice/ice_agent.h"

namespace sorvane {

IcePath IcePathOf(std::shared_ptr<IceAgent> agent) {
  IcePath path;
  if (!agent) return path;
  path.send = [agent](const uint8_t* data, size_t size) { return agent->Send(data, size); };
  path.component_state = [agent] { return agent->GetComponentState(); };
  return path;
}

}  // namespace sorvane
