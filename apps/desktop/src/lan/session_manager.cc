/*
 * Runs password-checked LAN sessions between a controller that dials and a host that listens, from
 * the opened channel through peer preparation and signalling to teardown. Poll drives it: finished
 * background jobs are collected, transport events move sessions between states, deadlines are
 * checked, listeners refreshed and closed sessions removed. Password derivation, verification,
 * peer preparation and peer teardown run on detached threads, and their futures are collected by
 * Poll. Peer callbacks leave just flags or queued signals on the Session for Poll to pick up.
 * credential_epoch_ ties waiting host sessions to the password in force. After BeginShutdown, Poll
 * must keep running until HasPendingWork turns false.
 */
#include "lan/session_manager.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "lan/endpoints.h"
#include "lan/identity.h"
#include "lan/password.h"
#include "remote_action/remote_action.h"
#include "trust/secret_wipe.h"

namespace brennvale::lan {

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Limits for the phases of a session, compared with Now() in CheckSessions. kOpenTimeout spans
// authentication, verification and preparation together, because the deadline set when the channel
// opens is not renewed until CollectPrepareJobs. A host gets kOfferTimeout for the offer and then
// kConnectTimeout; a controller gets one kConnectTimeout that covers both the answer and the
// connection.
constexpr auto kDialTimeout = 8s;
constexpr auto kOpenTimeout = 10s;
constexpr auto kOfferTimeout = 5s;
constexpr auto kConnectTimeout = 15s;
constexpr auto kRefreshPeriod = 2s;
constexpr char kPasswordRule[] = "LAN password must contain exactly 6 ASCII letters or digits";
constexpr char kNotReady[] = "LAN password is not ready";

// The wipe comes first, while the string still has its length; after clear() there would be no
// characters left to overwrite.
void Cleanse(std::string& text) {
  trust::Wipe(text);
  text.clear();
}

// Gives 32 lowercase hex digits from 16 random bytes. Each byte yields its high half first: 0xA7
// gives 10 and 7, so "a7". A failing random source throws, so no id is made from unfilled bytes.
std::string RandomHex() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("Random source failed");
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

// Polls without blocking. The future must still hold its state, so call this before get(), not
// after.
template <typename T>
bool Ready(const std::future<T>& future) {
  return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

// One detached thread per job; the future carries its result or exception.
template <typename Fn>
auto StartJob(Fn fn) -> std::future<decltype(fn())> {
  using Result = decltype(fn());
  // The thread shares ownership of the promise, so the job can finish after the caller has dropped
  // the future. A future taken from a promise does not block in its destructor, unlike one from
  // std::async, which is what lets shutdown give up waiting.
  auto promise = std::make_shared<std::promise<Result>>();
  auto future = promise->get_future();
  try {
    std::thread([promise, fn = std::move(fn)]() mutable {
      try {
        if constexpr (std::is_void_v<Result>) {
          fn();
          promise->set_value();
        } else {
          promise->set_value(fn());
        }
      } catch (...) {
        promise->set_exception(std::current_exception());
      }
    }).detach();
  } catch (const std::system_error&) {
    // With no thread there is no future either. Callers store a job after this function returns,
    // so a failed start leaves no dead entry in their lists.
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                            "thread constructor failed");
  }
  return future;
}

// Order matters: clean_up runs while the peer still exists, then the direct session is closed,
// then the peer is destroyed. clean_up also runs when there is no peer, and an empty Prepared
// passes through without effect.
void DestroyPrepared(SessionManager::Prepared& prepared) {
  if (prepared.clean_up) prepared.clean_up();
  if (prepared.peer != nullptr) {
    SorvaneCloseDirectSession(prepared.peer);
    SorvaneDestroyPeer(&prepared.peer);
  }
}

// Compares by declaration order of SessionState, strictly: a state is not later than itself.
// Moving or inserting an enum value changes which sessions get a bye, which error form is sent and
// which sessions survive a listener change.
bool IsLaterThan(SessionState state, SessionState than) {
  return static_cast<int32_t>(state) > static_cast<int32_t>(than);
}

}  // namespace

// Queues a signal produced by the local peer; returns 0 when taken and -1 when refused.
// RelayLocalSignals empties the queue during Poll, and the mutex lets both run side by side.
// closed is tested again under the lock because the session may close while this call waits for
// it.
int32_t OnDirectSignal(const char* data, size_t length, void* user_data) {
  auto* session = static_cast<Session*>(user_data);
  if (session == nullptr || session->closed.load() || data == nullptr || length < 1 || length > kMaxLanText) return -1;
  std::lock_guard lock(session->signal_mutex);
  if (session->closed.load() || session->signals_accepted >= kMaxLanMessages ||
      session->signal_bytes + length > kMaxLanBytes) {
    return -1;
  }
  // Both counters add up over the life of the session. Draining the queue does not lower them, so
  // the limits bound the total a peer may emit, not the backlog.
  session->signals_accepted += 1;
  session->signal_bytes += length;
  session->local_signals.emplace_back(data, length);
  return 0;
}

void OnDirectError(SorvaneDirectError code, void* user_data) {
  auto* session = static_cast<Session*>(user_data);
  if (session == nullptr) return;
  int32_t none = -1;
  // Keeps the first error: -1 stands for none, so if codes 3 and 5 arrive in turn, the first
  // exchange stores 3 and the second finds 3 and changes nothing. The flag is set after the code,
  // so that CheckSessions finds the code in place once it sees failed.
  session->failure_code.compare_exchange_strong(none, code);
  session->failed.store(true);
}

// Turns a status into flags and leaves state changes and callbacks to CheckSessions. If both flags
// are set, failure wins there, since failed is tested first.
void NoteDirectStatus(Session& session, int32_t status) {
  if (session.closed.load()) return;
  if (status == 1) session.connected_notice.store(true);
  if (status == 3 || status == 4 || status == 5) session.failed.store(true);
}

SessionManager::SessionManager(std::filesystem::path directory, Callbacks callbacks)
    : SessionManager(std::move(directory), std::move(callbacks), Options{}) {}

SessionManager::SessionManager(std::filesystem::path directory, Callbacks callbacks, Options options)
    : options_(std::move(options)),
      identity_(std::make_unique<Identity>(std::move(directory), options_.key_store)),
      callbacks_(std::move(callbacks)),
      transport_(std::make_unique<Transport>(options_.transport)) {
  limiter_ = std::make_shared<DeviceAuthLimiter>([this] { return Now(); }, options_.verification_budget,
                                                 options_.address_failure_limit);
  identity_->LoadOrCreate();
  current_password_ = identity_->LoadPasswordCopy();
  display_password_ = current_password_;
  // Without a usable verifier there are three cases. A stored password has its verifier derived
  // again; a stored verifier in an unusable form is kept and reported, since the password behind
  // it is unknown; with neither, a password is generated. The jobs started here take effect when
  // Poll collects them, and RefreshListeners opens nothing before that.
  if (!VerifierUsable()) {
    if (!current_password_.empty()) {
      SetPassword(current_password_);
    } else if (identity_->document.contains("verifier") && !identity_->document["verifier"].is_null()) {
      callbacks_.on_error(kNotReady);
    } else {
      ResetPassword();
    }
  }
  local_fingerprint_ = identity_->LocalFingerprint();
  if (options_.discovery) discovery_ = std::make_unique<Discovery>(options_.discovery_options);
}

