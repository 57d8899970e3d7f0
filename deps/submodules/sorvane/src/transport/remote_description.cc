#include "transport/remote_description.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "common/logger.h"
#include "ice/sdp_attributes.h"

namespace sorvane {
namespace {

constexpr std::string_view kAudioDataSrtpPrefix = "a=x-sorvane-audio-data-srtp:";
constexpr std::string_view kAudioDataSrtpBare = "a=x-sorvane-audio-data-srtp";
constexpr std::string_view kSsrcPrefix = "a=ssrc:";
constexpr std::string_view kSsrcGroupPrefix = "a=ssrc-group:";
constexpr std::string_view kReliablePrefix = "a=x-reliable-data:";
constexpr std::string_view kPunchPrefixes[] = {"a=x-sorvane-udp-punch:", "a=x-sorvane-udp-punch-retry:",
                                               "a=x-sorvane-udp-punch-stable-pair:"};
// Invalid SSRC lines are the peer's to produce; a handful of warnings says enough.
constexpr int kMaxSsrcWarningsPerSection = 4;

template <typename Fn>
void ForEachLfLine(std::string_view text, Fn&& fn) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    const bool last = end == std::string_view::npos;
    if (last) end = text.size();
    fn(text.substr(pos, end - pos));
    pos = last ? text.size() : end + 1;
  }
}

std::vector<std::string_view> SplitWhitespace(std::string_view text) {
  std::vector<std::string_view> fields;
  size_t pos = 0;
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  while (pos < text.size()) {
    const size_t start = text.find_first_not_of(kSpace, pos);
    if (start == std::string_view::npos) break;
    size_t end = text.find_first_of(kSpace, start);
    if (end == std::string_view::npos) end = text.size();
    fields.push_back(text.substr(start, end - start));
    pos = end;
  }
  return fields;
}

