/*
 * Collects sent packets into a group and turns it into repair packets. AddMediaPacket validates
 * each packet, earns byte budget from its size, closes a group the packet does not continue, and
 * closes its own at 16 packets or the RTP marker; FlushIfDue closes one that has waited too long.
 * Each close goes through BuildRepairPackets, which sets the repair count from the rate, the byte
 * budget and the token bucket, then encodes and writes the packets. Settings are copied when a
 * group starts, and later changes can only tighten its rate and delay.
 */
#include "fec/fec_encoder.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <span>

#include "fec/reed_solomon.h"
#include "fec/rtp_header_size.h"

namespace sorvane {
namespace {

constexpr double kMaxByteBudget = 4800;
constexpr double kMaxRate = 0.25;
constexpr int64_t kMinDelayMs = 20;
constexpr int64_t kMaxDelayMs = 150;
// Transport overhead charged with every repair packet.
constexpr size_t kRepairOverheadBytes = 64;

// These read fixed RTP offsets without a length check; the packets passed to them come from
// pending_ and were validated on entry.
uint32_t Ssrc(const std::vector<uint8_t>& p) { return ReadU32(&p[8]); }
uint32_t Timestamp(const std::vector<uint8_t>& p) { return ReadU32(&p[4]); }
uint16_t Sequence(const std::vector<uint8_t>& p) { return ReadU16(&p[2]); }

}  // namespace

FecEncoder::FecEncoder() { Reset(); }

// Settings and counters survive, so an update with a lower version is still ignored afterwards.
// With last_packet_ms_ at -1 the next packet passes the bitrate and its own time to the bucket
// again.
void FecEncoder::Reset() {
  pending_.clear();
  source_symbols_.clear();
  repair_symbols_.clear();
  byte_budget_ = 0;
  last_packet_ms_ = -1;
  bucket_.Reset(kMaxByteBudget);
}

void FecEncoder::DropPendingGroup() { pending_.clear(); }

void FecEncoder::UpdateSettings(const FecProtectionSettings& settings, int64_t now_ms) {
  // An equal version is applied; only a lower one is stale.
  if (settings.version < settings_.version) return;
  double rate = settings.protection_rate;
  if (!std::isfinite(rate) || rate < 0) rate = 0;
  rate = std::min(rate, kMaxRate);
  const int64_t max_delay_ms = std::clamp(settings.max_delay_ms, kMinDelayMs, kMaxDelayMs);
  // Budget earned at the old rate shrinks in proportion: going from 0.2 to 0.1 halves it. This
  // needs the old rate, so it must run before settings_ is overwritten. A higher rate leaves the
  // budget as it is.
  if (settings_.protection_rate > 0 && rate < settings_.protection_rate) {
    byte_budget_ *= rate / settings_.protection_rate;
  }
  if (rate == 0 || settings.fec_bitrate_bps == 0) {
    DropPendingGroup();
    byte_budget_ = 0;
  }
  // A negative bitrate leaves the bucket's rate unchanged.
  if (settings.fec_bitrate_bps >= 0) bucket_.SetRate(settings.fec_bitrate_bps, now_ms);
  settings_ = settings;
  settings_.protection_rate = rate;
  settings_.max_delay_ms = max_delay_ms;
}

FecEncoder::Packets FecEncoder::AddMediaPacket(const uint8_t* packet, size_t length,
                                               uint32_t repair_ssrc, int64_t now_ms,
                                               bool key_frame) {
  // After the call the deadline describes only repairs built during it, and -1 means there were
  // none.
  repair_deadline_ms_ = -1;
  bool valid = packet != nullptr && repair_ssrc != 0 && length <= kFecMaxMediaPacketSize;
  if (valid) {
    std::span<const uint8_t> bytes(packet, length);
    valid = RtpHeaderSize(bytes).has_value() && ReadU32(packet + 8) != repair_ssrc;
  }
  if (!valid) {
    // An invalid packet also discards the open group, without repairs for it.
    DropPendingGroup();
    ++counters_.invalid_packets;
    return {};
  }
  ++counters_.media_packets;
  if (settings_.protection_rate == 0 || settings_.fec_bitrate_bps == 0) return {};
  if (settings_.fec_bitrate_bps >= 0 && last_packet_ms_ < 0) {
    bucket_.SetRate(settings_.fec_bitrate_bps, now_ms);
  }
  // After a step back in time or a gap of more than a second, the saved budget and the open group
  // no longer count.
  if (last_packet_ms_ >= 0 && (now_ms < last_packet_ms_ || now_ms - last_packet_ms_ > 1000)) {
    byte_budget_ = 0;
    DropPendingGroup();
  }
  last_packet_ms_ = now_ms;
  // Each packet earns its size times the rate: 1000 bytes at 0.25 add 250, up to the cap.
  byte_budget_ = std::min(byte_budget_ + static_cast<double>(length) * settings_.protection_rate,
                          kMaxByteBudget);

  Packets output;
  if (!pending_.empty()) {
    const auto& last = pending_.back();
    // A group is one run of sequence numbers with one SSRC and timestamp, because the repair
    // header carries just the first number and k. The cast lets 65535 be followed by 0.
    const bool continues = ReadU32(packet + 8) == Ssrc(last) &&
                           ReadU32(packet + 4) == Timestamp(last) &&
                           ReadU16(packet + 2) == static_cast<uint16_t>(Sequence(last) + 1) &&
                           now_ms - group_start_ms_ >= 0 &&
                           now_ms - group_start_ms_ < kFecGroupFlushMs;
    if (!continues) output = BuildRepairPackets(repair_ssrc, now_ms);
  }
  if (pending_.empty()) {
    group_start_ms_ = now_ms;
    group_settings_ = settings_;
    group_key_frame_ = key_frame ? 1 : 0;
  }
  pending_.emplace_back(packet, packet + length);
  const bool marker = (packet[1] & 0x80) != 0;
  if (pending_.size() == kFecMaxSources || marker) {
    // A call can return repairs for two groups: the one this packet broke off and the one it
    // completes itself.
    Packets repairs = BuildRepairPackets(repair_ssrc, now_ms);
    for (auto& p : repairs) output.push_back(std::move(p));
  }
  return output;
}

FecEncoder::Packets FecEncoder::FlushIfDue(uint32_t repair_ssrc, int64_t now_ms) {
  repair_deadline_ms_ = -1;
  if (!pending_.empty() && now_ms - group_start_ms_ >= kFecGroupFlushMs) {
    return BuildRepairPackets(repair_ssrc, now_ms);
  }
  return {};
}

FecEncoder::Packets FecEncoder::BuildRepairPackets(uint32_t repair_ssrc, int64_t now_ms) {
  if (pending_.empty()) return {};
  std::vector<std::vector<uint8_t>> group;
  // Emptying pending_ first means that each return below leaves the group closed, with or without
  // repairs.
  group.swap(pending_);

  // The shorter of the delay at group start and the current one applies. A group started at 100
  // with 150 ms is late from 250 on.
  const int64_t deadline_ms =
      group_start_ms_ + std::min(group_settings_.max_delay_ms, settings_.max_delay_ms);
  if (now_ms >= deadline_ms) {
    ++counters_.late_groups;
    return {};
  }
  const size_t k = group.size();
  size_t largest = 0;
  for (const auto& p : group) largest = std::max(largest, p.size());
  // Symbols share one length: the largest packet plus its 2-byte length prefix.
  const size_t symbol_length = largest + 2;
  const auto& last = group.back();
  const size_t header = *RtpHeaderSize(last);
  const size_t packet_size = header + kFecHeaderSize + symbol_length;
  if (packet_size > kFecMaxRepairPacketSize) {
    ++counters_.unprotected_groups;
    return {};
  }
  double rate = std::min(group_settings_.protection_rate, settings_.protection_rate);
  if (group_key_frame_ && group_settings_.adaptive && rate > 0) {
    rate = std::min(rate + 0.05, kMaxRate);
  }
  const size_t charge = packet_size + kRepairOverheadBytes;
  // The epsilon keeps rounding noise (0.15 * 20) from asking for one more repair.
  size_t count = std::min<size_t>(static_cast<size_t>(std::ceil(rate * static_cast<double>(k) - 1e-9)),
                                  kFecMaxRepairs);
  // Rounds down to whole packets: a budget of 500 with a charge of 206 pays for 2.
  count = std::min(count, static_cast<size_t>(std::floor(byte_budget_ / static_cast<double>(charge))));
  // Tokens are taken one packet at a time, so a nearly empty bucket lowers the count instead of
  // refusing the whole group.
  size_t granted = 0;
  while (granted < count && bucket_.TryConsume(static_cast<double>(charge), now_ms)) ++granted;
  count = granted;
  if (count == 0) {
    ++counters_.unprotected_groups;
    return {};
  }

  source_symbols_.resize(k);
  for (size_t j = 0; j < k; ++j) {
    auto& symbol = source_symbols_[j];
    symbol.assign(symbol_length, 0);
    // The prefix lets the decoder cut the zero padding off a rebuilt packet.
    WriteBe16(symbol.data(), static_cast<uint16_t>(group[j].size()));
    std::memcpy(symbol.data() + 2, group[j].data(), group[j].size());
  }
  if (!EncodeRepairSymbols(source_symbols_, count, repair_symbols_)) {
    ++counters_.encode_failures;
    return {};
  }

  Packets output(count);
  for (size_t i = 0; i < count; ++i) {
    auto& out = output[i];
    out.resize(packet_size);
    // The header is copied whole, so the repair keeps the frame's timestamp, which the decoder
    // uses as half of its group key.
    std::memcpy(out.data(), last.data(), header);
    out[1] = kFecPayloadType;  // marker cleared
    WriteBe16(&out[2], 0);
    WriteBe32(&out[8], repair_ssrc);
    uint8_t* fec = out.data() + header;
    fec[0] = 'M';
    fec[1] = 'F';
    fec[2] = 1;
    fec[3] = static_cast<uint8_t>(k);
    fec[4] = static_cast<uint8_t>(count);
    // Repair indexes follow the sources: k = 10 and two repairs give 10 and 11.
    fec[5] = static_cast<uint8_t>(k + i);
    WriteBe16(fec + 6, static_cast<uint16_t>(symbol_length));
    // SSRC and sequence number come from the first packet; the decoder finds source i at this
    // number plus i.
    WriteBe32(fec + 8, Ssrc(group.front()));
    WriteBe16(fec + 12, Sequence(group.front()));
    WriteBe16(fec + 14, 0);
    std::memcpy(fec + kFecHeaderSize, repair_symbols_[i].data(), symbol_length);
  }
  // The byte budget is charged only here, after encoding has succeeded.
  byte_budget_ -= static_cast<double>(count * charge);
  // When one call closes two groups, the earlier deadline is kept.
  if (repair_deadline_ms_ == -1 || repair_deadline_ms_ > deadline_ms) {
    repair_deadline_ms_ = deadline_ms;
  }
  counters_.repair_packets += count;
  return output;
}

}  // namespace sorvane
