#pragma once

// The media hub of one native connection: stream contexts with their
// channels and codecs, the paced sender, congestion control, FEC policy,
// SRTP sessions and six worker queues ("congest control", "pacer", "data
// channels", "encode", "decode", "transport feedback adapter").
//
// Every posted task and callback holds the weak self reference and does
// nothing once the controller is gone; public entry points return early
// once Destroy has begun.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "channels/reliable_drain.h"
#include "common/io_statistics.h"
#include "common/system_clock.h"
#include "common/task_queue.h"
#include "common/task_queue_lock_free.h"
#include "fec/fec_loss_tracker.h"
#include "fec/fec_protection_policy.h"
#include "qos/pacing/frame_dropper.h"
#include "media/media_codec.h"
#include "media/raw_frame.h"
#include "qos/network_types.h"
#include "rtcp/congestion_control_feedback.h"
#include "rtcp/report_block.h"
#include "rtcp/sender_report.h"
#include "rtc/sorvane.h"
#include "rtp/rtp_packet_to_send.h"
#include "rtp/rtp_payload_type.h"
#include "transport/encode_rate_tracker.h"
#include "transport/stream_channel_factory.h"

namespace sorvane {

class CongestionControl;
class IceAgent;
class MediaChannel;
class PacedSender;
class SrtpSessionHandle;
class VideoResolutionPolicy;
namespace webrtc {
class Clock;
class TransportFeedbackAdapter;
}

enum StreamType : int32_t { kStreamAudio = 0, kStreamVideo = 1, kStreamData = 2 };

// Sends one datagram on the selected pair; 0 when it went out.
using DatagramSender = std::function<int(const uint8_t* data, size_t length)>;

// Decoded video as the controller hands it to the application: the picture
// with its capture, receive and decode times.
using ControllerVideoCallback = void (*)(const SorvaneDecodedVideoFrame* frame, const char* remote_user_id,
                                         size_t remote_user_id_size, const char* label, size_t label_size,
                                         void* user_data);
using ControllerEncodedVideoCallback = int (*)(const uint8_t* data, size_t size, int64_t timestamp_us,
                                               const char* remote_user_id, size_t remote_user_id_size,
                                               const char* label, size_t label_size, void* user_data);

struct IceTransportControllerConfig {
  std::shared_ptr<SystemClock> clock;
  std::shared_ptr<IceAgent> ice_agent;
  std::shared_ptr<IOStatistics> io_statistics;
  bool srtp_enabled = true;
  int32_t video_quality = 2;
  int32_t frame_rate = 60;
  uint8_t content_type = kContentTypeScreen;
  uint8_t degradation_preference = kDegradationMaintainResolution;
  int32_t direct_start_bitrate_bps = 2500000;
  int32_t relay_start_bitrate_bps = 1500000;
  bool disable_receiver_padding_probing = false;
  bool realtime_rate_control = true;
  // Where datagrams go; empty sends through `ice_agent`.
  DatagramSender datagram_sender;
  // Makes the stream channels; empty uses the library's channel classes.
  std::shared_ptr<StreamChannelFactory> channel_factory;
  // Makes initialised video encoders (decoder false) and decoders; empty
  // uses the media library's factories.
  std::function<std::shared_ptr<MediaCodec>(bool decoder, const EncoderConfig& config, VideoCodecType codec)>
      video_codec_factory;
};

class IceTransportController : public std::enable_shared_from_this<IceTransportController> {
 public:
  // Frames of one video receive stream between hand-off and decode end.
  struct DecodeBacklog {
    std::atomic<int32_t> in_flight{0};
    std::atomic<int64_t> last_admit_ms{0};
  };
  // One handed-off frame; counts itself in the backlog while it lives.
  class DecodeReservation {
   public:
    explicit DecodeReservation(std::shared_ptr<DecodeBacklog> backlog)
        : backlog_(std::move(backlog)), ticket_(backlog_->in_flight.fetch_add(1)) {}
    ~DecodeReservation() { backlog_->in_flight.fetch_sub(1); }
    DecodeReservation(const DecodeReservation&) = delete;
    DecodeReservation& operator=(const DecodeReservation&) = delete;
    int32_t ticket() const { return ticket_; }
    DecodeBacklog& backlog() const { return *backlog_; }

   private:
    std::shared_ptr<DecodeBacklog> backlog_;
    int32_t ticket_;
  };

  struct StreamContext {
    std::string label;
    std::optional<uint32_t> ssrc;
    std::optional<uint32_t> rtx_ssrc;
    StreamType media_type = kStreamAudio;
    int32_t is_receiver = 0;
    bool audio_music_mode = false;
    bool reliable = false;
    std::shared_ptr<MediaChannel> channel;
    std::shared_ptr<MediaCodec> codec;
    int64_t codec_retry_at_ms = 0;
    std::optional<int32_t> allocated_bitrate_bps;
    std::atomic<int64_t> last_media_time_ms{-1};
    std::optional<int64_t> last_send_call_ms;