SessionManager::~SessionManager() {
  BeginShutdown();
  // The wait is measured on the real clock, not on Now(), so an injected clock that stands still
  // cannot make the destructor wait forever.
  const auto give_up = std::chrono::steady_clock::now() + options_.shutdown_wait;
  while (HasPendingWork() && std::chrono::steady_clock::now() < give_up) {
    Poll();
    std::this_thread::sleep_for(2ms);
  }
  // Jobs still running hold what they need; a late preparation disposes
  // its own peer.
  for (auto& job : prepare_jobs_) {
    {
      // The preparation thread holds the same mutex while it tests abandoned and delivers its
      // result. So either it sees the flag and destroys its peer itself, or the result was
      // delivered before and is ready to be taken below. In both cases the peer has one owner.
      std::lock_guard lock(job.session->job_mutex);
      job.session->abandoned = true;
    }
    if (Ready(job.result)) {
      try {
        Prepared prepared = job.result.get();
        DestroyPrepared(prepared);
      } catch (...) {
      }
    }
  }
  transport_->Stop();
  Cleanse(display_password_);
  Cleanse(current_password_);
  for (auto& [id, session] : sessions_) Cleanse(session->password);
}

// Time source for deadlines, refresh, dial retries and the limiter; a clock given in the options
// replaces the steady clock for all of them.
SessionManager::SteadyTime SessionManager::Now() const {
  return options_.clock ? options_.clock() : std::chrono::steady_clock::now();
}

const std::string& SessionManager::DeviceId() const { return identity_->device_id; }

// Gate for listening: no listener opens while this is false. contains() comes before the lookup
// because operator[] would add a null entry for a missing key.
bool SessionManager::VerifierUsable() const {
  return identity_->document.is_object() && identity_->document.contains("verifier") &&
         IsUsableVerifier(identity_->document["verifier"]);
}

// Listening on all interfaces is the default when the settings or the key are missing. The checks
// must precede the lookups, since operator[] on a const json requires the key to exist.
bool SessionManager::ListenAll() const {
  const json& document = identity_->document;
  if (!document.is_object() || !document.contains("settings") || !document["settings"].is_object()) return true;
  return document["settings"].value("listen_all", true);
}

bool SessionManager::HasPendingWork() const {
  // During shutdown this stays true even with all lists empty, until a Poll has stopped the
  // transport and set drained_. The destructor's loop depends on that last Poll.
  return (closing_ && !drained_) || !sessions_.empty() || !auth_jobs_.empty() || !prepare_jobs_.empty() ||
         !disposal_jobs_.empty() || password_job_.has_value();
}

// Starts shutdown without waiting for it; a second call does nothing. closing_ is set before the
// sessions are closed so that callbacks run from here can no longer dial, open listeners or start
// password jobs.
void SessionManager::BeginShutdown() {
  if (closing_) return;
  closing_ = true;
  if (discovery_) discovery_->Stop();
  for (const auto& [address, listener] : listeners_) transport_->StopListener(listener.id);
  listeners_.clear();
  listener_errors_.clear();
  listener_notices_.clear();
  // The empty reason makes CloseSession send a bye to peers that already share a session id.
  // Callbacks run inside may change sessions_, so the loop walks a copy, which also keeps the
  // sessions alive.
  for (auto& [id, session] : std::map(sessions_)) CloseSession(session, "");
}

// ---- Passwords

void SessionManager::StartPasswordJob(std::function<PasswordResult()> job) { password_job_ = StartJob(std::move(job)); }

// Throws on a malformed password but silently drops a valid one during shutdown, while another
// password job runs, or when it is already in force with a usable verifier. The same password with
// an unusable verifier goes through, which is how the constructor rebuilds one. The new password
// counts once FinishPasswordJob has saved it.
void SessionManager::SetPassword(std::string password) {
  if (!IsValidAccessPassword(password)) {
    Cleanse(password);
    throw std::runtime_error(kPasswordRule);
  }
  if (closing_ || password_job_ || (password == current_password_ && VerifierUsable())) {
    Cleanse(password);
    return;
  }
  DerivePassword(std::move(password));
}

void SessionManager::DerivePassword(std::string password) {
  // std::function may copy its callable. Holding the password through a shared pointer keeps all
  // such copies on one buffer, the one wiped on failure.
  auto shared = std::make_shared<std::string>(std::move(password));
  StartPasswordJob([shared]() -> PasswordResult {
    try {
      json verifier = MakePasswordVerifier(*shared);
      return {std::move(*shared), std::move(verifier)};
    } catch (...) {
      Cleanse(*shared);
      throw;
    }
  });
}

void SessionManager::RetryPassword() {
  if (closing_ || password_job_) return;
  // Derives again even if the present verifier is usable, unlike SetPassword. A copy is passed, so
  // current_password_ stays in force until the job is finished.
  if (!current_password_.empty()) return DerivePassword(current_password_);
  // A verifier of an older form waits for the user's password, as at start.
  if (!identity_->document.is_object() || !identity_->document.contains("verifier") ||
      identity_->document["verifier"].is_null()) {
    ResetPassword();
  }
}

void SessionManager::ResetPassword() {
  if (closing_ || password_job_) return;
  auto current = std::make_shared<std::string>(current_password_);
  StartPasswordJob([current]() -> PasswordResult {
    try {
      // A draw equal to the current password is wiped and repeated, so a reset is sure to change
      // the password. With none set, current is empty and any non-empty draw is taken.
      for (;;) {
        GeneratedPassword generated = GeneratePassword();
        if (generated.password != *current) {
          Cleanse(*current);
          return {std::move(generated.password), std::move(generated.verifier)};
        }
        Cleanse(generated.password);
      }
    } catch (...) {
      Cleanse(*current);
      throw;
    }
  });
}

// Hands the password out once; later calls get an empty string until another password job
// finishes. current_password_ is not touched.
std::string SessionManager::TakeDisplayPassword() { return std::exchange(display_password_, std::string()); }

void SessionManager::FinishPasswordJob() {
  if (!password_job_) return;
  // The slot is emptied before get(), which rethrows the job's exception. Otherwise a failed job
  // would stay in password_job_ and block each later SetPassword, RetryPassword and ResetPassword.
  std::future<PasswordResult> job = std::move(*password_job_);
  password_job_.reset();
  PasswordResult result = job.get();
  if (closing_) {
    Cleanse(result.first);
    return;
  }
  const json old = identity_->document.is_object() && identity_->document.contains("verifier")
                       ? identity_->document["verifier"]
                       : json();
  const bool differs = old != result.second;
  try {
    // Saving comes before any change in memory. If it throws, the old password, verifier and epoch
    // stay in force and Poll reports the error.
    identity_->SavePassword(result.first, result.second);
  } catch (...) {
    Cleanse(result.first);
    throw;
  }
  // A new epoch outdates host sessions that are not yet connected. Going from 4 to 5, a host
  // session opened under 4 is failed below, while one that is already active keeps running. Saving
  // an identical verifier leaves the epoch, and so the sessions, alone.
  if (differs) credential_epoch_ += 1;
  Cleanse(display_password_);
  Cleanse(current_password_);
  // Copied here and moved on the next line; the reverse order would leave current_password_ with a
  // moved-from string.
  current_password_ = result.first;
  display_password_ = std::move(result.first);
  for (auto& [id, session] : std::map(sessions_)) {
    if (session->is_host && !session->active.load() && session->credential_epoch != credential_epoch_) {
      FailSession(session, "CredentialsChanged", 0);
    }
  }
  // Makes the next refresh due at once, so listeners that waited for a usable verifier open
  // without waiting out kRefreshPeriod.
  last_refresh_.reset();
}

