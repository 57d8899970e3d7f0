#pragma once

// LAN direct connections of this installation in both roles: as host it
// listens, checks each controller's password and gives it a direct media
// session; as controller it dials another installation, authenticates and
// gets one. All decisions are taken on the owner's thread in Poll; password
// work, peer preparation and disposal run on job threads of their own.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "lan/auth_limiter.h"
#include "lan/discovery.h"
#include "lan/local_addresses.h"
#include "lan/password_key_store.h"
#include "lan/protocol.h"
#include "lan/transport.h"
#include "rtc/sorvane.h"

namespace brennvale::lan {

class Identity;

inline constexpr size_t kMaxLanSessions = 24;
inline constexpr size_t kMaxDialRetryTargets = 64;
inline constexpr size_t kMaxRunningVerifications = 2;
inline constexpr size_t kMaxPreparations = 2;
inline constexpr size_t kMaxPreparedSessions = 8;

struct Session {
  using SteadyTime = std::chrono::steady_clock::time_point;

  SessionState state = SessionState::Dialling;
  std::shared_ptr<Transport::Channel> channel;
  std::string dial_host;
  std::string host_device_id;
  uint32_t dial_port = kDefaultLanPort;
  std::string key;
  std::string session_id;
  std::string local_peer_id;
  std::string remote_peer_id;
  std::string request_id;
  std::string password;
  std::string close_reason;
  // The fingerprint the host presented when it was not the pinned one, or
  // when nothing was pinned yet: the user decides on it before any password
  // is sent.
  std::string host_key_fingerprint;
  // Controller: the fingerprint the dial pins; empty for a first contact.
  std::string pinned_fingerprint;
  bool is_host = false;
  uint64_t credential_epoch = 0;
  uint64_t received_seq = 0;
  uint64_t sent_seq = 0;
  SteadyTime deadline{};
  SorvanePeer* peer = nullptr;
  std::atomic<bool> closed{false};
  std::atomic<bool> active{false};
  std::atomic<bool> connected_notice{false};
  std::atomic<bool> failed{false};
  std::atomic<int32_t> failure_code{-1};
  std::mutex signal_mutex;
  uint64_t signals_accepted GUARDED_BY(signal_mutex) = 0;
  uint64_t signal_bytes GUARDED_BY(signal_mutex) = 0;
  std::deque<std::string> local_signals GUARDED_BY(signal_mutex);
  std::deque<std::string> early_signals;
  std::shared_ptr<void> owner;
  std::function<void()> clean_up;
  // A preparation job that outlives the manager disposes its own peer.
  std::mutex job_mutex;
  bool abandoned GUARDED_BY(job_mutex) = false;
};

// The C callbacks of a session's direct peer and the runtime's forwarding of
// its connection statuses; any thread.
int32_t OnDirectSignal(const char* data, size_t length, void* session);
void OnDirectError(SorvaneDirectError code, void* session);
void NoteDirectStatus(Session& session, int32_t status);

class SessionManager {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;
  using SessionPtr = std::shared_ptr<Session>;

  struct Prepared {
    SorvanePeer* peer = nullptr;
    std::shared_ptr<void> owner;
    std::function<void()> clean_up;
  };

  struct Callbacks {
    std::function<std::function<Prepared()>(const SessionPtr&)> prepare;
    std::function<void(const SessionPtr&)> on_prepared;
    std::function<void(const SessionPtr&)> on_connected;
    std::function<void(const SessionPtr&)> on_closed;
    std::function<void(const std::string&)> on_error;
    std::function<void(const std::string&)> on_dial_trace;
  };

  struct ListenerNotice {
    std::string address;
    uint32_t port = 0;
    std::string error;
  };

  // Seams for tests; the product uses the defaults.
  struct Options {
    std::function<SteadyTime()> clock;  // deadlines, retry table, limiter
    Transport::Options transport;
    std::shared_ptr<PasswordKeyStore> key_store;
    bool discovery = true;
    Discovery::Options discovery_options;
    uint64_t verification_budget = 20;  // per minute
    uint64_t address_failure_limit = 5;
    // How long destruction waits for running jobs before it leaves them to
    // finish on their own.
    std::chrono::milliseconds shutdown_wait{10000};
  };

  SessionManager(std::filesystem::path directory, Callbacks callbacks);
  SessionManager(std::filesystem::path directory, Callbacks callbacks, Options options);
  ~SessionManager();
  SessionManager(const SessionManager&) = delete;
  SessionManager& operator=(const SessionManager&) = delete;

  void Poll();
  void BeginShutdown();
  bool HasPendingWork() const;

  void SetPassword(std::string password);
  void ResetPassword();
  // Derives the verifier of the current password again, after a derivation
  // or its save failed; a manager that never got a password makes one as at
  // its first start. Nothing while closing or while a derivation runs.
  void RetryPassword();
  bool PasswordDerivationRunning() const { return password_job_.has_value(); }
  std::string TakeDisplayPassword();

