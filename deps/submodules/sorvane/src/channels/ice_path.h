#pragma once

// How a channel reaches the ICE agent for its RTCP: the agent's send and
// component state, as functions so channels can be driven without one.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace sorvane {

class IceAgent;

// Component states meaning the agent is gone.
inline constexpr int kIceStateAgentDestroyed = 7;
inline constexpr int kIceStateNoAgent = 8;

struct IcePath {
  std::function<int(const uint8_t* data, size_t size)> send;
  std::function<int()> component_state;

  bool present() const { return static_cast<bool>(send); }
};

// Empty for a null agent. The path keeps the agent alive.
IcePath IcePathOf(std::shared_ptr<IceAgent> agent);

}  // namespace sorvane
