// Depacketisers and frame assembly of the video receiver.

#include <algorithm>

#include "common/logger.h"
#include "transport/channel/rtp_video_receiver.h"

namespace sorvane {

// Looks for an H.264 unit of type 5 behind a three- or four-byte start code; units of other types
// are skipped and the scan goes on. The bytes 00 00 00 01 65 match at i = 0, where nal = 4 and
// 0x65 & 0x1F = 5. Data without a start code gives false, even if its first byte is a type 5
// header.
bool RtpVideoReceiver::IsAnnexBKeyFrame(const uint8_t* data, size_t size) {
  if (data == nullptr || size <= 3) return false;
  for (size_t i = 0; i + 3 < size; ++i) {
    size_t nal = 0;
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      nal = i + 3;
    } else if (i + 4 < size && data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 0 && data[i + 3] == 1) {
      nal = i + 4;
    } else {
      continue;
    }
    if (nal < size && (data[nal] & 0x1F) == 5) return true;
  }
  return false;
}

// Returns false quietly while either boundary is unknown, which is normal for a frame still
// arriving. The span is taken modulo 65536, so first 65534 and last 1 give diff 3 and count 4. A
// last just before first wraps to a huge diff and is refused with a warning and count 0.
bool RtpVideoReceiver::GetFrameSequenceRange(uint32_t ts, const char* name, uint16_t* first, uint16_t* last,
                                             uint16_t* count) {
  auto f = first_packets_.find(ts);
  auto l = last_packets_.find(ts);
  if (f == first_packets_.end() || l == last_packets_.end()) return false;
  *first = f->second;
  *last = l->second;
  const auto diff = static_cast<uint16_t>(*last - *first);
  if (diff < kMaxFrameSpan) {
    *count = static_cast<uint16_t>(diff + 1);
    return true;
  }
  *count = 0;
  SV_LOG_WARN("Invalid {} frame sequence range [{} -> {}], timestamp {}", name, *first, *last, ts);
  return false;
}

// Called once a frame's packets have left their table, so that finished timestamps do not pile up
// in the two maps.
void RtpVideoReceiver::ForgetFrameBoundaries(uint32_t ts) {
  first_packets_.erase(ts);
  last_packets_.erase(ts);
}

// The buffer only grows, and starts at kMinAssemblyBuffer or more. All frames share it: the next
// assembly overwrites the contents, and a call that grows it invalidates earlier pointers.
uint8_t* RtpVideoReceiver::AssemblyBuffer(size_t needed) {
  if (assembly_.size() < needed) assembly_.resize(std::max(needed, kMinAssemblyBuffer));
  return assembly_.data();
}

// Stamps the moment the frame was assembled, not when its first packet arrived. A timestamp of 0
// means the estimator had no value yet.
std::unique_ptr<ReceivedFrame> RtpVideoReceiver::MakeReceivedFrame(const uint8_t* data, size_t size, uint32_t ts) {
  auto frame = std::make_unique<ReceivedFrame>(data, size);
  frame->receive_time_us = NowUs();
  frame->timestamp = estimator_.Estimate(ts, frame->receive_time_us).value_or(0);
  return frame;
}

namespace {

// Every packet from first to first + count - 1 is stored with timestamp ts.
template <typename Table>
bool HoldsWholeFrame(const Table& table, uint32_t ts, uint16_t first, uint16_t count) {
  for (uint16_t i = 0; i < count; ++i) {
    auto it = table.find(static_cast<uint16_t>(first + i));
    // The timestamp check matters because sequence numbers repeat after 65536 packets: an old
    // leftover may sit under a number this frame needs.
    if (it == table.end() || it->second.timestamp != ts) return false;
  }
  return true;
}

template <typename Table, typename Packet>
void Store(Table& table, const Packet& packet, size_t* stored_bytes) {
  // A packet under the same number is replaced, yet only the new size is added below. The caller
  // must first subtract the old size, or a 1000-byte duplicate would count as 2000 while its
  // removal takes off 1000.
  auto [it, inserted] = table.insert_or_assign(packet.sequence_number, packet);
  (void)it;
  (void)inserted;
  *stored_bytes += packet.payload_size;
}

}  // namespace

