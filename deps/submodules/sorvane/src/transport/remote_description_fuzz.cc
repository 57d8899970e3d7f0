// Arbitrary peer descriptions through the reader. Besides not crashing: no
// SSRC line survives into the cleaned sections, and a negotiated payload
// type is always one this side offered.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "transport/remote_description.h"

namespace {

// Only lines that start with exactly "a=ssrc:" trap. An "a=ssrc-group:" line has a dash where the
// colon would be, so this check does not see it.
void CheckNoSsrcLines(const std::string& text) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    // A last line without a newline ends at the end of the text. Left at npos, end + 1 would wrap
    // to 0 and the loop would start over without ever finishing.
    if (end == std::string::npos) end = text.size();
    if (std::string_view(text).substr(pos, end - pos).starts_with("a=ssrc:")) __builtin_trap();
    pos = end + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string remote(reinterpret_cast<const char*>(data), size);
  const std::vector<int32_t> video{96, 99};
  const std::vector<int32_t> audio{111};

  (void)sorvane::ParseAudioDataSrtpCapability(remote);
  (void)sorvane::GetRemoteAbsSendTimeIds(remote, "video");
  (void)sorvane::GetRemoteAbsSendTimeIds(remote, "audio");
  (void)sorvane::ParseRemoteVideoFeedback(sorvane::ExtractMediaSection(remote, "video"), 96);
  (void)sorvane::CarryCapabilityLines(remote, sorvane::CarryPunchCapabilities(remote, remote));

  const sorvane::SplitDescription split = sorvane::SplitRemoteDescription(remote);
  // Deliberately loose bounds: each label has to be spelled out in the input, so there cannot be
  // more labels than input bytes.
  if (split.video.ssrcs.size() > size || split.data.reliability.size() > split.data.ssrcs.size() + size) {
    __builtin_trap();
  }
  std::string section = sorvane::ExtractMediaSection(remote, "data");
  (void)sorvane::ParseSsrcFromSdpAndRemove(section, "data");
  CheckNoSsrcLines(section);

  // No common type is a valid outcome for arbitrary input, so only a returned value is checked,
  // against 96 and 99.
  if (auto type = sorvane::NegotiateVideoPayloadType(remote, video, 99)) {
    if (std::find(video.begin(), video.end(), *type) == video.end()) __builtin_trap();
  }
  if (auto type = sorvane::NegotiateListedPayloadType(remote, "audio", audio)) {
    // The local audio list holds just 111, so a result can be nothing else.
    if (*type != 111) __builtin_trap();
  }
  (void)sorvane::NormalizeAgentFingerprints(split.agent_text, "AA:BB", "");
  return 0;
}