// ---- Dialling

SessionManager::SessionPtr SessionManager::Dial(const std::string& target, int64_t default_port, std::string password,
                                                const std::string& expected_fingerprint, bool fingerprint_required) {
  // Closed sessions count against the limit until Reap removes them. The checks from here to the
  // retry test each wipe the password before they throw.
  if (closing_ || sessions_.size() >= kMaxLanSessions) {
    Cleanse(password);
    throw std::runtime_error("LAN connection limit reached");
  }
  // An empty password is allowed and is announced to the host as lan_direct.
  if (!password.empty() && !IsValidAccessPassword(password)) {
    Cleanse(password);
    throw std::runtime_error(kPasswordRule);
  }
  DialEndpoint endpoint;
  try {
    endpoint = ParseDialEndpoint(target, default_port);
  } catch (...) {
    Cleanse(password);
    throw;
  }
  // A dial by name needs a valid fingerprint if one is required or given. A name with no
  // fingerprint and none required passes; that session ends at the opened channel with
  // HostKeyChanged and carries the presented key, so the user can decide.
  if (endpoint.kind == DialEndpoint::Kind::Name && (fingerprint_required || !expected_fingerprint.empty()) &&
      !IsValidFingerprint(expected_fingerprint)) {
    Cleanse(password);
    throw std::runtime_error("FingerprintMissing");
  }
  // The formatted endpoint leads to the same key under which RecordDialRetry stored the wait,
  // however the user wrote the target.
  if (DialRetryAfter(FormatEndpoint(endpoint.host, static_cast<uint32_t>(endpoint.port)), endpoint.port) > 0) {
    Cleanse(password);
    throw std::runtime_error("AuthenticationRateLimited");
  }
  auto session = std::make_shared<Session>();
  session->state = SessionState::Dialling;
  session->dial_host = endpoint.host;
  session->dial_port = static_cast<uint32_t>(endpoint.port);
  session->pinned_fingerprint = expected_fingerprint;
  session->channel = transport_->Connect(endpoint, expected_fingerprint);
  session->password = std::move(password);
  session->credential_epoch = credential_epoch_;
  session->key = "lan/" + RandomHex();
  session->deadline = Now() + kDialTimeout;
  // The channel id is the key by which HandleEvents finds the session. An event raised before this
  // line is not lost, because events are taken from the transport during Poll.
  sessions_[session->channel->id] = session;
  return session;
}

// Second step after a HostKeyChanged close: the fingerprint the user accepted becomes the pin of a
// new dial. An invalid one is refused for addresses as well as names.
SessionManager::SessionPtr SessionManager::DialWithAcceptedHostKey(const std::string& target, int64_t default_port,
                                                                   std::string password,
                                                                   const std::string& accepted_fingerprint) {
  if (!IsValidFingerprint(accepted_fingerprint)) {
    Cleanse(password);
    throw std::runtime_error("FingerprintMissing");
  }
  return Dial(target, default_port, std::move(password), accepted_fingerprint, true);
}

// Whole seconds to wait before this target may be dialled, 0 for none. Rounding up keeps a running
// wait from reading as over: 2.1 s left gives 3, and 0.2 s gives 1.
uint32_t SessionManager::DialRetryAfter(const std::string& target, int64_t default_port) const {
  const auto [host, port] = ParseEndpoint(target, default_port);
  auto it = dial_retry_.find(FormatEndpoint(host, static_cast<uint32_t>(port)));
  if (it == dial_retry_.end()) return 0;
  const auto left = it->second - Now();
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  return static_cast<uint32_t>(std::chrono::ceil<std::chrono::seconds>(left).count());
}

void SessionManager::RecordDialRetry(const SessionPtr& session, int64_t seconds) {
  const auto now = Now();
  // Expired entries go first to make room. If the table is still full, the new wait is not
  // recorded, which bounds the memory that hosts' replies can take up.
  std::erase_if(dial_retry_, [&](const auto& entry) { return entry.second <= now; });
  if (dial_retry_.size() >= kMaxDialRetryTargets) return;
  dial_retry_[FormatEndpoint(session->dial_host, session->dial_port)] = now + std::chrono::seconds(seconds);
}

// ---- Poll

void SessionManager::Poll() {
  // The password job comes first, so that a new epoch is in force before verification and
  // preparation results are judged against it.
  if (password_job_ && Ready(*password_job_)) {
    try {
      FinishPasswordJob();
    } catch (const std::exception& e) {
      callbacks_.on_error(e.what());
    }
  }
  CollectAuthJobs();
  CollectPrepareJobs();
  HandleEvents();
  CheckSessions();
  // A missing last_refresh_ means a refresh is due now, as at start and after a password change.
  if (!closing_ && (!last_refresh_ || Now() - *last_refresh_ >= kRefreshPeriod)) Refresh();
  // Teardown has no result to report; get() is called to consume the job, and its exception is
  // dropped.
  std::erase_if(disposal_jobs_, [](std::future<void>& job) {
    if (!Ready(job)) return false;
    try {
      job.get();
    } catch (...) {
    }
    return true;
  });
  // Runs after the job lists were collected, so a closed session whose last job ended in this pass
  // is removed in the same pass.
  Reap();
  // The transport stops after the last session and job are gone, since those may still use their
  // channels. drained_ keeps later calls from stopping it again.
  if (closing_ && !drained_ && sessions_.empty() && auth_jobs_.empty() && prepare_jobs_.empty() &&
      disposal_jobs_.empty() && !password_job_) {
    transport_->Stop();
    drained_ = true;
  }
}

void SessionManager::CollectAuthJobs() {
  // Finished jobs leave the list before the first one is handled, because handling runs callbacks
  // and should not happen in the middle of erase_if.
  std::vector<AuthJob> ready;
  std::erase_if(auth_jobs_, [&](AuthJob& job) {
    if (!Ready(job.result)) return false;
    ready.push_back(std::move(job));
    return true;
  });
  for (auto& job : ready) {
    const SessionPtr& session = job.session;
    std::optional<DeviceAuthLimiter::Result> result;
    try {
      result = job.result.get();
    } catch (...) {
    }
    // A result for a closed session is dropped, and so is one from an earlier epoch: it was
    // reached against a verifier that has been replaced.
    if (session->closed.load() || closing_ || session->credential_epoch != credential_epoch_) continue;
    // No result means the job threw, which is reported as Busy with a wait of 1. A busy result
    // waits at least as long: max(1, 0) gives 1. The rate limit is tested before accepted, so a
    // limited attempt is not admitted.
    if (!result) {
      FailSession(session, "Busy", 1);
    } else if (result->busy) {
      FailSession(session, "Busy", std::max(1, result->retry_after));
    } else if (result->retry_after >= 1) {
      FailSession(session, "AuthenticationRateLimited", result->retry_after);
    } else if (result->accepted) {
      try {
        // Prepare can throw, from the prepare callback or from a failed thread start. Catching
        // here confines the failure to one session.
        Prepare(session);
      } catch (...) {
        FailSession(session, "PeerPreparationFailed", 0);
      }
    } else {
      FailSession(session, "InvalidCredentials", 0);
    }
  }
}