    // The latest frame the source offered, kept until it or a later one
    // went out: a still source offers nothing more, so a frame the sender
    // could not take (a gate, a busy encoder, a discarded output, a key
    // frame asked for) goes out again from here. Guarded by send_streams_lock.
    std::optional<RawFrame> held_frame;
    int64_t last_offer_us = 0;
    // Time between the source's last two offers: a source that keeps
    // sending brings its next frame itself, so a resend waits that long.
    int64_t offer_spacing_us = 0;
    // Capture time of the latest frame handed to the encoder: a later one
    // gets a later capture time (and RTP timestamp), also when the source
    // stamped it before a resend went out.
    int64_t handed_capture_us = 0;
    // Capture time of the latest frame handed to the channel.
    int64_t delivered_capture_us = 0;
    int32_t resend_attempts = 0;

    // Video send state (guarded by send_streams_lock).
    uint64_t config_generation = 0;
    bool encode_in_flight = false;
    std::optional<int32_t> encode_width;
    std::optional<int32_t> encode_height;
    int32_t codec_max_width = 2147483647;
    int32_t codec_max_height = 2147483647;
    int32_t source_width = 0;
    int32_t source_height = 0;
    std::optional<int32_t> recovery_ceiling_width;
    std::optional<int32_t> recovery_ceiling_height;
    bool resolution_change_pending = false;
    int64_t capture_resume_at_ms = 0;
    int64_t last_retry_capture_us = 0;
    int32_t applied_bitrate_bps = 0;
    bool speed_over_quality = false;
    uint64_t speed_request_generation = 0;
    bool speed_request_pending = false;
    bool speed_request_rejected = false;
    EncodeRateTracker encode_rate;
    EncoderFrameRateEstimator frame_rate_estimator;
    std::optional<uint8_t> frame_rate_hint;
    std::atomic<int64_t> frames_accepted{0};
    std::atomic<int64_t> encoder_busy_drops{0};
    std::atomic<int64_t> pacer_rejects{0};

    // Frame dropper in front of the encoder: a drop interval for the
    // congestion-window cut and a leaky bucket against the encoder target.
    FrameDropper frame_dropper;
    int64_t dropper_input_us = -1;
    int64_t dropper_sample_us = -1;
    int64_t drop_interval = 0;
    int64_t interval_count = 0;
    int32_t rate_target_bps = 0;
    std::atomic<int64_t> interval_drops{0};
    std::atomic<int64_t> dropper_drops{0};

    // Budget split and FEC.
    FecProtectionPolicy fec_state;
    int64_t fec_state_time_ms = -1;
    FecProtectionSettings protection_parameters{0, 0.0, -1, 0, 0, 150, 0, 1};
    int64_t media_bitrate_bps = 0;
    bool bitrate_update_pending = false;

    // Key-frame budget.
    bool static_setup_done = false;
    bool keyframe_hold_active = false;
    int64_t keyframe_hold_started_ms = 0;
    int64_t keyframe_budget_base = 0;
    int64_t keyframe_budget = 0;
    int64_t keyframe_budget_extended = 0;
    int64_t keyframe_log_after_ms = 0;
    int32_t keyframe_retries = 0;
    int32_t hold_overruns = 0;
    bool cap_applied = false;
    struct RejectedKeyFrame {
      int64_t pixels = 0;
      int64_t bytes = 0;
      int64_t time_ms = 0;
    } rejected_keyframe;
    // An over-budget key frame was let through at the size in force and a
    // fresh key frame asked for instead of a smaller retry.
    bool oversize_recovery = false;
    // The last key frame sent for screen content (bytes with 15 % margin).
    struct AcceptedKeyFrame {
      int32_t width = 0;
      int32_t height = 0;
      int64_t until_ms = 0;
      int64_t bytes = 0;
      bool valid = false;
    } accepted_keyframe;
    // A size whose key frame went over budget and was let through; the
    // estimate is what a key frame at that size would weigh (0 unknown).
    struct OversizeMarker {
      int32_t width = 0;
      int32_t height = 0;
      int64_t until_ms = 0;
      double estimate = 0;
      bool valid = false;
    } oversize_marker;

    // Resize bookkeeping shared by the bandwidth and encode-time rules.
    int64_t encoder_started_ms = 0;
    int64_t last_resize_ms = 0;
    int64_t upgrade_hold_until_ms = 0;
    int64_t last_upgrade_probe_ms = -1;