template <typename T>
std::optional<T> ParseUnsigned(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool Contains(const std::vector<int32_t>& list, int32_t value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

std::string_view FirstLineStartingWith(std::string_view text, std::string_view needle) {
  const size_t start = text.find(needle);
  if (start == std::string_view::npos) return {};
  size_t end = text.find('\n', start);
  if (end == std::string_view::npos) end = text.size();
  return text.substr(start, end - start);
}

}  // namespace

AudioDataSrtpCapability ParseAudioDataSrtpCapability(std::string_view text) {
  AudioDataSrtpCapability result{true, false};
  bool seen = false;
  ForEachSdpLine(text, [&](std::string_view line) {
    if (!result.valid) return;
    if (line == kAudioDataSrtpBare) {
      result.valid = false;
      return;
    }
    if (!line.starts_with(kAudioDataSrtpPrefix)) return;
    if (seen || line != kAudioDataSrtpLine) {
      result.valid = false;
      return;
    }
    seen = true;
    result.present = true;
  });
  if (!result.valid) return {false, false};
  return result;
}

std::optional<std::pair<uint32_t, uint32_t>> ParseSsrcGroupFid(std::string_view line) {
  if (!line.starts_with(kSsrcGroupPrefix)) return std::nullopt;
  const std::vector<std::string_view> fields = SplitWhitespace(line.substr(kSsrcGroupPrefix.size()));
  if (fields.size() < 3 || fields[0] != "FID") return std::nullopt;
  const std::optional<uint32_t> primary = ParseUnsigned<uint32_t>(fields[1]);
  const std::optional<uint32_t> rtx = ParseUnsigned<uint32_t>(fields[2]);
  if (!primary || !rtx || *primary == 0 || *rtx == 0 || *primary == *rtx) return std::nullopt;
  return std::make_pair(*primary, *rtx);
}

RemoteStreams ParseSsrcFromSdpAndRemove(std::string& section, std::string_view kind) {
  const bool video = kind == "video";
  const bool data = kind == "data";
  std::map<uint32_t, std::string> names;
  std::map<uint32_t, uint32_t> groups;
  std::map<uint32_t, bool> reliability;
  std::string kept;
  kept.reserve(section.size());
  int warnings = 0;
  auto warn_invalid = [&](std::string_view which, std::string_view token) {
    if (++warnings > kMaxSsrcWarningsPerSection) return;
    SV_LOG_WARN("Ignoring invalid {} SSRC [{}]", which, token);
  };

  ForEachLfLine(section, [&](std::string_view line) {
    if (video && line.starts_with(kSsrcGroupPrefix)) {
      if (auto group = ParseSsrcGroupFid(line)) groups[group->first] = group->second;
      return;
    }
    if (line.starts_with(kSsrcPrefix)) {
      const std::string_view rest = line.substr(kSsrcPrefix.size());
      const size_t blank = rest.find(' ');
      if (blank == std::string_view::npos) return;
      const std::string_view token = rest.substr(0, blank);
      const std::optional<uint32_t> ssrc = ParseUnsigned<uint32_t>(token);
      if (!ssrc) {
        warn_invalid(kind, token);
        return;
      }
      std::string_view attribute = rest.substr(blank + 1);
      if (attribute.starts_with("name:")) {
        std::string_view name = attribute.substr(5);
        if (!name.empty() && name.back() == '\r') name.remove_suffix(1);
        names[*ssrc] = std::string(name);
      }
      return;
    }
    if (data && line.starts_with(kReliablePrefix)) {
      const std::string_view rest = line.substr(kReliablePrefix.size());
      const size_t blank = rest.find(' ');
      if (blank == std::string_view::npos) return;
      const std::string_view token = rest.substr(0, blank);
      const std::optional<uint32_t> ssrc = ParseUnsigned<uint32_t>(token);
      if (!ssrc) {
        warn_invalid("data", token);
        return;
      }
      reliability[*ssrc] = TrimSdpWhitespace(rest.substr(blank + 1)) == "1";
      return;
    }
    kept.append(line);
    kept.push_back('\n');
  });
  if (warnings > kMaxSsrcWarningsPerSection) {
    SV_LOG_WARN("Ignored {} more invalid {} SSRC lines", warnings - kMaxSsrcWarningsPerSection, kind);
  }

  RemoteStreams result;
  std::map<uint32_t, bool> rtx_members;
  for (const auto& [primary, rtx] : groups) rtx_members[rtx] = true;
  for (const auto& [ssrc, name] : names) {
    if (video && rtx_members.count(ssrc)) continue;
    if (name.empty()) continue;
    result.ssrcs[name] = ssrc;
  }
  if (video) {
    for (const auto& [primary, rtx] : groups) {
      auto it = names.find(primary);
      if (it != names.end() && !it->second.empty()) result.rtx_ssrcs[it->second] = rtx;
    }
  }
  if (data) {
    for (const auto& [ssrc, flag] : reliability) {
      auto it = names.find(ssrc);
      if (it != names.end() && !it->second.empty()) result.reliability[it->second] = flag;
    }
  }
  section = std::move(kept);
  return result;
}

std::optional<AbsSendTimeIds> GetRemoteAbsSendTimeIds(std::string_view remote, std::string_view kind) {
  const std::string section = ExtractMediaSection(remote, kind);
  const size_t first_media = remote.find("m=");
  const std::string_view session = first_media == std::string_view::npos ? remote : remote.substr(0, first_media);
  const bool in_section = HasExtmapLine(section);
  const bool in_session = HasExtmapLine(session);
  if (in_section && in_session) return std::nullopt;
  if (in_section) {
    std::string_view direction = "sendrecv";
    bool found = false;
    ForEachLfLine(section, [&](std::string_view raw) {
      if (found) return;
      const std::string_view line = TrimSdpWhitespace(raw);
      if (line == "a=sendonly" || line == "a=recvonly" || line == "a=inactive") {
        direction = line.substr(2);
        found = true;
      }
    });
    return ParseAbsSendTimeExtmap(section, direction);
  }
  return ParseAbsSendTimeExtmap(session, "sendrecv");
}

VideoFeedback ParseRemoteVideoFeedback(std::string_view video_section, int32_t payload_type) {
  const std::string t = std::to_string(payload_type);
  const std::string r = std::to_string(RetransmissionPayloadType(payload_type));
  const std::string rtpmap_prefix = "a=rtpmap:" + r + " ";
  const std::string fmtp_prefix = "a=fmtp:" + r + " ";
  bool media_line_seen = false;
  bool listed = false;
  bool rtpmap = false;
  bool fmtp = false;
  bool nack = false;
  VideoFeedback feedback;
  ForEachLfLine(video_section, [&](std::string_view raw) {
    const std::string_view line = TrimSdpWhitespace(raw);
    if (!media_line_seen && line.starts_with("m=video")) {
      media_line_seen = true;
      for (std::string_view field : SplitWhitespace(line)) listed = listed || field == r;
    }
    if (line.starts_with(rtpmap_prefix)) {
      std::string rest(TrimSdpWhitespace(line.substr(rtpmap_prefix.size())));
      std::transform(rest.begin(), rest.end(), rest.begin(), [](unsigned char c) { return std::tolower(c); });
      rtpmap = rtpmap || rest == "rtx/90000";
    }
    if (line.starts_with(fmtp_prefix)) {
      std::string_view params = line.substr(fmtp_prefix.size());
      size_t pos = 0;
      while (pos <= params.size()) {
        size_t end = params.find(';', pos);
        if (end == std::string_view::npos) end = params.size();
        const std::string_view param = TrimSdpWhitespace(params.substr(pos, end - pos));
        const size_t eq = param.find('=');
        if (eq != std::string_view::npos && TrimSdpWhitespace(param.substr(0, eq)) == "apt" &&
            TrimSdpWhitespace(param.substr(eq + 1)) == t) {
          fmtp = true;
        }
        pos = end + 1;
      }
    }
    if (line == "a=rtcp-fb:" + t + " nack" || line == "a=rtcp-fb:* nack") nack = true;
    if (line == "a=rtcp-fb:" + t + " ccm fir" || line == "a=rtcp-fb:* ccm fir") feedback.fir = true;
    if (line == "a=rtcp-rsize") feedback.rsize = true;
  });
  feedback.rtx = listed && rtpmap && fmtp;
  feedback.nack = nack && feedback.rtx;
  return feedback;
}

std::optional<int32_t> NegotiateVideoPayloadType(std::string_view remote, const std::vector<int32_t>& local_list,
                                                 int32_t local_preferred) {
  const std::string section = ExtractMediaSection(remote, "video");
  size_t first_end = section.find('\n');
  if (first_end == std::string::npos) first_end = section.size();
  const std::vector<std::string_view> fields = SplitWhitespace(std::string_view(section).substr(0, first_end));
  bool h265_mapping = false;
  bool prefers_h265 = false;
  ForEachLfLine(section, [&](std::string_view raw) {
    const std::string_view line = TrimSdpWhitespace(raw);
    if (line == "a=rtpmap:101 H265/90000") h265_mapping = true;
    if (line == kPreferH265Line) prefers_h265 = true;
  });
  std::vector<int32_t> common;
  for (size_t i = 3; i < fields.size(); ++i) {
    const std::optional<uint32_t> value = ParseUnsigned<uint32_t>(fields[i]);
    if (!value || *value > 127) continue;
    const auto type = static_cast<int32_t>(*value);
    if (type == kH265PayloadType && !h265_mapping) continue;
    if (!Contains(local_list, type)) continue;
    common.push_back(type);
  }
  if (common.empty()) {
    SV_LOG_ERROR("No common video payload type");
    return std::nullopt;
  }
  const bool h265_common = Contains(common, kH265PayloadType);
  int32_t choice = common.front();
  if (prefers_h265) {
    if (h265_common) choice = kH265PayloadType;
  } else if (local_preferred == kH265PayloadType) {
    if (choice != kAv1PayloadType && h265_common) choice = kH265PayloadType;
  }
  SV_LOG_INFO("negotiated video pt [{}]", choice);
  return choice;
}

std::optional<int32_t> NegotiateListedPayloadType(std::string_view remote, std::string_view kind,
                                                  const std::vector<int32_t>& local_list) {
  const std::string_view line = FirstLineStartingWith(remote, "m=" + std::string(kind));
  size_t pos = 0;
  int index = 0;
  while (!line.empty() && pos <= line.size()) {
    size_t end = line.find(' ', pos);
    if (end == std::string_view::npos) end = line.size();
    const std::string_view field = line.substr(pos, end - pos);
    if (index >= 3) {
      int64_t value = 0;
      for (char c : field) {
        if (c < '0' || c > '9') break;
        value = value * 10 + (c - '0');
        if (value > 1000000) break;
      }
      if (value <= 127 && Contains(local_list, static_cast<int32_t>(value))) {
        return static_cast<int32_t>(value);
      }
    }
    ++index;
    pos = end + 1;
  }
  return std::nullopt;
}

std::string CarryPunchCapabilities(std::string_view remote, std::string agent_text) {
  bool any = false;
  for (std::string_view prefix : kPunchPrefixes) {
    any = any || remote.find(prefix) != std::string_view::npos || agent_text.find(prefix) != std::string::npos;
  }
  if (!any) return agent_text;
  std::string rebuilt;
  rebuilt.reserve(agent_text.size() + 96);
  ForEachSdpLine(agent_text, [&](std::string_view line) {
    for (std::string_view prefix : kPunchPrefixes) {
      if (line.starts_with(prefix)) return;
    }
    rebuilt.append(line);
    rebuilt.push_back('\n');
  });
  if (SdpHasUdpPunch(remote)) rebuilt += std::string(kUdpPunchLine) + "\n";
  if (SdpHasUdpPunchRetry(remote)) rebuilt += std::string(kUdpPunchRetryLine) + "\n";
  if (SdpHasUdpPunchStablePair(remote)) rebuilt += std::string(kUdpPunchStablePairLine) + "\n";
  return rebuilt;
}

std::string CarryCapabilityLines(std::string_view remote, std::string agent_text) {
  for (std::string_view line : {kRelayUpgradeLine, kP2pEnhancementLine, kSrtpKeyLayoutLine}) {
    if (SdpHasLine(remote, line) && !SdpHasLine(agent_text, line)) {
      agent_text += "\r\n";
      agent_text += line;
      agent_text += "\r\n";
    }
  }
  return agent_text;
}

SplitDescription SplitRemoteDescription(std::string_view remote) {
  SplitDescription out;
  const size_t v = remote.find("m=video");
  const size_t a = remote.find("m=audio");
  const size_t d = remote.find("m=data");
  const size_t c = remote.find("a=candidate");
  auto section_end = [&](size_t start) {
    size_t end = remote.size();
    for (size_t other : {v, a, d}) {
      if (other != std::string_view::npos && other > start) end = std::min(end, other);
    }
    return end;
  };
  size_t video_end = 0;
  if (v != std::string_view::npos) {
    video_end = section_end(v);
    std::string section(remote.substr(v, video_end - v));
    out.video = ParseSsrcFromSdpAndRemove(section, "video");
    out.agent_text = std::move(section);
    out.has_video = true;
  }
  if (a != std::string_view::npos) {
    std::string section(remote.substr(a, section_end(a) - a));
    out.audio = ParseSsrcFromSdpAndRemove(section, "audio");
    out.has_audio = true;
  }
  if (d != std::string_view::npos) {
    std::string section(remote.substr(d, section_end(d) - d));
    out.data = ParseSsrcFromSdpAndRemove(section, "data");
    out.has_data = true;
  }
  if (c != std::string_view::npos) {
    // Candidates inside the video section are already in the cleaned text.
    const size_t tail = out.has_video ? std::max(c, video_end) : c;
    out.agent_text.append(remote.substr(tail));
  }
  return out;
}

std::optional<std::string> NormalizeAgentFingerprints(const std::string& agent_text, const std::string& dtls,
                                                      const std::string& punch) {
  const RemoteSdpFingerprints parsed = ParseDtlsFingerprintFromSdp(agent_text);
  if (!parsed.ok) return std::nullopt;
  std::string text = parsed.sdp;
  if (!dtls.empty()) text += std::string(kDtlsFingerprintPrefix) + std::string(kFingerprintAlgorithm) + dtls + "\r\n";
  if (!punch.empty()) {
    text += std::string(kUdpPunchFingerprintPrefix) + std::string(kFingerprintAlgorithm) + punch + "\r\n";
  }
  return text;
}

}  // namespace sorvane
