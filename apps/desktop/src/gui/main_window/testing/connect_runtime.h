#pragma once

// Recording stand-ins for what the connect actions call: the session
// runtime (sessions are real RemoteSession records the test edits as the
// signalling service would) and the window controller's stream views and
// session teardown, which a later change builds.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "gui/main_window/connect_actions.h"

namespace brennvale::testing {

class RecordingConnectRuntime : public ConnectRuntime {
 public:
  struct Connect {
    std::string remote_id;
    std::string password;
    bool keep_password = false;
    bool skip_probe = false;
    bool larvion_mode = false;
  };

  bool IsIdConnectionAllowed() const override { return id_allowed; }
  std::shared_ptr<RemoteSession> FindRemoteSession(const std::string& remote_id) const override {
    const auto it = sessions.find(remote_id);
    return it == sessions.end() ? nullptr : it->second;
  }
  // Makes the session as the runtime would: connecting, asking for a
  // password when it has none.
  int ConnectTo(const std::string& remote_id, const std::string& password, bool keep_password, bool skip_probe,
                bool larvion_mode) override {
    connects.push_back({remote_id, password, keep_password, skip_probe, larvion_mode});
    if (probe_first && !skip_probe) {
      probe_active = true;
      return -1;
    }
    std::shared_ptr<RemoteSession>& session = sessions[remote_id];
    if (!session) {
      session = std::make_shared<RemoteSession>();
      session->remote_id = remote_id;
      session->status = 0;
    }
    if (session->connected.load()) return 0;
    session->keep_password = keep_password;
    if (!password.empty()) session->password = password.substr(0, 6);
    std::lock_guard lock(session->credential.lock);
    session->credential.password_required = session->password.empty();
    session->credential.password_present = !session->password.empty();
    session->credential.password_rejected = false;
    session->credential.failure_kind = 7;
    return 0;
  }
  bool ProbeActive() const override { return probe_active; }
  std::optional<std::string> TakeError() override { return std::exchange(error, std::nullopt); }
  bool CleanupPending(const std::string& remote_id) const override { return cleanups.count(remote_id) != 0; }
  std::string RememberedPassword(const std::string& remote_id) override {
    lookups.push_back(remote_id);
    const auto it = remembered.find(remote_id);
    return it == remembered.end() ? std::string() : it->second;
  }
  int32_t Language() const override { return language; }
  int SetConnectionMode(int32_t mode) override {
    mode_stores.push_back(mode);
    return mode_store_result;
  }

  struct LanConnect {
    std::string host;
    int32_t port = 0;
    std::string password;
    bool keep_password = false;
    bool larvion_mode = false;
    std::string accepted_key;  // the host key accepted when it was made
  };
  bool LanReady() const override { return lan_ready; }
  std::string LanErrorText() const override { return lan_error; }
  // Dials as the runtime does: one at a time, refused while not ready.
  void ConnectLan(const std::string& host, int32_t port, const std::string& password, bool keep_password,
                  bool larvion_mode) override {
    if (!lan_ready || (lan_dial && !lan_dial->closed)) return;
    lan_connects.push_back({host, port, password, keep_password, larvion_mode, accepted_key});
    if (!dial_error.empty()) {
      lan_error = dial_error;
      return;
    }
    lan_error.clear();
    lan_dial = LanDialState{"lan/" + std::to_string(lan_connects.size()), false, false, "", "", ""};
  }
  void AcceptLanHostKey(const std::string& fingerprint) override { accepted_key = fingerprint; }
  void CancelLanDial() override {
    ++lan_cancels;
    lan_dial.reset();
    lan_error.clear();
  }
  std::optional<LanDialState> LanDial() const override { return lan_dial; }
  uint32_t LanRetryAfter(const std::string& host, int32_t port) const override {
    const auto it = lan_retry_after.find(host + ":" + std::to_string(port));
    return it == lan_retry_after.end() ? 0 : it->second;
  }
  std::optional<runtime::RememberedLanPassword> RememberedLanPassword(const std::string& host, int32_t port) override {
    const auto it = remembered_lan.find(host + ":" + std::to_string(port));
    if (it == remembered_lan.end()) return std::nullopt;
    return it->second;
  }
  bool HasLanService() const override { return lan_service; }
  // As the runtime: the first session not closing with that LAN peer.
  std::string FindLanPeerSession(const std::string& peer_id) const override {
    for (const auto& [id, session] : sessions) {
      const auto peer = lan_peers.find(id);
      if (peer != lan_peers.end() && peer->second == peer_id && !session->closing.load()) return id;
    }
    return {};
  }
  std::optional<std::pair<std::string, int32_t>> RecentLanEndpoint(const std::string& key) const override {
    const auto it = recent_lan.find(key);
    if (it == recent_lan.end()) return std::nullopt;
    return it->second;
  }

  // The host refused the join as the signalling service reports it, at `at`.
  void FailJoin(const std::string& remote_id, uint8_t kind, uint32_t retry_after = 0,
                std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now()) {
    const std::shared_ptr<RemoteSession> session = sessions.at(remote_id);
    std::lock_guard lock(session->credential.lock);
    ++session->credential.failure_count;
    session->credential.password_required = kind == 0 || kind == 1 || kind == 4;
    session->credential.password_rejected = kind == 1;
    session->credential.failure_kind = kind;
    session->credential.failure_value = retry_after;
    if (kind == 4) session->credential.cooldown_until = at + std::chrono::seconds(retry_after);
  }

  bool id_allowed = true;
  bool probe_first = false;
  bool probe_active = false;
  // The runtime's next connect error.
  std::optional<std::string> error;
  int32_t language = 1;
  std::vector<int32_t> mode_stores;
  int mode_store_result = 0;
  bool lan_service = true;
  // "host:port" -> seconds of back-off, and the kept password with its host identity.
  std::map<std::string, uint32_t> lan_retry_after;
  std::map<std::string, runtime::RememberedLanPassword> remembered_lan;
  // Remote ID -> the peer ID on the other end of its LAN session.
  std::map<std::string, std::string> lan_peers;
  // Recent LAN connection key -> its host and port.
  std::map<std::string, std::pair<std::string, int32_t>> recent_lan;
  std::map<std::string, std::string> remembered;
  std::map<std::string, std::shared_ptr<RemoteSession>> sessions;
  std::set<std::string> cleanups;
  std::vector<Connect> connects;
  std::vector<std::string> lookups;
  bool lan_ready = true;
  std::string lan_error;
  std::string dial_error;  // the next dial fails at once with it
  std::string accepted_key;
  std::optional<LanDialState> lan_dial;
  std::vector<LanConnect> lan_connects;
  int lan_cancels = 0;
};

class RecordingConnectViewServices : public ConnectViewServices {
 public:
  std::optional<int> StreamViewPendingOperations(const std::string& remote_id) const override {
    const auto it = views.find(remote_id);
    return it == views.end() ? std::nullopt : std::optional<int>(it->second);
  }
  void BringStreamWindowToFront(const std::string& remote_id) override { raised.push_back(remote_id); }
  void OnStreamWindowClosed(const std::string& remote_id) override { closed.push_back(remote_id); }
  void RequestConnectFormReset() override { ++form_resets; }

  // Remote ID -> pending window operations of its stream view.
  std::map<std::string, int> views;
  std::vector<std::string> raised;
  std::vector<std::string> closed;
  int form_resets = 0;
};

}  // namespace brennvale::testing