    // Encode-time statistics.
    struct DelaySample {
      int64_t time_ms;
      int64_t delay_ms;
    };
    std::deque<DelaySample> delay_samples;
    int64_t delay_window_first_ms = -1;
    bool delay_window_complete = false;
    int64_t delay_avg_ms = 0;
    int64_t delay_p95_ms = 0;
    int64_t delay_high_since_ms = 0;
    int64_t p95_over_budget_since_ms = 0;
    int64_t p95_severe_since_ms = 0;
    int64_t fps_window_start_ms = -1;
    int64_t fps_window_outputs = 0;
    int32_t encoded_fps = 0;
    bool encoded_fps_valid = false;
    int64_t fps_ok_since_ms = 0;
    std::deque<int32_t> encoded_fps_history;
    int32_t slow_encode_count = 0;
    // Offered, pacer-refused and busy-dropped frames per window of a second.
    int64_t counter_window_start_ms = -1;
    int64_t accepted_snapshot = 0;
    int64_t rejects_snapshot = 0;
    int64_t drops_snapshot = 0;
    int64_t accepted_delta = 0;
    int64_t rejected_delta = 0;
    int64_t dropped_delta = 0;
    int32_t capture_fps = 0;
    int32_t pacer_reject_percent = 0;
    int32_t encode_queue_drop_percent = 0;
    bool counter_rates_valid = false;
    int64_t low_capture_since_ms = 0;
    int64_t high_reject_since_ms = 0;
    int64_t high_drop_since_ms = 0;
    int32_t last_qp = -1;
    int32_t qp_min = 0;
    int32_t qp_max = 0;
    double qp_ratio = -1.0;
    // Encoded frames must keep up with the captured rate (less one) for this long.
    int64_t fps_threshold_ok_since_ms = 0;
    int64_t fps_window_accepted_snapshot = 0;

    // Upgrade probe: a trial of a larger size, rolled back when the encoder
    // cannot hold it. The fast flag outlives its probe until the source changes.
    struct Size {
      int32_t width = 0;
      int32_t height = 0;
      bool operator==(const Size&) const = default;
    };
    bool resize_evaluation_pending = false;
    bool upgrade_probe_active = false;
    bool probe_fast = false;
    Size probe_rollback;
    Size probe_target;
    int64_t probe_samples = 0;
    int64_t probe_started_ms = 0;
    int64_t probe_eval_started_ms = -1;  // -1: no output at the target yet
    int64_t probe_eval_accepted = 0;
    int32_t probe_failures = 0;
    int64_t probe_backoff_until_ms = 0;
    bool probe_at_source_size = false;

    // Bandwidth downgrade and static-content hold.
    bool hold_downgrades = false;
    bool static_hold = false;
    std::optional<bool> static_candidate;
    int64_t static_candidate_since_ms = 0;
    std::optional<int32_t> downgrade_width;
    std::optional<int32_t> downgrade_height;
    int32_t downgrade_count = 0;
    int64_t downgrade_since_ms = 0;
    struct SizeRecord {
      int32_t width;
      int32_t height;
      int64_t time_ms;
    };
    std::deque<SizeRecord> upgrade_history;
    // Frames handed to the channel and not yet sent, by capture time.
    std::mutex admission_mutex;
    std::map<int64_t, int64_t> in_flight_frames;
    // What the pacer admission check refused (under admission_mutex).
    struct AdmissionStats {
      struct Snapshot {
        int64_t interval_ms = 0;
        int64_t rejected = 0;
        int64_t expected_queue_max_ms = 0;
        int64_t oldest_wait_max_ms = 0;
        int64_t longest_episode_ms = 0;
      };
      void Record(int64_t now_ms, bool rejected, int64_t queue_ms, int64_t wait_ms);
      void EndEpisode() { episode_active = false; }
      Snapshot TakeSnapshot(int64_t now_ms);

      int64_t first_use_ms = -1;
      bool episode_active = false;
      int64_t episode_start_ms = 0;
      int64_t last_reject_ms = 0;
      int64_t longest_episode_ms = 0;
      int64_t rejected = 0;
      // Below 80, 80 to 149, 150 to 299, 300 ms and more.
      int64_t queue_buckets[4] = {0, 0, 0, 0};
      int64_t wait_buckets[4] = {0, 0, 0, 0};
      int64_t max_queue_ms = 0;
      int64_t max_wait_ms = 0;
      int64_t snapshot_time_ms = -1;
    } admission_stats;

    // Video receive state.
    std::shared_ptr<DecodeBacklog> decode_backlog;
    std::atomic<int32_t> inputs_without_output{0};
    int64_t last_no_output_warning_ms = 0;
    std::atomic<int64_t> last_decoded_us{0};
    std::atomic<int64_t> max_decoded_gap_us{0};
    std::atomic<bool> first_frame_delivered{false};
  };

  explicit IceTransportController(IceTransportControllerConfig config);
  ~IceTransportController();
  IceTransportController(const IceTransportController&) = delete;
  IceTransportController& operator=(const IceTransportController&) = delete;

