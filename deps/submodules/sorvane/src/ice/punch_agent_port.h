#pragma once

// What the punch runtime asks of the ICE agent for component 1 of its
// stream: the relayed path for control frames, the candidates, the
// component state and the library's punch sockets.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace sorvane {

struct PunchAddress {
  std::string ip;
  uint16_t port = 0;
  bool operator==(const PunchAddress&) const = default;
};

struct PunchCandidate {
  PunchAddress address;
  PunchAddress base;
  bool relayed = false;
  bool udp = true;
  bool host = false;
  std::string foundation;
};

class PunchAgentPort {
 public:
  struct Opened {
    uint64_t id = 0;
    PunchAddress bound;
  };

  virtual ~PunchAgentPort() = default;

  // Over the selected (relayed) pair.
  virtual void SendControl(std::span<const uint8_t> frame) = 0;
  virtual std::vector<PunchCandidate> RemoteCandidates() = 0;
  virtual std::vector<PunchCandidate> LocalCandidates() = 0;
  // Connected, not yet ready: ICE is still checking. The punch sockets need
  // the component ready.
  virtual bool ComponentConnected() = 0;
  // Nothing while no pair is selected; otherwise whether a side is relayed.
  virtual std::optional<bool> SelectedPairRelayed() = 0;
  // 0 when the address is on no local interface.
  virtual uint32_t InterfaceIndex(const PunchAddress& local) = 0;
  virtual int64_t MonotonicUs() = 0;

  virtual std::optional<Opened> PunchOpen(uint64_t owner, const PunchAddress& local, bool pool) = 0;
  virtual bool PunchSend(uint64_t owner, uint64_t socket_id, const PunchAddress& to,
                         std::span<const uint8_t> frame) = 0;
  virtual bool PunchPromote(uint64_t owner, uint64_t socket_id, const PunchAddress& remote) = 0;
  // force false keeps promoted sockets; true closes all but the selected pair's.
  virtual void PunchStop(uint64_t owner, bool force) = 0;
};

}  // namespace sorvane
