/*
 * Adds SRTP to a DTLS transport. When the handshake completes, OnHandshakeDone exports keying
 * material from it and builds one libsrtp session per direction. SendMedia then protects packets
 * with the outbound session and passes them to the layer below, while OnMediaDatagram unprotects
 * arriving ones with the inbound session and hands them to the media callback. Each session has
 * its own mutex, so sending and receiving do not block each other. Until the sessions exist, media
 * is refused or dropped in both directions.
 */
#include "datachannel/srtp_transport.h"

#include <srtp2/srtp.h>

#include <cstring>
#include <optional>
#include <mutex>
#include <utility>
#include <vector>

namespace rtc::impl {
namespace {

constexpr char kExporterLabel[] = "EXTRACTOR-dtls_srtp";
constexpr size_t kKeyLength = 16;
// A colon-separated list in the form OpenSSL takes, in order of preference. A name added here also
// needs a case in KeysFor, or the handshake is rejected after that profile is chosen.
constexpr char kDefaultProfiles[] = "SRTP_AEAD_AES_128_GCM:SRTP_AES128_CM_SHA1_80";

struct ProfileKeys {
  SrtpProfile profile;
  size_t salt_length;
};

// Both profiles use 16-byte keys and differ in salt length, so the exported material is 2 * (16 +
// 12) = 56 bytes for GCM and 2 * (16 + 14) = 60 for the other.
std::optional<ProfileKeys> KeysFor(const SRTP_PROTECTION_PROFILE* selected) {
  if (selected == nullptr) return std::nullopt;
  if (selected->id == SRTP_AEAD_AES_128_GCM) return ProfileKeys{SrtpProfile::AeadAes128Gcm, 12};
  if (selected->id == SRTP_AES128_CM_SHA1_80) return ProfileKeys{SrtpProfile::Aes128CmHmacSha1_80, 14};
  return std::nullopt;
}

// Takes the master key followed by its salt, by value, so that this copy can be wiped here.
// Returns null when libsrtp rejects the policy.
srtp_t MakeSession(SrtpProfile profile, srtp_ssrc_type_t direction, std::vector<uint8_t> master) {
  srtp_policy_t policy;
  // Zeroing also leaves the policy's next pointer null, which ends the list that srtp_create
  // walks.
  std::memset(&policy, 0, sizeof(policy));
  if (profile == SrtpProfile::AeadAes128Gcm) {
    srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtp);
    srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtcp);
  } else {
    srtp_crypto_policy_set_rtp_default(&policy.rtp);
    srtp_crypto_policy_set_rtcp_default(&policy.rtcp);
  }
  policy.ssrc.type = direction;
  policy.key = master.data();
  // The replay window: a packet that lags the newest one by more than this is rejected, even if it
  // was never seen.
  policy.window_size = 1024;
  // Retransmissions resend a packet under its original sequence number.
  policy.allow_repeat_tx = 1;
  srtp_t session = nullptr;
  const srtp_err_status_t status = srtp_create(&session, &policy);
  // Must follow srtp_create, because policy.key points into this buffer.
  OPENSSL_cleanse(master.data(), master.size());
  return status == srtp_err_status_ok ? session : nullptr;
}

// RTP has a 12-byte header, RTCP an 8-byte one.
bool WellFormed(std::span<const uint8_t> packet) {
  // A 10-byte packet passes with type 200 but not with payload type 96. A packet too short to have
  // a second byte is judged as RTP and fails.
  return ClassifyDatagram(packet) == DatagramKind::RtpOrRtcp && packet.size() >= (IsRtcp(packet) ? 8u : 12u);
}

}  // namespace

const char* SrtpProfileName(SrtpProfile profile) {
  switch (profile) {
    case SrtpProfile::None: return "none";
    case SrtpProfile::AeadAes128Gcm: return "SRTP_AEAD_AES_128_GCM";
    case SrtpProfile::Aes128CmHmacSha1_80: return "SRTP_AES128_CM_SHA1_80";
  }
  return "unknown";
}

bool IsRtcp(std::span<const uint8_t> packet) {
  // In RTP this byte is the marker bit plus the payload type. Type 96 with the marker gives 224
  // and stays RTP, but type 72 with the marker gives 200 and counts as RTCP.
  return packet.size() >= 2 && packet[1] >= 192 && packet[1] <= 223;
}

void DtlsSrtpTransport::SessionDeleter::operator()(srtp_ctx_t_* session) const { srtp_dealloc(session); }

DtlsSrtpTransport::DtlsSrtpTransport(Transport* lower, Config config, StateCallback on_state,
                                     MediaCallback on_media)
    : DtlsTransport(lower, [&] {
        // The default goes in before the base class receives the config, since the profiles must
        // be known when the handshake offers them.
        if (config.srtp_profiles.empty()) config.srtp_profiles = kDefaultProfiles;
        return std::move(config);
      }(), std::move(on_state)),
      on_media_(std::move(on_media)) {}

