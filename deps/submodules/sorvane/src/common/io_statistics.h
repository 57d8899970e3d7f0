#pragma once

// Traffic counters of one transport (one remote peer), per stream kind and
// direction. Once per interval a statistics thread turns them into bitrates
// and loss fractions and hands them to the traffic callback.

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <thread>

#include "common/condition_variable.h"
#include "common/mutex.h"
#include "common/thread_annotations.h"

namespace sorvane {

class IOStatistics {
 public:
  struct InboundStats {
    uint32_t bitrate;  // bits per second over the interval
    uint32_t packets;  // since creation
    float loss_rate;   // 0..1 over the interval (0..3 for the total)
  };
  struct OutboundStats {
    uint32_t bitrate;
    uint32_t packets;
  };
  // Passed by reference inside the process; also the head of the traffic
  // record the application receives.
  struct NetTrafficStats {
    InboundStats video_inbound;
    OutboundStats video_outbound;
    InboundStats audio_inbound;
    OutboundStats audio_outbound;
    InboundStats data_inbound;
    OutboundStats data_outbound;
    InboundStats total_inbound;
    OutboundStats total_outbound;
  };

  using TrafficCallback = std::function<void(const NetTrafficStats&)>;

  explicit IOStatistics(TrafficCallback callback);
  ~IOStatistics();

  IOStatistics(const IOStatistics&) = delete;
  IOStatistics& operator=(const IOStatistics&) = delete;

  // Starts the statistics thread; no effect while it runs.
  void Start();
  // Ends the thread after one more report for the interrupted interval.
  // Never call from the traffic callback.
  void Stop();

  // Lock-free counter updates, callable from any thread.
  void AddVideoInboundBytes(uint64_t bytes) { video_.inbound_bytes.fetch_add(bytes, std::memory_order_relaxed); }
  void CountVideoInboundPacket() { video_inbound_packets_.fetch_add(1, std::memory_order_relaxed); }
  void TrackVideoSequence(uint16_t seq) { TrackSequence(video_, seq); }
  void AddVideoOutboundBytes(uint64_t bytes) { video_.outbound_bytes.fetch_add(bytes, std::memory_order_relaxed); }
  void CountVideoOutboundPacket() { video_outbound_packets_.fetch_add(1, std::memory_order_relaxed); }

  void AddAudioInboundBytes(uint64_t bytes) { audio_.inbound_bytes.fetch_add(bytes, std::memory_order_relaxed); }
  void CountAudioInboundPacket() { audio_inbound_packets_.fetch_add(1, std::memory_order_relaxed); }
  void TrackAudioSequence(uint16_t seq) { TrackSequence(audio_, seq); }
  void AddAudioOutboundBytes(uint64_t bytes) { audio_.outbound_bytes.fetch_add(bytes, std::memory_order_relaxed); }
  void CountAudioOutboundPacket() { audio_outbound_packets_.fetch_add(1, std::memory_order_relaxed); }

  void AddDataInboundBytes(uint64_t bytes) { data_.inbound_bytes.fetch_add(bytes, std::memory_order_relaxed); }
  void CountDataInboundPacket() { data_inbound_packets_.fetch_add(1, std::memory_order_relaxed); }
  void TrackDataSequence(uint16_t seq) { TrackSequence(data_, seq); }
  void AddDataOutboundBytes(uint64_t bytes) { data_.outbound_bytes.fetch_add(bytes, std::memory_order_relaxed); }
  void CountDataOutboundPacket() { data_outbound_packets_.fetch_add(1, std::memory_order_relaxed); }

  // Samples outside 0..2000 ms or not finite are dropped.
  void AddRttSample(double rtt_ms);
  // Mean of the samples since the last call, or nothing without samples.
  std::optional<double> TakeAverageRtt();

  uint32_t interval_ms() const { return interval_ms_; }

 private:
  struct KindCounters {
    std::atomic<uint64_t> inbound_bytes{0};
    std::atomic<uint64_t> outbound_bytes{0};
    std::atomic<uint16_t> last_sequence{0};  // 0: none yet
    std::atomic<uint32_t> lost{0};
    // Statistics thread only.
    uint16_t report_sequence = 0;
    uint16_t previous_report_sequence = 0;
    uint16_t report_expected = 0;
  };

  static void TrackSequence(KindCounters& kind, uint16_t seq);
  uint32_t TakeBitrate(std::atomic<uint64_t>& bytes) const;
  static float TakeLossRate(KindCounters& kind);
  void ReportLoop();
  void Report();

  const TrafficCallback callback_;
  std::thread thread_;
  Mutex wait_mutex_;
  ConditionVariable wait_;
  const uint32_t interval_ms_ = 1000;
  std::atomic<bool> running_{false};

  Mutex rtt_mutex_;
  double rtt_sum_ms_ GUARDED_BY(rtt_mutex_) = 0;
  uint32_t rtt_count_ GUARDED_BY(rtt_mutex_) = 0;

  KindCounters video_;
  KindCounters audio_;
  KindCounters data_;

  std::atomic<uint32_t> video_inbound_packets_{0};
  std::atomic<uint32_t> audio_inbound_packets_{0};
  std::atomic<uint32_t> data_inbound_packets_{0};
  std::atomic<uint32_t> data_outbound_packets_{0};
  std::atomic<uint32_t> video_outbound_packets_{0};
  std::atomic<uint32_t> audio_outbound_packets_{0};

  NetTrafficStats last_report_{};  // statistics thread only
};

static_assert(sizeof(IOStatistics::NetTrafficStats) == 80, "the traffic record's head is 80 bytes");

}  // namespace sorvane
