// Punch frames from the network: the decoder must refuse anything malformed
// without crashing, and whatever it accepts must re-encode to the same bytes.
// The first input byte picks the mode, the key and whether the rest is a
// frame to decode or the fields of a frame to build and check.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ice/punch_frame.h"
#include "ice/testing/punch_bodies.h"

namespace {

using namespace sorvane::punch;

void CheckDecoded(const uint8_t* data, size_t size, const DirectionKey& key, FrameMode mode) {
  const std::optional<PunchFrame> frame = DecodePunchFrame(data, size, key, mode, testing::TestSessionTag());
  if (!frame) return;
  if (size < kFrameOverhead || size > kMaxFrameBytes || frame->payload.size() != size - kFrameOverhead) {
    __builtin_trap();
  }
  if (mode == FrameMode::Probe && size != kProbeFrameBytes) __builtin_trap();
  FrameHeader header;
  header.kind = static_cast<Kind>(frame->kind);
  header.session_tag = frame->session_tag;
  header.negotiation_id = frame->negotiation_id;
  header.sequence = frame->sequence;
  const std::vector<uint8_t> again = EncodePunchFrame(header, frame->payload, key);
  if (again.size() != size || std::memcmp(again.data(), data, size) != 0) __builtin_trap();
  PunchReplayWindow window;
  if (window.Check(frame->sequence, std::span(data, size)) != PunchReplayWindow::Result::New) __builtin_trap();
  if (window.Check(frame->sequence, std::span(data, size)) != PunchReplayWindow::Result::Duplicate) __builtin_trap();
}

// Builds a frame from fuzzed fields; an accepted one must decode to the
// same fields and fail once any byte changes.
void CheckBuilt(const uint8_t* data, size_t size, const DirectionKey& key) {
  if (size < 6) return;
  FrameHeader header;
  header.kind = static_cast<Kind>(data[0]);
  header.session_tag = testing::TestSessionTag();
  if (header.kind != Kind::Hello) header.negotiation_id = testing::TestNegotiationId();
  header.sequence = (uint32_t{data[1]} << 24) | (uint32_t{data[2]} << 16) | (uint32_t{data[3]} << 8) | data[4];
  const size_t flip = data[5];
  const std::span<const uint8_t> payload(data + 6, size - 6);
  const std::vector<uint8_t> frame = EncodePunchFrame(header, payload, key);
  if (frame.empty()) return;
  const FrameMode mode = header.kind == Kind::Probe || header.kind == Kind::ProbeAck ? FrameMode::Probe
                                                                                      : FrameMode::Control;
  const std::optional<PunchFrame> decoded =
      DecodePunchFrame(frame.data(), frame.size(), key, mode, testing::TestSessionTag());
  if (!decoded || decoded->sequence != header.sequence || decoded->negotiation_id != header.negotiation_id ||
      decoded->payload.size() != payload.size() || !std::equal(payload.begin(), payload.end(), decoded->payload.begin())) {
    __builtin_trap();
  }
  std::vector<uint8_t> changed = frame;
  changed[flip % changed.size()] ^= 0x01;
  if (DecodePunchFrame(changed.data(), changed.size(), key, mode, testing::TestSessionTag())) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const Keys keys = testing::TestKeys();
  const uint8_t selector = data[0];
  const DirectionKey key = keys.Key((selector >> 2) & 3);
  if (selector & 2) {
    CheckBuilt(data + 1, size - 1, key);
  } else {
    CheckDecoded(data + 1, size - 1, key, selector & 1 ? FrameMode::Probe : FrameMode::Control);
  }
  (void)IsPunchFrame(data + 1, size - 1);
  return 0;
}