// Called on the host after the password was accepted and on the controller after a successful
// auth_result. It counts open sessions that have a peer or are getting one, then starts a thread
// to build this session's peer.
void SessionManager::Prepare(const SessionPtr& session) {
  size_t prepared = 0;
  for (const auto& [id, other] : sessions_) {
    if (other->closed.load()) continue;
    if (other->state == SessionState::Preparing ||
        static_cast<int32_t>(other->state) >= static_cast<int32_t>(SessionState::AwaitingOffer)) {
      prepared += 1;
    }
  }
  // Two limits apply: sessions holding or awaiting a peer, and jobs still running. Jobs of closed
  // sessions count in the second one until they finish.
  if (prepared >= kMaxPreparedSessions || prepare_jobs_.size() >= kMaxPreparations) {
    FailSession(session, "Busy", 0);
    return;
  }
  session->state = SessionState::Preparing;
  // The host chooses all three ids and sends them in auth_result; the controller has already
  // copied them from that message. Both ends need the same set, because the peer's signals are
  // matched against it.
  if (session->is_host) {
    session->session_id = RandomHex();
    session->local_peer_id = identity_->device_id;
    session->remote_peer_id = RandomHex();
  }
  // The callback runs on the polling thread and returns the function that does the slow work on
  // the new thread.
  std::function<Prepared()> prepare = callbacks_.prepare(session);
  auto promise = std::make_shared<std::promise<Prepared>>();
  std::future<Prepared> future = promise->get_future();
  try {
    // StartJob does not fit here: the result must be delivered under job_mutex, together with the
    // test of abandoned.
    std::thread([session, prepare = std::move(prepare), promise] {
      Prepared result;
      try {
        // closed is tested before each costly step, so a session closed meanwhile stops early. Any
        // peer already built is still delivered for disposal.
        if (!session->closed.load()) {
          result = prepare();
          if (result.peer != nullptr && !session->closed.load()) {
            // Local copies keep the c_str() pointers in options valid until both library calls
            // below have returned.
            const std::string local_address = session->channel->local_address;
            const std::string remote_address = session->channel->remote_address;
            SorvaneDirectOptions options{};
            options.struct_size = sizeof options;
            options.version = 1;
            options.local_user_id = session->local_peer_id.c_str();
            options.remote_user_id = session->remote_peer_id.c_str();
            options.session_id = session->session_id.c_str();
            options.local_address = local_address.c_str();
            options.remote_address = remote_address.c_str();
            // The controller makes the offer and the host answers, in line with the AwaitingAnswer
            // and AwaitingOffer states set in CollectPrepareJobs.
            options.offerer = session->is_host ? 0 : 1;
            options.send_signal = OnDirectSignal;
            options.on_error = OnDirectError;
            // A raw pointer, so the session must outlive the peer. This thread holds a SessionPtr
            // while it builds the peer, and the disposal job holds one until the peer is
            // destroyed.
            options.user_data = session.get();
            if (SorvaneInitDirectPeer(result.peer, &options) != 0) {
              // Failure is just a flag here. The peer is still handed over, so that it is disposed
              // of by the same path as one that started.
              session->failed.store(true);
            } else if (!session->closed.load() &&
                       SorvaneStartDirectSession(result.peer, session->is_host ? 0 : 1) != 0) {
              session->failed.store(true);
            }
          }
        }
      } catch (...) {
        session->failed.store(true);
      }
      std::lock_guard lock(session->job_mutex);
      if (session->abandoned) {
        // The manager's destructor no longer waits for this result, so the thread has to destroy
        // the peer itself.
        DestroyPrepared(result);
        promise->set_value(Prepared{});
      } else {
        promise->set_value(std::move(result));
      }
    }).detach();
  } catch (const std::system_error&) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                            "thread constructor failed");
  }
  prepare_jobs_.push_back({session, std::move(future)});
}

void SessionManager::CollectPrepareJobs() {
  std::vector<PrepareJob> ready;
  std::erase_if(prepare_jobs_, [&](PrepareJob& job) {
    if (!Ready(job.result)) return false;
    ready.push_back(std::move(job));
    return true;
  });
  for (auto& job : ready) {
    const SessionPtr& session = job.session;
    Prepared prepared;
    try {
      prepared = job.result.get();
    } catch (...) {
      session->failed.store(true);
    }
    // Ownership moves to the session before any test, because Dispose works from the session's
    // fields.
    session->peer = prepared.peer;
    session->owner = std::move(prepared.owner);
    session->clean_up = std::move(prepared.clean_up);
    // If the session closed during preparation, CloseSession found no peer to dispose of, so it
    // has to happen here. A host session from an earlier epoch is dropped as well; a controller's
    // epoch does not matter, since its password was the other host's.
    if (session->closed.load() || closing_ || (session->is_host && session->credential_epoch != credential_epoch_)) {
      Dispose(session);
      continue;
    }
    if (session->peer == nullptr || session->failed.load()) {
      FailSession(session, std::string(DirectFailureReason(session->failure_code.load(), false)), 0);
      continue;
    }
    callbacks_.on_prepared(session);
    transport_->Accept(session->channel);
    // Success is announced after the host's peer exists, so the controller's offer finds a
    // receiver. State and deadline are set before sending because a failed send closes the
    // session, and a later assignment would overwrite Closing.
    if (session->is_host) {
      session->state = SessionState::AwaitingOffer;
      session->deadline = Now() + kOfferTimeout;
      SendMessage(session,
                  json{{"type", "auth_result"},
                       {"request_id", session->request_id},
                       {"success", true},
                       {"session_id", session->session_id},
                       {"host_peer_id", session->local_peer_id},
                       {"controller_peer_id", session->remote_peer_id}},
                  false);
    } else {
      session->state = SessionState::AwaitingAnswer;
      session->deadline = Now() + kConnectTimeout;
      // Signals that came in during preparation are replayed in arrival order. The state is
      // already AwaitingAnswer, so Message judges them by it. Each text is taken off the queue
      // before handling, and the loop ends if one of them closes the session.
      while (!session->early_signals.empty() && !session->closed.load()) {
        std::string text = std::move(session->early_signals.front());
        session->early_signals.pop_front();
        try {
          Message(session, text);
        } catch (...) {
          FailSession(session, "InvalidSignal", 0);
        }
      }
    }
  }
}

