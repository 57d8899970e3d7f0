/*
 * Wraps libsrtp sessions that use AES-GCM with a 128-bit key and encrypt or decrypt RTP packets in
 * place. The create functions turn a config into a policy and return a session that owns the
 * libsrtp handle, or an empty one if libsrtp refuses. Protect and unprotect return 0 or a negated
 * libsrtp status. Library use is counted through SrtpLibraryUse objects, held by each live session
 * and, after Initialize, by the process.
 */
#include "srtp/srtp_engine.h"

#include <srtp2/srtp.h>

#include <mutex>
#include <stdexcept>
#include <string>

#include "common/logger.h"
#include "srtp/srtp_key_block.h"

namespace sorvane {
namespace {

// libsrtp accepts window sizes from 64 to below 0x8000 and fails srtp_create for others.
constexpr unsigned long kReplayWindowPackets = 1200;

// Indexed by the libsrtp status value, so the order must match its enum: no_ctx is entry 13.
constexpr const char* kStatusNames[] = {
    "ok",          "fail",         "bad_param",  "alloc_fail",  "dealloc_fail", "init_fail",     "terminus",
    "auth_fail",   "cipher_fail",  "replay_fail", "replay_old", "algo_fail",    "no_such_op",    "no_ctx",
    "cant_check",  "key_expired",  "socket_err", "signal_err",  "nonce_bad",    "read_fail",     "write_fail",
    "parse_err",   "encode_err",   "semaphore_err", "pfkey_err", "bad_mki",     "pkt_idx_old",   "pkt_idx_adv",
};

constexpr int32_t kNoContext = -static_cast<int32_t>(srtp_err_status_no_ctx);
constexpr int32_t kBadParam = -static_cast<int32_t>(srtp_err_status_bad_param);

// srtp_protect or srtp_unprotect in place, with the engine's result convention.
int32_t Transform(srtp_err_status_t (*operation)(srtp_t, void*, int*), SrtpEngine::SrtpSession& session,
                  uint8_t* buffer, int32_t* length) {
  // An empty session gives -13 and bad arguments give -2, both before libsrtp is called. length
  // changes only on success: it grows by the tag when protecting and shrinks by it when
  // unprotecting.
  if (session.empty()) return kNoContext;
  if (buffer == nullptr || length == nullptr || *length < 1) return kBadParam;
  int len = *length;
  const srtp_err_status_t status = operation(session.get(), buffer, &len);
  if (status == srtp_err_status_ok) *length = len;
  return -static_cast<int32_t>(status);
}

}  // namespace

// Clears the secrets in this config; sessions already created from it keep working.
void SrtpEngine::SessionConfig::Wipe() {
  WipeBytes(master_key);
  WipeBytes(master_salt);
}

SrtpEngine::SrtpSession::SrtpSession(srtp_ctx_t_* handle) {
  // The library use is taken before the handle is owned, and an empty session takes none.
  if (handle) library_.emplace();
  handle_.reset(handle);
}

void SrtpEngine::SrtpSession::Deleter::operator()(srtp_ctx_t_* handle) const {
  if (handle) srtp_dealloc(handle);
}

void SrtpEngine::Initialize() {
  // Held until the process ends, as callers expect; sessions hold their own.
  static std::mutex mutex;
  static brennvale::SrtpLibraryUse* process_use = nullptr;
  std::lock_guard lock(mutex);
  // The lock and the null check make repeated or concurrent calls add just one use.
  if (process_use == nullptr) process_use = new brennvale::SrtpLibraryUse();
}

const char* SrtpEngine::ErrorName(int code) {
  // Expects the positive status. The results of protect and unprotect are negated, so flip the
  // sign first, or the answer is "unknown".
  if (code < 0 || code >= static_cast<int>(std::size(kStatusNames))) return "unknown";
  return kStatusNames[code];
}

SrtpEngine::SrtpSession SrtpEngine::CreateSenderSession(const SessionConfig& config) {
  SessionConfig copy = config;
  // A sender is bound to one SSRC, so this flag is overridden in the copy whatever the caller set.
  // A zero SSRC throws, unlike a libsrtp failure, which gives an empty session.
  copy.any_inbound = false;
  if (copy.ssrc == 0) throw std::invalid_argument("sender requires a non-zero SSRC");
  return CreateSessionInternal(copy);
}

SrtpEngine::SrtpSession SrtpEngine::CreateReceiverSession(const SessionConfig& config) {
  return CreateSessionInternal(config);
}

SrtpEngine::SrtpSession SrtpEngine::CreateSessionInternal(const SessionConfig& config) {
  // Keeps the library initialized during srtp_create, since the session takes its own use only
  // when it is constructed.
  brennvale::SrtpLibraryUse library;
  // libsrtp keeps its own key schedule; our copy is wiped on return.
  SrtpKeyBlock key(config.master_key, config.master_salt);

  srtp_policy_t policy{};
  srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtp);
  srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtcp);
  policy.rtp.sec_serv = sec_serv_conf_and_auth;
  policy.rtcp.sec_serv = sec_serv_conf_and_auth;
  // With any_inbound, one session serves every incoming SSRC, and config.ssrc is ignored.
  if (config.any_inbound) {
    policy.ssrc.type = ssrc_any_inbound;
    policy.ssrc.value = 0;
  } else {
    policy.ssrc.type = ssrc_specific;
    policy.ssrc.value = config.ssrc;
  }
  policy.key = key.data();
  policy.window_size = kReplayWindowPackets;
  // Protecting the same sequence number twice with one session fails as a replay, so a packet to
  // be repeated needs a new number or its already protected bytes.
  policy.allow_repeat_tx = 0;
  policy.next = nullptr;

  srtp_t handle = nullptr;
  const srtp_err_status_t status = srtp_create(&handle, &policy);
  if (status != srtp_err_status_ok) {
    SV_LOG_ERROR("srtp_create failed: {}", ErrorName(status));
    return SrtpSession();
  }
  return SrtpSession(handle);
}

int32_t SrtpEngine::ProtectRtp(SrtpSession& session, uint8_t* buffer, int32_t* length) {
  return Transform(&srtp_protect, session, buffer, length);
}

int32_t SrtpEngine::ProtectRtp(SrtpSession& session, std::span<uint8_t> buffer, int32_t* length) {
  if (session.empty()) return kNoContext;
  // Protecting appends the tag, so the buffer needs kAuthTagBytes beyond length. Testing for
  // values below 1 first keeps a negative length from becoming huge in the cast. The pointer
  // overload cannot see the capacity and leaves this to its caller.
  if (length == nullptr || *length < 1 || static_cast<size_t>(*length) + kAuthTagBytes > buffer.size()) {
    return kBadParam;
  }
  return ProtectRtp(session, buffer.data(), length);
}

int32_t SrtpEngine::UnprotectRtp(SrtpSession& session, uint8_t* buffer, int32_t* length) {
  return Transform(&srtp_unprotect, session, buffer, length);
}

}  // namespace sorvane
