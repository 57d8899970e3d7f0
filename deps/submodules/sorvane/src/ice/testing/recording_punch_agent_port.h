/*
 * Lets a test drive code written against PunchAgentPort with no real sockets or clock. Overrides
 * answer from public fields that the test may change between calls, and append what they were
 * given to vectors that it reads afterwards. PunchOpen links the two: it moves the clock, checks
 * the failure switch and the component state, then hands out the next socket id. Nothing is
 * locked, so calls and the test's own access must not overlap on different threads.
 */
#pragma once

// Stand-in for the ICE agent's punch socket interface: records every call
// and answers from fields the test sets.

#include <functional>
#include <optional>
#include <vector>

#include "ice/punch_agent_port.h"

namespace sorvane::testing {

class RecordingPunchAgentPort : public PunchAgentPort {
 public:
  struct Sent {
    uint64_t socket_id;
    PunchAddress to;
    std::vector<uint8_t> frame;
  };
  struct Promoted {
    uint64_t socket_id;
    PunchAddress remote;
  };

  // Component 1 as the library reports it; only ready allows punch sockets.
  enum class Component { Connected, Ready, Failed };

  // Test-set answers.
  std::vector<PunchCandidate> remote_candidates;
  std::vector<PunchCandidate> local_candidates;
  Component component = Component::Ready;
  std::optional<bool> selected_relayed = true;
  uint32_t interface_index = 3;
  int64_t clock_us = 0;
  int64_t open_cost_us = 0;  // the clock moves on by this much per open
  bool open_fails = false;
  bool promote_fails = false;
  // The first successful open gets 1000, the next 1001; a failed open uses up no id.
  uint64_t next_socket_id = 1000;
  std::function<void(std::span<const uint8_t>)> on_control;
  // Consulted for pool sockets only. The cast keeps the low 16 bits, so id 1000 yields port 1000.
  std::function<uint16_t(uint64_t socket_id)> bound_port = [](uint64_t id) { return static_cast<uint16_t>(id); };

  // What the runtime did.
  std::vector<std::vector<uint8_t>> controls;
  std::vector<Opened> opened;
  // Parallel to opened: entry i tells how opened[i] was requested.
  std::vector<bool> opened_as_pool;
  std::vector<Sent> sent;
  std::vector<Promoted> promoted;
  std::vector<bool> stops;  // force flag of each stop

  void SendControl(std::span<const uint8_t> frame) override {
    controls.emplace_back(frame.begin(), frame.end());
    // The frame is stored first, so the hook can already find it in controls.
    if (on_control) on_control(frame);
  }
  std::vector<PunchCandidate> RemoteCandidates() override { return remote_candidates; }
  std::vector<PunchCandidate> LocalCandidates() override { return local_candidates; }
  bool ComponentConnected() override { return component == Component::Connected; }
  std::optional<bool> SelectedPairRelayed() override { return selected_relayed; }
  uint32_t InterfaceIndex(const PunchAddress&) override { return interface_index; }
  int64_t MonotonicUs() override { return clock_us; }
  std::optional<Opened> PunchOpen(uint64_t, const PunchAddress& local, bool pool) override {
    // Time passes before the failure test, so a refused open costs as much as a successful one.
    clock_us += open_cost_us;
    if (open_fails || component != Component::Ready) return std::nullopt;
    const uint64_t id = next_socket_id++;
    Opened socket{id, {local.ip, pool ? bound_port(id) : local.port}};
    opened.push_back(socket);
    opened_as_pool.push_back(pool);
    return socket;
  }
  bool PunchSend(uint64_t, uint64_t socket_id, const PunchAddress& to, std::span<const uint8_t> frame) override {
    sent.push_back({socket_id, to, std::vector<uint8_t>(frame.begin(), frame.end())});
    return true;
  }
  bool PunchPromote(uint64_t, uint64_t socket_id, const PunchAddress& remote) override {
    // A refused promotion leaves no entry in promoted.
    if (promote_fails) return false;
    promoted.push_back({socket_id, remote});
    return true;
  }
  void PunchStop(uint64_t, bool force) override { stops.push_back(force); }
};

}  // namespace sorvane::testing
