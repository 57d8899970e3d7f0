/*
 * Reads and writes the media parts of SDP text for an offer and an answer. The two Write functions
 * build a block of attribute lines for each kind of media from the Format helpers and the caller's
 * SSRC lines, then let FillMediaSection place it in a description that already has its "m=" lines.
 * In the other direction, ParseAbsSendTimeExtmap reads the remote side's extension lines and turns
 * its directions round into ours. Nothing is kept between calls; all state is in the arguments.
 */
#include "transport/session_description.h"

#include <set>

namespace sorvane {
namespace {

// Ends in a space, so payload types can be appended directly.
constexpr std::string_view kSavpf = "UDP/TLS/RTP/SAVPF ";
constexpr std::string_view kExtmapPrefix = "a=extmap:";

bool Contains(const std::vector<int32_t>& list, int32_t value) {
  for (int32_t entry : list) {
    if (entry == value) return true;
  }
  return false;
}

template <typename Fn>
void ForEachLfLine(std::string_view text, Fn&& fn) {
  size_t pos = 0;
  // Text that ends in "\n" gives no extra empty line, and empty text gives no call at all.
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    const bool last = end == std::string_view::npos;
    if (last) end = text.size();
    fn(text.substr(pos, end - pos));
    pos = last ? text.size() : end + 1;
  }
}

// Decimal 1..14, leading zeros allowed.
std::optional<uint8_t> ParseExtmapId(std::string_view text) {
  if (text.empty()) return std::nullopt;
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
    // Checking after each digit also rules out overflow, as the value never passes 149 before it
    // is refused. "0014" gives 14, while "15" stops at its second digit.
    if (value > 14) {
      // Leading zeros keep the value small; anything larger is out of range.
      return std::nullopt;
    }
  }
  if (value < 1) return std::nullopt;
  return static_cast<uint8_t>(value);
}

}  // namespace

int32_t RetransmissionPayloadType(int32_t payload_type) {
  return payload_type == kH265PayloadType ? kH265RtxPayloadType : kRtxPayloadType;
}

// The result is a view into `text` and lives no longer than it. Text of nothing but whitespace
// gives an empty view.
std::string_view TrimSdpWhitespace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const size_t last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

std::string ExtractMediaSection(std::string_view text, std::string_view kind) {
  const std::string needle = "m=" + std::string(kind);
  const size_t start = text.find(needle);
  if (start == std::string_view::npos) return {};
  // The section ends before the newline that leads to the next "m=" line, so that newline is not
  // part of the result.
  const size_t next = text.find("\nm=", start);
  if (next == std::string_view::npos) return std::string(text.substr(start));
  return std::string(text.substr(start, next - start));
}

// Swaps the "ICE/SDP" placeholder on the media line for `formats` and puts `block` at the end of
// that section. A description without this kind of media is left as it is.
void FillMediaSection(std::string& description, std::string_view kind, std::string_view formats,
                      std::string_view block) {
  const std::string needle = "m=" + std::string(kind);
  const size_t start = description.find(needle);
  if (start == std::string::npos) return;
  size_t line_end = description.find('\n', start);
  if (line_end == std::string::npos) line_end = description.size();
  const size_t transport = description.find("ICE/SDP", start);
  // The placeholder has to be on this media line. Without the second test, a section lacking one
  // would overwrite that of a later section.
  if (transport != std::string::npos && transport < line_end) {
    description.replace(transport, 7, formats);
  }
  // Searched only after the replacement, which may have moved everything behind it.
  const size_t next = description.find("\nm=", start);
  if (next == std::string::npos) {
    description.append(block);
  } else {
    // The +1 keeps the newline with the section, so the block starts on a line of its own. The
    // block has to end in a line end itself, or the next "m=" line would be joined to it.
    description.insert(next + 1, block);
  }
}

std::string FormatVideoCodecLines(int32_t payload_type, bool rtx, bool nack, bool fir, bool rsize) {
  const std::string t = std::to_string(payload_type);
  std::string out;
  if (payload_type == kH265PayloadType) out += "a=rtpmap:101 H265/90000\n";
  if (rtx) {
    const std::string r = std::to_string(RetransmissionPayloadType(payload_type));
    out += "a=rtpmap:" + r + " rtx/90000\n";
    // `apt` names the payload type that these retransmissions belong to.
    out += "a=fmtp:" + r + " apt=" + t + "\n";
  }
  if (nack) out += "a=rtcp-fb:" + t + " nack\n";
  if (fir) out += "a=rtcp-fb:" + t + " ccm fir\n";
  // This line names no payload type and so holds for the whole section; a caller writing several
  // codecs asks for it once.
  if (rsize) out += "a=rtcp-rsize\n";
  return out;
}

