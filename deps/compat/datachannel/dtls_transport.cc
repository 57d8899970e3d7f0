/*
 * Runs a DTLS 1.2 session with OpenSSL on top of a lower datagram transport. Received datagrams go
 * into a memory BIO and AdvanceLocked drives the handshake or decrypts from it, while OpenSSL's
 * output leaves through a custom BIO that calls the lower layer's Send. A timer thread repeats
 * lost flights while the handshake lasts. mutex_ guards the session and the state; state changes
 * are queued under it and reported after it is released, as decrypted records are delivered. Start
 * must come before data can flow, and Stop ends the timer thread and detaches from the lower
 * layer.
 */
#include "datachannel/dtls_transport.h"

#include <openssl/err.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <stdexcept>
#include <strings.h>
#include <utility>

namespace rtc::impl {
namespace {

constexpr char kCipherList[] =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-CHACHA20-POLY1305";
// Both the largest message Send accepts and the size of the buffer for one decrypted record.
constexpr size_t kMaxRecord = 16 * 1024;

// Browsers retransmit a lost flight well within a second; OpenSSL's default
// first wait is a full second.
unsigned int NextRetransmitWait(SSL*, unsigned int previous_us) {
  // OpenSSL passes 0 for the first wait. The waits then run 0.4 s, 0.8 s, 1.6 s and so on to 25.6
  // s, after which doubling would give 51.2 s and the cap holds them at 30 s.
  constexpr unsigned int kFirstUs = 400'000, kMaxUs = 30'000'000;
  return previous_us == 0 ? kFirstUs : std::min(previous_us * 2, kMaxUs);
}

int TransportIndex() {
  // One slot for the whole process, reserved on first use. It is where VerifyPeer, a static
  // callback, finds the transport that an SSL object belongs to.
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

std::string OpenSslError() {
  // Takes the oldest queued error and drops the rest, so that they are not blamed on a later call
  // from this thread.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  std::array<char, 256> text{};
  ERR_error_string_n(code, text.data(), text.size());
  return text.data();
}

}  // namespace

const char* DtlsStateName(DtlsTransport::State state) {
  switch (state) {
    case DtlsTransport::State::New: return "New";
    case DtlsTransport::State::Connecting: return "Connecting";
    case DtlsTransport::State::Connected: return "Connected";
    case DtlsTransport::State::Disconnected: return "Disconnected";
    case DtlsTransport::State::Failed: return "Failed";
  }
  return "Unknown";
}

const BIO_METHOD* DtlsTransport::WriteBioMethod() {
  // Built once and shared by all transports; the transport itself is attached to each BIO with
  // BIO_set_data.
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "rtc dtls write");
    BIO_meth_set_write(m, &DtlsTransport::WriteBio);
    BIO_meth_set_ctrl(m, [](BIO*, int cmd, long, void*) -> long {
      // DTLS flushes after each flight; every write already left as one datagram.
      return cmd == BIO_CTRL_FLUSH ? 1 : 0;
    });
    BIO_meth_set_create(m, [](BIO* bio) {
      // OpenSSL refuses to write to a BIO that is not marked as initialised.
      BIO_set_init(bio, 1);
      return 1;
    });
    return m;
  }();
  return method;
}

int DtlsTransport::WriteBio(BIO* bio, const char* data, int size) {
  // Runs inside OpenSSL calls made with mutex_ held, so the lower layer's Send must not deliver a
  // datagram back into this transport on the same thread: Incoming would wait for the same mutex.
  auto* self = static_cast<DtlsTransport*>(BIO_get_data(bio));
  if (self == nullptr || size < 0) return -1;
  // A datagram lost below is DTLS's to retransmit, not a write error.
  self->lower_->Send({reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(size)});
  return size;
}