void SessionManager::HandleEvents() {
  for (Transport::Event& event : transport_->TakeEvents()) {
    const auto& channel = event.channel;
    auto found = sessions_.find(channel->id);
    SessionPtr session;
    if (found == sessions_.end()) {
      // An unknown channel becomes a host session if it just opened, came in through a listener
      // still in the table, and there is room. Anything else, such as a late event of a reaped
      // session or a connection from a replaced listener, is closed.
      bool current_listener = false;
      for (const auto& [address, listener] : listeners_) current_listener |= listener.id == channel->listener_id;
      if (event.kind == Transport::EventKind::Opened && channel->inbound && current_listener && !closing_ &&
          sessions_.size() < kMaxLanSessions) {
        session = std::make_shared<Session>();
        session->state = SessionState::Dialling;
        session->is_host = true;
        session->channel = channel;
        session->key = "lan/" + RandomHex();
        // Remembers which password was in force when the controller connected; a change before the
        // session is active makes it fail.
        session->credential_epoch = credential_epoch_;
        sessions_[channel->id] = session;
      } else {
        transport_->Close(channel);
        Cleanse(event.text);
        continue;
      }
    } else {
      session = found->second;
    }
    if (session->closed.load()) {
      transport_->Close(channel);
      Cleanse(event.text);
      continue;
    }
    // Must come before the state changes below, since it reports just sessions still in Dialling.
    // The outcome is the text up to the first colon, so a HostKeyChanged event is traced without
    // its fingerprint; text without a colon is used whole.
    if (callbacks_.on_dial_trace && !channel->statistics.empty() && session->state == SessionState::Dialling) {
      const std::string outcome =
          event.kind == Transport::EventKind::Opened ? "open" : event.text.substr(0, event.text.find(':'));
      callbacks_.on_dial_trace(channel->statistics + " result=" + outcome);
    }
    if (event.kind == Transport::EventKind::Closed) {
      static constexpr std::string_view kChanged = "HostKeyChanged:";
      const std::string_view text = event.text;
      // The prefix has 15 characters, so a text of 79 leaves the 64 of a fingerprint. It is stored
      // on the session before closing so that on_closed can read it. A text that does not fit is
      // passed on as the reason unchanged.
      if (text.starts_with(kChanged) && text.size() == kChanged.size() + 64 &&
          IsValidFingerprint(text.substr(kChanged.size()))) {
        session->host_key_fingerprint = std::string(text.substr(kChanged.size()));
        CloseSession(session, "HostKeyChanged");
      } else {
        CloseSession(session, event.text.empty() ? "ConnectionClosed" : event.text);
      }
    } else if (event.kind == Transport::EventKind::Opened) {
      session->deadline = Now() + kOpenTimeout;
      if (session->is_host) {
        session->state = SessionState::AwaitingAuth;
      } else if (session->pinned_fingerprint.empty() ||
                 session->channel->peer_fingerprint != session->pinned_fingerprint) {
        // Nothing pinned: the user first decides on the presented key.
        session->host_key_fingerprint = session->channel->peer_fingerprint;
        CloseSession(session, "HostKeyChanged");
      } else {
        session->state = SessionState::AwaitingAuthResult;
        session->request_id = RandomHex();
        json auth = {{"type", "auth"},
                     {"request_id", session->request_id},
                     {"lan_direct", session->password.empty()},
                     {"capabilities", ControllerCapabilities()}};
        // A copy: a move leaves a short password's characters in the
        // session's own buffer, where the wipe no longer sees them.
        auth["password"] = session->password;
        Cleanse(session->password);
        SendMessage(session, std::move(auth), false);
      }
    } else {
      try {
        Message(session, event.text);
      } catch (...) {
        // Whatever a message handler throws ends this one session; the remaining events are still
        // processed.
        FailSession(session, "InvalidSignal", 0);
      }
    }
    // Event text can be a received auth message with the password in it, so it is wiped whatever
    // the message was.
    Cleanse(event.text);
  }
}

void SessionManager::RelayLocalSignals(const SessionPtr& session) {
  std::deque<std::string> texts;
  {
    std::lock_guard lock(session->signal_mutex);
    // Swapping under the lock keeps it short: the peer can queue further signals while these are
    // parsed and sent, and their order is kept.
    texts.swap(session->local_signals);
  }
  for (std::string& text : texts) {
    // Parsing without exceptions gives a discarded value for malformed text. That is not an
    // object, so text_of finds nothing and the signal ends as InvalidLocalSignal.
    const json message = json::parse(text, nullptr, false);
    // Returns a pointer into message, or null if the key is missing or not a string. The pointers
    // stay valid because message lives to the end of the loop body.
    auto text_of = [&](const char* key) -> const std::string* {
      if (!message.is_object()) return nullptr;
      auto it = message.find(key);
      return it != message.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
    };
    const std::string* type = text_of("type");
    const std::string* transmission = text_of("transmission_id");
    const std::string* user = text_of("user_id");
    const std::string* remote = text_of("remote_user_id");
    const std::string* sdp = text_of("sdp");
    json out;
    // A signal goes out only if its three ids match this session. The ids are not copied into the
    // outgoing message; SendMessage adds the session id and the sequence number.
    if (type != nullptr && transmission != nullptr && *transmission == session->session_id && user != nullptr &&
        *user == session->local_peer_id && remote != nullptr && *remote == session->remote_peer_id && sdp != nullptr) {
      if (*type == "offer" || *type == "answer") {
        out = {{"type", *type}, {"sdp", *sdp}};
      } else if (*type == "new_candidate" && text_of("ufrag") != nullptr) {
        out = {{"type", "candidate"}, {"ufrag", *text_of("ufrag")}};
        // The closing candidate line becomes a boolean field; any other line is sent as the
        // candidate text itself.
        if (*sdp == "a=end-of-candidates\r\n") {
          out["end_of_candidates"] = true;
        } else {
          out["candidate"] = *sdp;
        }
      }
    }
    // Reached for malformed text, a foreign id, an unknown type or a candidate without ufrag. The
    // signals still waiting are dropped along with the session.
    if (out.is_null()) {
      FailSession(session, "InvalidLocalSignal", 0);
      return;
    }
    // False means SendMessage has already closed the session, so nothing more can go out.
    if (!SendMessage(session, std::move(out), true)) return;
  }
}

void SessionManager::CheckSessions() {
  for (auto& [id, session] : std::map(sessions_)) {
    if (session->closed.load()) continue;
    // Failure flags are turned into a close here, on the polling thread, and come before deadlines
    // so that the peer's own error is reported rather than a timeout.
    if (session->failed.load()) {
      FailSession(session, std::string(DirectFailureReason(session->failure_code.load(), true)), 0);
      continue;
    }
    // Connected sessions have no deadline. A session still dialling a valid host name is exempt
    // too and waits for the transport to report the outcome; other dials end 8 s after they began.
    if (session->state != SessionState::Connected && Now() >= session->deadline &&
        !(session->state == SessionState::Dialling && IsValidHostName(session->dial_host))) {
      FailSession(session, session->state == SessionState::Connecting ? "IceConnectionTimeout" : "Timeout", 0);
      continue;
    }
    // Queued signals go out before the connected notice is handled. Relaying can close the
    // session, hence the test that follows.
    RelayLocalSignals(session);
    if (session->closed.load()) continue;
    // exchange consumes the notice, so on_connected runs once for it. The epoch is compared one
    // last time: a host whose password changed just before the connection stood refuses it. From
    // active on, password changes leave the session alone.
    if (session->connected_notice.exchange(false) && !session->failed.load()) {
      if (session->state == SessionState::Connecting && !closing_ &&
          (!session->is_host || session->credential_epoch == credential_epoch_)) {
        session->state = SessionState::Connected;
        session->active.store(true);
        callbacks_.on_connected(session);
      } else {
        FailSession(session, "CredentialsChanged", 0);
      }
    }
  }
}

