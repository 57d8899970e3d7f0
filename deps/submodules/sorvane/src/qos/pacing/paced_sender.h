#pragma once

// The pacer of one media transport. Owns a PacingController and runs it on
// the pacer task queue, adding this system's admission rules: RTX budgets
// with a short hold-back queue, FEC freshness and budgets, discarding while
// video is paused or after a key-frame flush, probe gating, transport-wide
// and gap-free RTP sequence numbers, both written on exit.
// Every public operation may be called from any thread.

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/mutex.h"
#include "common/thread_annotations.h"
#include "qos/clock.h"
#include "qos/exponential_filter.h"
#include "common/byte_rate_budget.h"
#include "qos/pacing/pacer_task_queue.h"
#include "qos/pacing/pacing_controller.h"
#include "qos/pacing/rtp_packet_pacer.h"

namespace sorvane {

class PacedSender : public webrtc::RtpPacketPacer, public webrtc::PacingController::PacketSender {
 public:
  using Packet = webrtc::RtpPacketToSend;
  using PacketList = std::vector<std::unique_ptr<Packet>>;
  using OnSentPacketFunc = std::function<void(std::unique_ptr<Packet>, const webrtc::PacedPacketInfo&)>;
  using OnRtpPacketDroppedFunc = std::function<void(const Packet&)>;
  using GeneratePaddingFunc = std::function<PacketList(uint32_t size_bytes, int64_t time_us)>;
  using ProbeAbortedCallback = std::function<void(int32_t id, webrtc::Timestamp at, const std::string& reason)>;
  using ProbeCompletedCallback = std::function<void(int32_t id, int32_t packets, webrtc::Timestamp at)>;
  using VideoSendPausedCallback = std::function<void(bool paused, webrtc::Timestamp at)>;
  using OnSendRoundDoneFunc = std::function<void()>;

  enum DropReason {
    kKeyFrameFlushed = 0,
    kVideoPaused = 1,
    kTransportNotReady = 2,
    kCongested = 3,
    kTooOld = 4,
    kNoBudget = 5,
    kHoldQueueFull = 6,
    kFlushed = 7,
    kStopped = 8,
    kNumDropReasons = 9,
  };
  // Total, then one count per DropReason.
  using DropStats = std::array<int64_t, kNumDropReasons + 1>;

  // `ice_agent` is only kept alive. `queue_draining_off` keeps large queues
  // from being drained faster than the pacing rate.
  PacedSender(std::shared_ptr<void> ice_agent, std::shared_ptr<webrtc::Clock> clock,
              std::shared_ptr<PacerTaskQueue> queue, bool queue_draining_off, bool probe_after_first_video);
  ~PacedSender() override;
  PacedSender(const PacedSender&) = delete;
  PacedSender& operator=(const PacedSender&) = delete;

  // RtpPacketPacer.
  void CreateProbeClusters(std::vector<webrtc::ProbeClusterConfig> configs) override;
  void Pause() override;
  void Resume() override;
  void SetCongested(bool congested) override;
  void SetPacingRates(webrtc::DataRate pacing_rate, webrtc::DataRate padding_rate) override;
  webrtc::TimeDelta OldestPacketAge() const override;
  webrtc::DataSize QueuedDataSize() const override;
  std::optional<webrtc::Timestamp> FirstSentPacketTime() const override;
  webrtc::TimeDelta ExpectedQueueDelay() const override;
  void SetQueueTimeLimit(webrtc::TimeDelta limit) override;
  void SetAccountForAudioPackets(bool account) override;
  void SetIncludeOverhead() override;
  void SetTransportOverhead(webrtc::DataSize overhead) override;