void RtpVideoReceiver::InsertH264Packet(const RtpPacketH264& p) {
  const uint32_t ts = p.timestamp;
  const uint16_t seq = p.sequence_number;
  // A type 1 unit is a frame on its own: it skips the packet table and serves as both first and
  // last sequence number.
  if (p.nal_header.nal_type == 1) {
    // The parser consumed the header byte; put it back in front.
    const auto payload = p.payload_view();
    std::vector<uint8_t> bytes;
    bytes.reserve(payload.size() + 1);
    // With nri 2 and a clear forbidden bit this gives 0x40 | 1 = 0x41.
    bytes.push_back(static_cast<uint8_t>((p.nal_header.forbidden_bit << 7) | (p.nal_header.nri << 5) | 1));
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    auto frame = MakeReceivedFrame(bytes.data(), bytes.size(), ts);
    const bool key = IsAnnexBKeyFrame(bytes.data(), bytes.size());
    StoreAssembledFrame(ts, std::move(frame), key, seq, false, seq);
    return;
  }
  if (p.nal_header.nal_type != 28) return;
  // The parser consumed the indicator and fragmentation header.
  if (auto old = h264_packets_.find(seq); old != h264_packets_.end()) stored_bytes_ -= old->second.payload_size;
  Store(h264_packets_, p, &stored_bytes_);
  const uint8_t* body = p.payload();
  const size_t body_size = p.payload_size;
  if (p.fu_header.start) {
    // An early key-frame hint from the first fragment. The unit's own header byte is not in the
    // body, so only a type 5 unit behind an embedded start code is seen; the assembled frame is
    // tested again below.
    RegisterFramePacket(ts, seq, IsAnnexBKeyFrame(body, body_size));
    first_packets_[ts] = seq;
  } else {
    RegisterFramePacket(ts, seq, false);
  }
  if (p.fu_header.end) last_packets_[ts] = seq;
  uint16_t first = 0, last = 0, count = 0;
  // Runs for every fragment, not just the end one, because a late or repaired middle packet may be
  // the one that completes the frame.
  if (!GetFrameSequenceRange(ts, "H264", &first, &last, &count)) return;
  if (!HoldsWholeFrame(h264_packets_, ts, first, count)) return;
  // The extra byte is for the rebuilt unit header.
  size_t needed = 1;
  for (uint16_t i = 0; i < count; ++i) needed += h264_packets_.at(static_cast<uint16_t>(first + i)).payload_size;
  uint8_t* out = AssemblyBuffer(needed);
  const RtpPacketH264& head = h264_packets_.at(first);
  // Flags come from the fragment indicator and the type from the fragmentation header: nri 3 with
  // type 5 gives 0x65. This must precede the copy loop, which erases the packet head refers to.
  out[0] = static_cast<uint8_t>((head.nal_header.forbidden_bit << 7) | (head.nal_header.nri << 5) |
                                (head.fu_header.fu_type & 0x1F));
  size_t written = 1;
  for (uint16_t i = 0; i < count; ++i) {
    auto it = h264_packets_.find(static_cast<uint16_t>(first + i));
    const size_t n = it->second.payload_size;
    std::copy_n(it->second.payload(), n, out + written);
    written += n;
    stored_bytes_ -= it->second.payload_size;
    h264_packets_.erase(it);
  }
  auto frame = MakeReceivedFrame(out, written, ts);
  const bool key = IsAnnexBKeyFrame(out, written);
  ForgetFrameBoundaries(ts);
  StoreAssembledFrame(ts, std::move(frame), key, last, true, first);
}