// Stamps, writes and sends a message. On false the session is already closed, so callers need just
// stop.
bool SessionManager::SendMessage(const SessionPtr& session, json message, bool in_session) {
  message["version"] = kLanProtocolVersion;
  if (in_session) {
    message["session_id"] = session->session_id;
    // The number is used up only if the send succeeds: with sent_seq at 4 the message carries 5,
    // and sent_seq becomes 5 afterwards.
    message["seq"] = session->sent_seq + 1;
  }
  const bool auth = message.value("type", std::string()) == "auth";
  if (!session->closed.load()) {
    std::string text = WriteLanMessage(message);
    // The written text is a second copy of the password, so the one in the JSON is wiped at once.
    // The text goes to the transport marked as auth.
    if (auth) Cleanse(message["password"].get_ref<std::string&>());
    if (transport_->Send(session->channel, std::move(text), auth)) {
      if (in_session) session->sent_seq += 1;
      return true;
    }
  }
  // Covers an auth message that was not written because the session had closed; after a failed
  // send the field is already empty. CloseSession has no effect on a closed session.
  if (auth && message.contains("password")) Cleanse(message["password"].get_ref<std::string&>());
  CloseSession(session, "SignalSendFailed");
  return false;
}

// Tells the other end why, then closes. Use CloseSession directly when the reason came from the
// other end or the channel is gone.
void SessionManager::FailSession(const SessionPtr& session, const std::string& reason, int32_t retry_after) {
  if (session->closed.load()) return;
  json message = {{"type", "error"}, {"error", reason}};
  if (const std::string_view code = ErrorCodeFor(reason); !code.empty()) message["error_code"] = code;
  if (retry_after > 0) message["retry_after"] = retry_after;
  // Before the controller knows the session id, an error can be matched by request id alone. A
  // host may already have chosen an id, so its state has to be past AwaitingAuthResult as well.
  if (session->session_id.empty() ||
      (session->is_host && !IsLaterThan(session->state, SessionState::AwaitingAuthResult))) {
    message["request_id"] = session->request_id;
    SendMessage(session, std::move(message), false);
  } else {
    SendMessage(session, std::move(message), true);
  }
  // If the send above failed, the session is already closed with SignalSendFailed. That reason
  // then stands and this call does nothing.
  CloseSession(session, reason);
}

// Single way out for a session. exchange lets the first caller through, so repeated calls and
// calls from inside the callbacks return at once.
void SessionManager::CloseSession(const SessionPtr& session, const std::string& reason) {
  if (!session || session->closed.exchange(true)) return;
  session->active.store(false);
  // A bye marks an orderly end, so it goes out for an empty reason and a session id both ends
  // know. It is written here because SendMessage refuses a session whose closed flag is set.
  if (reason.empty() && !session->session_id.empty() &&
      IsLaterThan(session->state, SessionState::AwaitingAuthResult)) {
    session->sent_seq += 1;
    const json bye = {{"version", kLanProtocolVersion},
                      {"type", "bye"},
                      {"session_id", session->session_id},
                      {"seq", session->sent_seq}};
    transport_->Send(session->channel, WriteLanMessage(bye), false);
  }
  session->state = SessionState::Closing;
  session->close_reason = reason;
  Cleanse(session->password);
  transport_->Close(session->channel);
  // Runs before Dispose, so the callback still sees the session with its peer. The state is
  // already Closing and the reason is set.
  callbacks_.on_closed(session);
  Dispose(session);
  // Errors are shown on the dialling side; a host's failed sessions end with on_closed alone.
  // Shutdown stays silent.
  if (!reason.empty() && !session->is_host && !closing_) callbacks_.on_error(reason);
}

// Closes a session on behalf of the application; an actual bye goes out if the reason is empty.
void SessionManager::SendBye(const SessionPtr& session, const std::string& reason) {
  // A session of another manager has its channel on another transport.
  if (!session || session->closed.load()) return;
  // Channel ids can coincide between managers, so the pointer is compared too. A foreign session
  // is just marked failed, and the manager that owns it closes it in its own CheckSessions.
  const auto it = session->channel ? sessions_.find(session->channel->id) : sessions_.end();
  if (it == sessions_.end() || it->second != session) {
    session->failed.store(true, std::memory_order_release);
    return;
  }
  CloseSession(session, reason);
}

// Taking the pointer out makes a second call harmless. Teardown gets its own thread so that a slow
// one does not hold up Poll; the job keeps the session and the owner alive until the peer is gone.
void SessionManager::Dispose(const SessionPtr& session) {
  if (session->peer == nullptr) return;
  Prepared prepared{std::exchange(session->peer, nullptr), session->owner, session->clean_up};
  disposal_jobs_.push_back(StartJob([session, prepared]() mutable { DestroyPrepared(prepared); }));
}

// ---- Receive path

void SessionManager::Message(const SessionPtr& session, const std::string& text) {
  // The view tells the parser what this session may receive now: role, state, ids and last
  // sequence number. Exceptions are left to the callers, which fail the session as InvalidSignal.
  ReceiverView view;
  view.is_host = session->is_host;
  view.state = session->state;
  view.session_id = session->session_id;
  view.request_id = session->request_id;
  view.received_seq = session->received_seq;
  view.early_signals = session->early_signals.size();
  view.has_peer = session->peer != nullptr;
  view.remote_address = session->channel->remote_address;
  ReceivedMessage message = ReadLanMessage(text, view);
  switch (message.kind) {
    case ReceivedKind::PreSessionError:
      // A wait named by the host is kept for this endpoint: with retry_after 30, Dial refuses the
      // same target for the next 30 seconds without connecting.
      if (message.retry_after > 0) RecordDialRetry(session, message.retry_after);
      CloseSession(session, message.error);
      return;
    case ReceivedKind::Auth:
      // Stored before any check, since the error replies below carry it to the controller.
      session->request_id = message.request_id;
      // The password alone admits a controller; nothing else it claims does.
      if (!IsValidAccessPassword(message.password)) {
        Cleanse(message.password);
        FailSession(session, "InvalidCredentials", 0);
        return;
      }
      // Cheap tests come before the costly one: password form, number of running verifications,
      // then the wait already due for this remote address. A refusal here starts no thread.
      if (auth_jobs_.size() >= kMaxRunningVerifications) {
        Cleanse(message.password);
        FailSession(session, "Busy", 1);
        return;
      }
      if (const int32_t wait = limiter_->RetryAfter(session->channel->remote_address); wait > 0) {
        Cleanse(message.password);
        FailSession(session, "AuthenticationRateLimited", wait);
        return;
      }
      session->state = SessionState::Verifying;
      StartVerification(session, std::move(message.password));
      return;
    case ReceivedKind::AuthResult:
      if (!message.success) {
        CloseSession(session, "InvalidCredentials");
        return;
      }
      // The host's ids must be in place before Prepare, whose thread passes them to the peer. The
      // roles swap: the host's peer id is remote here.
      session->host_device_id = message.host_peer_id;
      session->session_id = message.session_id;
      session->local_peer_id = message.controller_peer_id;
      session->remote_peer_id = message.host_peer_id;
      Prepare(session);
      return;
    case ReceivedKind::EarlySignal:
      if (message.type == "bye") {
        CloseSession(session, "RemoteClosed");
      } else if (message.type == "error") {
        CloseSession(session, message.error);
      } else {
        // The peer does not exist yet, so the raw text is kept and goes through Message again once
        // it does. A bye or an error is acted on at once instead.
        session->early_signals.push_back(text);
      }
      return;
    case ReceivedKind::InSession:
      break;
  }
  // Advanced for each accepted in-session message, bye and error included, so the next one is
  // checked against the new count.
  session->received_seq += 1;
  if (message.type == "bye") {
    CloseSession(session, "RemoteClosed");
    return;
  }
  if (message.type == "error") {
    CloseSession(session, message.error);
    return;
  }
  // An offer gives the host a fresh deadline for connecting. An answer leaves the controller's
  // deadline as set after preparation, so waiting and connecting share it.
  if (message.type == "offer") {
    session->state = SessionState::Connecting;
    session->deadline = Now() + kConnectTimeout;
  } else if (message.type == "answer") {
    session->state = SessionState::Connecting;
  }
  // The peer receives the message text as it came in. Candidates reach this point with no change
  // of state.
  if (SorvaneReceiveDirectSignal(session->peer, text.data(), text.size()) != 0) {
    FailSession(session, "InvalidSignal", 0);
  }
}

