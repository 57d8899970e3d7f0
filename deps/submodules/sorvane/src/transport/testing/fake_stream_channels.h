/*
 * Gives tests a scriptable media path: public fields set the outcome of calls or hold what was
 * last seen, and wait functions bridge the threads in between. A test hands the factory to the
 * code under test, fetches the created channels by label, and reads their counters or plays media
 * into the stored sinks. Fields that are neither atomic nor read through a locking accessor should
 * be set before the activity starts and read after it has stopped.
 */
#pragma once

// Recording stand-ins for the stream channels and video codecs, so the
// transport controller can be driven without RTP, ICE or real encoders.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "channels/media_channel.h"
#include "rtcp/sender_report.h"
#include "media/media_codec.h"
#include "qos/pacing/paced_sender.h"
#include "transport/stream_channel_factory.h"

namespace sorvane {

// Builds a minimal RTP packet (version 2, no CSRCs, no extensions).
std::vector<uint8_t> MakeRtpBytes(uint8_t payload_type, uint16_t sequence, uint32_t timestamp, uint32_t ssrc,
                                  size_t payload_size);

// Most setters just store their argument. Video goes further: SendVideo feeds the pacer, and the
// packets that come back through OnSentRtpPacket are what WaitForSentPackets counts.
class FakeMediaChannel : public MediaChannel {
 public:
  FakeMediaChannel(std::string kind, std::string label, uint32_t ssrc, uint32_t rtx_ssrc)
      : kind_(std::move(kind)), label_(std::move(label)), ssrc_(ssrc), rtx_ssrc_(rtx_ssrc) {}

  void Initialize(rtp::PAYLOAD_TYPE type, std::shared_ptr<PacedSender> pacer) override;
  void Initialize(rtp::PAYLOAD_TYPE type) override;
  void SetFecEnabled(bool enabled) override { fec_enabled = enabled; }
  void SetFecProtection(const FecProtectionSettings& settings) override;
  // The parameter hides the member of the same name, hence this->.
  void SetPaused(bool paused) override { this->paused = paused; }
  // Sets a flag and releases nothing, so the recorded data can still be examined afterwards.
  void Destroy() override { destroyed = true; }
  void SetAbsSendTimeExtensionId(std::optional<uint8_t> id) override { ext_id = id; }
  uint32_t GetSsrc() override { return ssrc_; }
  uint32_t GetRtxSsrc() override { return rtx_ssrc_; }
  // Records the frame; with a pacer, also queues one RTP packet for it.
  int SendVideo(const EncodedFrame& frame, uint32_t* rtp_timestamp_out) override;
  int SendAudio(const uint8_t* data, size_t size, uint32_t samples, int64_t capture_time_us) override;
  int SendData(const uint8_t* data, size_t size) override;
  int SendReliableData(const uint8_t* data, size_t size) override;
  void OnRttUpdate(int64_t rtt_ms) override { last_rtt_ms = rtt_ms; }
  void OnSenderReport(const SenderReport& report) override { last_sender_report_ssrc = report.sender_ssrc(); }
  void UpdateRemoteClockOffset(int64_t offset_us, int64_t rtt_us) override {
    last_clock_offset_us = offset_us;
    last_clock_offset_rtt_us = rtt_us;
  }
  void ResetRemoteClockOffset() override { clock_offset_resets.fetch_add(1); }
  int OnReceiveRtpPacket(const uint8_t* data, size_t size) override;
  void OnSentRtpPacket(std::unique_ptr<webrtc::RtpPacketToSend> packet) override;
  void OnRtpPacketSendFailed(const webrtc::RtpPacketToSend& packet) override;
  void OnReceiveNack(const std::vector<uint16_t>& sequence_numbers) override;
  void RequestKeyFrame() override { key_frame_requests.fetch_add(1); }
  PacketList GeneratePadding(uint32_t bytes, int64_t time_us) override;

  // Describes a frame handed to SendVideo without keeping its payload; width and height are the
  // encoded ones.
  struct SentFrame {
    int32_t frame_type = 0;
    uint64_t size = 0;
    int64_t capture_time_us = 0;
    int32_t width = 0;
    int32_t height = 0;
  };

