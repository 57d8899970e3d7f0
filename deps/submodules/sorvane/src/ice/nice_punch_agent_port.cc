/*
 * Lets hole-punching code drive one component of a libnice agent through plain value types. Every
 * library call goes to the shared library object with the same agent, stream and component, and
 * the helpers translate addresses and candidates on the way in and out. A punch socket is known by
 * the id that PunchOpen returns, which PunchSend and PunchPromote then take together with its
 * owner.
 */
#include "ice/nice_punch_agent_port.h"

#include <address.h>

#include <utility>

#include "ice/local_interfaces.h"

namespace sorvane {
namespace {

PunchAddress PunchAddressOf(const NiceAddress& address) {
  // Remote candidates carry no base address.
  if (!nice_address_is_valid(&address)) return {};
  // libnice writes the text without being told the buffer's size, so it must hold the longest
  // address form.
  gchar text[NICE_ADDRESS_STRING_LEN] = {};
  nice_address_to_string(&address, text);
  return {text, static_cast<uint16_t>(nice_address_get_port(&address))};
}

// Both callers pass a temporary list, which releases its candidates once the conversion has
// returned.
std::vector<PunchCandidate> PunchCandidatesOf(const std::vector<NiceCandidatePtr>& candidates) {
  std::vector<PunchCandidate> out;
  out.reserve(candidates.size());
  for (const NiceCandidatePtr& candidate : candidates) out.push_back(PunchCandidateOf(*candidate));
  return out;
}

}  // namespace

PunchCandidate PunchCandidateOf(const NiceCandidate& candidate) {
  PunchCandidate out;
  out.address = PunchAddressOf(candidate.addr);
  out.base = PunchAddressOf(candidate.base_addr);
  // A reflexive candidate is neither relayed nor host, so both flags stay false for it.
  out.relayed = candidate.type == NICE_CANDIDATE_TYPE_RELAYED;
  out.udp = candidate.transport == NICE_CANDIDATE_TRANSPORT_UDP;
  out.host = candidate.type == NICE_CANDIDATE_TYPE_HOST;
  out.foundation = candidate.foundation;
  return out;
}

// Only numeric addresses parse; a host name gives nullopt and is not looked up.
std::optional<NiceAddress> NiceAddressOf(const PunchAddress& address) {
  NiceAddress out;
  nice_address_init(&out);
  if (!nice_address_set_from_string(&out, address.ip.c_str())) return std::nullopt;
  // The port goes in after the address, because parsing sets the family that decides where the
  // port is stored.
  nice_address_set_port(&out, address.port);
  return out;
}

NicePunchAgentPort::NicePunchAgentPort(std::shared_ptr<IceLibrary> library, NiceAgent* agent, guint stream,
                                       const NetworkInterfaceSource& interfaces)
    : library_(std::move(library)), agent_(agent), stream_(stream), interfaces_(interfaces) {}

void NicePunchAgentPort::SendControl(std::span<const uint8_t> frame) {
  (void)library_->Send(agent_, stream_, kComponent, frame.data(), frame.size());
}

std::vector<PunchCandidate> NicePunchAgentPort::RemoteCandidates() {
  return PunchCandidatesOf(library_->RemoteCandidates(agent_, stream_, kComponent));
}

std::vector<PunchCandidate> NicePunchAgentPort::LocalCandidates() {
  return PunchCandidatesOf(library_->LocalCandidates(agent_, stream_, kComponent));
}

// True in the CONNECTED state alone: a component that has gone on to READY gives false.
bool NicePunchAgentPort::ComponentConnected() {
  return library_->ComponentState(agent_, stream_, kComponent) == NICE_COMPONENT_STATE_CONNECTED;
}

// No valid pair gives nullopt, which differs from false, a pair with both ends direct. One relayed
// end is enough for true.
std::optional<bool> NicePunchAgentPort::SelectedPairRelayed() {
  const LocalCandidatePair pair = library_->SelectedPair(agent_, stream_, kComponent);
  if (!pair.valid) return std::nullopt;
  return pair.local_relayed || pair.remote_relayed;
}

uint32_t NicePunchAgentPort::InterfaceIndex(const PunchAddress& local) {
  return InterfaceIndexOfAddress(interfaces_, local.ip);
}

int64_t NicePunchAgentPort::MonotonicUs() { return g_get_monotonic_time(); }

std::optional<PunchAgentPort::Opened> NicePunchAgentPort::PunchOpen(uint64_t owner, const PunchAddress& local,
                                                                    bool pool) {
  const std::optional<NiceAddress> address = NiceAddressOf(local);
  if (!address) return std::nullopt;
  NiceAddress bound;
  // If the library leaves this unset, PunchAddressOf finds it invalid and returns an empty address
  // instead of reading indeterminate bytes.
  nice_address_init(&bound);
  const uint64_t id = library_->PunchOpen(agent_, stream_, kComponent, owner, *address, pool, &bound);
  if (id == 0) return std::nullopt;
  return Opened{id, PunchAddressOf(bound)};
}

bool NicePunchAgentPort::PunchSend(uint64_t owner, uint64_t socket_id, const PunchAddress& to,
                                   std::span<const uint8_t> frame) {
  const std::optional<NiceAddress> address = NiceAddressOf(to);
  // Success means the whole frame was taken: for 100 bytes only a result of 100 counts, not an
  // error or a smaller number.
  return address && library_->PunchSend(agent_, stream_, kComponent, owner, socket_id, *address, frame.data(),
                                        frame.size()) == static_cast<int>(frame.size());
}

bool NicePunchAgentPort::PunchPromote(uint64_t owner, uint64_t socket_id, const PunchAddress& remote) {
  const std::optional<NiceAddress> address = NiceAddressOf(remote);
  // An address that does not parse returns false before the library is called.
  return address && library_->PunchPromote(agent_, stream_, kComponent, owner, socket_id, *address);
}

void NicePunchAgentPort::PunchStop(uint64_t owner, bool force) {
  library_->PunchStop(agent_, stream_, kComponent, owner, force);
}

}  // namespace sorvane
