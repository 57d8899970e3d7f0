// DTLS-SRTP of IceAgent: certificate, handshake over the selected pair
// through a datagram BIO, fingerprint check and keying-material exports.

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstring>
#include <mutex>

#include "common/logger.h"
#include "ice/ice_agent.h"
#include "ice/sdp_attributes.h"
#include "ice/ufrag_pair.h"

namespace sorvane {
namespace {

// Runs the DTLS side of an ICE session: OpenSSL's handshake goes out through IceAgent::Send and
// comes in from dtls_queue_, which OnDtlsRecord fills. MaybeStartDtls waits for a usable pair and
// calls StartDtls; OnDtlsRecord then drives the handshake datagram by datagram until
// CompleteDtlsHandshake compares the peer's fingerprint. Keys can be exported once that check has
// passed. ssl_mutex_ guards the engine and is taken before the identity, remote and queue mutexes
// where they nest. Failures pass through ReportDtlsFailure, and ResetDtls clears the state for
// another handshake.
constexpr size_t kMaxEarlyDtlsDatagramBytes = 2048;
constexpr size_t kMaxEarlyDtlsQueued = 3;  // so that at most 4 wait
constexpr std::string_view kSrtpExporterLabel = "EXTRACTOR-dtls_srtp";
constexpr long kBioMtu = 1200;

}  // namespace

// The custom datagram BIO: writes go out through IceAgent::Send, reads come
// from the queue the receive path fills.
struct DtlsBio {
  static IceAgent* AgentOf(BIO* bio) { return static_cast<IceAgent*>(BIO_get_data(bio)); }

  static int Write(BIO* bio, const char* data, int length) {
    IceAgent* agent = AgentOf(bio);
    // Returns -1 with no retry flag, so OpenSSL takes it as a hard error. The agent is null until
    // StartDtls has called BIO_set_data.
    if (!data || length < 1 || !agent) return -1;
    BIO_clear_retry_flags(bio);
    return agent->BioWrite(reinterpret_cast<const uint8_t*>(data), length);
  }

  static int Read(BIO* bio, char* out, int capacity) {
    IceAgent* agent = AgentOf(bio);
    if (!out || capacity < 1 || !agent) return -1;
    BIO_clear_retry_flags(bio);
    const int read = agent->BioRead(reinterpret_cast<uint8_t*>(out), capacity);
    // The retry flags turn an empty queue into SSL_ERROR_WANT_READ; without them the first
    // handshake step would end as a fatal error instead of waiting for the peer.
    if (read < 0) BIO_set_flags(bio, BIO_FLAGS_READ | BIO_FLAGS_SHOULD_RETRY);
    return read;
  }

  static long Ctrl(BIO*, int cmd, long, void*) {
    switch (cmd) {
      case BIO_CTRL_DGRAM_QUERY_MTU:
      case BIO_CTRL_DGRAM_GET_MTU:
        // Limits the handshake datagrams OpenSSL builds, so a long certificate message is split
        // into DTLS fragments.
        return kBioMtu;
      case BIO_CTRL_FLUSH:
      case BIO_CTRL_DGRAM_SET_CONNECTED:
        // OpenSSL flushes after writing a flight and treats a result of 0 as failure, so flush
        // must report success although nothing is buffered here.
        return 1;
      default:
        return 0;
    }
  }

  static int Create(BIO* bio) {
    // OpenSSL refuses reads and writes on a BIO that is not marked initialised.
    BIO_set_init(bio, 1);
    return 1;
  }

  // Frees nothing: the BIO only borrows its IceAgent.
  static int Destroy(BIO*) { return 1; }