  void SetFecBudgets(std::map<uint32_t, int64_t> rates_bps, int64_t total_bps, uint64_t version);
  void SetRtxBudget(int64_t rate_bps, uint64_t version);
  void SetOnSentPacketFunc(OnSentPacketFunc f);
  // Called on the pacer queue once a wake-up has sent what was due, when it
  // sent anything: the receiver of the packets hands them on as one batch.
  void SetOnSendRoundDoneFunc(OnSendRoundDoneFunc f);
  void SetGeneratePaddingFunc(GeneratePaddingFunc f);
  void SetOnRtpPacketDroppedFunc(OnRtpPacketDroppedFunc f);
  void SetProbeAbortedCallback(ProbeAbortedCallback cb);
  void SetProbeCompletedCallback(ProbeCompletedCallback cb);
  void SetVideoSendPausedCallback(VideoSendPausedCallback cb);
  void RegisterVideoSsrc(uint32_t media_ssrc, uint32_t rtx_ssrc, std::function<void()> flush);
  void UnregisterVideoSsrc(uint32_t media_ssrc);
  void SetSendBurstInterval(webrtc::TimeDelta interval);
  void SetMaxBurstSize(webrtc::DataSize size);
  void SetMaxHoldBackWindow(webrtc::TimeDelta window);
  void SetAllowProbeWithoutMediaPacket(bool allow);
  void SetTransportReady(bool ready);
  void EnsureStarted();
  void SetProbeBitrateLimit(int32_t limit_bps);
  void PauseProbingUntil(webrtc::Timestamp until);
  void SetVideoSendPaused(bool paused, std::vector<uint32_t> ssrcs, webrtc::Timestamp at);

  // 0 when the work was accepted; -1 for an empty list or a refused task.
  int EnqueuePackets(PacketList packets, webrtc::Timestamp capture_time, const std::string& label);
  // -1 (packet destroyed) when stopped or the task is refused, else 0.
  int EnqueuePacket(std::unique_ptr<Packet> packet);
  void Shutdown() { stopped_.store(true); }
  bool is_shut_down() const { return stopped_.load(); }
  // Runs `task` on the pacer's queue after `delay`; false (the task is
  // destroyed) once the pacer has shut down or the queue refuses it.
  bool PostDelayedTask(AnyInvocable task, webrtc::TimeDelta delay);

  DropStats RetransmissionDropStats() const;

  // Pacer-queue views for diagnostics and tests.
  double rtx_budget_capacity_bytes() const { return rtx_admission_budget_.capacity_bytes(); }
  int64_t hold_capacity_bytes() const { return RtxBudgetCapacity(); }
  std::vector<uint16_t> HeldSequenceNumbers() const;
  const webrtc::PacingController& controller() const { return *controller_; }
  int64_t fec_drop_count() const { return fec_drops_.load(); }

  // PacketSender, called by the controller on the pacer queue.
  void SendPacket(std::unique_ptr<Packet> packet, const webrtc::PacedPacketInfo& info) override;
  PacketList TakeFecPackets() override { return {}; }
  PacketList GeneratePadding(webrtc::DataSize size) override;
  void OnProcessRoundDone() override {}
  std::optional<uint32_t> RtxSsrcOf(uint32_t media_ssrc) const override;
  void OnRtpPacketDropped(const Packet& packet) override;
  void OnKeyFrameFlushed(uint32_t media_ssrc, webrtc::Timestamp capture_time) override;

 private:
  struct VideoSsrcEntry {
    uint32_t rtx_ssrc = 0;
    webrtc::Timestamp key_frame_time = webrtc::Timestamp::MinusInfinity();
    std::function<void()> flush;
  };
  struct HeldPacket {
    std::unique_ptr<Packet> packet;
    webrtc::Timestamp release_time;
  };

