#pragma once

// An IceLibrary that forwards to stock libnice and records the settings the
// agent makes; its capability table can be widened to stand for an
// extended backend (the extended setters are then only recorded). With a
// send hook, datagrams go to the hook instead of the network. A punch window
// stands in for the extended library's on top of stock libnice.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ice/ice_library.h"
#include "ice/punch_frame.h"

namespace sorvane::testing {

class RecordingIceLibrary final : public IceLibrary {
 public:
  struct Relay {
    std::string host;
    unsigned port = 0;
    bool tcp = false;
  };
  struct Record {
    std::vector<std::string> local_addresses;
    std::vector<Relay> relays;
    bool force_relay = false;
    bool upnp = false;
    bool ice_tcp = true;
    std::string stun_server;
    std::string stun_servers;
    std::string direct_peer_address;
    int relay_upgrade_timeout_ms = -1;
    guint port_min = 0;  // 0: no port range set
    guint port_max = 0;
    // With a punch window only.
    std::vector<gulong> punch_packet_connects;
    std::vector<gulong> punch_packet_disconnects;
    std::vector<std::pair<uint64_t, bool>> punch_stops;  // owner, force
    std::vector<int64_t> punch_frames_sent_ms;           // steady clock
    std::vector<uint8_t> punch_kinds_sent;               // the frames' kind bytes
  };
  // The selected pair reported as relayed on the local side, and the punch
  // deadline in monotonic microseconds at each read (0: none).
  struct PunchWindow {
    bool relayed = true;
    std::function<int64_t()> deadline_us;
  };
  // Bytes accepted, as the library's send returns; runs on the agent thread.
  using SendHook = std::function<int(const uint8_t* data, size_t length)>;

  explicit RecordingIceLibrary(IceLibraryCapabilities capabilities = {}, bool reject_relays = false,
                               SendHook send_hook = {})
      : inner_(MakeStockNiceLibrary()),
        capabilities_(capabilities),
        reject_relays_(reject_relays),
        send_hook_(std::move(send_hook)) {}

  Record record() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return record_;
  }
  void SetPunchWindow(PunchWindow window) {
    Locked([&] { window_ = std::move(window); });
  }
  void SetSelectedRelayed(bool relayed) {
    Locked([&] {
      if (window_) window_->relayed = relayed;
    });
  }