  static BIO_METHOD* Method() {
    static BIO_METHOD* method = nullptr;
    static std::once_flag once;
    // One method table serves all agents and is never freed; call_once keeps two agents that start
    // together from building it twice.
    std::call_once(once, [] {
      method = BIO_meth_new(1024, "libnice-bio");
      BIO_meth_set_write(method, &DtlsBio::Write);
      BIO_meth_set_read(method, &DtlsBio::Read);
      BIO_meth_set_ctrl(method, &DtlsBio::Ctrl);
      BIO_meth_set_create(method, &DtlsBio::Create);
      BIO_meth_set_destroy(method, &DtlsBio::Destroy);
    });
    return method;
  }
};

int IceAgent::BioWrite(const uint8_t* data, int length) {
  const int rc = Send(data, static_cast<size_t>(length));
  // A refused datagram is lost like one the network drops: the handshake
  // sends its flight again when the retransmission timer fires.
  return rc == 0 || rc == kSendRefused ? length : -1;
}

// Runs inside OpenSSL calls made with ssl_mutex_ held, so queue_mutex_ is the inner lock. One call
// hands out one datagram; bytes beyond the capacity are dropped, not kept for the next read.
int IceAgent::BioRead(uint8_t* out, int capacity) {
  MutexLock lock(&queue_mutex_);
  if (dtls_queue_.empty()) return -1;
  std::vector<uint8_t> datagram = std::move(dtls_queue_.front());
  dtls_queue_.pop_front();
  const size_t copied = std::min(datagram.size(), static_cast<size_t>(capacity));
  std::memcpy(out, datagram.data(), copied);
  return static_cast<int>(copied);
}

size_t IceAgent::queued_dtls_datagrams() {
  MutexLock lock(&queue_mutex_);
  return dtls_queue_.size();
}

void IceAgent::GenerateDtlsCertificate(int validity_days) {
  std::optional<DtlsIdentity> identity =
      environment_.make_identity ? environment_.make_identity(validity_days) : TakeDtlsIdentity(validity_days);
  // A failed generation keeps the earlier identity. With none at all, StartDtls fails with "DTLS
  // cert/key not generated".
  if (!identity) return;
  MutexLock lock(&identity_mutex_);
  identity_ = std::move(identity);
}

std::string IceAgent::RemoteFingerprint() {
  MutexLock lock(&remote_mutex_);
  return remote_fingerprint_;
}

bool IceAgent::DtlsNegotiated() { return !RemoteFingerprint().empty() && (srtp_.load() || punch_negotiated_.load()); }

// May be called again and again: until each condition holds it returns without an error, leaving
// the start to a later call.
void IceAgent::MaybeStartDtls() {
  if (dtls_started_.load() || ice_failed_.load() || !IsActive()) return;
  if (RemoteFingerprint().empty() || (!srtp_.load() && !punch_negotiated_.load())) return;
  NiceAgent* agent = agent_.load();
  if (!agent) return;
  const int state = library_->ComponentState(agent, stream_id_.load(), 1);
  // A direct session has to reach READY, while others may start as early as CONNECTED.
  const bool usable = state == NICE_COMPONENT_STATE_READY || (state == NICE_COMPONENT_STATE_CONNECTED && !direct_mode());
  if (!usable) return;
  if (!library_->SelectedPair(agent, stream_id_.load(), 1).valid) return;
  // The controlling side becomes the DTLS client, so the two ends take opposite roles.
  if (StartDtls(controlling_) == -1) SV_LOG_ERROR("StartDtls failed");
}

// A result of 0 means no failure, not a finished handshake: it is also returned when DTLS is
// already started or not negotiated. -1 means the session has failed or is inactive.
int IceAgent::StartDtls(bool is_client) {
  if (ice_failed_.load() || !IsActive()) return -1;
  if (dtls_started_.load()) return 0;
  if (RemoteFingerprint().empty() || (!srtp_.load() && !punch_negotiated_.load())) return 0;

  int step = 0;
  int error = SSL_ERROR_NONE;
  // Set-up failures are reported after the engine lock is released, since the
  // report calls into the transport.
  const char* failure = [&]() -> const char* {
    MutexLock lock(&ssl_mutex_);
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    UniqueSslCtx ctx(SSL_CTX_new(DTLS_method()));
    if (!ctx) return "SSL_CTX_new failed";
    // Unlike most OpenSSL calls, this one returns 0 on success.
    if (srtp_.load() && SSL_CTX_set_tlsext_use_srtp(ctx.get(), "SRTP_AEAD_AES_128_GCM") != 0) {
      return "SSL_CTX_set_tlsext_use_srtp failed";
    }
    {
      MutexLock identity_lock(&identity_mutex_);
      if (!identity_ || !identity_->certificate || !identity_->key) return "DTLS cert/key not generated";
      // The context takes its own references to certificate and key, so replacing identity_ later
      // does not disturb this handshake.
      if (SSL_CTX_use_certificate(ctx.get(), identity_->certificate.get()) != 1) return "use_certificate failed";
      if (SSL_CTX_use_PrivateKey(ctx.get(), identity_->key.get()) != 1) return "use_private_key failed";
    }
    if (SSL_CTX_check_private_key(ctx.get()) != 1) return "check_private_key failed";
    // Any certificate passes here; the fingerprint comparison after the
    // handshake is the check.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
    UniqueSsl ssl(SSL_new(ctx.get()));
    if (!ssl) return "SSL_new failed";
    SSL_set_app_data(ssl.get(), this);
    BIO* bio = BIO_new(DtlsBio::Method());
    if (!bio) return "BIO_new failed";
    BIO_set_data(bio, this);
    // ssl now owns the BIO; passing the same one for both directions uses up a single reference,
    // so it must not be freed here.
    SSL_set_bio(ssl.get(), bio, bio);
    if (is_client) {
      SSL_set_connect_state(ssl.get());
    } else {
      SSL_set_accept_state(ssl.get());
    }
    // The members are set only after the whole set-up succeeded; an earlier return lets the local
    // owners free what was built.
    ssl_ctx_ = std::move(ctx);
    ssl_ = std::move(ssl);
    // Set before the first step so that records arriving from now on drive the engine instead of
    // joining the capped early queue. Datagrams already queued are read by this first step.
    dtls_started_ = true;
    // SSL_get_error also looks at the thread's error queue, so a stale entry from earlier work
    // could turn WANT_READ into a failure.
    ERR_clear_error();
    step = SSL_do_handshake(ssl_.get());
    error = step == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), step);
    return nullptr;
  }();
  if (failure) {
    SV_LOG_ERROR("{}", failure);
    LogOpenSslErrors();
    ReportDtlsFailure(3);
    return -1;
  }
  if (step == 1) return CompleteDtlsHandshake() ? 0 : -1;
  if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
    SV_LOG_INFO("DTLS handshake started, awaiting peer packets...");
    SSL* ssl = nullptr;
    {
      MutexLock lock(&ssl_mutex_);
      ssl = ssl_.get();
    }
    // The timer gets a raw pointer and does not own the engine, which is why ResetDtls cancels it
    // before freeing ssl_.
    handshake_timer_.Start(ssl, context_.load(), environment_.dtls_handshake_timeout_ms,
                           [this](DtlsHandshakeTimer::Failure failure) { OnHandshakeTimerFailure(failure); });
    return 0;
  }
  SV_LOG_ERROR("DTLS handshake start failed, err={}", error);
  LogOpenSslErrors();
  ReportDtlsFailure(3);
  return -1;
}

