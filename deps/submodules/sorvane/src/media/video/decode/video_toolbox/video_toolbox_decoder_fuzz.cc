// Outside bytes through the hardware decoder's own parsing: Annex-B units
// with their parameter sets (H.264, H.265) and AV1 temporal units with their
// sequence headers, over a platform that accepts every session.

#include <cstdint>
#include <cstdlib>

#include "common/system_clock.h"
#include "media/video/decode/video_toolbox/video_toolbox_decoder.h"
#include "media/video/hardware/testing/scripted_video_codec_platform.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace sorvane;
  Av1SequenceState state;
  Av1TemporalUnitInfo info;
  if (ParseAv1TemporalUnit({data, size}, state, &info) && info.sequence_header_changed) {
    const std::vector<uint8_t> record = BuildAv1CodecConfigurationRecord(state);
    if (record.size() != 4 + state.sequence_header_obu.size() || record[0] != 0x81) std::abort();
  }
  auto clock = std::make_shared<SystemClock>();
  for (VideoCodecType codec : {kVideoCodecH264, kVideoCodecH265, kVideoCodecAv1}) {
    auto platform = std::make_shared<vt::ScriptedVideoCodecPlatform>();
    VideoToolboxDecoder decoder(clock, false, codec, platform);
    // Twice: the second pass meets the sets and headers the first one stored.
    for (int pass = 0; pass < 2; ++pass) {
      decoder.Decode(std::make_unique<ReceivedFrame>(data, size), [](const DecodedFrame*) {});
    }
  }
  return 0;
}