  // Waits until at least n frames, packets or sends were seen.
  bool WaitForFrames(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Counts packets returned through OnSentRtpPacket, not those queued, so it also covers the
  // passage through the pacer.
  bool WaitForSentPackets(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Returns a copy made under the lock, which stays valid while more frames arrive.
  std::vector<SentFrame> frames();

  // One of the strings the factory passes to Make, such as "video_send" or "data_receive".
  const std::string kind_;
  const std::string label_;
  const uint32_t ssrc_;
  const uint32_t rtx_ssrc_;
  std::atomic<int> initialize_calls{0};
  // Stays -1 until an Initialize call, which tells an untouched channel from one given a type.
  std::atomic<int> payload_type{-1};
  std::atomic<bool> got_pacer{false};
  std::atomic<bool> fec_enabled{false};
  std::atomic<bool> paused{false};
  std::atomic<bool> destroyed{false};
  std::atomic<bool> rtx_enabled{false};
  std::atomic<int> reset_send_state{0};
  // Not atomic and not locked, so read it when the setter cannot be running.
  std::optional<uint8_t> ext_id;
  // Starts at -1 so that a reported round trip of 0 ms can be told from no report.
  std::atomic<int64_t> last_rtt_ms{-1};
  std::atomic<uint32_t> last_sender_report_ssrc{0};
  std::atomic<int64_t> last_clock_offset_us{0};
  std::atomic<int64_t> last_clock_offset_rtt_us{0};
  std::atomic<int> clock_offset_resets{0};
  std::atomic<int> key_frame_requests{0};
  std::atomic<int> received_packets{0};
  std::atomic<int> padding_requests{0};
  std::atomic<int> send_failed{0};
  std::atomic<int> fec_settings_count{0};
  // A nonzero value is returned by SendVideo after the frame was recorded; audio and data sends do
  // not look at it.
  std::atomic<int> send_result{0};
  // Holds the latest list alone; each NACK replaces the one before.
  std::vector<uint16_t> last_nack;
  // Full copies in send order, with audio, data and reliable data all in the one list.
  std::vector<std::vector<uint8_t>> data_sent;
  int reliable_sent = 0;

 private:
  // Guards the private fields below and is also held while last_nack, data_sent and reliable_sent
  // are written.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::shared_ptr<PacedSender> pacer_;
  std::vector<SentFrame> frames_;
  size_t sent_packets_ = 0;
  // Shared by video and audio sends, and wraps from 65535 to 0.
  uint16_t sequence_ = 0;
};

// Ignores the environment, so a test may leave it empty. Besides making channels, it keeps the
// callbacks given to the receive makers, which lets a test act as the network by calling a sink
// itself.
class FakeStreamChannelFactory : public StreamChannelFactory {
 public:
  std::shared_ptr<MediaChannel> MakeVideoSend(const StreamChannelEnvironment& env, const std::string& label) override;
  std::shared_ptr<MediaChannel> MakeAudioSend(const StreamChannelEnvironment& env, const std::string& label) override;
  std::shared_ptr<MediaChannel> MakeDataSend(const StreamChannelEnvironment& env, const std::string& label,
                                             bool reliable) override;
  std::shared_ptr<MediaChannel> MakeVideoReceive(const StreamChannelEnvironment& env, const std::string& label,
                                                 uint32_t ssrc, uint32_t rtx_ssrc, VideoFrameSink frame_sink,
                                                 VideoAdmissionCheck admission) override;
  std::shared_ptr<MediaChannel> MakeAudioReceive(const StreamChannelEnvironment& env, const std::string& label,
                                                 uint32_t ssrc, AudioPacketSink sink) override;
  std::shared_ptr<MediaChannel> MakeDataReceive(const StreamChannelEnvironment& env, const std::string& label,
                                                uint32_t ssrc, DataMessageSink sink, bool reliable) override;
  void InitializeVideoSend(MediaChannel& channel, rtp::PAYLOAD_TYPE type, std::shared_ptr<PacedSender> pacer,
                           bool rtx_enabled) override;
  void ResetVideoSendState(MediaChannel& channel) override;

  // Accepts a bare label or "label/kind" and returns null when nothing was made under that key.
  std::shared_ptr<FakeMediaChannel> channel(const std::string& label);
  // Sinks of the receive channels, by label.
  std::map<std::string, VideoFrameSink> video_sinks;
  // Calling an entry asks the code under test whether it would admit a key or delta frame.
  std::map<std::string, VideoAdmissionCheck> admissions;
  std::map<std::string, AudioPacketSink> audio_sinks;
  std::map<std::string, DataMessageSink> data_sinks;
  // Labels whose channel cannot be made.
  std::vector<std::string> failing;

 private:
  // Backs all six makers; pass ssrc 0 to have one assigned.
  std::shared_ptr<MediaChannel> Make(const std::string& kind, const std::string& label, uint32_t ssrc,
                                     uint32_t rtx_ssrc);
  // Held while the sink maps are filled as well, but a test reading those public maps does so
  // without it.
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<FakeMediaChannel>> channels_;
  // The next SSRC to assign; a video sender uses two.
  uint32_t next_ssrc_ = 0x1000;
};

// A video encoder or decoder whose behaviour the test scripts. The encoder
// emits one frame per input: a key frame when one was forced or first.
class FakeVideoCodec : public MediaCodec {
 public:
  // The decoder flag decides just which of the two name getters returns the name; Encode and
  // Decode work either way.
  explicit FakeVideoCodec(bool decoder, std::string name = "fake") : decoder_(decoder), name_(std::move(name)) {}

  using MediaCodec::Decode;
  using MediaCodec::Encode;
  int Encode(RawFrame& frame, VideoEncodeCallback callback) override;
  int Decode(std::unique_ptr<ReceivedFrame> frame, VideoDecodeCallback callback) override;
  int RequestKeyFrame() override {
    force_key_ = true;
    return 0;
  }
  int SetTargetBitrate(int32_t bitrate_bps) override {
    // A scripted failure leaves target_bitrate_bps at its previous value.
    if (target_bitrate_result.load() != 0) return target_bitrate_result.load();
    target_bitrate_bps = bitrate_bps;
    return 0;
  }
  int SetFrameRate(int32_t frame_rate) override {
    // Without in-place support the rate stays as it was and the caller gets -1.
    if (!in_place_frame_rate) return -1;
    frame_rate_set = frame_rate;
    running_frame_rate = frame_rate;
    return 0;
  }
  std::function<int()> MakeFrameRateUpdater(int32_t frame_rate) override {
    // An empty function tells the caller that the rate cannot be changed in place.
    if (!in_place_frame_rate) return {};
    // Nothing changes until the returned function is run. It captures this, so it must not outlive
    // the codec.
    return [this, frame_rate] { return SetFrameRate(frame_rate); };
  }
  // The scripted encode size; -1 while none is set, as before a first frame.
  int GetEncodeResolution(int32_t* width, int32_t* height) override {
    // One nonzero dimension is enough to report a size; either output pointer may be null.
    if (reported_width.load() == 0 && reported_height.load() == 0) return -1;
    if (width != nullptr) *width = reported_width.load();
    if (height != nullptr) *height = reported_height.load();
    return 0;
  }
  bool SupportsEncodingSpeedPriority() const override { return speed_supported; }
  int SetPrioritizeEncodingSpeedOverQuality(bool prioritize) override {
    // The call and the requested value are recorded even when speed_result reports a failure.
    speed_calls.fetch_add(1);
    speed_enabled = prioritize;
    return speed_result;
  }
  std::string EncoderName() const override { return decoder_ ? "" : name_; }
  std::string DecoderName() const override { return decoder_ ? name_ : ""; }

  std::atomic<int> encoded{0};
  std::atomic<int> decoded{0};
  std::atomic<int32_t> target_bitrate_bps{0};
  std::atomic<int> target_bitrate_result{0};
  // Stays 0 until SetFrameRate succeeds, so it shows an in-place change apart from a rate that was
  // configured at the start.
  std::atomic<int32_t> frame_rate_set{0};
  // The frame-rate limit the encoder runs at: its configuration's, then what
  // SetFrameRate applied.
  std::atomic<int32_t> running_frame_rate{0};
  std::atomic<int32_t> reported_width{0};
  std::atomic<int32_t> reported_height{0};
  // Size of the raw frame last given to Encode, not a scripted value.
  std::atomic<int32_t> last_width{0};
  std::atomic<int32_t> last_height{0};
  bool in_place_frame_rate = false;
  // Speed-over-quality switch: offered when speed_supported, answered with speed_result.
  bool speed_supported = false;
  int speed_result = 0;
  std::atomic<int> speed_calls{0};
  std::atomic<bool> speed_enabled{false};
  // Bytes of each encoded frame.
  uint64_t key_bytes = 4000;
  // Size of frames without a key request; with the defaults, three frames in a row take 4000, 1000
  // and 1000 bytes.
  uint64_t delta_bytes = 1000;
  // Called inside Encode before the output, on the encode queue.
  std::function<void()> on_encode;
  // Decode result; pictures are produced only for 0.
  int decode_result = 0;
  int64_t decode_time_us = 0;
  // The colour description decoded pictures carry.
  bool full_range = false;
  bool bt709 = false;

 private:
  const bool decoder_;
  const std::string name_;
  // Starts true so the first frame is a key frame without a request; Encode clears it each time.
  std::atomic<bool> force_key_{true};
};

}  // namespace sorvane
