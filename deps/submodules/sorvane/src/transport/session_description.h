#pragma once

// The media layer of a native-peer session description: format lists,
// codec, FEC, header-extension and SSRC lines written into the ICE agent's
// skeleton, and the section and extmap readers the remote side shares.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorvane {

inline constexpr int32_t kH264PayloadType = 96;
inline constexpr int32_t kAv1PayloadType = 99;
inline constexpr int32_t kH265PayloadType = 101;
inline constexpr int32_t kRtxPayloadType = 127;
inline constexpr int32_t kH265RtxPayloadType = 126;
// FEC repair packets take the FEC encoder's kFecPayloadType (122).
inline constexpr int32_t kOpusPayloadType = 111;
inline constexpr int32_t kDataPayloadType = 120;
inline constexpr int32_t kSecondDataPayloadType = 121;
inline constexpr uint8_t kOfferedAbsSendTimeId = 3;

inline constexpr std::string_view kAbsSendTimeUri = "http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time";
inline constexpr std::string_view kAudioDataSrtpLine = "a=x-sorvane-audio-data-srtp:1";
inline constexpr std::string_view kPreferH265Line = "a=x-sorvane-prefer-h265";
inline constexpr std::string_view kFecSchemeLine = "a=x-sorvane-fec:rs-v1 122";
inline constexpr std::string_view kFecRtpmapLine = "a=rtpmap:122 x-sorvane-rs/90000";
inline constexpr std::string_view kOpusFmtpLine = "a=fmtp:111 useinbandfec=1";

// abs-send-time ids as seen by the side holding them.
struct AbsSendTimeIds {
  std::optional<uint8_t> send_id;
  std::optional<uint8_t> receive_id;
  bool operator==(const AbsSendTimeIds&) const = default;
};

// Feedback a peer supports for one video payload type.
struct VideoFeedback {
  bool rtx = false;
  bool nack = false;
  bool fir = false;
  bool rsize = false;
  bool operator==(const VideoFeedback&) const = default;
};

// 126 for H.265, 127 for every other video type.
int32_t RetransmissionPayloadType(int32_t payload_type);

// From the first "m=" + kind (a plain substring search) up to the next line
// feed followed by "m="; empty when the kind is absent.
std::string ExtractMediaSection(std::string_view text, std::string_view kind);

// Puts `formats` in place of the first "ICE/SDP" of the kind's media line and
// inserts `block` just before the next "m=" line (or at the end).
void FillMediaSection(std::string& description, std::string_view kind, std::string_view formats,
                      std::string_view block);

std::string FormatVideoCodecLines(int32_t payload_type, bool rtx, bool nack, bool fir, bool rsize);
std::string FormatVideoSsrcLines(std::string_view label, uint32_t ssrc, uint32_t rtx_ssrc);

// One extmap line for the pair, or empty when it cannot be expressed.
std::string FormatAbsSendTimeExtmap(const std::optional<AbsSendTimeIds>& ids);

// The abs-send-time ids a text declares, read from the reader's side;
// absent when the text's extmap lines contradict each other.
std::optional<AbsSendTimeIds> ParseAbsSendTimeExtmap(std::string_view text, std::string_view default_direction);

bool HasExtmapLine(std::string_view text);

// Trims space, tab, CR, LF, vertical tab and form feed at both ends.
std::string_view TrimSdpWhitespace(std::string_view text);

// SSRC lines already written for the local streams, one block per kind.
struct LocalSsrcBlocks {
  std::string video;
  std::string audio;
  std::string data;
};

// The offer's format lists and attribute blocks, written into `description`.
struct OfferMediaInput {
  std::vector<int32_t> video_payload_types;
  int32_t preferred_video_payload_type = 0;
  AbsSendTimeIds video_ids;
  AbsSendTimeIds audio_ids;
};
void WriteOfferMedia(std::string& description, const OfferMediaInput& input, const LocalSsrcBlocks& ssrc);

struct AnswerMediaInput {
  int32_t video_payload_type = 0;
  int32_t audio_payload_type = 0;
  int32_t data_payload_type = 0;
  VideoFeedback feedback;        // of the offer, for the video type
  bool offer_has_fec = false;    // the offer's video section announces FEC
  std::optional<AbsSendTimeIds> video_ids;
  std::optional<AbsSendTimeIds> audio_ids;
};
void WriteAnswerMedia(std::string& description, const AnswerMediaInput& input, const LocalSsrcBlocks& ssrc);

// The video format list of the offer, "UDP/TLS/RTP/SAVPF ..." (exposed for tests).
std::string OfferVideoFormats(const std::vector<int32_t>& video_payload_types, int32_t preferred);

}  // namespace sorvane