  bool RunOrPost(AnyInvocable task);
  void Kick();
  void MaybeProcessPackets(webrtc::Timestamp scheduled);
  void AdmitPacket(std::unique_ptr<Packet> packet);
  void HoldRetransmission(std::unique_ptr<Packet> packet);
  void ReleaseHeldRetransmissions();
  void EnqueueToController(std::unique_ptr<Packet> packet);
  void DropRetransmissionsForSsrc(uint32_t ssrc);
  void Discard(std::unique_ptr<Packet> packet, DropReason reason);
  void CountDrop(const Packet& packet, DropReason reason);
  void ReleaseHeld(std::deque<HeldPacket>::iterator it);
  void UpdateStatsSnapshot();
  uint32_t MediaSsrcOf(const Packet& packet) const;
  bool CapturedBeforeKeyFrame(const Packet& packet) const;
  bool CapturedWhilePaused(const Packet& packet) const;
  bool TooOld(const Packet& packet, webrtc::Timestamp now) const;
  int64_t RtxBudgetCapacity() const;

  std::shared_ptr<void> ice_agent_;
  std::shared_ptr<webrtc::Clock> clock_;
  std::unique_ptr<webrtc::PacingController> controller_;
  OnSentPacketFunc on_sent_;
  OnSendRoundDoneFunc on_round_done_;
  bool sent_in_round_ = false;
  OnRtpPacketDroppedFunc on_dropped_;
  GeneratePaddingFunc padding_func_;
  webrtc::TimeDelta max_hold_back_window_ = webrtc::TimeDelta::Millis(5);
  const int32_t hold_back_packets_ = 3;
  webrtc::Timestamp scheduled_wake_ = webrtc::Timestamp::MinusInfinity();
  bool lateness_sampling_ = false;
  int32_t lateness_samples_ = 0;
  int64_t lateness_sum_us_ = 0;
  int64_t lateness_max_us_ = 0;
  bool started_ = false;
  bool transport_ready_ = false;
  std::atomic<bool> stopped_{false};
  ExponentialFilter average_packet_size_{0.95f};
  bool include_overhead_ = false;

  mutable Mutex stats_mutex_;
  webrtc::Timestamp stats_oldest_enqueue_ GUARDED_BY(stats_mutex_) = webrtc::Timestamp::MinusInfinity();
  webrtc::DataSize stats_queued_size_ GUARDED_BY(stats_mutex_) = webrtc::DataSize::Zero();
  webrtc::TimeDelta stats_queue_delay_ GUARDED_BY(stats_mutex_) = webrtc::TimeDelta::Zero();
  std::optional<webrtc::Timestamp> stats_first_sent_ GUARDED_BY(stats_mutex_);

  bool in_process_ = false;
  int32_t probe_bitrate_limit_bps_ = 0;
  webrtc::Timestamp probe_hold_until_ = webrtc::Timestamp::MinusInfinity();
  bool video_paused_ = false;
  ProbeAbortedCallback probe_aborted_;
  VideoSendPausedCallback video_paused_cb_;
  const bool probe_after_first_video_;
  bool allow_probe_without_media_ = false;
  bool seen_video_ = false;
  webrtc::Timestamp paused_since_ = webrtc::Timestamp::MinusInfinity();
  std::map<uint32_t, VideoSsrcEntry> video_ssrcs_;
  std::shared_ptr<PacerTaskQueue> queue_;
  int64_t transport_sequence_ = 0;
  std::map<uint32_t, uint16_t> rtp_sequence_;
  ByteRateBudget fec_total_budget_;
  std::map<uint32_t, ByteRateBudget> fec_stream_budgets_;
  uint64_t fec_budget_version_ = 0;
  bool fec_budgets_configured_ = false;
  std::atomic<int64_t> fec_drops_{0};
  ByteRateBudget rtx_admission_budget_;
  ByteRateBudget rtx_send_budget_;
  std::deque<HeldPacket> held_;
  int64_t held_bytes_ = 0;
  int64_t rtx_budget_bps_ = -1;
  uint64_t rtx_budget_version_ = 0;
  bool congested_ = false;
  std::atomic<int64_t> rtx_drops_total_{0};
  std::array<std::atomic<int64_t>, kNumDropReasons> rtx_drops_{};
  std::atomic<int64_t> rtx_held_count_{0};
};

}  // namespace sorvane