void SessionManager::StartVerification(const SessionPtr& session, std::string password) {
  auto secret = std::make_shared<std::string>(std::move(password));
  Cleanse(password);
  // The verifier, address and device id are copied into the job, so a password change during
  // verification does not alter what the job reads. The epoch test in CollectAuthJobs then
  // discards its result.
  json verifier = identity_->document.is_object() && identity_->document.contains("verifier")
                      ? identity_->document["verifier"]
                      : json();
  auto future = StartJob([limiter = limiter_, secret, verifier = std::move(verifier),
                          address = session->channel->remote_address, device_id = identity_->device_id] {
    try {
      const auto result = limiter->Attempt(address, device_id, [&] { return VerifyPassword(verifier, *secret); });
      Cleanse(*secret);
      return result;
    } catch (...) {
      Cleanse(*secret);
      throw;
    }
  });
  auth_jobs_.push_back({session, std::move(future)});
}

// ---- Listeners and refresh

void SessionManager::OpenListener(const std::string& address, uint32_t port, bool persist, bool tolerate) {
  // Opens the new listener before closing the old one, so if opening or saving fails, the old one
  // goes on serving. An address already on the wanted port is left alone.
  if (auto it = listeners_.find(address); it != listeners_.end() && it->second.port == port) return;
  Transport::Listener opened;
  try {
    opened = transport_->Listen(*identity_, address, port);
  } catch (const std::runtime_error& e) {
    const std::string error = e.what();
    // With tolerate set, these three port errors lead to a second try on port 0, which leaves the
    // choice to the system; opened.port holds the port obtained. Other errors are passed on.
    if (!tolerate || (error != "LanPortInUse" && error != "LanPortPermissionDenied" && error != "LanPortCheckFailed")) {
      throw;
    }
    opened = transport_->Listen(*identity_, address, 0);
  }
  if (persist) {
    try {
      identity_->SetPortFor(address, opened.port);
    } catch (...) {
      // A port that could not be saved would be forgotten at the next start, so the new listener
      // is withdrawn and the old one stays.
      transport_->StopListener(opened.id);
      throw;
    }
  }
  std::optional<uint64_t> old;
  if (auto it = listeners_.find(address); it != listeners_.end()) old = it->second.id;
  listeners_[address] = Listener{opened.id, opened.port};
  SetListenerStatus(address, opened.port, "");
  // Last, when the table already names the new listener: closing the old one runs callbacks, which
  // then see the current port.
  if (old) CloseListener(*old);
}

void SessionManager::CloseListener(uint64_t id) {
  transport_->StopListener(id);
  // Sessions past AwaitingAuthResult survive the loss of their listener; host sessions that have
  // not got that far are closed.
  for (auto& [channel_id, session] : std::map(sessions_)) {
    if (session->is_host && session->channel->listener_id == id &&
        !IsLaterThan(session->state, SessionState::AwaitingAuthResult)) {
      CloseSession(session, "ListenerChanged");
    }
  }
}

// listener_errors_ holds the standing error per address, listener_notices_ what is still to be
// shown. RefreshListeners retries a blocked port every 2 s; the same error on the same port
// returns early, so the user is told once. Success clears both.
void SessionManager::SetListenerStatus(const std::string& address, uint32_t port, const std::string& error) {
  if (error.empty()) {
    listener_errors_.erase(address);
    listener_notices_.erase(address);
    return;
  }
  if (auto it = listener_errors_.find(address);
      it != listener_errors_.end() && it->second.port == port && it->second.error == error) {
    return;
  }
  listener_errors_[address] = ListenerNotice{address, port, error};
  listener_notices_[address] = ListenerNotice{address, port, error};
}

bool SessionManager::IsWantedListenAddress(const std::string& address) const {
  if (ListenAll()) return address == "::";
  return std::any_of(listen_addresses_.begin(), listen_addresses_.end(),
                     [&](const LocalAddress& local) { return local.address == address; });
}

void SessionManager::RefreshListeners() {
  if (closing_ || !VerifierUsable()) return;
  for (auto it = listeners_.begin(); it != listeners_.end();) {
    if (IsWantedListenAddress(it->first)) {
      ++it;
      continue;
    }
    // The id is read and the entry erased before closing, because erase invalidates the entry and
    // the close runs callbacks.
    const uint64_t id = it->second.id;
    it = listeners_.erase(it);
    CloseListener(id);
  }
  std::erase_if(listener_errors_, [&](const auto& entry) { return !IsWantedListenAddress(entry.first); });
  std::erase_if(listener_notices_, [&](const auto& entry) { return !IsWantedListenAddress(entry.first); });
  std::vector<std::string> wanted;
  if (ListenAll()) {
    wanted.push_back("::");
  } else {
    for (const auto& local : listen_addresses_) wanted.push_back(local.address);
  }
  for (const std::string& address : wanted) {
    // A stored port is binding: if it is taken, the error is recorded and the port stays. An
    // address without one may move. Say 4000 is in use and the system gives 51234: that is saved,
    // and from the next refresh on 51234 counts as stored.
    const uint32_t port = identity_->PortFor(address);
    const bool stored = identity_->HasPortFor(address);
    try {
      OpenListener(address, port, !stored, !stored);
    } catch (const std::exception& e) {
      SetListenerStatus(address, port, e.what());
    }
  }
}

