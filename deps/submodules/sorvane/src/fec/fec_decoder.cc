/*
 * Sorts incoming RTP packets into media and repair, and rebuilds lost media once a group holds
 * enough symbols. OnFecPacket first expires old state, then either caches a media packet and
 * retries the known groups, or hands a repair to OnRepairPacket, which finds or opens its group
 * and tries that one. Both paths end in TryRecover, which matches cached packets to a group by
 * sequence number and timestamp and runs the shared block decoder. Rebuilt packets go back to the
 * caller and into the cache. Time comes in as now_ms; no clock is read here.
 */
#include "fec/fec_decoder.h"

#include <algorithm>
#include <cstring>
#include <span>

#include "fec/fec_encoder.h"
#include "fec/rtp_header_size.h"

namespace sorvane {

FecDecoder::FecDecoder(uint32_t protected_ssrc, uint32_t repair_ssrc, int media_payload_type)
    : protected_ssrc_(protected_ssrc),
      repair_ssrc_(repair_ssrc),
      media_payload_type_(media_payload_type) {}

FecDecoder::Packets FecDecoder::OnFecPacket(const uint8_t* packet, size_t length, int64_t now_ms) {
  PurgeExpired(now_ms);
  if (packet == nullptr || length > kFecMaxRepairPacketSize) {
    ++counters_.rejected_packets;
    return {};
  }
  const auto header = RtpHeaderSize(std::span<const uint8_t>(packet, length));
  if (!header) {
    ++counters_.rejected_packets;
    return {};
  }
  const int payload_type = packet[1] & 0x7F;
  const uint32_t ssrc = ReadU32(packet + 8);
  Packets output;
  if (payload_type == media_payload_type_ && length <= kFecMaxMediaPacketSize &&
      ssrc == protected_ssrc_) {
    ++counters_.media_packets;
    CacheMediaPacket(std::vector<uint8_t>(packet, packet + length), now_ms);
    // The new packet may fill a gap in any group, so all are tried; finished ones return at once.
    // TryRecover neither adds nor erases groups, so the iteration stays valid.
    for (auto& [key, group] : groups_) TryRecover(group, output);
  } else if (payload_type == kFecPayloadType && ssrc == repair_ssrc_ &&
             length - *header >= kFecHeaderSize) {
    output = OnRepairPacket(packet, length, *header, now_ms);
  } else {
    ++counters_.rejected_packets;
    return {};
  }
  // Caching waits until TryRecover has returned, because that method holds pointers into cache_. A
  // rebuilt packet then counts as present for other groups, and a late original with the same
  // sequence number is not stored again.
  for (const auto& p : output) CacheMediaPacket(p, now_ms);
  return output;
}

FecDecoder::Packets FecDecoder::OnRepairPacket(const uint8_t* packet, size_t length, size_t header,
                                               int64_t now_ms) {
  const uint8_t* fec = packet + header;
  const size_t k = fec[3];
  const size_t r = fec[4];
  const size_t index = fec[5];
  const size_t symbol_length = ReadU16(fec + 6);
  // Sources have indexes 0 to k - 1 and repairs k to k + r - 1, so with k = 10 and r = 2 a repair
  // must carry 10 or 11. The symbol has to fill the rest of the packet exactly.
  const bool valid = fec[0] == 'M' && fec[1] == 'F' && fec[2] == 1 && fec[14] == 0 &&
                     fec[15] == 0 && k >= 1 && k <= kFecMaxSources && r >= 1 &&
                     r <= kFecMaxRepairs && index >= k && index < k + r &&
                     symbol_length >= kFecMinSymbolLength &&
                     symbol_length <= kFecMaxSymbolLength &&
                     length - header - kFecHeaderSize == symbol_length &&
                     ReadU32(fec + 8) == protected_ssrc_;
  if (!valid) {
    ++counters_.rejected_packets;
    return {};
  }
  const GroupKey key{ReadU32(packet + 4), ReadU16(fec + 12)};
  auto it = groups_.find(key);
  if (it == groups_.end()) {
    if (groups_.size() >= kMaxGroups) {
      // At the limit the group created first makes room, finished or not; it counts as dropped
      // only if it was still waiting for symbols.
      auto oldest = std::min_element(groups_.begin(), groups_.end(), [](const auto& a, const auto& b) {
        return a.second.created_ms < b.second.created_ms;
      });
      if (!oldest->second.done) ++counters_.dropped_groups;
      groups_.erase(oldest);
    }
    Group group;
    group.timestamp = key.first;
    group.first_sequence = key.second;
    group.k = k;
    group.r = r;
    group.symbol_length = symbol_length;
    group.created_ms = now_ms;
    group.repairs.resize(r);
    group.received.assign(r, false);
    it = groups_.emplace(key, std::move(group)).first;
  }
  Group& group = it->second;
  // The sizes of the first repair seen are fixed for the group. A later one that disagrees is
  // refused, since its symbol could not be decoded together with those already stored.
  if (group.k != k || group.r != r || group.symbol_length != symbol_length) {
    ++counters_.rejected_packets;
    return {};
  }
  const size_t slot = index - k;
  // Finished groups stay in the map until they expire or are evicted, so surplus and repeated
  // repairs end here without counting as rejected. This check also guards repairs[slot], which is
  // empty storage once a group is done.
  if (group.done || group.received[slot]) return {};
  const uint8_t* symbol = fec + kFecHeaderSize;
  group.repairs[slot].assign(symbol, symbol + symbol_length);
  group.received[slot] = true;
  ++counters_.repair_packets;
  Packets output;
  TryRecover(group, output);
  return output;
}

void FecDecoder::TryRecover(Group& group, Packets& output) {
  if (group.done) return;
  const size_t k = group.k;
  const size_t length = group.symbol_length;
  std::vector<const std::vector<uint8_t>*> present(k, nullptr);
  size_t present_count = 0;
  for (size_t i = 0; i < k; ++i) {
    // The cast wraps the sequence number: a group starting at 65535 has 0 as its second packet.
    // The timestamp test then skips a cached packet that has the right number but belongs to
    // another frame.
    auto it = cache_.find(static_cast<uint16_t>(group.first_sequence + i));
    if (it == cache_.end() || ReadU32(&it->second.bytes[4]) != group.timestamp) continue;
    // A source symbol is a 2-byte length plus the packet, so a longer packet cannot have been part
    // of this group. The group is closed, as its header contradicts the media. The subtraction
    // cannot wrap because symbol_length was checked against its minimum.
    if (it->second.bytes.size() > length - 2) {
      group.done = true;
      ++counters_.rejected_packets;
      return;
    }
    present[i] = &it->second.bytes;
    ++present_count;
  }
  // The group outlives its repairs in the map, so their memory is given up as soon as they have no
  // further use.
  auto free_repairs = [&group] {
    group.repairs.clear();
    group.repairs.shrink_to_fit();
  };
  if (present_count == k) {
    group.done = true;
    free_repairs();
    return;
  }
  const size_t repairs_received = std::count(group.received.begin(), group.received.end(), true);
  // Any k distinct symbols are enough: with k = 10, nine cached packets and one repair will do.
  // With fewer the group stays open for later arrivals.
  if (present_count + repairs_received < k) return;
  // Set before decoding, so a group gets one attempt whether it succeeds or fails.
  group.done = true;
  if (!block_decoder_.Reset(k, group.r, length)) {
    ++counters_.recovery_failures;
    free_repairs();
    return;
  }
  std::vector<uint8_t> symbol(length);
  int status = FecBlockDecoder::kAccepted;
  for (size_t i = 0; i < k && status != FecBlockDecoder::kComplete; ++i) {
    if (present[i] == nullptr) continue;
    // Rebuilds the symbol the encoder used: length, packet, zero padding. A 100-byte packet with
    // symbol_length 152 gives 2 + 100 + 50 bytes. Clearing the buffer first keeps the tail of a
    // longer previous packet out of the padding.
    std::fill(symbol.begin(), symbol.end(), 0);
    WriteBe16(symbol.data(), static_cast<uint16_t>(present[i]->size()));
    std::memcpy(symbol.data() + 2, present[i]->data(), present[i]->size());
    status = block_decoder_.AddSymbol(i, symbol.data(), length);
  }
  for (size_t j = 0; j < group.r && status != FecBlockDecoder::kComplete; ++j) {
    if (!group.received[j]) continue;
    status = block_decoder_.AddSymbol(k + j, group.repairs[j].data(), length);
  }
  free_repairs();
  if (!block_decoder_.IsComplete()) {
    ++counters_.recovery_failures;
    return;
  }
  const auto& symbols = block_decoder_.Symbols();
  Packets recovered;
  for (size_t i = 0; i < k; ++i) {
    if (present[i] != nullptr) continue;
    const uint8_t* s = symbols[i].data();
    const size_t n = ReadU16(s);
    const uint8_t* p = s + 2;
    // The length prefix is decoded data, so it is checked before use. More than 11 bytes means the
    // fixed RTP fields read below lie inside the packet.
    bool valid = n <= length - 2 && n > 11;
    if (valid) {
      const auto header = RtpHeaderSize(std::span<const uint8_t>(p, n));
      valid = header.has_value() && ReadU32(p + 8) == protected_ssrc_ &&
              ReadU32(p + 4) == group.timestamp &&
              ReadU16(p + 2) == static_cast<uint16_t>(group.first_sequence + i) &&
              (p[1] & 0x7F) == media_payload_type_;
    }
    // One bad packet discards the whole result: the others sit in the local list and reach output
    // only after the loop has accepted them all.
    if (!valid) {
      ++counters_.rejected_packets;
      return;
    }
    recovered.emplace_back(p, p + n);
  }
  counters_.recovered_packets += recovered.size();
  for (auto& p : recovered) output.push_back(std::move(p));
}

void FecDecoder::PurgeExpired(int64_t now_ms) {
  // An entry from the future also expires, so state is dropped when the clock steps back. The
  // limit is inclusive: a packet stored at 100 is gone at 250.
  auto expired = [now_ms](int64_t t) { return t > now_ms || now_ms - t >= kLifetimeMs; };
  std::erase_if(cache_, [&](const auto& entry) { return expired(entry.second.received_ms); });
  for (auto it = groups_.begin(); it != groups_.end();) {
    if (expired(it->second.created_ms)) {
      if (!it->second.done) ++counters_.dropped_groups;
      it = groups_.erase(it);
    } else {
      ++it;
    }
  }
}

void FecDecoder::CacheMediaPacket(std::vector<uint8_t> packet, int64_t now_ms) {
  const uint16_t sequence = ReadU16(&packet[2]);
  // The first copy wins and keeps its arrival time, so duplicates do not extend its life.
  if (cache_.count(sequence)) return;
  if (cache_.size() >= kMaxCachedPackets) {
    auto oldest = std::min_element(cache_.begin(), cache_.end(), [](const auto& a, const auto& b) {
      return a.second.received_ms < b.second.received_ms;
    });
    cache_.erase(oldest);
  }
  cache_.emplace(sequence, CachedPacket{std::move(packet), now_ms});
}

}  // namespace sorvane
