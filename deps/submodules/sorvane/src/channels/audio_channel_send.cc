/*
 * Turns Opus frames into RTP packets and sends them from the sender's own thread. SendAudio stamps
 * a frame from the running sample count, packetizes it and queues the packets in a ring; Process
 * takes them out, calls the send function and adds a sender report when one is due. The sender's
 * mutex covers the ring, the counters and the send function, while the channel's mutex covers only
 * the sample clock. The send function must be set before Initialize, which passes it to the
 * sender.
 */
#include "channels/audio_channel_send.h"

#include <cstdlib>

#include "channels/video_channel_send.h"
#include "common/logger.h"
#include "common/ssrc_allocator.h"
#include "rtcp/sender_report.h"

namespace sorvane {

RtpAudioSender::RtpAudioSender(std::shared_ptr<SystemClock> clock, std::shared_ptr<IOStatistics> statistics)
    : ring_(kCapacity), ssrc_(GenerateUniqueSsrc()), clock_(std::move(clock)), statistics_(std::move(statistics)) {
  SetName("RtpAudioSender");
}

// The thread is stopped first because Process uses members that are about to be destroyed, and the
// SSRC is given back only once no more packets can go out under it.
RtpAudioSender::~RtpAudioSender() {
  Stop();
  ReleaseSsrc(ssrc_);
}

uint32_t RtpAudioSender::queued() {
  MutexLock lock(&mutex_);
  // Adding kCapacity first keeps the unsigned subtraction from wrapping once tail_ has started
  // over: head_ 1278 and tail_ 2 give (2 + 1280 - 1278) % 1280 = 4.
  return (tail_ + kCapacity - head_) % kCapacity;
}

void RtpAudioSender::SetDataSendFunc(MediaSendFunction send) {
  MutexLock lock(&mutex_);
  data_send_func_ = std::move(send);
}

void RtpAudioSender::SetAbsSendTimeExtensionId(std::optional<uint8_t> id) {
  MutexLock lock(&mutex_);
  abs_send_time_id_ = id;
}

void RtpAudioSender::EnqueuePackets(std::vector<std::unique_ptr<webrtc::RtpPacketToSend>> packets,
                                    int64_t capture_time_us) {
  bool wake = false;
  {
    MutexLock lock(&mutex_);
    if (paused_) return;
    const bool was_empty = head_ == tail_;
    for (auto& packet : packets) {
      const uint32_t next = (tail_ + 1) % kCapacity;
      // One slot stays free, since a completely full ring would have head_ == tail_ and look
      // empty.
      if (next == head_) break;  // full: the rest is discarded
      ring_[tail_] = Entry{std::move(packet), capture_time_us, generation_};
      tail_ = next;
    }
    // Only the step from empty to filled needs a wake-up: with packets still queued, Process
    // carries on or has already asked to run again.
    wake = was_empty && head_ != tail_;
  }
  if (wake) WakeUpAfter(0);
}

void RtpAudioSender::SetPaused(bool paused) {
  MutexLock lock(&mutex_);
  if (paused == paused_) return;
  paused_ = paused;
  if (!paused) return;
  // Process may have taken a packet out just before this lock, where emptying the ring cannot
  // reach it. The new generation makes SendRtpPacket drop that packet, even if sending has resumed
  // by then.
  ++generation_;
  for (; head_ != tail_; head_ = (head_ + 1) % kCapacity) ring_[head_].packet.reset();
}

void RtpAudioSender::Process() {
  for (int i = 0; i < kBurst; ++i) {
    Entry entry;
    {
      MutexLock lock(&mutex_);
      if (head_ == tail_) return;
      entry = std::move(ring_[head_]);
      head_ = (head_ + 1) % kCapacity;
    }
    MutexLock lock(&mutex_);
    SendRtpPacket(entry);
  }
  // The burst is used up and packets may remain, so another run is requested at once;
  // EnqueuePackets would not wake the thread for a ring that is not empty.
  WakeUpAfter(0);
}

int RtpAudioSender::SendRtpPacket(Entry& entry) {
  if (paused_ || entry.generation != generation_) return 0;
  if (!data_send_func_ || !entry.packet) {
    SV_LOG_ERROR("data_send_func_ is nullptr");
    return -1;
  }
  const int64_t now = clock_ ? clock_->CurrentTimeUs() : 0;
  if (clock_ && abs_send_time_id_) {
    const uint32_t value = NtpToAbsSendTime(clock_->ConvertTimestampToNtpTime(now));
    if (!entry.packet->SetAbsSendTimeExtension(*abs_send_time_id_, value)) {
      SV_LOG_ERROR("Failed updating audio Absolute Send Time extension");
      return -1;
    }
  }
  const auto bytes = entry.packet->bytes();
  const int rc = data_send_func_(bytes.data(), bytes.size());
  // On -2 the whole queue is given up along with this packet. Any other negative result loses only
  // this packet, and the next one is still tried.
  if (rc == -2) {
    for (; head_ != tail_; head_ = (head_ + 1) % kCapacity) ring_[head_].packet.reset();
    head_ = tail_ = 0;
    return -1;
  }
  if (rc < 0) return rc;
  // Failed sends are not counted, and the counters rise before the report is built, so it covers
  // this packet. Octets are payload only, without the RTP header.
  octets_sent_ += static_cast<uint32_t>(entry.packet->payload_size);
  packets_sent_ += 1;
  if (statistics_) statistics_->CountAudioOutboundPacket();
  // With last_report_time_ still 0 the first packet sent brings a report at once; later ones need
  // a gap of at least 1,000,000 microseconds.
  if (clock_ && (last_report_time_ == 0 || now - last_report_time_ > 999'999)) {
    last_report_time_ = now;
    SendRtcpSR(entry.packet->timestamp, now, entry.capture_time_us);
  }
  return 0;
}

int RtpAudioSender::SendRtcpSR(uint32_t rtp_timestamp, int64_t now, int64_t capture_time_us) {
  const int64_t d = std::llabs(now - capture_time_us);
  // The report pairs the current NTP time with an RTP timestamp, so the packet's timestamp is
  // moved on by the time since capture. A delay of 20,000 us gives 20,000 * 48,000 / 1,000,000 =
  // 960 ticks. Whole seconds are converted separately to keep the products small.
  auto delta = static_cast<uint32_t>((d / 1'000'000) * 48'000 + ((d % 1'000'000) * 48'000) / 1'000'000);
  // For a capture time ahead of now the negated value wraps, and adding it below subtracts modulo
  // 2^32.
  if (now < capture_time_us) delta = 0u - delta;
  SenderReport report;
  report.SetSenderSsrc(ssrc_);
  SenderInfo& info = report.sender_info();
  info.ssrc = ssrc_;
  const uint64_t ntp = clock_->ConvertTimestampToNtpTime(now);
  info.ntp_seconds = static_cast<uint32_t>(ntp >> 32);
  info.ntp_fraction = static_cast<uint32_t>(ntp);
  info.rtp_timestamp = rtp_timestamp + delta;
  info.packet_count = packets_sent_;
  info.octet_count = octets_sent_;
  const uint8_t* bytes = report.Build();
  if (!data_send_func_) {
    SV_LOG_ERROR("data_send_func_ is nullptr");
    return -1;
  }
  if (bytes == nullptr || data_send_func_(bytes, report.size()) < 0) {
    SV_LOG_ERROR("Send SR failed");
    return -1;
  }
  return 0;
}

AudioChannelSend::AudioChannelSend(std::string label, std::shared_ptr<SystemClock> clock,
                                   std::shared_ptr<IceAgent> ice_agent, std::shared_ptr<IOStatistics> statistics)
    : label_(std::move(label)),
      ice_agent_(std::move(ice_agent)),
      statistics_(std::move(statistics)),
      sender_(std::make_unique<RtpAudioSender>(std::move(clock), statistics_)),
      initial_timestamp_(GenerateRandomRtpTimestamp()) {}

AudioChannelSend::~AudioChannelSend() { Destroy(); }

void AudioChannelSend::Initialize(rtp::PAYLOAD_TYPE type, std::shared_ptr<PacedSender> pacer) {
  pacer_ = std::move(pacer);
  packetizer_ = RtpPacketizer::Create(type, sender_->ssrc());
  packetizer_->SetAbsSendTimeExtensionId(abs_send_time_id_);
  sender_->SetAbsSendTimeExtensionId(abs_send_time_id_);
  sender_->SetDataSendFunc(send_func_);
  sender_->Start();
}

void AudioChannelSend::SetAbsSendTimeExtensionId(std::optional<uint8_t> id) {
  abs_send_time_id_ = id;
  if (packetizer_) packetizer_->SetAbsSendTimeExtensionId(id);
  if (sender_) sender_->SetAbsSendTimeExtensionId(id);
}

void AudioChannelSend::SetPaused(bool paused) {
  if (sender_) sender_->SetPaused(paused);
}

void AudioChannelSend::Destroy() {
  if (sender_) sender_->Stop();
}

int AudioChannelSend::SendAudio(const uint8_t* data, size_t size, uint32_t samples_per_channel,
                                int64_t capture_time_us) {
  if (!sender_ || !packetizer_ || size > UINT32_MAX) return 0;
  int64_t capture = 0;
  uint32_t timestamp = 0;
  {
    MutexLock lock(&mutex_);
    if (!has_base_capture_time_) {
      base_capture_time_ = capture_time_us;
      has_base_capture_time_ = true;
    }
    const uint64_t total = samples_sent_;
    // Only the first frame's capture time is used; later ones follow from the sample count, which
    // keeps them evenly spaced. After 48,480 samples the result is the base plus 1,000,000 + 480 *
    // 1,000,000 / 48,000 = 1,010,000 us.
    capture = base_capture_time_ + static_cast<int64_t>((total / kSampleRate) * 1'000'000 +
                                                        ((total % kSampleRate) * 1'000'000) / kSampleRate);
    timestamp = static_cast<uint32_t>(initial_timestamp_ + total);
    // The count moves on even if the sender is paused and discards the packets, so the timestamps
    // after a pause show the gap.
    samples_sent_ += samples_per_channel;
  }
  auto packets = packetizer_->Packetize(data, static_cast<uint32_t>(size), timestamp, true);
  std::vector<std::unique_ptr<webrtc::RtpPacketToSend>> list;
  list.reserve(packets.size());
  for (auto& p : packets) list.emplace_back(static_cast<webrtc::RtpPacketToSend*>(p.release()));
  sender_->EnqueuePackets(std::move(list), capture);
  return 0;
}

}  // namespace sorvane
