#pragma once

// Transport-side end of every browser video track: sits behind the codec's
// RTP packetizer, admits or drops whole frames into its own send queue and
// paces them out at the send-rate controller's target on a worker thread.
// On the way out packets get an abs-send-time stamp and gap-free sequence
// numbers and are kept for retransmission; incoming RTCP from the browser
// feeds the controller and the streams' key-frame state.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <thread>
#include <unordered_map>

#include "common/condition_variable.h"
#include "common/mutex.h"
#include "common/steady_time_source.h"
#include "common/thread_annotations.h"
#include "datachannel/media_handler.h"
#include "datachannel/rtp_sr_reporter.h"
#include "transport/web_rate_controller.h"

namespace sorvane {

struct WebStreamState {
  bool waiting_for_key_frame = true;
  bool key_frame_requested = true;
  int64_t last_forced_key_frame = -1;
  int64_t last_frozen_key_frame = -1;
  int64_t last_frame = -1;
  bool has_report_baseline = false;
  uint32_t baseline_sequence = 0;
  int64_t baseline_lost = 0;
  double overflow_scale = 1.0;
  double key_frame_budget = 1.0;
  int32_t overflow_count = 0;
  int64_t last_budget_cut = -1;
  int32_t target_at_budget_cut = 0;
  int64_t last_overflow = -1;
  std::map<uint32_t, int64_t> sender_report_times;
  std::shared_ptr<rtc::RtcpSrReporter> reporter;
  bool sequence_started = false;
  uint16_t next_sequence = 0;
};

class WebMediaHandler final : public rtc::MediaHandler {
 public:
  // Wall-clock microseconds since the Unix epoch, for abs-send-time.
  using WallMicros = std::function<int64_t()>;

  struct Options {
    SteadyTimeSource steady;  // empty: std::chrono::steady_clock
    WallMicros wall_us;       // empty: the system clock
    // Off only in tests, which then drive the rounds with PaceRound.
    bool run_worker = true;
  };

  static constexpr uint8_t kAbsSendTimeId = 3;
  static constexpr uint64_t kQueueLimitBytes = 1048576;
  static constexpr uint64_t kHistoryLimitBytes = 2097152;
  static constexpr int64_t kHistoryMs = 600;
  static constexpr uint64_t kPacketOverhead = 64;
  static constexpr uint64_t kAudioOverhead = 76;

  WebMediaHandler();
  explicit WebMediaHandler(Options options);
  ~WebMediaHandler() override;

  void media(const rtc::Description::Media& description) override;
  void incoming(rtc::message_vector& messages, const rtc::message_callback& send) override;
  void outgoing(rtc::message_vector& messages, const rtc::message_callback& send) override;

  void AddStream(uint32_t ssrc, std::shared_ptr<rtc::RtcpSrReporter> reporter);
  bool AllowFrame(uint32_t ssrc);
  bool TakeKeyFrameRequest(uint32_t ssrc);
  WebRateStats GetStats(uint32_t ssrc);
  int32_t QueueDelayMs();
  void SetQueueWindowMs(int32_t ms);
  bool ConsumeAudioBudget(uint64_t bytes);
  bool OnBrowserReport(int64_t lost, int64_t packets, int32_t rtt_ms, bool frozen, double received_bps,
                       double jitter_ms, double decode_ms, int32_t fps);
  void Stop();

  // One round of the worker at the current time; for tests without it.
  void PaceRound();

  // Views for tests.
  uint64_t queued_bytes();
  uint64_t history_bytes();
  bool HasStream(uint32_t ssrc);
  WebStreamState StreamState(uint32_t ssrc);

 private:
  struct QueuedPacket {
    rtc::message_ptr message;
    rtc::message_callback send;
    uint32_t ssrc = 0;
    int64_t enqueue_time = 0;
    int64_t deadline = 0;
    bool retransmission = false;
  };
  struct SentPacket {
    QueuedPacket packet;
    int64_t send_time = 0;
    int64_t last_resend = -1;
    int32_t resend_count = 0;
  };

  int64_t NowMs() const;
  int64_t QueueDelay(int64_t now) const REQUIRES(mutex_);
  bool Known(const uint8_t* ssrc) const REQUIRES(mutex_);
  void OnRtcp(const rtc::Message& message, int64_t now) REQUIRES(mutex_);
  void OnReportBlock(const uint8_t* block, int64_t now) REQUIRES(mutex_);
  void Resend(uint32_t ssrc, uint16_t sequence, int64_t now) REQUIRES(mutex_);
  void OnQueueOverflow(uint32_t ssrc, int64_t now, bool scale_down, bool key) REQUIRES(mutex_);
  void FlushStream(uint32_t ssrc) REQUIRES(mutex_);
  void RecordSenderReport(const rtc::Message& message);
  void Round(int64_t now) REQUIRES(mutex_);
  void ExpireHistory(int64_t now) REQUIRES(mutex_);
  void RecoverKeyFrameBudgets(int64_t now) REQUIRES(mutex_);
  void SendQueued(int64_t now) REQUIRES(mutex_);
  void Run();

  const SteadyTimeSource steady_;
  const WallMicros wall_us_;

  Mutex mutex_;
  ConditionVariable wake_up_;
  bool stopping_ GUARDED_BY(mutex_) = false;
  bool controller_started_ GUARDED_BY(mutex_) = false;
  int32_t queue_window_ms_ GUARDED_BY(mutex_) = 250;
  WebRateController controller_ GUARDED_BY(mutex_);
  WebRateStats stats_ GUARDED_BY(mutex_);
  std::unordered_map<uint32_t, WebStreamState> streams_ GUARDED_BY(mutex_);
  std::deque<QueuedPacket> queue_ GUARDED_BY(mutex_);
  uint64_t queued_bytes_ GUARDED_BY(mutex_) = 0;
  std::map<uint64_t, SentPacket> history_ GUARDED_BY(mutex_);
  uint64_t history_bytes_ GUARDED_BY(mutex_) = 0;
  double media_budget_ GUARDED_BY(mutex_) = 0;
  double retransmission_budget_ GUARDED_BY(mutex_) = 0;
  double audio_budget_ GUARDED_BY(mutex_) = 0;
  int64_t previous_round_ GUARDED_BY(mutex_);
  std::thread worker_;
};

namespace web_rtp {
// True when the RTP packet's payload starts a key frame of its codec
// (99 AV1, 101 H.265, anything else H.264).
bool IsKeyFramePacket(const uint8_t* data, size_t size);
// The 24-bit abs-send-time of a wall-clock time in microseconds.
uint32_t AbsSendTime(int64_t wall_us);
}  // namespace web_rtp

}  // namespace sorvane
