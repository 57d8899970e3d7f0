#pragma once

// SRTP protection of RTP over libsrtp 2: one session per SSRC and direction,
// all with AES-128-GCM and a 16-byte tag. RTCP does not pass through here.
// Results: 0 success, otherwise the negated libsrtp status (-13 empty
// session, -2 bad arguments, -7 authentication failure, -9 replay, ...).

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "srtp_library/srtp_library.h"

struct srtp_ctx_t_;

namespace sorvane {

class SrtpEngine {
 public:
  static constexpr int32_t kAuthTagBytes = 16;

  struct SessionConfig {
    std::array<uint8_t, 16> master_key{};
    std::array<uint8_t, 12> master_salt{};
    uint32_t ssrc = 0;
    // Accept any inbound SSRC instead of `ssrc`.
    bool any_inbound = false;

    // Every copy of the keying material is wiped when it goes away.
    ~SessionConfig() { Wipe(); }
    void Wipe();
  };

  // Owns one libsrtp session; empty when creation failed.
  class SrtpSession {
   public:
    SrtpSession() = default;
    explicit SrtpSession(srtp_ctx_t_* handle);
    SrtpSession(SrtpSession&&) noexcept = default;
    // The old session goes first, while its library use still holds.
    SrtpSession& operator=(SrtpSession&& other) noexcept {
      handle_ = std::move(other.handle_);
      library_ = std::move(other.library_);
      return *this;
    }

    bool empty() const { return handle_ == nullptr; }
    explicit operator bool() const { return !empty(); }
    srtp_ctx_t_* get() const { return handle_.get(); }

   private:
    struct Deleter {
      void operator()(srtp_ctx_t_* handle) const;
    };
    // Keeps libsrtp set up for as long as the session lives.
    std::optional<brennvale::SrtpLibraryUse> library_;
    std::unique_ptr<srtp_ctx_t_, Deleter> handle_;
  };

  // Sets libsrtp up for the rest of the process. Throws std::runtime_error
  // "srtp_init failed: status <n>" and tries again on the next call.
  static void Initialize();

  // libsrtp status name of a (non-negated) status code.
  static const char* ErrorName(int code);

  // Throws std::invalid_argument for SSRC 0; `any_inbound` is ignored.
  static SrtpSession CreateSenderSession(const SessionConfig& config);
  static SrtpSession CreateReceiverSession(const SessionConfig& config);
  // Empty session when libsrtp refuses the policy (logged).
  static SrtpSession CreateSessionInternal(const SessionConfig& config);

  // Encrypts one RTP packet in place. `buffer` must have room for
  // kAuthTagBytes after the packet; on success `*length` grows by that much.
  static int32_t ProtectRtp(SrtpSession& session, uint8_t* buffer, int32_t* length);
  // As above, refusing (-2) a buffer without room for the tag.
  static int32_t ProtectRtp(SrtpSession& session, std::span<uint8_t> buffer, int32_t* length);
  // Authenticates and decrypts one SRTP packet in place; on success
  // `*length` shrinks by kAuthTagBytes.
  static int32_t UnprotectRtp(SrtpSession& session, uint8_t* buffer, int32_t* length);

  // One session must be used by one thread at a time; different sessions
  // may be used concurrently.
};

}  // namespace sorvane