int DtlsTransport::VerifyPeer(int /*preverify_ok*/, X509_STORE_CTX* store) {
  // Only the fingerprint decides; the certificate is self-signed.
  if (X509_STORE_CTX_get_error_depth(store) != 0) return 1;
  // The way from the store context to the transport goes through the SSL object, using the slot
  // the constructor filled.
  auto* ssl = static_cast<SSL*>(
      X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* self = static_cast<DtlsTransport*>(SSL_get_ex_data(ssl, TransportIndex()));
  X509* cert = X509_STORE_CTX_get_current_cert(store);
  const std::string actual =
      CertificateFingerprint(cert, self->config_.remote_fingerprint_algorithm);
  // An empty result means that no digest could be made, for instance under "md5", and is refused
  // before the comparison, so it can never equal an empty configured value. Case is ignored
  // because the remote description may spell the hex digits in lower case.
  if (actual.empty() ||
      strcasecmp(actual.c_str(), self->config_.remote_fingerprint.c_str()) != 0) {
    TransportLog(TransportLogLevel::Error,
                 "DTLS certificate fingerprint does not match the remote description");
    return 0;
  }
  return 1;
}

DtlsTransport::DtlsTransport(Transport* lower, Config config, StateCallback on_state)
    : lower_(lower),
      config_(std::move(config)),
      on_state_(std::move(on_state)),
      ctx_(SSL_CTX_new(DTLS_method()), &SSL_CTX_free),
      ssl_(nullptr, &SSL_free) {
  if (!ctx_ || !config_.certificate) throw std::runtime_error("Failed to create the DTLS context");
  SSL_CTX* ctx = ctx_.get();
  SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, DTLS1_2_VERSION);
  // The write BIO answers 0 to an MTU query, so OpenSSL is told not to ask and gets the configured
  // value from SSL_set_mtu below.
  SSL_CTX_set_options(ctx, SSL_OP_NO_QUERY_MTU | SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_read_ahead(ctx, 1);
  if (SSL_CTX_set_cipher_list(ctx, kCipherList) != 1 ||
      SSL_CTX_set1_groups_list(ctx, "X25519:P-256:P-384") != 1 ||
      SSL_CTX_use_certificate(ctx, config_.certificate->cert()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, config_.certificate->key()) != 1 ||
      SSL_CTX_check_private_key(ctx) != 1) {
    throw std::runtime_error("Failed to set up the DTLS context: " + OpenSslError());
  }
  // SSL_CTX_set_tlsext_use_srtp returns 0 on success.
  if (!config_.srtp_profiles.empty() &&
      SSL_CTX_set_tlsext_use_srtp(ctx, config_.srtp_profiles.c_str()) != 0) {
    throw std::runtime_error("Failed to offer the DTLS-SRTP profiles: " + OpenSslError());
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, &DtlsTransport::VerifyPeer);

  ssl_.reset(SSL_new(ctx));
  if (!ssl_) throw std::runtime_error("Failed to create the DTLS session: " + OpenSslError());
  // Must be set before the first handshake step, since VerifyPeer reads it.
  SSL_set_ex_data(ssl_.get(), TransportIndex(), this);
  read_bio_ = BIO_new(BIO_s_mem());
  BIO* write_bio = BIO_new(WriteBioMethod());
  if (read_bio_ == nullptr || write_bio == nullptr) {
    // Until SSL_set_bio the two BIOs belong to nobody else, so both are freed here; BIO_free
    // accepts null for the one that was not made.
    BIO_free(read_bio_);
    BIO_free(write_bio);
    read_bio_ = nullptr;
    throw std::runtime_error("Failed to create the DTLS buffers");
  }
  // An empty memory BIO then reads as "try again later" and not as end of file, so running out of
  // input shows up as SSL_ERROR_WANT_READ.
  BIO_set_mem_eof_return(read_bio_, -1);
  BIO_set_data(write_bio, this);
  // The session owns both BIOs from here on; read_bio_ stays as a plain pointer for feeding
  // datagrams in.
  SSL_set_bio(ssl_.get(), read_bio_, write_bio);
  SSL_set_mtu(ssl_.get(), static_cast<long>(config_.mtu));
  DTLS_set_timer_cb(ssl_.get(), &NextRetransmitWait);
  if (config_.role == Role::Client) {
    SSL_set_connect_state(ssl_.get());
  } else {
    SSL_set_accept_state(ssl_.get());
  }
}

DtlsTransport::~DtlsTransport() { Stop(); }

void DtlsTransport::Start() {
  {
    std::lock_guard lock(mutex_);
    if (started_ || stopping_) return;
    started_ = true;
    // Comes before the receiver is attached, because Incoming drops datagrams while the state is
    // still New.
    SetStateLocked(State::Connecting);
  }
  lower_->OnReceive([this](std::span<const uint8_t> datagram) { Incoming(datagram); });
  {
    std::lock_guard lock(mutex_);
    // The client speaks first, so this call produces its opening flight. A server has nothing to
    // do until a datagram arrives.
    if (config_.role == Role::Client) AdvanceLocked();
  }
  timer_ = std::thread([this] { RunTimer(); });
  ReportState();
}

void DtlsTransport::Stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    // Set under the lock so that Incoming ignores later datagrams and RunTimer leaves its loop. A
    // second call returns above without waiting for the first to finish.
    stopping_ = true;
    if (state_ == State::Connected) {
      // Sends close_notify, which needs the lower layer still in place; the peer's answer is not
      // awaited.
      SSL_shutdown(ssl_.get());
      SetStateLocked(State::Disconnected);
    }
  }
  timer_wake_.notify_all();
  // The join happens without mutex_, which the timer thread needs in order to wake and see
  // stopping_.
  if (timer_.joinable()) timer_.join();
  lower_->OnReceive({});
  ReportState();
}

bool DtlsTransport::Send(std::span<const uint8_t> data) {
  std::lock_guard lock(mutex_);
  if (state_ != State::Connected || data.size() > kMaxRecord) return false;
  return SSL_write(ssl_.get(), data.data(), static_cast<int>(data.size())) ==
         static_cast<int>(data.size());
}

DtlsTransport::State DtlsTransport::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