// Stops here because, once the base destructor runs, the sessions, mutexes and callback of this
// class are gone and its overrides no longer apply.
DtlsSrtpTransport::~DtlsSrtpTransport() { Stop(); }

// Returns false, leaving the members unchanged, if no profile was agreed or the keys cannot be
// made.
bool DtlsSrtpTransport::OnHandshakeDone(SSL* ssl) {
  const auto keys = KeysFor(SSL_get_selected_srtp_profile(ssl));
  if (!keys) {
    TransportLog(TransportLogLevel::Error, "DTLS-SRTP: the peer chose no supported SRTP profile");
    return false;
  }
  // RFC 5764 4.2: client key, server key, client salt, server salt.
  const size_t salt = keys->salt_length;
  std::vector<uint8_t> material(2 * (kKeyLength + salt));
  if (SSL_export_keying_material(ssl, material.data(), material.size(), kExporterLabel,
                                 sizeof(kExporterLabel) - 1, nullptr, 0, 0) != 1) {
    TransportLog(TransportLogLevel::Error, "DTLS-SRTP: keying material export failed");
    return false;
  }
  // Joins one side's key and salt from their separate places. With a 12-byte salt the client gets
  // bytes 0-15 and 32-43, the server 16-31 and 44-55.
  auto master = [&](bool client) {
    std::vector<uint8_t> key(material.begin() + (client ? 0 : kKeyLength),
                             material.begin() + (client ? kKeyLength : 2 * kKeyLength));
    const auto salt_start = material.begin() + 2 * kKeyLength + (client ? 0 : salt);
    key.insert(key.end(), salt_start, salt_start + static_cast<long>(salt));
    return key;
  };
  // Each side sends under its own key and receives under the peer's. Swapping the two would make
  // every packet fail authentication.
  const bool local_client = role() == Role::Client;
  Session outbound(MakeSession(keys->profile, ssrc_any_outbound, master(local_client)));
  Session inbound(MakeSession(keys->profile, ssrc_any_inbound, master(!local_client)));
  OPENSSL_cleanse(material.data(), material.size());
  if (!outbound || !inbound) {
    TransportLog(TransportLogLevel::Error, "DTLS-SRTP: libsrtp refused the session keys");
    return false;
  }
  TransportLog(TransportLogLevel::Info, std::string("DTLS-SRTP profile: ") + SrtpProfileName(keys->profile));
  {
    // Inbound goes in first, so once profile() reports a profile, receiving works too. The two
    // mutexes are never held together, which rules out a deadlock between them.
    std::lock_guard lock(receive_mutex_);
    inbound_ = std::move(inbound);
  }
  std::lock_guard lock(send_mutex_);
  outbound_ = std::move(outbound);
  profile_ = keys->profile;
  return true;
}

SrtpProfile DtlsSrtpTransport::profile() const {
  std::lock_guard lock(send_mutex_);
  return profile_;
}

bool DtlsSrtpTransport::SendMedia(std::span<const uint8_t> packet) {
  if (!WellFormed(packet)) return false;
  // Protection happens in place and appends to the packet, so the copy has room for the trailer.
  // The length goes in as the plain size and comes out as the protected size.
  std::vector<uint8_t> buffer(packet.size() + SRTP_MAX_TRAILER_LEN);
  std::memcpy(buffer.data(), packet.data(), packet.size());
  int length = static_cast<int>(packet.size());
  {
    std::lock_guard lock(send_mutex_);
    if (!outbound_) return false;
    const srtp_err_status_t status = IsRtcp(packet) ? srtp_protect_rtcp(outbound_.get(), buffer.data(), &length)
                                                    : srtp_protect(outbound_.get(), buffer.data(), &length);
    if (status != srtp_err_status_ok) return false;
  }
  // Sent after the lock is released, so a slow lower layer does not block other senders.
  // Concurrent calls may therefore reach it in another order than they were protected.
  return SendLower({buffer.data(), static_cast<size_t>(length)});
}

void DtlsSrtpTransport::OnMediaDatagram(std::span<const uint8_t> datagram) {
  if (!WellFormed(datagram)) return;
  std::vector<uint8_t> buffer(datagram.begin(), datagram.end());
  int length = static_cast<int>(buffer.size());
  // The type byte is not encrypted in SRTP or SRTCP, so it can be read before unprotection.
  const bool rtcp = IsRtcp(datagram);
  {
    std::lock_guard lock(receive_mutex_);
    if (!inbound_) return;
    const srtp_err_status_t status = rtcp ? srtp_unprotect_rtcp(inbound_.get(), buffer.data(), &length)
                                          : srtp_unprotect(inbound_.get(), buffer.data(), &length);
    // Replays, forgeries and packets of unknown streams are dropped quietly.
    if (status != srtp_err_status_ok) return;
  }
  // Called without the lock, so the callback may take its time or send media. The span points into
  // a local buffer and is valid only during the call; its length no longer includes the
  // authentication data.
  if (on_media_) on_media_({buffer.data(), static_cast<size_t>(length)}, rtcp);
}

}  // namespace rtc::impl