void IceAgent::OnHandshakeTimerFailure(DtlsHandshakeTimer::Failure failure) {
  // A timer that fires late, after the handshake completed, must not fail a working session.
  if (!IsActive() || dtls_done_.load()) return;
  if (failure == DtlsHandshakeTimer::Failure::kRetransmit) {
    SV_LOG_ERROR("DTLS handshake retransmission failed");
  } else {
    SV_LOG_ERROR("DTLS handshake timed out after {} ms, failing the connection", environment_.dtls_handshake_timeout_ms);
  }
  LogOpenSslErrors();
  ReportDtlsFailure(3);
}

// Codes used here: 3 for set-up, handshake and timeout failures, 7 for a missing peer certificate,
// 8 for a fingerprint mismatch. It must be called without ssl_mutex_, since the callbacks run on
// this thread.
void IceAgent::ReportDtlsFailure(int code) {
  handshake_timer_.Cancel();
  // The exchange lets just the first failure reach the callbacks; later ones stop here until
  // ResetDtls clears the flag.
  const bool was_failed = ice_failed_.exchange(true);
  if (was_failed || !IsActive()) return;
  if (direct_mode() && direct_error_callback_) direct_error_callback_(code);
  if (on_state_changed_) on_state_changed_(agent_.load(), stream_id_.load(), 1, NICE_COMPONENT_STATE_FAILED, user_data_);
}