void SessionManager::Refresh() {
  // Set first, so a refresh that throws is tried again after kRefreshPeriod and not on each Poll.
  last_refresh_ = Now();
  // Sessions are checked against all interfaces, even when listening is limited to Ethernet, since
  // a dialled session may use another one.
  const std::vector<LocalAddress> interfaces = ListLocalAddresses(LocalAddressFilter::AnyInterface);
  listen_addresses_ = ListenAll() ? interfaces : ListLocalAddresses(LocalAddressFilter::EthernetOnly);
  RefreshListeners();
  RefreshAnnouncement();
  for (auto& [id, session] : std::map(sessions_)) {
    // A session still dialling is skipped; an empty local address cannot be checked either.
    if (session->closed.load() || session->state == SessionState::Dialling) continue;
    const std::string& local = session->channel->local_address;
    if (local.empty()) continue;
    const bool present = std::any_of(interfaces.begin(), interfaces.end(),
                                     [&](const LocalAddress& address) { return address.address == local; });
    if (!present) CloseSession(session, "InterfaceRemoved");
  }
}

void SessionManager::SetPort(const std::string& address, uint32_t port) {
  if (closing_) return;
  if (port < 1 || port > 65535) throw std::runtime_error("Invalid LAN port");
  if (!VerifierUsable()) throw std::runtime_error(kNotReady);
  // The port was chosen by the user, so a clash throws instead of moving to another port, and
  // success is saved.
  OpenListener(ListenAll() ? "::" : address, port, true, false);
}

void SessionManager::SetListenInterface(const std::string& address) {
  if (closing_) return;
  identity_->SetListenInterface(address);
}

uint32_t SessionManager::PortFor(const std::string& address) const {
  return identity_->PortFor(ListenAll() ? "::" : address);
}

void SessionManager::ApplySettings(bool listen_all) {
  if (closing_ || listen_all == ListenAll()) return;
  if (!VerifierUsable()) throw std::runtime_error(kNotReady);
  const std::vector<LocalAddress> candidates =
      ListLocalAddresses(listen_all ? LocalAddressFilter::AnyInterface : LocalAddressFilter::EthernetOnly);
  // The old listeners close before the new ones open, because the all-interfaces address and a
  // single address can clash on the same port. The copy is what the rollback reopens.
  const auto saved = listeners_;
  for (const auto& [address, listener] : saved) CloseListener(listener.id);
  listeners_.clear();
  std::map<std::string, uint32_t> ports;
  try {
    auto open_for = [&](const std::string& address) {
      // Ports are not saved one by one: ListenAll() still reports the old mode until SetListenPort
      // stores the mode and all ports together, after each listener has opened.
      OpenListener(address, identity_->PortFor(address), false, !identity_->HasPortFor(address));
      ports[address] = listeners_[address].port;
    };
    if (listen_all) {
      open_for("::");
    } else {
      for (const auto& local : candidates) open_for(local.address);
    }
    identity_->SetListenPort(listen_all, ports);
  } catch (...) {
    // Restores the previous listeners on the ports they were using. One that cannot be reopened
    // gets its own error entry, so the rest are still tried, and the caller receives the original
    // exception.
    for (const auto& [address, listener] : listeners_) CloseListener(listener.id);
    listeners_.clear();
    for (const auto& [address, listener] : saved) {
      try {
        OpenListener(address, listener.port, false, false);
      } catch (const std::exception& e) {
        SetListenerStatus(address, listener.port, e.what());
      }
    }
    throw;
  }
  // The new set applies at once, without waiting for the next refresh to list the addresses.
  listen_addresses_ = candidates;
  listener_errors_.clear();
  listener_notices_.clear();
}

std::string SessionManager::ListenerError(const std::string& address) const {
  auto it = listener_errors_.find(ListenAll() ? "::" : address);
  return it == listener_errors_.end() ? std::string() : it->second.error;
}

// Gives one notice per call, in address order. Taking it leaves the standing error, which
// ListenerError still returns.
std::optional<SessionManager::ListenerNotice> SessionManager::TakeListenerNotice() {
  if (listener_notices_.empty()) return std::nullopt;
  ListenerNotice notice = std::move(listener_notices_.begin()->second);
  listener_notices_.erase(listener_notices_.begin());
  return notice;
}

// ---- Reaping, state, discovery

void SessionManager::Reap() {
  // A closed session stays while a verification or preparation job refers to it, since a
  // preparation may still deliver a peer to dispose of. Disposal jobs hold their own pointer, so
  // they do not delay removal.
  std::erase_if(sessions_, [&](const auto& entry) {
    const SessionPtr& session = entry.second;
    if (!session->closed.load()) return false;
    const auto refers = [&](const auto& job) { return job.session == session; };
    if (std::any_of(auth_jobs_.begin(), auth_jobs_.end(), refers) ||
        std::any_of(prepare_jobs_.begin(), prepare_jobs_.end(), refers)) {
      return false;
    }
    session->state = SessionState::Removed;
    return true;
  });
}

// Gives one line such as "sessions=2, auth=0, preparing=1, cleanup=0, reset=0, network_drained=0".
std::string SessionManager::DescribeState() const {
  return "sessions=" + std::to_string(sessions_.size()) + ", auth=" + std::to_string(auth_jobs_.size()) +
         ", preparing=" + std::to_string(prepare_jobs_.size()) + ", cleanup=" + std::to_string(disposal_jobs_.size()) +
         ", reset=" + std::to_string(password_job_ ? 1 : 0) + ", network_drained=" + std::to_string(drained_ ? 1 : 0);
}

void SessionManager::RefreshAnnouncement() {
  if (!discovery_ || closing_) return;
  Announcement announcement;
  announcement.device_id = identity_->device_id;
  announcement.host_name = host_name_;
  announcement.platform = PlatformName(static_cast<uint32_t>(kHostPlatform));
  announcement.fingerprint = local_fingerprint_;
  // Announces the first private IPv4 address; a colon marks IPv6, which is passed over. If none
  // fits, preferred_ip keeps its initial value.
  for (const auto& local : listen_addresses_) {
    if (local.address.find(':') == std::string::npos && IsPrivateNetworkAddress(local.address)) {
      announcement.preferred_ip = local.address;
      break;
    }
  }
  // The first listener in address order gives the port, and 0 says that nothing is listening yet.
  announcement.port = listeners_.empty() ? 0 : listeners_.begin()->second.port;
  discovery_->SetAnnouncement(std::move(announcement));
}

void SessionManager::SetHostName(std::string name) {
  host_name_ = std::move(name);
  RefreshAnnouncement();
}

std::vector<DiscoveredDevice> SessionManager::DiscoveredDevices() const {
  return discovery_ ? discovery_->Devices() : std::vector<DiscoveredDevice>{};
}

bool SessionManager::HasHostSessions() const {
  // Includes closed host sessions until Reap has removed them.
  return std::any_of(sessions_.begin(), sessions_.end(), [](const auto& entry) { return entry.second->is_host; });
}

std::vector<SessionManager::SessionPtr> SessionManager::Sessions() const {
  std::vector<SessionPtr> out;
  for (const auto& [id, session] : sessions_) out.push_back(session);
  return out;
}

std::map<std::string, uint32_t> SessionManager::ListenerPorts() const {
  std::map<std::string, uint32_t> out;
  for (const auto& [address, listener] : listeners_) out[address] = listener.port;
  return out;
}

}  // namespace brennvale::lan