std::string FormatVideoSsrcLines(std::string_view label, uint32_t ssrc, uint32_t rtx_ssrc) {
  const std::string name(label);
  std::string out = "a=ssrc:" + std::to_string(ssrc) + " name:" + name + "\n";
  // SSRCs 10 and 11 give a "FID 10 11" group and a line for 11. If either is zero or both are
  // equal there is no separate retransmission stream, and only the first line is written.
  if (rtx_ssrc != ssrc && ssrc != 0 && rtx_ssrc != 0) {
    out += "a=ssrc-group:FID " + std::to_string(ssrc) + " " + std::to_string(rtx_ssrc) + "\n";
    out += "a=ssrc:" + std::to_string(rtx_ssrc) + " cname:" + name + "\n";
  }
  return out;
}

std::string FormatAbsSendTimeExtmap(const std::optional<AbsSendTimeIds>& ids) {
  if (!ids || (!ids->send_id && !ids->receive_id)) return {};
  std::string suffix;
  if (ids->send_id && ids->receive_id) {
    // One line can carry only one ID for both directions, so differing IDs give no line at all.
    if (*ids->send_id != *ids->receive_id) return {};
  } else if (ids->send_id) {
    suffix = "/sendonly";
  } else {
    suffix = "/recvonly";
  }
  const uint8_t id = ids->send_id ? *ids->send_id : *ids->receive_id;
  // A one-byte RTP header extension can use only IDs 1 to 14.
  if (id < 1 || id > 14) return {};
  return std::string(kExtmapPrefix) + std::to_string(id) + suffix + " " + std::string(kAbsSendTimeUri) + "\n";
}

// Directions are the remote side's: "3/recvonly" means that it receives, so 3 becomes our send_id.
// A line without a direction takes `default_direction`.
std::optional<AbsSendTimeIds> ParseAbsSendTimeExtmap(std::string_view text, std::string_view default_direction) {
  AbsSendTimeIds ids;
  std::set<uint8_t> seen_ids;
  bool seen_abs_send_time = false;
  bool absent = false;
  ForEachLfLine(text, [&](std::string_view raw) {
    // The walk cannot be stopped from in here, so once a conflict is found the remaining lines are
    // passed over.
    if (absent) return;
    const std::string_view line = TrimSdpWhitespace(raw);
    if (line.size() < kExtmapPrefix.size() || !line.starts_with(kExtmapPrefix)) return;
    const std::string_view rest = line.substr(kExtmapPrefix.size());
    const size_t blank = rest.find(' ');
    if (blank == std::string_view::npos) return;
    const std::string_view token = rest.substr(0, blank);
    std::string_view uri = rest.substr(blank + 1);
    const size_t uri_end = uri.find_first_of(" \t");
    if (uri_end != std::string_view::npos) uri = uri.substr(0, uri_end);

    std::string_view id_text = token;
    std::string_view direction = default_direction;
    bool malformed = false;
    const size_t slash = token.find('/');
    if (slash != std::string_view::npos) {
      id_text = token.substr(0, slash);
      direction = token.substr(slash + 1);
      // Remembered but not acted on yet, because a bad direction matters only if the line turns
      // out to be for abs-send-time.
      malformed = direction != "sendrecv" && direction != "sendonly" && direction != "recvonly" &&
                  direction != "inactive";
    }
    const std::optional<uint8_t> id = ParseExtmapId(id_text);
    // An unusable ID makes the line count for nothing; it does not void the rest.
    if (!id) return;
    // Done before the URI is looked at, so two different extensions sharing an ID void the result
    // as well.
    if (!seen_ids.insert(*id).second) {
      absent = true;
      return;
    }
    if (uri != kAbsSendTimeUri) return;
    if (seen_abs_send_time || malformed) {
      absent = true;
      return;
    }
    // Set for "inactive" too, which leaves both IDs empty but still makes a second abs-send-time
    // line a conflict.
    seen_abs_send_time = true;
    if (direction == "recvonly") {
      ids.send_id = *id;
    } else if (direction == "sendonly") {
      ids.receive_id = *id;
    } else if (direction == "sendrecv") {
      ids.send_id = *id;
      ids.receive_id = *id;
    }
  });
  // Conflicting lines give nullopt. Text with no abs-send-time line gives a value with both IDs
  // empty, so callers can tell the two apart.
  if (absent) return std::nullopt;
  return ids;
}