void IceAgent::OnDtlsRecord(const uint8_t* data, size_t length) {
  if (ice_failed_.load() || !IsActive()) return;
  if (!dtls_started_.load()) {
    // Before the start, datagrams are kept only if a remote fingerprint is known and they have at
    // most 2048 bytes. The peer's retransmission makes up for a dropped one.
    if (RemoteFingerprint().empty() || length > kMaxEarlyDtlsDatagramBytes) return;
    MutexLock lock(&queue_mutex_);
    // Checked before the insert: with 3 waiting, a fourth is accepted; with 4 waiting, the next is
    // dropped.
    if (dtls_queue_.size() > kMaxEarlyDtlsQueued) return;
    dtls_queue_.emplace_back(data, data + length);
    return;
  }
  {
    // This lock has to be released before ssl_mutex_ is taken, because BioRead locks them in the
    // opposite order and the two could deadlock.
    MutexLock lock(&queue_mutex_);
    dtls_queue_.emplace_back(data, data + length);
  }
  int result = 0;
  int error = SSL_ERROR_NONE;
  bool finished_without_verdict = false;
  {
    MutexLock lock(&ssl_mutex_);
    if (!ssl_) return;
    ERR_clear_error();
    if (dtls_done_.load()) {
      uint8_t discard = 0;
      // After the handshake, reading lets OpenSSL process alerts and repeated handshake messages;
      // the byte itself is thrown away. A close from the peer gives SSL_ERROR_ZERO_RETURN and is
      // reported below as failure 3.
      result = SSL_read(ssl_.get(), &discard, 1);
    } else {
      result = SSL_do_handshake(ssl_.get());
    }
    error = result > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), result);
    // Completion is only noted here and carried out after the lock is released, since
    // CompleteDtlsHandshake takes ssl_mutex_ itself.
    finished_without_verdict = result > 0 && SSL_is_init_finished(ssl_.get()) && !dtls_done_.load();
  }
  if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
    // The usual result while more flights are due: the step may have changed OpenSSL's
    // retransmission deadline, so the timer is set anew.
    handshake_timer_.Reschedule();
    return;
  }
  if (error != SSL_ERROR_NONE) {
    SV_LOG_ERROR("DTLS packet processing failed, err={}", error);
    LogOpenSslErrors();
    ReportDtlsFailure(3);
    return;
  }
  if (finished_without_verdict) CompleteDtlsHandshake();
}

bool IceAgent::CompleteDtlsHandshake() {
  if (dtls_done_.load()) return dtls_result_.load();
  if (ice_failed_.load() || !IsActive()) return false;
  std::string peer_fingerprint;
  bool has_peer = false;
  {
    MutexLock lock(&ssl_mutex_);
    if (ssl_) {
      X509* peer = SSL_get1_peer_certificate(ssl_.get());
      if (peer) {
        has_peer = true;
        peer_fingerprint = CertificateFingerprint(peer);
        // SSL_get1_peer_certificate returns an owned reference.
        X509_free(peer);
      }
    }
  }
  if (!has_peer) {
    SV_LOG_ERROR("DTLS peer certificate missing");
    ReportDtlsFailure(7);
    return false;
  }
  const std::string expected = RemoteFingerprint();
  // An empty expectation counts as a mismatch. The comparison is on exact text, so both
  // fingerprints must be in the same format.
  if (expected.empty() || peer_fingerprint != expected) {
    SV_LOG_ERROR("DTLS peer fingerprint mismatch");
    ReportDtlsFailure(8);
    return false;
  }
  // Set before dtls_done_, because a caller that sees dtls_done_ returns dtls_result_ at once.
  dtls_result_ = true;
  dtls_done_ = true;
  handshake_timer_.Cancel();
  SV_LOG_INFO("DTLS peer fingerprint verified");
  // Runs with none of this function's locks held, so the callback can export keys, which takes
  // ssl_mutex_.
  if (on_dtls_done_) on_dtls_done_(user_data_);
  MaybeStartUdpPunch();
  return true;
}

// The caller must hold ssl_mutex_. An absent context and an empty one are passed differently (flag
// 0 or 1), and under DTLS 1.2 they export different bytes.
bool IceAgent::ExportKeyingMaterialLocked(std::string_view label, std::optional<std::span<const uint8_t>> context,
                                          std::span<uint8_t> out) {
  if (!dtls_verified() || !ssl_) return false;
  const std::string label_text(label);
  return SSL_export_keying_material(ssl_.get(), out.data(), out.size(), label_text.c_str(), label_text.size(),
                                    context ? context->data() : nullptr, context ? context->size() : 0,
                                    context ? 1 : 0) == 1;
}

bool IceAgent::ExportKeyingMaterial(std::string_view label, std::optional<std::span<const uint8_t>> context,
                                    std::span<uint8_t> out) {
  MutexLock lock(&ssl_mutex_);
  return ExportKeyingMaterialLocked(label, context, out);
}