  // Structure and lifecycle.
  void Create(bool is_offerer, const std::string& remote_user_id, rtp::PAYLOAD_TYPE video_payload_type,
              bool video_rtx_enabled, bool hardware_acceleration, bool native_video_output,
              std::optional<uint8_t> video_send_ext_id, std::optional<uint8_t> video_receive_ext_id,
              std::optional<uint8_t> audio_send_ext_id, std::optional<uint8_t> audio_receive_ext_id,
              ControllerVideoCallback video_callback, SorvaneOnReceiveBuffer audio_callback,
              SorvaneOnReceiveBuffer data_callback, void* user_data,
              ControllerEncodedVideoCallback encoded_video_callback, std::function<void()> first_video_frame);
  void Destroy();
  void SetIceConnected(bool connected);
  void UpdateMediaTransportState();
  std::function<int(const uint8_t*, size_t)> CreateUnpacedSendFunction(StreamType type);
  // The same door for several datagrams at once, protected into a buffer of
  // the function's own and handed to the ICE agent together.
  std::function<int(const uint8_t* const*, const size_t*, size_t)> CreateUnpacedBatchSendFunction(StreamType type);
  bool CheckStreamContext(const std::string& label, const StreamContext* context, StreamType expected) const;
  // Finds the data stream under the shared lock and sends through its channel.
  int SendOnDataStream(const std::string& label, const std::function<int(MediaChannel&)>& send);

  // Stream channel registration; each returns the stream's SSRC.
  uint32_t AddVideoSendChannel(const std::string& label);
  uint32_t AddAudioSendChannel(const std::string& label, bool music);
  uint32_t AddDataSendChannel(const std::string& label, bool reliable);
  uint32_t AddVideoReceiveChannel(const std::string& label, uint32_t ssrc, uint32_t rtx_ssrc);
  uint32_t AddAudioReceiveChannel(const std::string& label, uint32_t ssrc);
  uint32_t AddDataReceiveChannel(const std::string& label, uint32_t ssrc, bool reliable);
  uint32_t GetSendRtxSsrc(const std::string& label) const;

  // Sending.
  int SendVideo(const SorvaneVideoFrame* frame, const std::string& label);
  int OnVideoEncoded(const std::string& label, const std::shared_ptr<StreamContext>& stream, int64_t queue_delay_ms,
                     bool measure, const EncodedFrame& frame, uint64_t generation);
  int SendAudio(const SorvaneAudioFrame* frame, const std::string& label);
  int SendData(const uint8_t* data, size_t size, const std::string& label);
  int SendReliableData(const uint8_t* data, size_t size, const std::string& label);
  // Blocks, holding none of the stream locks, until every reliable data
  // send stream has its messages acknowledged, one is destroyed, or
  // `deadline` passes.
  ReliableDrain WaitReliableDrained(std::chrono::steady_clock::time_point deadline);
  void RequestKeyFrames();
  void RequestKeyFrame(const std::string& label);
  void FullIntraRequest(uint32_t media_ssrc);
  // Encode-rate state of a video send stream (under send_streams_lock):
  // the encoder target for media target t with protection p (both bps) and
  // a drop share x, which also sets the stream's drop interval; and the
  // frame dropper's decision for one offered frame (true drops it).
  int32_t SetEncodeRateTargets(StreamContext& stream, int64_t t, int64_t p, int64_t now_ms, double x);
  bool DropByEncodeRate(StreamContext& stream, int64_t now_us, bool key_wanted);
  // After the first output of an encode call, on "encode".
  void MaybeDegradeResolutionOnEncodeTime(const std::string& label, int64_t queue_delay_ms,
                                          const EncodedFrame& frame, uint64_t generation);
  bool IsStreamRecentlyActive(const StreamContext& stream, int64_t now_ms, bool count_send_calls) const;

  // SRTP.
  int OnDtlsHandshakeDone();
  bool InitializeSrtpSessions();
  // For tests and for key export done by the session: the four key vectors
  // (local key, local salt, remote key, remote salt).
  void SetSrtpKeyMaterial(std::vector<uint8_t> local_key, std::vector<uint8_t> local_salt,
                          std::vector<uint8_t> remote_key, std::vector<uint8_t> remote_salt);
  int PrepareUnpacedPacket(const uint8_t** data, size_t* length, std::vector<uint8_t>& scratch);
  // The same with the protected bytes written to `out`, which holds the
  // packet and SRTP's tag.
  int PrepareUnpacedPacketInto(const uint8_t** data, size_t* length, uint8_t* out);
  int ProtectRtpPacket(const uint8_t* packet, size_t length, std::vector<uint8_t>& out);
  int ProtectRtpPacketInto(const uint8_t* packet, size_t length, uint8_t* out, size_t* out_length);
  int UnprotectRtpPacket(uint8_t* packet, size_t* length, uint32_t* ssrc);
  void SetAudioDataSrtp(bool enabled) { audio_data_srtp_ = enabled; }
  void SetVideoFecEnabled(bool enabled) { video_fec_enabled_ = enabled; }
  void SetAudioInbandFec(bool enabled);

