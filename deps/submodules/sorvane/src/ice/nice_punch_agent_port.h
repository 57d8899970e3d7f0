#pragma once

// The punch runtime's view of component 1 of a NiceAgent stream, through the
// ICE library seam. Runs on the agent's main-context thread, as the
// library's punch socket calls require.

#include <agent.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "ice/ice_library.h"
#include "ice/network_interfaces.h"
#include "ice/punch_agent_port.h"

namespace sorvane {

// A candidate in the runtime's terms: numeric IPs with their ports.
PunchCandidate PunchCandidateOf(const NiceCandidate& candidate);
// Nothing when `address` is no numeric IP.
std::optional<NiceAddress> NiceAddressOf(const PunchAddress& address);

class NicePunchAgentPort final : public PunchAgentPort {
 public:
  // `agent` and `interfaces` must outlive the port.
  NicePunchAgentPort(std::shared_ptr<IceLibrary> library, NiceAgent* agent, guint stream,
                     const NetworkInterfaceSource& interfaces);

  void SendControl(std::span<const uint8_t> frame) override;
  std::vector<PunchCandidate> RemoteCandidates() override;
  std::vector<PunchCandidate> LocalCandidates() override;
  bool ComponentConnected() override;
  std::optional<bool> SelectedPairRelayed() override;
  uint32_t InterfaceIndex(const PunchAddress& local) override;
  int64_t MonotonicUs() override;

  std::optional<Opened> PunchOpen(uint64_t owner, const PunchAddress& local, bool pool) override;
  bool PunchSend(uint64_t owner, uint64_t socket_id, const PunchAddress& to, std::span<const uint8_t> frame) override;
  bool PunchPromote(uint64_t owner, uint64_t socket_id, const PunchAddress& remote) override;
  void PunchStop(uint64_t owner, bool force) override;

 private:
  static constexpr guint kComponent = 1;

  const std::shared_ptr<IceLibrary> library_;
  NiceAgent* const agent_;
  const guint stream_;
  const NetworkInterfaceSource& interfaces_;
};

}  // namespace sorvane
