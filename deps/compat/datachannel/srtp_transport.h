#pragma once

// DTLS-SRTP (RFC 5764): keys exported from the DTLS handshake protect RTP and
// RTCP sent beside DTLS on the same datagram layer, demultiplexed by their
// first byte (RFC 7983) and told apart by payload type (RFC 5761).

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "datachannel/dtls_transport.h"
#include "srtp_library/srtp_library.h"
#include "thread_annotations/thread_annotations.h"

struct srtp_ctx_t_;

namespace rtc::impl {

enum class SrtpProfile { None, AeadAes128Gcm, Aes128CmHmacSha1_80 };
const char* SrtpProfileName(SrtpProfile profile);

// True for RTCP packet types 192-223 in the second byte (RFC 5761).
bool IsRtcp(std::span<const uint8_t> packet);

class DtlsSrtpTransport : public DtlsTransport {
 public:
  // Receives each unprotected RTP or RTCP packet.
  using MediaCallback = std::function<void(std::span<const uint8_t>, bool is_rtcp)>;

  DtlsSrtpTransport(Transport* lower, Config config, StateCallback on_state, MediaCallback on_media);
  ~DtlsSrtpTransport() override;

  // Protects one RTP or RTCP packet and sends it; false before the keys
  // exist or when protection fails.
  bool SendMedia(std::span<const uint8_t> packet) EXCLUDES(send_mutex_);
  SrtpProfile profile() const EXCLUDES(send_mutex_);

 protected:
  bool OnHandshakeDone(SSL* ssl) override;
  void OnMediaDatagram(std::span<const uint8_t> datagram) override EXCLUDES(receive_mutex_);

 private:
  struct SessionDeleter {
    void operator()(srtp_ctx_t_* session) const;
  };
  using Session = std::unique_ptr<srtp_ctx_t_, SessionDeleter>;

  const MediaCallback on_media_;
  // Shared with the program's own SRTP; outlives the sessions below.
  brennvale::SrtpLibraryUse srtp_library_;
  mutable std::mutex send_mutex_;
  Session outbound_ GUARDED_BY(send_mutex_);
  SrtpProfile profile_ GUARDED_BY(send_mutex_) = SrtpProfile::None;
  std::mutex receive_mutex_;
  Session inbound_ GUARDED_BY(receive_mutex_);
};

}  // namespace rtc::impl