  // Receive paths.
  int OnReceiveVideoRtpPacket(const uint8_t* packet, size_t length, uint32_t ssrc);
  int OnReceiveAudioRtpPacket(const uint8_t* packet, size_t length, uint32_t ssrc);
  int OnReceiveDataRtpPacket(const uint8_t* packet, size_t length, uint32_t ssrc);
  int OnReceiveSendStreamRtpPacket(const uint8_t* packet, size_t length, const std::string& label);
  void OnReceiveCompleteFrame(std::unique_ptr<ReceivedFrame> frame, const std::string& label,
                              std::shared_ptr<DecodeReservation> reservation);
  // Decodes at once, under the receive-stream lock held shared, so the audio
  // callback runs inside it; it may still call Destroy.
  void OnReceiveCompleteAudio(const uint8_t* payload, size_t length, const std::string& label,
                              uint16_t sequence_number, uint32_t timestamp);
  void OnReceiveNack(uint32_t media_ssrc, const std::vector<uint16_t>& sequence_numbers);
  void OnRttUpdate(double rtt_ms);
  // RTCP from the peer, forwarded by the session's receive path.
  void OnSenderReport(const SenderReport& report);
  void OnReceiverReportBlocks(const std::vector<ReportBlock>& blocks);
  void OnRemoteClockOffset(int64_t offset_us, int64_t rtt_us);
  void ResetRemoteClockOffsets();
  bool AdmitDecode(const DecodeBacklog& backlog, bool key_frame) const;

  // Codecs.
  int ConfigureStreamCodecs(bool hardware_acceleration, VideoCodecType kind);
  std::shared_ptr<MediaCodec> CreateVideoCodec(const std::shared_ptr<StreamContext>& stream, int32_t width,
                                               int32_t height);

  // Media controls.
  int UpdateVideoBitrateLimit(uint32_t bitrate_bps);
  int SetVideoSendPaused(bool paused);
  int SetAudioSendPaused(bool paused);
  int UpdateVideoResolution(int32_t width, int32_t height);
  int UpdateVideoSettings(int32_t quality, int32_t frame_rate, int32_t preference);

  // Network control.
  void SetRelayPath(bool relayed, bool host_direct);
  void PostUpdates(webrtc::NetworkControlUpdate update);
  void ScheduleCongestionControl();
  void UpdateFecProtection();
  void ResetLossStatistics(bool reset_tracker);
  void ScheduleVideoBitrateUpdates();
  void OnCongestionControlFeedback(const webrtc::rtcp::CongestionControlFeedback& feedback);
  void UpdateCongestedState();
  // Encoder and decoder names for the traffic record.
  void FillCodecNames(SorvaneNetTrafficStats& record) const;
  static std::string JoinCodecNames(const std::vector<std::shared_ptr<MediaCodec>>& codecs, bool encoders);
  static bool ShouldApplyDowngrade(bool allowed, int64_t now_ms, int64_t encoder_started_ms, int64_t last_resize_ms,
                                   int64_t current_pixels, int64_t new_pixels);
  // Bits of the frames younger than one second, at most 1000000000.
  static int64_t RecentEncodedBitrate(const std::deque<EncodeRateTracker::EncodedEntry>& frames, int64_t now_ms);
  // Source w x h fitted into the limits (0 = none), the limit pair and the pixel cap; 0 x 0 when nothing fits.
  static std::pair<int32_t, int32_t> FitSize(int64_t w, int64_t h, int64_t max_w, int64_t max_h, int64_t limit_w,
                                             int64_t limit_h, int64_t pixel_cap);

  // Views for the session and tests.
  bool running() const { return running_.load(); }
  bool media_ready() const { return media_ready_.load(); }
  bool srtp_ready() const { return srtp_ready_.load(); }
  int64_t media_bitrate_bps() const { return media_bitrate_bps_.load(); }
  // -1 before the first selected pair, else 0 or 1.
  int32_t relay_path_state() const { return relay_path_state_.load(); }
  int32_t host_direct_state() const { return host_direct_state_.load(); }
  int32_t frame_rate() const;
  const EncoderConfig& encoder_config_for_testing() const { return encoder_config_; }
  std::shared_ptr<StreamContext> FindSendStream(const std::string& label) const;
  std::shared_ptr<StreamContext> FindReceiveStream(const std::string& label) const;
  bool KeyFramePending(const std::string& label) const;
  // No encode task of the stream is queued.
  bool EncodeIdle(const std::string& label) const;
  std::shared_ptr<TaskQueue> congestion_queue() const { return congestion_queue_; }
  std::shared_ptr<TaskQueueLockFree> feedback_queue() const { return feedback_queue_; }
  std::shared_ptr<TaskQueue> pacer_queue() const { return pacer_queue_; }
  std::shared_ptr<TaskQueueLockFree> encode_queue() const { return encode_queue_; }
  std::shared_ptr<TaskQueueLockFree> decode_queue() const { return decode_queue_; }
  std::shared_ptr<PacedSender> paced_sender() const { return paced_sender_; }
  VideoCodecType video_codec_kind() const { return video_codec_kind_; }
  int32_t max_allocated_bitrate_bps() const { return max_allocated_bitrate_bps_.load(); }
  bool video_send_paused() const;
  uint64_t unknown_fir_count() const { return unknown_fir_count_.load(); }
  int64_t rtx_budget_bps() const {
    std::shared_lock lock(send_streams_lock_);
    return rtx_budget_bps_;
  }
  int64_t loss_report_refreshes() const { return loss_report_refreshes_.load(); }
  bool budget_known() const { return budget_known_.load(); }
  int64_t network_route_id() const { return network_route_id_; }
  bool congested() const { return congested_.load(); }