  // Dials a host. Without an expected fingerprint no password is sent: the
  // session ends with "HostKeyChanged" and the presented fingerprint in
  // host_key_fingerprint, for the user to accept through
  // DialWithAcceptedHostKey.
  SessionPtr Dial(const std::string& target, int64_t default_port, std::string password,
                  const std::string& expected_fingerprint, bool fingerprint_required);
  // Dials pinning the fingerprint the user accepted; the password goes only
  // to a host that presents it.
  SessionPtr DialWithAcceptedHostKey(const std::string& target, int64_t default_port, std::string password,
                                     const std::string& accepted_fingerprint);
  uint32_t DialRetryAfter(const std::string& target, int64_t default_port) const;
  // Ends a session of this manager at once, on_closed included; with an
  // empty reason a session past its handshake first tells the peer "bye".
  // One it does not hold (yet) is marked failed, for its poll to end.
  void SendBye(const SessionPtr& session, const std::string& reason);

  void SetPort(const std::string& address, uint32_t port);
  // Keeps the address as the listener's interface; throws "Selected LAN
  // interface is unavailable" for one the machine does not have.
  void SetListenInterface(const std::string& address);
  // The port kept for an address ("::" while listening on all), 52888 by default.
  uint32_t PortFor(const std::string& address) const;
  void ApplySettings(bool listen_all);
  std::string ListenerError(const std::string& address) const;
  std::optional<ListenerNotice> TakeListenerNotice();
  void RefreshListeners();

  std::string DescribeState() const;
  void SetHostName(std::string name);
  std::vector<DiscoveredDevice> DiscoveredDevices() const;
  bool HasHostSessions() const;

  // Inspection for the owner and tests.
  std::vector<SessionPtr> Sessions() const;
  std::map<std::string, uint32_t> ListenerPorts() const;
  const std::string& DeviceId() const;
  const std::string& LocalFingerprint() const { return local_fingerprint_; }
  uint64_t CredentialEpoch() const { return credential_epoch_; }
  DeviceAuthLimiter& Limiter() { return *limiter_; }

 private:
  struct AuthJob {
    SessionPtr session;
    std::future<DeviceAuthLimiter::Result> result;
  };
  struct PrepareJob {
    SessionPtr session;
    std::future<Prepared> result;
  };
  struct Listener {
    uint64_t id = 0;
    uint32_t port = 0;
  };
  using PasswordResult = std::pair<std::string, nlohmann::json>;

  SteadyTime Now() const;
  void FinishPasswordJob();
  void CollectAuthJobs();
  void CollectPrepareJobs();
  void HandleEvents();
  void CheckSessions();
  void Refresh();
  void Reap();

  void Prepare(const SessionPtr& session);
  void CloseSession(const SessionPtr& session, const std::string& reason);
  void FailSession(const SessionPtr& session, const std::string& reason, int32_t retry_after);
  bool SendMessage(const SessionPtr& session, nlohmann::json message, bool in_session);
  void Message(const SessionPtr& session, const std::string& text);
  void StartVerification(const SessionPtr& session, std::string password);
  void RecordDialRetry(const SessionPtr& session, int64_t seconds);
  void Dispose(const SessionPtr& session);
  void RelayLocalSignals(const SessionPtr& session);
  void StartPasswordJob(std::function<PasswordResult()> job);
  void DerivePassword(std::string password);
  void RefreshAnnouncement();

  void OpenListener(const std::string& address, uint32_t port, bool persist, bool tolerate);
  void CloseListener(uint64_t id);
  void SetListenerStatus(const std::string& address, uint32_t port, const std::string& error);
  bool IsWantedListenAddress(const std::string& address) const;
  bool VerifierUsable() const;
  bool ListenAll() const;

  Options options_;
  std::unique_ptr<Identity> identity_;
  Callbacks callbacks_;
  std::unique_ptr<Transport> transport_;
  std::unique_ptr<Discovery> discovery_;
  std::string host_name_;
  std::string local_fingerprint_;
  std::vector<LocalAddress> listen_addresses_;
  std::map<uint64_t, SessionPtr> sessions_;
  std::vector<AuthJob> auth_jobs_;
  std::vector<PrepareJob> prepare_jobs_;
  std::vector<std::future<void>> disposal_jobs_;
  // Shared with verification jobs, which may outlive a bounded shutdown.
  std::shared_ptr<DeviceAuthLimiter> limiter_;
  std::map<std::string, SteadyTime> dial_retry_;
  std::map<std::string, Listener> listeners_;
  std::map<std::string, ListenerNotice> listener_errors_;
  std::map<std::string, ListenerNotice> listener_notices_;
  uint64_t credential_epoch_ = 1;
  bool closing_ = false;
  bool drained_ = false;
  std::optional<SteadyTime> last_refresh_;
  std::optional<std::future<PasswordResult>> password_job_;
  std::string display_password_;
  std::string current_password_;
};

}  // namespace brennvale::lan