bool IceAgent::ExportSrtpKeys(std::vector<uint8_t>& local_key, std::vector<uint8_t>& local_salt,
                              std::vector<uint8_t>& remote_key, std::vector<uint8_t>& remote_salt, bool is_client) {
  MutexLock lock(&ssl_mutex_);
  if (!dtls_verified() || !ssl_) {
    SV_LOG_ERROR("DTLS peer not verified");
    return false;
  }
  const SRTP_PROTECTION_PROFILE* profile = SSL_get_selected_srtp_profile(ssl_.get());
  if (!profile) {
    SV_LOG_ERROR("No SRTP profile selected");
    return false;
  }
  // The AEAD profile has a 12-byte salt, others are taken as 14, so the export is 2*16 + 2*12 = 56
  // or 2*16 + 2*14 = 60 bytes.
  const size_t salt = std::strcmp(profile->name, "SRTP_AEAD_AES_128_GCM") == 0 ? 12 : 14;
  constexpr size_t kKey = 16;
  std::vector<uint8_t> material(2 * kKey + 2 * salt);
  if (!ExportKeyingMaterialLocked(kSrtpExporterLabel, std::nullopt, material)) {
    OPENSSL_cleanse(material.data(), material.size());
    SV_LOG_ERROR("SSL_export_keying_material failed");
    return false;
  }
  bool rfc5764 = false;
  {
    MutexLock remote_lock(&remote_mutex_);
    rfc5764 = rfc5764_key_layout_;
  }
  const uint8_t* base = material.data();
  const uint8_t *client_key, *server_key, *client_salt, *server_salt;
  // Both layouts cut the same bytes. With a 12-byte salt, the first puts client key, server key,
  // client salt and server salt at 0, 16, 32 and 44; the second puts client key, client salt,
  // server key and server salt at 0, 16, 28 and 44. Both peers must use the same one or their keys
  // differ.
  if (rfc5764) {
    client_key = base;
    server_key = base + kKey;
    client_salt = base + 2 * kKey;
    server_salt = base + 2 * kKey + salt;
  } else {
    client_key = base;
    client_salt = base + kKey;
    server_key = base + kKey + salt;
    server_salt = base + 2 * kKey + salt;
  }
  auto assign = [](std::vector<uint8_t>& out, const uint8_t* from, size_t n) { out.assign(from, from + n); };
  // Local keys are those of the agent's own DTLS role, so one end's local pair equals the other
  // end's remote pair.
  if (is_client) {
    assign(local_key, client_key, kKey);
    assign(local_salt, client_salt, salt);
    assign(remote_key, server_key, kKey);
    assign(remote_salt, server_salt, salt);
  } else {
    assign(local_key, server_key, kKey);
    assign(local_salt, server_salt, salt);
    assign(remote_key, client_key, kKey);
    assign(remote_salt, client_salt, salt);
  }
  OPENSSL_cleanse(material.data(), material.size());
  return true;
}

bool IceAgent::ExportPunchKeys(std::array<uint8_t, 128>& keys, std::array<uint8_t, 16>& tag) {
  // The outputs are cleared first, so a caller that ignores a false result finds zeros rather than
  // old keys.
  OPENSSL_cleanse(keys.data(), keys.size());
  tag.fill(0);
  NiceAgent* agent = agent_.load();
  if (!OnAgentThread() || !agent || !IsActive() || !punch_negotiated_.load() || !dtls_verified()) return false;
  const std::string local_ufrag = library_->LocalUfrag(agent, stream_id_.load());
  std::string remote_ufrag;
  {
    MutexLock lock(&remote_mutex_);
    remote_ufrag = remote_ufrag_;
  }
  // The controlling side's ufrag goes first on both ends. If it is "ab" and the other's is "cd",
  // both encode ("ab", "cd") and so export the same keys.
  const std::vector<uint8_t> context = controlling_ ? punch::EncodeUfragPair(local_ufrag, remote_ufrag)
                                                    : punch::EncodeUfragPair(remote_ufrag, local_ufrag);
  if (context.empty()) return false;
  std::array<uint8_t, 128> material{};
  bool ok = false;
  {
    MutexLock lock(&ssl_mutex_);
    ok = ExportKeyingMaterialLocked(punch::kPunchKeyExporterLabel, std::span<const uint8_t>(context), material);
  }
  if (ok) {
    keys = material;
    tag = punch::SessionTagOf(context);
  }
  OPENSSL_cleanse(material.data(), material.size());
  return ok;
}

// Leaves identity_ and the srtp_ and punch_negotiated_ flags alone, so the next handshake presents
// the same certificate unless a new one is generated.
void IceAgent::ResetDtls() {
  handshake_timer_.Cancel();
  {
    MutexLock lock(&ssl_mutex_);
    ssl_.reset();
    ssl_ctx_.reset();
  }
  dtls_started_ = false;
  dtls_done_ = false;
  dtls_result_ = false;
  ice_failed_ = false;
  {
    MutexLock lock(&remote_mutex_);
    rfc5764_key_layout_ = false;
    remote_fingerprint_.clear();
    remote_ufrag_.clear();
  }
  MutexLock lock(&queue_mutex_);
  // Datagrams left from the old session would otherwise be the first input of the next handshake.
  dtls_queue_.clear();
}

}  // namespace sorvane