void RtpVideoReceiver::InsertH265Packet(const RtpPacket& p) {
  if (p.payload_size < 3) return;
  const uint8_t* payload = p.payload();
  const bool forbidden = (payload[0] & 0x80) != 0;
  const uint8_t type = (payload[0] >> 1) & 0x3F;
  const uint8_t tid = payload[1] & 0x07;
  // Malformed packets are refused before anything is registered or stored. Of the types from 48
  // up, only 49, the fragmentation unit, is accepted.
  if (forbidden || tid == 0 || (type >= 48 && type != 49)) return;
  uint8_t nal_type = type;
  if (type == 49) {
    const uint8_t fu = payload[2];
    const bool start = (fu & 0x80) != 0;
    const bool end = (fu & 0x40) != 0;
    // Refuses a fragment with no data after its three header bytes, a nested packet type, or one
    // claiming to be both start and end.
    if (p.payload_size == 3 || (fu & 0x3F) >= 48 || (start && end)) return;
    nal_type = fu & 0x3F;
  }
  const uint32_t ts = p.timestamp;
  const uint16_t seq = p.sequence_number;
  // Types 16 to 21 are the random access pictures. A first byte of 0x26 gives type 19, an IDR
  // picture.
  const bool key = nal_type >= 16 && nal_type <= 21;
  RegisterFramePacket(ts, seq, key);
  if (auto old = h265_packets_.find(seq); old != h265_packets_.end()) stored_bytes_ -= old->second.payload_size;
  Store(h265_packets_, p, &stored_bytes_);
  // Type 35, the access unit delimiter, opens the frame, and the RTP marker closes it.
  if (type == 35) first_packets_[ts] = seq;
  if (p.marker) last_packets_[ts] = seq;
  uint16_t first = 0, last = 0, count = 0;
  if (!GetFrameSequenceRange(ts, "H265", &first, &last, &count)) return;
  if (!HoldsWholeFrame(h265_packets_, ts, first, count)) return;
  size_t reserve = 0;
  // Four spare bytes per packet cover the worst case. A 1200-byte single unit writes 1204, a
  // starting fragment 4 + 2 + 1197 = 1203.
  for (uint16_t i = 0; i < count; ++i) reserve += h265_packets_.at(static_cast<uint16_t>(first + i)).payload_size + 4;
  std::vector<uint8_t> out;
  out.reserve(reserve);
  static constexpr uint8_t kStartCode[] = {0, 0, 0, 1};
  // True while a fragmented unit is open. A whole unit or a new start is then out of place and
  // ends the attempt.
  bool inside = false;
  uint8_t unit[2] = {0, 0};
  bool any_key = false;
  for (uint16_t i = 0; i < count; ++i) {
    const RtpPacket& q = h265_packets_.at(static_cast<uint16_t>(first + i));
    const uint8_t* d = q.payload();
    const size_t n = q.payload_size;
    const uint8_t t = (d[0] >> 1) & 0x3F;
    if (t != 49) {
      if (inside) return;
      out.insert(out.end(), kStartCode, kStartCode + 4);
      out.insert(out.end(), d, d + n);
      any_key |= t >= 16 && t <= 21;
      continue;
    }
    const uint8_t fu = d[2];
    const uint8_t fu_type = fu & 0x3F;
    // Puts the real type back into the two-byte header, keeping the forbidden bit and the layer
    // bit: 0x62 with fragment type 19 becomes 0x26.
    const uint8_t rebuilt[2] = {static_cast<uint8_t>((d[0] & 0x81) | (fu_type << 1)), d[1]};
    if (fu & 0x80) {
      if (inside) return;
      out.insert(out.end(), kStartCode, kStartCode + 4);
      out.insert(out.end(), rebuilt, rebuilt + 2);
      out.insert(out.end(), d + 3, d + n);
      unit[0] = rebuilt[0];
      unit[1] = rebuilt[1];
      any_key |= fu_type >= 16 && fu_type <= 21;
    } else {
      // A continuation must belong to the open unit, so its rebuilt header has to equal the one
      // saved at the start.
      if (!inside || unit[0] != rebuilt[0] || unit[1] != rebuilt[1]) return;
      out.insert(out.end(), d + 3, d + n);
    }
    inside = (fu & 0x40) == 0;
  }
  if (inside) return;
  // Packets are erased only after the whole walk succeeded. The early returns leave table, byte
  // count and boundaries as they were, so a replacement packet can trigger another attempt.
  for (uint16_t i = 0; i < count; ++i) {
    auto it = h265_packets_.find(static_cast<uint16_t>(first + i));
    stored_bytes_ -= it->second.payload_size;
    h265_packets_.erase(it);
  }
  ForgetFrameBoundaries(ts);
  auto frame = MakeReceivedFrame(out.data(), out.size(), ts);
  StoreAssembledFrame(ts, std::move(frame), any_key, last, true);
}

void RtpVideoReceiver::InsertAv1Packet(const RtpPacketAv1& p) {
  const uint32_t ts = p.timestamp;
  const uint16_t seq = p.sequence_number;
  if (auto old = av1_packets_.find(seq); old != av1_packets_.end()) stored_bytes_ -= old->second.payload_size;
  Store(av1_packets_, p, &stored_bytes_);
  RegisterFramePacket(ts, seq, p.n);
  // With one element per packet, a clear z means it does not continue an earlier packet, and a
  // clear y that it does not run on into the next. A packet with both clear is a whole frame with
  // count 1.
  if (!p.z && p.w == 1) first_packets_[ts] = seq;
  if (!p.y && p.w == 1) last_packets_[ts] = seq;
  uint16_t first = 0, last = 0, count = 0;
  if (!GetFrameSequenceRange(ts, "AV1", &first, &last, &count)) return;
  if (!HoldsWholeFrame(av1_packets_, ts, first, count)) return;
  // Read from the first packet, where AV1 marks a new coded video sequence, and before the loop
  // below erases it.
  const bool key = av1_packets_.at(first).n;
  size_t needed = 0;
  for (uint16_t i = 0; i < count; ++i) {
    const RtpPacketAv1& q = av1_packets_.at(static_cast<uint16_t>(first + i));
    needed += q.payload_size;
  }
  uint8_t* out = AssemblyBuffer(needed);
  size_t written = 0;
  for (uint16_t i = 0; i < count; ++i) {
    auto it = av1_packets_.find(static_cast<uint16_t>(first + i));
    // Payloads are joined as they are, with no start code or rebuilt header, so needed is the
    // plain sum of their sizes.
    std::copy_n(it->second.payload(), it->second.payload_size, out + written);
    written += it->second.payload_size;
    stored_bytes_ -= it->second.payload_size;
    av1_packets_.erase(it);
  }
  auto frame = MakeReceivedFrame(out, written, ts);
  ForgetFrameBoundaries(ts);
  StoreAssembledFrame(ts, std::move(frame), key, last, true);
}

}  // namespace sorvane
