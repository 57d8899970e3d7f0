#include "transport/traffic_statistics.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "rtcp/byte_io.h"

namespace sorvane {
namespace {

constexpr uint8_t kXrType = 207;
constexpr uint8_t kRrtrBlock = 4;
constexpr uint8_t kDlrrBlock = 5;

void WriteNtp(uint8_t* out, uint64_t ntp) {
  rtcp_io::WriteU32(out, static_cast<uint32_t>(ntp >> 32));
  rtcp_io::WriteU32(out + 4, static_cast<uint32_t>(ntp));
}

uint32_t MiddleNtp(uint64_t ntp) { return static_cast<uint32_t>(ntp >> 16); }

static_assert(sizeof(IOStatistics::NetTrafficStats) == 4 * sizeof(SorvaneTrafficCounters),
              "the counters head the record unchanged");
static_assert(std::is_trivially_copyable_v<IOStatistics::NetTrafficStats>);

}  // namespace

std::array<uint8_t, kRrtrPacketSize> BuildRrtrPacket(uint32_t sender_ssrc, uint64_t ntp) {
  std::array<uint8_t, kRrtrPacketSize> packet{};
  packet[0] = 0x80;
  packet[1] = kXrType;
  rtcp_io::WriteU16(&packet[2], 4);
  rtcp_io::WriteU32(&packet[4], sender_ssrc);
  packet[8] = kRrtrBlock;
  packet[9] = 0;
  rtcp_io::WriteU16(&packet[10], 2);
  WriteNtp(&packet[12], ntp);
  return packet;
}

std::optional<ExtendedReport> ParseExtendedReport(const uint8_t* payload, size_t length) {
  if (payload == nullptr || length < 4) return std::nullopt;
  ExtendedReport report;
  report.sender_ssrc = rtcp_io::ReadU32(payload);
  size_t offset = 4;
  while (offset < length) {
    if (length - offset < 4) return std::nullopt;
    const uint8_t type = payload[offset];
    const size_t words = rtcp_io::ReadU16(payload + offset + 2);
    const size_t block_size = 4 + 4 * words;
    if (length - offset < block_size) return std::nullopt;
    const uint8_t* body = payload + offset + 4;
    if (type == kDlrrBlock) {
      if (words % 3 != 0) return std::nullopt;
      for (size_t i = 0; i < words / 3; ++i) {
        const uint8_t* sub = body + 12 * i;
        report.dlrr.push_back({rtcp_io::ReadU32(sub), rtcp_io::ReadU32(sub + 4), rtcp_io::ReadU32(sub + 8)});
      }
    } else if (type == kRrtrBlock) {
      if (block_size != 12 || report.rrtr_ntp) return std::nullopt;
      report.rrtr_ntp = static_cast<uint64_t>(rtcp_io::ReadU32(body)) << 32 | rtcp_io::ReadU32(body + 4);
    }
    offset += block_size;
  }
  return report;
}

std::vector<uint8_t> BuildDlrrReport(uint32_t local_ssrc, uint32_t peer_ssrc, uint64_t received_ntp,
                                     int64_t delay_us, uint64_t current_ntp) {
  const bool with_rrtr = current_ntp != 0;
  std::vector<uint8_t> packet(with_rrtr ? kDlrrReportSize : 24);
  packet[0] = 0x80;
  packet[1] = kXrType;
  rtcp_io::WriteU16(&packet[2], with_rrtr ? 8 : 5);
  rtcp_io::WriteU32(&packet[4], local_ssrc);
  packet[8] = kDlrrBlock;
  packet[9] = 0;
  rtcp_io::WriteU16(&packet[10], 3);
  rtcp_io::WriteU32(&packet[12], peer_ssrc);
  rtcp_io::WriteU32(&packet[16], MiddleNtp(received_ntp));
  const uint64_t delay = static_cast<uint64_t>(std::max<int64_t>(delay_us, 0));
  rtcp_io::WriteU32(&packet[20], static_cast<uint32_t>(delay * 65536 / 1000000));
  if (with_rrtr) {
    packet[24] = kRrtrBlock;
    packet[25] = 0;
    rtcp_io::WriteU16(&packet[26], 2);
    WriteNtp(&packet[28], current_ntp);
  }
  return packet;
}

void RrtrHistory::Record(uint64_t ntp, int64_t send_time_us) {
  MutexLock lock(&mutex_);
  entries_.push_back({MiddleNtp(ntp), send_time_us});
  while (entries_.size() > kRrtrHistoryLimit) entries_.pop_front();
}

void RrtrHistory::Clear() {
  MutexLock lock(&mutex_);
  entries_.clear();
}

size_t RrtrHistory::size() const {
  MutexLock lock(&mutex_);
  return entries_.size();
}

std::optional<int64_t> RrtrHistory::ComputeRoundTrip(const DlrrSubBlock& block, uint32_t local_ssrc,
                                                     int64_t receipt_us) {
  if (block.ssrc != local_ssrc || block.last_rr == 0) return std::nullopt;
  int64_t send_time_us = 0;
  {
    MutexLock lock(&mutex_);
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [&](const Entry& entry) { return entry.compact_ntp == block.last_rr; });
    if (it == entries_.end()) return std::nullopt;
    send_time_us = it->send_time_us;
    entries_.erase(it);
  }
  const uint64_t elapsed = static_cast<uint64_t>(receipt_us - send_time_us);
  const uint64_t delay = (static_cast<uint64_t>(block.delay) * 1000000) >> 16;
  if (elapsed > 5000000 || elapsed < delay) return std::nullopt;
  const uint64_t rtt = elapsed - delay;
  if (rtt > 2000000) return std::nullopt;
  return static_cast<int64_t>(rtt);
}

void WriteRecordText(char* field, size_t size, std::string_view text) {
  if (field == nullptr || size == 0) return;
  const size_t n = std::min(text.size(), size - 1);
  std::memcpy(field, text.data(), n);
  std::memset(field + n, 0, size - n);
}

SorvaneNetTrafficStats MakeTrafficRecord(const IOStatistics::NetTrafficStats& traffic, bool srtp_ready,
                                         std::optional<double> rtt_ms) {
  SorvaneNetTrafficStats record;
  std::memset(&record, 0, sizeof(record));
  std::memcpy(&record, &traffic, sizeof(traffic));
  record.srtp_ready = srtp_ready ? 1 : 0;
  record.rtt_ms = rtt_ms ? *rtt_ms : -1.0;
  return record;
}

}  // namespace sorvane