  const IceLibraryCapabilities& Capabilities() const override { return capabilities_; }
  NiceAgent* CreateAgent(GMainContext* c, const IceLibraryOptions& o) override { return inner_->CreateAgent(c, o); }
  void SetControllingMode(NiceAgent* a, bool v) override { inner_->SetControllingMode(a, v); }
  void SetMaxConnectivityChecks(NiceAgent* a, unsigned n) override { inner_->SetMaxConnectivityChecks(a, n); }
  void SetTransports(NiceAgent* a, bool udp, bool tcp) override {
    Locked([&] { record_.ice_tcp = tcp; });
    inner_->SetTransports(a, udp, tcp);
  }
  void SetUpnp(NiceAgent* a, bool enabled, unsigned timeout_ms) override {
    Locked([&] { record_.upnp = enabled; });
    // Never let a test reach a real router.
    inner_->SetUpnp(a, false, timeout_ms);
  }
  void SetForceRelay(NiceAgent* a, bool force) override {
    Locked([&] { record_.force_relay = force; });
    inner_->SetForceRelay(a, force);
  }
  void SetStunServer(NiceAgent* a, const std::string& host, unsigned port) override {
    Locked([&] { record_.stun_server = host + ":" + std::to_string(port); });
    inner_->SetStunServer(a, host, port);
  }
  bool SetStunServers(NiceAgent*, const std::string& list) override {
    Locked([&] { record_.stun_servers = list; });
    return capabilities_.stun_servers;
  }
  bool SetDirectPeerAddress(NiceAgent*, const std::string& address) override {
    Locked([&] { record_.direct_peer_address = address; });
    return capabilities_.direct_peer_address;
  }
  bool SetRelayUpgradeTimeout(NiceAgent*, unsigned timeout_ms) override {
    Locked([&] { record_.relay_upgrade_timeout_ms = static_cast<int>(timeout_ms); });
    return capabilities_.relay_upgrade_timeout;
  }
  bool AddLocalAddress(NiceAgent* a, const std::string& address) override {
    Locked([&] { record_.local_addresses.push_back(address); });
    return inner_->AddLocalAddress(a, address);
  }
  void ConnectSignals(NiceAgent* a, const IceLibrarySignals& s) override { inner_->ConnectSignals(a, s); }
  guint AddStream(NiceAgent* a, guint n) override { return inner_->AddStream(a, n); }
  void SetPortRange(NiceAgent* a, guint s, guint c, guint lo, guint hi) override {
    Locked([&] {
      record_.port_min = lo;
      record_.port_max = hi;
    });
    inner_->SetPortRange(a, s, c, lo, hi);
  }
  bool SetStreamName(NiceAgent* a, guint s, const char* n) override { return inner_->SetStreamName(a, s, n); }
  bool SetRelayInfo(NiceAgent* a, guint s, guint c, const std::string& host, unsigned port, const std::string& user,
                    const std::string& credential, bool tcp) override {
    if (reject_relays_) return false;
    Locked([&] { record_.relays.push_back({host, port, tcp}); });
    return inner_->SetRelayInfo(a, s, c, host, port, user, credential, tcp);
  }
  bool AttachRecv(NiceAgent* a, guint s, guint c, GMainContext* ctx, NiceAgentRecvFromFunc f, gpointer d) override {
    return inner_->AttachRecv(a, s, c, ctx, f, d);
  }
  bool GatherCandidates(NiceAgent* a, guint s) override { return inner_->GatherCandidates(a, s); }
  NiceCandidate* ParseRemoteCandidate(NiceAgent* a, guint s, const std::string& l) override {
    return inner_->ParseRemoteCandidate(a, s, l);
  }
  int AddRemoteCandidates(NiceAgent* a, guint s, guint c, const std::vector<const NiceCandidate*>& list) override {
    return inner_->AddRemoteCandidates(a, s, c, list);
  }
  std::vector<NiceCandidatePtr> RemoteCandidates(NiceAgent* a, guint s, guint c) override {
    return inner_->RemoteCandidates(a, s, c);
  }
  std::vector<NiceCandidatePtr> LocalCandidates(NiceAgent* a, guint s, guint c) override {
    return inner_->LocalCandidates(a, s, c);
  }
  bool PeerGatheringDone(NiceAgent* a, guint s) override { return inner_->PeerGatheringDone(a, s); }
  std::string GenerateLocalSdp(NiceAgent* a) override { return inner_->GenerateLocalSdp(a); }
  int ParseRemoteSdp(NiceAgent* a, const std::string& sdp) override { return inner_->ParseRemoteSdp(a, sdp); }
  std::string LocalUfrag(NiceAgent* a, guint s) override { return inner_->LocalUfrag(a, s); }
  LocalCandidatePair SelectedPair(NiceAgent* a, guint s, guint c) override {
    LocalCandidatePair pair = inner_->SelectedPair(a, s, c);
    std::lock_guard<std::mutex> lock(mutex_);
    if (window_ && pair.valid) pair.local_relayed = window_->relayed;
    return pair;
  }
  int ComponentState(NiceAgent* a, guint s, guint c) override { return inner_->ComponentState(a, s, c); }
  int Send(NiceAgent* a, guint s, guint c, const uint8_t* d, size_t n) override {
    if (punch::IsPunchFrame(d, n)) {
      const auto now = std::chrono::steady_clock::now().time_since_epoch();
      Locked([&] {
        record_.punch_frames_sent_ms.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
        if (n > 5) record_.punch_kinds_sent.push_back(d[5]);
      });
    }
    return send_hook_ ? send_hook_(d, n) : inner_->Send(a, s, c, d, n);
  }
  // Punch sockets are the stock library's: refused.
  int64_t PunchDeadline(NiceAgent* a, guint s, guint c) override {
    std::function<int64_t()> deadline;
    Locked([&] {
      if (window_) deadline = window_->deadline_us;
    });
    if (deadline) return deadline();
    return inner_->PunchDeadline(a, s, c);
  }
  uint64_t PunchOpen(NiceAgent* a, guint s, guint c, uint64_t owner, const NiceAddress& local, bool pool,
                     NiceAddress* bound) override {
    return inner_->PunchOpen(a, s, c, owner, local, pool, bound);
  }
  int PunchSend(NiceAgent* a, guint s, guint c, uint64_t owner, uint64_t id, const NiceAddress& to,
                const uint8_t* d, size_t n) override {
    return inner_->PunchSend(a, s, c, owner, id, to, d, n);
  }
  bool PunchPromote(NiceAgent* a, guint s, guint c, uint64_t owner, uint64_t id, const NiceAddress& r) override {
    return inner_->PunchPromote(a, s, c, owner, id, r);
  }
  void PunchStop(NiceAgent* a, guint s, guint c, uint64_t owner, bool force) override {
    Locked([&] { record_.punch_stops.emplace_back(owner, force); });
    inner_->PunchStop(a, s, c, owner, force);
  }
  // With a punch window the handler is only recorded: stock libnice has no
  // such signal.
  gulong ConnectPunchPackets(NiceAgent* a, PunchPacketHandler h, gpointer d) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!window_) return inner_->ConnectPunchPackets(a, h, d);
    record_.punch_packet_connects.push_back(++last_handler_);
    return last_handler_;
  }
  void DisconnectPunchPackets(NiceAgent* a, gulong id) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!window_) return inner_->DisconnectPunchPackets(a, id);
    record_.punch_packet_disconnects.push_back(id);
  }
  void CloseAsync(NiceAgent* a, GAsyncReadyCallback cb, gpointer d) override { inner_->CloseAsync(a, cb, d); }
  void RemoveStream(NiceAgent* a, guint s) override { inner_->RemoveStream(a, s); }

 private:
  template <typename Fn>
  void Locked(Fn&& fn) {
    std::lock_guard<std::mutex> lock(mutex_);
    fn();
  }

  std::shared_ptr<IceLibrary> inner_;
  IceLibraryCapabilities capabilities_;
  bool reject_relays_;
  const SendHook send_hook_;
  mutable std::mutex mutex_;
  Record record_;
  std::optional<PunchWindow> window_;
  gulong last_handler_ = 0;
};

}  // namespace sorvane::testing