bool HasExtmapLine(std::string_view text) {
  bool found = false;
  ForEachLfLine(text, [&](std::string_view raw) {
    if (TrimSdpWhitespace(raw).starts_with(kExtmapPrefix)) found = true;
  });
  return found;
}

std::string OfferVideoFormats(const std::vector<int32_t>& video_payload_types, int32_t preferred) {
  // Only a preference for AV1 changes the first format. When H265 is preferred H264 still leads,
  // and WriteOfferMedia states the preference on a line of its own.
  const int32_t first = preferred == kAv1PayloadType ? kAv1PayloadType : kH264PayloadType;
  std::string formats = std::string(kSavpf) + std::to_string(first);
  for (int32_t entry : video_payload_types) {
    // The first format is already written and must not be listed twice.
    if (entry != first) formats.append(" ").append(std::to_string(entry));
  }
  formats += " 127 122";
  if (Contains(video_payload_types, kH265PayloadType)) formats += " 126";
  return formats;
}

void WriteOfferMedia(std::string& description, const OfferMediaInput& input, const LocalSsrcBlocks& ssrc) {
  const int32_t first = input.preferred_video_payload_type == kAv1PayloadType ? kAv1PayloadType : kH264PayloadType;
  const bool h265 = Contains(input.video_payload_types, kH265PayloadType);

  std::string video = FormatAbsSendTimeExtmap(input.video_ids);
  video += FormatVideoCodecLines(first, true, true, true, true);
  if (h265) {
    // `rsize` is false here because the call above has already written that line for the section.
    video += FormatVideoCodecLines(kH265PayloadType, true, true, true, false);
    if (input.preferred_video_payload_type == kH265PayloadType) video += std::string(kPreferH265Line) + "\n";
  }
  // The fixed lines end in "\r\n" and those from the formatters in "\n", so a reader that splits
  // at "\n" has to allow for a trailing "\r".
  video += std::string(kFecSchemeLine) + "\r\n";
  video += std::string(kFecRtpmapLine) + "\r\n";
  video += ssrc.video;

  std::string audio = FormatAbsSendTimeExtmap(input.audio_ids);
  audio += std::string(kOpusFmtpLine) + "\r\n";
  audio += ssrc.audio;

  FillMediaSection(description, "video", OfferVideoFormats(input.video_payload_types, input.preferred_video_payload_type),
                   video);
  FillMediaSection(description, "audio", std::string(kSavpf) + "111", audio);
  FillMediaSection(description, "data", std::string(kSavpf) + "120 121", ssrc.data);
}

// Unlike the offer, the answer settles on one payload type for each kind of media, with
// retransmission and FEC types added to video only when agreed.
void WriteAnswerMedia(std::string& description, const AnswerMediaInput& input, const LocalSsrcBlocks& ssrc) {
  const int32_t v = input.video_payload_type;
  const bool rtx = input.feedback.rtx;
  // FEC is answered only along with retransmission. An offer with FEC but without agreed rtx gets
  // neither 122 on the media line nor the FEC lines; using one flag for both keeps them in step.
  const bool fec = rtx && input.offer_has_fec;
  std::string video_formats = std::string(kSavpf) + std::to_string(v);
  if (rtx) video_formats.append(" ").append(std::to_string(RetransmissionPayloadType(v)));
  if (fec) video_formats += " 122";

  std::string video = FormatAbsSendTimeExtmap(input.video_ids);
  video += FormatVideoCodecLines(v, rtx, input.feedback.nack, input.feedback.fir, input.feedback.rsize);
  if (fec) {
    video += std::string(kFecSchemeLine) + "\r\n";
    video += std::string(kFecRtpmapLine) + "\r\n";
  }
  video += ssrc.video;

  std::string audio = FormatAbsSendTimeExtmap(input.audio_ids);
  audio += std::string(kOpusFmtpLine) + "\r\n";
  audio += ssrc.audio;

  FillMediaSection(description, "video", video_formats, video);
  FillMediaSection(description, "audio", std::string(kSavpf) + std::to_string(input.audio_payload_type), audio);
  FillMediaSection(description, "data", std::string(kSavpf) + std::to_string(input.data_payload_type), ssrc.data);
}

}  // namespace sorvane
