#include "common/io_statistics.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <utility>

#include "common/logger.h"

namespace sorvane {
namespace {

constexpr uint32_t kMaxRate = 4294967295u;

uint32_t SaturatingSum(uint32_t a, uint32_t b, uint32_t c) {
  return static_cast<uint32_t>(std::min<uint64_t>(uint64_t{a} + b + c, kMaxRate));
}

}  // namespace

IOStatistics::IOStatistics(TrafficCallback callback) : callback_(std::move(callback)) {}

IOStatistics::~IOStatistics() { Stop(); }

void IOStatistics::Start() {
  MutexLock lock(&wait_mutex_);
  if (running_.exchange(true)) return;
  thread_ = std::thread([this] { ReportLoop(); });
}

void IOStatistics::Stop() {
  std::thread thread;
  {
    MutexLock lock(&wait_mutex_);
    running_.store(false);
    thread = std::move(thread_);
  }
  wait_.NotifyAll();
  if (thread.joinable()) thread.join();
}

void IOStatistics::TrackSequence(KindCounters& kind, uint16_t seq) {
  const uint16_t last = kind.last_sequence.load(std::memory_order_relaxed);
  if (last == 0) {
    kind.last_sequence.store(seq, std::memory_order_relaxed);
    return;
  }
  if (seq == last) return;
  const uint16_t gap = static_cast<uint16_t>(seq - last);
  if (gap & 0x8000) {
    // A late packet that was counted lost has arrived after all.
    uint32_t lost = kind.lost.load(std::memory_order_relaxed);
    while (lost > 0 && !kind.lost.compare_exchange_weak(lost, lost - 1, std::memory_order_relaxed)) {
    }
    return;
  }
  if (gap > 1) kind.lost.fetch_add(gap - 1u, std::memory_order_relaxed);
  kind.last_sequence.store(seq, std::memory_order_relaxed);
}

void IOStatistics::AddRttSample(double rtt_ms) {
  if (!std::isfinite(rtt_ms) || rtt_ms < 0 || rtt_ms > 2000) return;
  MutexLock lock(&rtt_mutex_);
  rtt_sum_ms_ += rtt_ms;
  ++rtt_count_;
}

std::optional<double> IOStatistics::TakeAverageRtt() {
  MutexLock lock(&rtt_mutex_);
  std::optional<double> average;
  if (rtt_count_ > 0) average = rtt_sum_ms_ / rtt_count_;
  rtt_sum_ms_ = 0;
  rtt_count_ = 0;
  return average;
}

uint32_t IOStatistics::TakeBitrate(std::atomic<uint64_t>& counter) const {
  const uint64_t bytes = counter.exchange(0, std::memory_order_relaxed);
  const uint64_t limit = uint64_t{interval_ms_} * kMaxRate / 8000;
  if (bytes > limit) return kMaxRate;
  return static_cast<uint32_t>(bytes * 8000 / interval_ms_);
}

float IOStatistics::TakeLossRate(KindCounters& kind) {
  const uint16_t last = kind.last_sequence.load(std::memory_order_relaxed);
  // Advancing from 100 to 110 expects 9 packets in between, not 10.
  const uint16_t expected = static_cast<uint16_t>(last - kind.report_sequence - 1);
  kind.previous_report_sequence = kind.report_sequence;
  kind.report_sequence = last;
  kind.report_expected = expected;
  if (last == 0 || expected == 0) return 0.0f;
  const float loss = static_cast<float>(kind.lost.load(std::memory_order_relaxed)) / static_cast<float>(expected);
  return std::min(loss, 1.0f);
}

void IOStatistics::Report() {
  NetTrafficStats& r = last_report_;
  r.video_inbound.bitrate = TakeBitrate(video_.inbound_bytes);
  r.video_outbound.bitrate = TakeBitrate(video_.outbound_bytes);
  r.audio_inbound.bitrate = TakeBitrate(audio_.inbound_bytes);
  r.audio_outbound.bitrate = TakeBitrate(audio_.outbound_bytes);
  r.data_inbound.bitrate = TakeBitrate(data_.inbound_bytes);
  r.data_outbound.bitrate = TakeBitrate(data_.outbound_bytes);
  r.total_inbound.bitrate = SaturatingSum(r.video_inbound.bitrate, r.audio_inbound.bitrate, r.data_inbound.bitrate);
  r.total_outbound.bitrate =
      SaturatingSum(r.video_outbound.bitrate, r.audio_outbound.bitrate, r.data_outbound.bitrate);

  r.video_inbound.loss_rate = TakeLossRate(video_);
  r.audio_inbound.loss_rate = TakeLossRate(audio_);
  r.data_inbound.loss_rate = TakeLossRate(data_);
  r.total_inbound.loss_rate = r.video_inbound.loss_rate + r.audio_inbound.loss_rate + r.data_inbound.loss_rate;
  video_.lost.store(0, std::memory_order_relaxed);
  audio_.lost.store(0, std::memory_order_relaxed);
  data_.lost.store(0, std::memory_order_relaxed);

  r.video_inbound.packets = video_inbound_packets_.load(std::memory_order_relaxed);
  r.audio_inbound.packets = audio_inbound_packets_.load(std::memory_order_relaxed);
  r.data_inbound.packets = data_inbound_packets_.load(std::memory_order_relaxed);
  r.video_outbound.packets = video_outbound_packets_.load(std::memory_order_relaxed);
  r.audio_outbound.packets = audio_outbound_packets_.load(std::memory_order_relaxed);
  r.data_outbound.packets = data_outbound_packets_.load(std::memory_order_relaxed);
  // Packet totals wrap like the counters they add up.
  r.total_inbound.packets = r.video_inbound.packets + r.audio_inbound.packets + r.data_inbound.packets;
  r.total_outbound.packets = r.video_outbound.packets + r.audio_outbound.packets + r.data_outbound.packets;

  if (!callback_) return;
  // The callback belongs to the transport; an exception from it must not end
  // the process from this thread.
  try {
    callback_(r);
  } catch (const std::exception& e) {
    SV_LOG_ERROR("Traffic statistics callback threw exception: {}", e.what());
  } catch (...) {
    SV_LOG_ERROR("Traffic statistics callback threw unknown exception");
  }
}

void IOStatistics::ReportLoop() {
  // At least one report per run, so a Stop right after Start still reports
  // what was counted in between.
  do {
    MutexLock lock(&wait_mutex_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(interval_ms_);
    while (running_.load() && std::chrono::steady_clock::now() < deadline) wait_.WaitUntil(wait_mutex_, deadline);
    Report();
  } while (running_.load());
}

}  // namespace sorvane