  // The paced door and the pacer's other callbacks (run on "pacer").
  void SendPacedPacket(std::unique_ptr<webrtc::RtpPacketToSend> packet, const webrtc::PacedPacketInfo& info,
                       std::vector<uint8_t>& scratch);
  // After a pacer wake-up: the sent-packet reports of its packets go to
  // congestion control in one task, and each video channel takes its sent
  // packets at once, instead of a hand-off per packet.
  void FlushPacedBatch();
  void OnPacedPacketDropped(const webrtc::RtpPacketToSend& packet);
  std::vector<std::unique_ptr<webrtc::RtpPacketToSend>> GeneratePacerPadding(uint32_t size_bytes, int64_t time_us);

 private:
  // Stops the pacer and every worker queue; shared by Destroy and the destructor.
  void StopWorkers();
  using StreamMap = std::map<std::string, std::shared_ptr<StreamContext>>;
  // Takes the chosen stream maps out under their locks, then destroys their
  // channels and lets the codecs go last.
  void ReleaseStreams(bool send, bool receive);
  // Whether the calling thread is inside this controller's OnReceiveCompleteAudio.
  bool InAudioCall() const;
  struct SrtpSessions;

  int SendDatagram(const uint8_t* data, size_t length);
  // How many of the datagrams went out.
  int SendDatagrams(const uint8_t* const* data, const size_t* lengths, size_t count);
  bool HasDatagramPath() const;
  // The gates and the encode hand-off of one frame of `width` x `height`,
  // under send_streams_lock held exclusively; `take` makes the frame once it
  // passed the gates. True when the frame went to the encoder (the lock is
  // then released), false when it was refused (the lock is still held).
  bool OfferVideoFrame(std::unique_lock<std::shared_mutex>& lock, const std::shared_ptr<StreamContext>& stream,
                       const std::string& label, uint32_t width, uint32_t height,
                       const std::function<RawFrame()>& take, int64_t now_us, bool from_source);
  // Sends the stream's held frame again, as a fresh capture, when neither it
  // nor a later frame went out (or a key frame is wanted) and the source
  // went quiet; on "congest control".
  void ResendHeldFrame(const std::string& label);
  void PostResendCheck(const std::string& label, int64_t delay_us);
  int64_t FrameIntervalUs() const;
  // How long after the source's latest offer it counts as gone still.
  int64_t ResendWaitUs(const StreamContext& stream) const;
  void PostEncodeTask(std::shared_ptr<StreamContext> stream, RawFrame frame, bool force_key, int32_t width,
                      int32_t height, uint64_t generation);
  void RunEncodeTask(const std::shared_ptr<StreamContext>& stream, const std::string& label, RawFrame frame,
                     bool force_key, int32_t width, int32_t height, uint64_t generation);
  int EnqueueEncodedFrame(StreamContext& stream, const EncodedFrame& frame, MediaChannel& channel,
                          uint32_t* rtp_timestamp = nullptr);
  StreamChannelEnvironment ChannelEnvironment();
  std::shared_ptr<MediaCodec> MakeVideoEncoder(const EncoderConfig& config);
  // Under receive_streams_lock held exclusively.
  std::shared_ptr<StreamContext> RegisterReceiveStream(const std::string& label, StreamType type, uint32_t ssrc,
                                                       uint32_t rtx_ssrc, bool reliable, bool* existed);
  void RunDecodeTask(std::unique_ptr<ReceivedFrame> frame, const std::string& label,
                     std::shared_ptr<DecodeReservation> reservation);
  // `ticket` settles which came first, the caller giving up its wait or the
  // task applying the change: a caller told -1 finds nothing applied.
  void RunSettingsTask(int32_t quality, int32_t frame_rate, uint8_t preference, std::promise<int>& result,
                       std::atomic<int>& ticket);
  void InitializeChannels(rtp::PAYLOAD_TYPE video_payload_type);
  void PostFecApplyTask();
  void PostVideoBitrateUpdate(const std::string& label, const std::shared_ptr<StreamContext>& stream,
                              const std::shared_ptr<MediaCodec>& codec);
  void ApplyVideoBitrateUpdateOnEncodeQueue(const std::string& label, const std::shared_ptr<StreamContext>& stream,
                                            const std::shared_ptr<MediaCodec>& codec);
  // Encoder target for media target t with protection p (both bps) and a
  // drop share x; sets the stream's drop interval. Under send_streams_lock.
  void ApplyResolutionCap(StreamContext& stream, int32_t width, int32_t height);
  // Encoded and counter rates with their timers; the QP record; the queue-delay
  // window; and the three together.
  void ResetEncodeStatistics(StreamContext& stream);
  static void ResetQpRecord(StreamContext& stream);
  static void ResetDelayWindow(StreamContext& stream);
  void ResetEncodeMeasurements(StreamContext& stream);
  // Ends a probe, keeping its failure count, backoff and fast flag; the reset
  // also returns those to a new stream's values.
  static void ClearUpgradeProbe(StreamContext& stream);
  static void ResetUpgradeProbe(StreamContext& stream);
  // A stream whose encoder was replaced starts its adaptation over: encode
  // measurements, frame dropper and rate tracker, key-frame budget and
  // resolution probe. Under send_streams_lock held exclusively.
  void ResetStreamAdaptation(StreamContext& stream);
  // Key-frame budget, hold, retries and the sizes remembered from earlier
  // key frames, as a new stream has them. Under send_streams_lock.
  static void ResetKeyFrameBudget(StreamContext& stream);
  // Encode-time adaptation steps (under send_streams_lock held exclusively).
  struct EncodeTimeSignals;
  bool OversizeMarkerFits(StreamContext& stream, int64_t now_ms) const;
  bool FullSizeReachable(const StreamContext& stream) const;
  void EvaluateUpgradeProbe(StreamContext& stream, const EncodeTimeSignals& signals);
  void MaybeStartUpgradeProbe(StreamContext& stream, const EncodeTimeSignals& signals);
  // Frame dropper, drop interval and rate history start over.
  static void ResetEncodeRateState(StreamContext& stream);
  void AdaptResolutionToBandwidth(int64_t now_ms);
  // Asks the stream's encoder, on "encode", to favour speed; true while a
  // request is pending or was posted. Under send_streams_lock held exclusively.
  bool RequestSpeedPriority(const std::shared_ptr<StreamContext>& stream, bool enable);
  int64_t NowMs() const { return clock_->CurrentTimeMs(); }
  int64_t NowUs() const { return clock_->CurrentTimeUs(); }

