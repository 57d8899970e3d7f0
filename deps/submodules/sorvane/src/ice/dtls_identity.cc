#include "ice/dtls_identity.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rsa.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "common/logger.h"

namespace sorvane {

void LogOpenSslErrors() {
  unsigned long code = 0;
  while ((code = ERR_get_error()) != 0) {
    char text[257] = {};
    ERR_error_string_n(code, text, 256);
    SV_LOG_ERROR("OpenSSL: {}", text);
  }
}

std::string CertificateFingerprint(X509* certificate) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!certificate || X509_digest(certificate, EVP_sha256(), digest, &length) != 1 || length != 32) return {};
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(95);
  for (unsigned int i = 0; i < length; ++i) {
    if (i) text.push_back(':');
    text.push_back(kHex[digest[i] >> 4]);
    text.push_back(kHex[digest[i] & 0xF]);
  }
  return text;
}

namespace {

// A quiet failure leaves the telling to the caller that makes the identity
// again (and the log may be gone at exit).
std::optional<DtlsIdentity> Failed(const char* what, bool quiet) {
  if (quiet) {
    ERR_clear_error();
    return std::nullopt;
  }
  SV_LOG_ERROR("{}", what);
  LogOpenSslErrors();
  return std::nullopt;
}

std::optional<DtlsIdentity> MakeIdentity(int validity_days, bool quiet) {
  const auto Fail = [quiet](const char* what) { return Failed(what, quiet); };
  UniqueEvpPkeyCtx key_ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr));
  if (!key_ctx) return Fail("EVP_PKEY_CTX_new_id failed");
  if (EVP_PKEY_keygen_init(key_ctx.get()) <= 0) return Fail("EVP_PKEY_keygen_init failed");
  if (EVP_PKEY_CTX_set_rsa_keygen_bits(key_ctx.get(), 2048) <= 0) {
    return Fail("EVP_PKEY_CTX_set_rsa_keygen_bits failed");
  }
  EVP_PKEY* raw_key = nullptr;
  if (EVP_PKEY_keygen(key_ctx.get(), &raw_key) <= 0) return Fail("EVP_PKEY_keygen failed");
  UniqueEvpPkey key(raw_key);

  UniqueX509 cert(X509_new());
  if (!cert) return Fail("X509_new failed");
  const long validity_s = static_cast<long>(validity_days) * 86400L;
  if (ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1) != 1 ||
      !X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0) ||
      !X509_gmtime_adj(X509_getm_notAfter(cert.get()), validity_s) || X509_set_pubkey(cert.get(), key.get()) != 1) {
    return Fail("Failed to initialize X509 fields");
  }
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (!name ||
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>("DTLS-SRTP Self-Signed"), -1, -1, 0) != 1 ||
      X509_set_issuer_name(cert.get(), name) != 1) {
    return Fail("Failed to set X509 subject/issuer");
  }
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) return Fail("X509_sign failed");

  std::string fingerprint = CertificateFingerprint(cert.get());
  if (fingerprint.empty()) throw std::runtime_error("Failed to compute DTLS fingerprint");
  return DtlsIdentity{std::move(cert), std::move(key), std::move(fingerprint)};
}

}  // namespace

std::optional<DtlsIdentity> GenerateDtlsIdentity(int validity_days) { return MakeIdentity(validity_days, false); }

namespace {

// One identity made ahead, for the process, by one thread of its own that
// lives as long as it. The next one is made as soon as one was taken, beside
// the connection that took it, not later in its session. The process's
// exit, or OpenSSL's clean-up, whichever comes first, waits for one being
// made and lets go of the one made; none is made after it.
class IdentityAhead {
 public:
  using Clock = std::chrono::steady_clock;

  IdentityAhead() {
    OPENSSL_atexit(&IdentityAhead::Close);
    std::atexit(&IdentityAhead::Close);
  }

  void Prepare(int validity_days, Clock::duration after) {
    std::lock_guard lock(mutex_);
    if (closed_ || (made_ && made_days_ == validity_days) || (making_ && making_days_ == validity_days)) return;
    const Clock::time_point due = Clock::now() + after;
    if (!wanted_ || wanted_days_ != validity_days || due < due_) due_ = due;
    wanted_ = true;
    wanted_days_ = validity_days;
    if (!worker_.joinable()) worker_ = std::thread([this] { Run(); });
    wake_.notify_all();
  }

  std::optional<DtlsIdentity> Take(int validity_days) {
    std::optional<DtlsIdentity> taken;
    {
      std::unique_lock lock(mutex_);
      // One being made is nearer its end than a new one would be.
      if (making_ && making_days_ == validity_days) done_.wait(lock, [&] { return !making_; });
      if (made_ && made_days_ == validity_days) taken = std::exchange(made_, std::nullopt);
    }
    if (!taken) taken = GenerateDtlsIdentity(validity_days);
    Prepare(validity_days, {});
    return taken;
  }

  static IdentityAhead& Instance() {
    // Never destroyed: OpenSSL's clean-up, which calls Close, may come after
    // the program's own static objects are gone.
    static IdentityAhead* const ahead = new IdentityAhead;
    return *ahead;
  }

 private:
  void Run() {
    std::unique_lock lock(mutex_);
    while (!closed_) {
      if (!wanted_) {
        wake_.wait(lock);
        continue;
      }
      if (Clock::now() < due_) {
        wake_.wait_until(lock, due_);
        continue;
      }
      wanted_ = false;
      making_ = true;
      const int days = making_days_ = wanted_days_;
      lock.unlock();
      std::optional<DtlsIdentity> made;
      try {
        made = MakeIdentity(days, true);
      } catch (const std::exception&) {
        // Taken here, it fails again in the caller's hands.
      }
      lock.lock();
      if (made) {
        made_ = std::move(made);
        made_days_ = days;
      }
      making_ = false;
      done_.notify_all();
    }
  }

  static void Close() {
    IdentityAhead& ahead = Instance();
    std::thread worker;
    {
      std::lock_guard lock(ahead.mutex_);
      ahead.closed_ = true;
      worker = std::move(ahead.worker_);
      ahead.wake_.notify_all();
    }
    if (worker.joinable()) worker.join();
    std::lock_guard lock(ahead.mutex_);
    ahead.made_.reset();  // while OpenSSL can still free it
  }

  std::mutex mutex_;
  std::condition_variable wake_;  // to the worker: wanted, or closed
  std::condition_variable done_;  // from the worker: one made, or failed
  std::thread worker_;
  bool closed_ = false;
  bool wanted_ = false;
  int wanted_days_ = 0;
  Clock::time_point due_;
  bool making_ = false;
  int making_days_ = 0;
  std::optional<DtlsIdentity> made_;
  int made_days_ = 0;
};

}  // namespace

std::optional<DtlsIdentity> TakeDtlsIdentity(int validity_days) {
  return IdentityAhead::Instance().Take(validity_days);
}

void PrepareDtlsIdentity(int validity_days, std::chrono::milliseconds after) {
  IdentityAhead::Instance().Prepare(validity_days, after);
}

}  // namespace sorvane
