#pragma once

// DTLS 1.2 over a datagram layer. The peer's certificate is self-signed and
// trusted only when its fingerprint equals the one the remote description
// announced. Datagrams that are not DTLS (RFC 7983) go to OnMediaDatagram.

#include <openssl/ssl.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "datachannel/dtls_certificate.h"
#include "datachannel/transport.h"
#include "thread_annotations/thread_annotations.h"

namespace rtc::impl {

class DtlsTransport : public Transport {
 public:
  enum class State { New, Connecting, Connected, Disconnected, Failed };
  // The DTLS client is the side whose description says "a=setup:active".
  enum class Role { Client, Server };
  using StateCallback = std::function<void(State)>;

  struct Config {
    std::shared_ptr<const DtlsCertificate> certificate;
    Role role = Role::Client;
    std::string remote_fingerprint_algorithm = "sha-256";
    std::string remote_fingerprint;
    size_t mtu = 1200;
    // DTLS-SRTP profiles offered in the handshake, OpenSSL's names joined
    // by ':' in order of preference; empty offers none.
    std::string srtp_profiles;
  };

  DtlsTransport(Transport* lower, Config config, StateCallback on_state);
  ~DtlsTransport() override;
  DtlsTransport(const DtlsTransport&) = delete;
  DtlsTransport& operator=(const DtlsTransport&) = delete;

  // Attaches to the lower layer and, as client, sends the first flight.
  void Start() EXCLUDES(mutex_);
  // Sends close_notify when connected and detaches; idempotent. A class
  // derived from this one calls it first in its own destructor.
  void Stop() EXCLUDES(mutex_);

  // Application data, one record per call.
  bool Send(std::span<const uint8_t> data) override EXCLUDES(mutex_);
  State state() const EXCLUDES(mutex_);
  Role role() const { return config_.role; }

 protected:
  // Called once under the transport's lock when the handshake and the
  // fingerprint check have succeeded; false fails the transport.
  virtual bool OnHandshakeDone(SSL* /*ssl*/) { return true; }
  virtual void OnMediaDatagram(std::span<const uint8_t> /*datagram*/) {}
  bool SendLower(std::span<const uint8_t> datagram) { return lower_->Send(datagram); }

 private:
  static int VerifyPeer(int preverify_ok, X509_STORE_CTX* store);
  static const BIO_METHOD* WriteBioMethod();
  static int WriteBio(BIO* bio, const char* data, int size);

  void Incoming(std::span<const uint8_t> datagram) EXCLUDES(mutex_);
  // Drives the handshake or reads records; returns the application data read.
  std::vector<std::vector<uint8_t>> AdvanceLocked() REQUIRES(mutex_);
  void SetStateLocked(State state) REQUIRES(mutex_);
  void ReportState() EXCLUDES(mutex_);
  void RunTimer() EXCLUDES(mutex_);

  Transport* const lower_;
  const Config config_;
  const StateCallback on_state_;

  mutable std::mutex mutex_;
  std::condition_variable timer_wake_;
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx_ GUARDED_BY(mutex_);
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl_ GUARDED_BY(mutex_);
  BIO* read_bio_ GUARDED_BY(mutex_) = nullptr;  // owned by ssl_
  // Where records are decrypted, made once rather than per datagram.
  std::vector<uint8_t> read_buffer_ GUARDED_BY(mutex_);
  State state_ GUARDED_BY(mutex_) = State::New;
  std::vector<State> unreported_ GUARDED_BY(mutex_);
  bool started_ GUARDED_BY(mutex_) = false;
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::thread timer_;
  std::mutex report_mutex_;  // keeps state reports in order
};

const char* DtlsStateName(DtlsTransport::State state);

}  // namespace rtc::impl