  std::atomic<bool> congestion_process_scheduled_{false};
  StreamMap send_streams_;
  StreamMap receive_streams_;
  mutable std::shared_mutex send_streams_lock_;
  mutable std::shared_mutex receive_streams_lock_;
  // Destroy ran inside an audio call, which holds receive_streams_lock_
  // shared: the receive streams go when that call returns.
  std::atomic<bool> receive_release_pending_{false};
  // Replaced whole when SRTP is keyed again; senders and receivers work on
  // a snapshot taken under srtp_lock_, so a swap never frees a session map
  // (or a session) that a packet is being protected with.
  std::shared_ptr<const SrtpSessions> SrtpSnapshot() const;
  mutable std::mutex srtp_lock_;
  std::shared_ptr<const SrtpSessions> srtp_;  // srtp_lock_
  std::map<uint32_t, std::string> receive_ssrc_labels_;
  EncoderConfig encoder_config_;
  int32_t direct_start_bitrate_bps_;
  int32_t relay_start_bitrate_bps_;
  bool disable_receiver_padding_probing_;
  std::shared_ptr<std::function<void()>> first_video_frame_callback_;
  ControllerVideoCallback video_frame_callback_ = nullptr;
  ControllerEncodedVideoCallback encoded_video_callback_ = nullptr;
  SorvaneOnReceiveBuffer audio_frame_callback_ = nullptr;
  SorvaneOnReceiveBuffer data_callback_ = nullptr;
  std::shared_ptr<IceAgent> ice_agent_;
  DatagramSender datagram_sender_;
  std::shared_ptr<IOStatistics> io_statistics_;
  std::shared_ptr<StreamChannelFactory> channel_factory_;
  std::function<std::shared_ptr<MediaCodec>(bool, const EncoderConfig&, VideoCodecType)> video_codec_factory_;
  std::shared_ptr<PacedSender> paced_sender_;
  std::string remote_user_id_;
  bool is_offerer_ = false;
  void* callback_user_data_ = nullptr;
  std::atomic<bool> running_{true};
  const bool srtp_enabled_;
  bool audio_data_srtp_ = false;
  bool video_rtx_enabled_ = false;
  bool video_fec_enabled_ = false;
  std::atomic<int32_t> fec_mode_{2};
  std::optional<uint8_t> video_send_ext_id_;
  std::optional<uint8_t> video_receive_ext_id_;
  std::optional<uint8_t> audio_send_ext_id_;
  std::optional<uint8_t> audio_receive_ext_id_;
  // Network-control state (written on "congest control").
  std::atomic<int64_t> network_route_id_{0};  // written on "congest control"
  std::optional<int64_t> congestion_window_bytes_;
  std::atomic<bool> congested_{false};
  double cwnd_reduce_ratio_ = 0;
  std::atomic<bool> ice_connected_{false};
  std::atomic<bool> srtp_ready_{false};
  std::atomic<bool> media_ready_{false};
  std::atomic<int32_t> relay_path_state_{-1};
  std::atomic<int32_t> host_direct_state_{-1};
  std::atomic<int64_t> media_bitrate_bps_{1000000};
  int32_t requested_width_ = 0;
  int32_t requested_height_ = 0;
  int32_t video_quality_;
  std::vector<uint8_t> local_key_, local_salt_, remote_key_, remote_salt_;
  std::shared_ptr<SystemClock> clock_;
  std::shared_ptr<webrtc::Clock> webrtc_clock_;
  std::mutex feedback_lock_;
  std::unique_ptr<webrtc::TransportFeedbackAdapter> transport_feedback_adapter_;
  std::unique_ptr<CongestionControl> congestion_control_;
  TaskQueue data_channel_queue_;
  std::shared_ptr<TaskQueue> congestion_queue_;
  std::shared_ptr<TaskQueue> pacer_queue_;
  // Due times of the posted resend checks, by stream label.
  std::mutex resend_lock_;
  std::map<std::string, int64_t> resend_due_us_;
  std::shared_ptr<TaskQueueLockFree> encode_queue_;
  std::shared_ptr<TaskQueueLockFree> decode_queue_;
  std::shared_ptr<TaskQueueLockFree> feedback_queue_;
  // The stream whose video or retransmission was sent last ("pacer" only).
  std::shared_ptr<StreamContext> last_video_stream_;
  // The paced door's batch until FlushPacedBatch ("pacer" only).
  struct PacedSent {
    webrtc::SentPacketInfo sent;
    bool video = false;
  };
  std::vector<PacedSent> paced_sent_;
  // A batch the congestion queue is done with, for the next one: a fresh
  // buffer per batch is a large allocation, which makes the allocator merge
  // every small block freed since the last (the sent packets).
  std::mutex paced_spare_lock_;
  std::vector<PacedSent> paced_spare_;
  struct PacedHistory {
    std::shared_ptr<MediaChannel> channel;
    std::vector<std::unique_ptr<webrtc::RtpPacketToSend>> packets;
  };
  std::vector<PacedHistory> paced_history_;
  // The SSRCs of the batch's history, each with its stream and its entry
  // there.
  struct PacedSsrc {
    uint32_t ssrc = 0;
    std::shared_ptr<StreamContext> stream;
    size_t history = 0;
  };
  std::vector<PacedSsrc> paced_ssrcs_;
  // Video send streams by their media and retransmission SSRCs, so the paced
  // door finds a packet's stream without comparing labels (send_streams_lock).
  std::vector<std::pair<uint32_t, std::shared_ptr<StreamContext>>> video_send_ssrcs_;
  std::shared_ptr<StreamContext> VideoSendStreamOfLocked(uint32_t ssrc) const;
  std::unique_ptr<VideoResolutionPolicy> resolution_policy_;  // send_streams_lock
  std::atomic<bool> keyframe_all_pending_{true};
  mutable std::mutex keyframe_lock_;
  std::unordered_set<std::string> keyframe_requests_;
  bool codecs_created_ = false;
  bool hardware_acceleration_ = false;
  VideoCodecType video_codec_kind_ = kVideoCodecH264;
  std::unordered_map<std::string, int64_t> capture_schedule_;  // send_streams_lock
  bool video_send_paused_ = false;                              // send_streams_lock
  bool audio_send_paused_ = false;                              // send_streams_lock
  bool native_video_output_ = false;
  bool codecs_configured_ = false;
  std::atomic<bool> channels_initialized_{false};
  std::atomic<int32_t> max_allocated_bitrate_bps_{0};
  int64_t fec_total_bitrate_bps_ = 0;
  // A target rate (or the FEC start split) has set fec_total_bitrate_bps_.
  std::atomic<bool> budget_known_{false};
  int64_t target_bitrate_bps_ = 0;  // "congest control"
  uint64_t fec_update_count_ = 0;    // send_streams_lock
  bool fec_task_pending_ = false;     // send_streams_lock
  // What the last FEC apply task handed the channels and the pacer, but for
  // the versions (send_streams_lock): the same again is not posted.
  std::optional<std::string> fec_applied_;
  std::string FecApplyKeyLocked() const;
  int64_t rtx_budget_bps_ = 0;        // send_streams_lock
  std::map<uint32_t, FecLossStats> loss_reports_;  // "congest control"
  std::atomic<int64_t> loss_report_refreshes_{0};
  FecLossTracker loss_tracker_;  // feedback_lock
  std::atomic<uint64_t> unknown_fir_count_{0};
  // A peer can send these as often as it likes; one line per interval.
  std::atomic<int64_t> unknown_sr_log_after_ms_{0};
  std::atomic<int64_t> unknown_nack_log_after_ms_{0};
  std::atomic<std::thread::id> encode_thread_{};
  std::optional<webrtc::NetworkEstimate> network_estimate_;  // "congest control"
  int64_t loss_reports_time_ms_ = -1;                        // "congest control"
  int64_t admission_check_time_ms_ = -1;                     // "congest control"
  rtp::PAYLOAD_TYPE video_payload_type_ = rtp::H264;
};

}  // namespace sorvane