void DtlsTransport::Incoming(std::span<const uint8_t> datagram) {
  // Media is passed on without taking mutex_ and whatever the DTLS state is, so a subclass must do
  // its own locking in OnMediaDatagram.
  switch (ClassifyDatagram(datagram)) {
    case DatagramKind::Dtls: break;
    case DatagramKind::RtpOrRtcp:
      OnMediaDatagram(datagram);
      return;
    default:
      return;  // STUN is the ICE layer's; the rest has no reader here
  }
  std::vector<std::vector<uint8_t>> records;
  {
    std::lock_guard lock(mutex_);
    if (stopping_ || (state_ != State::Connecting && state_ != State::Connected)) return;
    BIO_write(read_bio_, datagram.data(), static_cast<int>(datagram.size()));
    records = AdvanceLocked();
  }
  // Makes the timer thread look again: a new flight may have changed the deadline, and a finished
  // handshake ends the thread.
  timer_wake_.notify_all();
  // Reported before the records, so the owner hears of Connected before data that came in the same
  // datagram. Both steps run without mutex_, so a receiver may call Send.
  ReportState();
  for (const auto& record : records) DeliverUp(record);
}

std::vector<std::vector<uint8_t>> DtlsTransport::AdvanceLocked() {
  std::vector<std::vector<uint8_t>> records;
  SSL* ssl = ssl_.get();
  if (state_ == State::Connecting) {
    const int result = SSL_do_handshake(ssl);
    if (result != 1) {
      const int error = SSL_get_error(ssl, result);
      // WANT_READ is the normal result while the peer's next flight is outstanding; other errors
      // end the session.
      if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
        TransportLog(TransportLogLevel::Error, "DTLS handshake failed: " + OpenSslError());
        SetStateLocked(State::Failed);
      }
      // The memory BIO keeps no datagram boundaries, so leftover bytes are dropped and the next
      // datagram starts at a record header.
      BIO_reset(read_bio_);
      return records;
    }
    if (!OnHandshakeDone(ssl)) {
      SetStateLocked(State::Failed);
      return records;
    }
    // Falls through to the read loop, since application data may follow the last handshake message
    // in the same datagram.
    SetStateLocked(State::Connected);
  }
  if (state_ != State::Connected) return records;
  std::vector<uint8_t>& buffer = read_buffer_;
  if (buffer.size() < kMaxRecord) buffer.resize(kMaxRecord);
  // One datagram can hold several records, so reading goes on until OpenSSL asks for more input or
  // the session ends. Records read before a close or an error are still returned.
  for (;;) {
    const int read = SSL_read(ssl, buffer.data(), static_cast<int>(buffer.size()));
    if (read > 0) {
      records.emplace_back(buffer.begin(), buffer.begin() + read);
      continue;
    }
    const int error = SSL_get_error(ssl, read);
    if (error == SSL_ERROR_ZERO_RETURN) {
      TransportLog(TransportLogLevel::Info, "DTLS connection closed by the peer");
      SetStateLocked(State::Disconnected);
    } else if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
      TransportLog(TransportLogLevel::Error, "DTLS read failed: " + OpenSslError());
      SetStateLocked(State::Failed);
    }
    break;
  }
  BIO_reset(read_bio_);
  return records;
}

void DtlsTransport::SetStateLocked(State state) {
  // A repeated state is neither queued nor logged. The callback can't run here because mutex_ is
  // held; callers follow up with ReportState once they have released it.
  if (state_ == state) return;
  state_ = state;
  unreported_.push_back(state);
  TransportLog(TransportLogLevel::Info, std::string("DTLS state: ") + DtlsStateName(state));
}

void DtlsTransport::ReportState() {
  // Held across the callbacks so that two threads can't report their states out of order. A
  // callback may call state() or Send, but must not lead into another ReportState, which would
  // wait for this mutex.
  std::lock_guard report(report_mutex_);
  std::vector<State> states;
  {
    std::lock_guard lock(mutex_);
    states.swap(unreported_);
  }
  for (State state : states) GuardedCall("DTLS state", on_state_, state);
}

void DtlsTransport::RunTimer() {
  std::unique_lock lock(mutex_);
  while (!stopping_ && state_ == State::Connecting) {
    timeval timeout{};
    if (DTLSv1_get_timeout(ssl_.get(), &timeout) == 1) {
      const auto wait = std::chrono::seconds(timeout.tv_sec) + std::chrono::microseconds(timeout.tv_usec);
      // A wake-up before the deadline only means that something changed, so the state and the
      // timeout are read afresh.
      if (timer_wake_.wait_for(lock, wait) == std::cv_status::no_timeout) continue;
      if (stopping_ || state_ != State::Connecting) break;
      if (DTLSv1_handle_timeout(ssl_.get()) < 0) {
        TransportLog(TransportLogLevel::Error, "DTLS handshake timed out");
        SetStateLocked(State::Failed);
        // ReportState takes mutex_ itself, so the lock is given up for the call. The loop
        // condition then sees Failed and the thread ends.
        lock.unlock();
        ReportState();
        lock.lock();
      }
    } else {
      // No retransmission is pending, as for a server still waiting for its first datagram, so
      // look again shortly.
      timer_wake_.wait_for(lock, std::chrono::milliseconds(100));
    }
  }
}

}  // namespace rtc::impl
