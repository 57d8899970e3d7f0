#include "channels/video_channel_send.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>

#include "common/logger.h"
#include "common/ssrc_allocator.h"
#include "qos/pacing/paced_sender.h"
#include "rtcp/sender_report.h"

namespace sorvane {

uint32_t GenerateRandomRtpTimestamp() {
  std::random_device device("/dev/urandom");
  std::mt19937 engine(device());
  std::uniform_int_distribution<uint32_t> distribution(0, UINT32_MAX);
  return distribution(engine);
}

uint32_t RtpTimestampGenerator::TimestampForCapture(int64_t capture_us) {
  MutexLock lock(&mutex_);
  if (!base_set_) {
    base_time_us_ = capture_us;
    base_set_ = true;
    return initial_timestamp_;
  }
  return TimestampAtLocked(capture_us);
}

uint32_t RtpTimestampGenerator::TimestampAt(int64_t t_us) {
  MutexLock lock(&mutex_);
  return TimestampAtLocked(t_us);
}

uint32_t RtpTimestampGenerator::TimestampAtLocked(int64_t t_us) {
  if (!base_set_ || t_us <= base_time_us_) return initial_timestamp_;
  const auto d = static_cast<uint64_t>(t_us - base_time_us_);
  const uint64_t ticks = kClockRate * (d / 1000000) + (kClockRate * (d % 1000000)) / 1000000;
  return static_cast<uint32_t>(initial_timestamp_ + ticks);
}

VideoChannelSend::VideoChannelSend(std::string label, std::shared_ptr<SystemClock> clock,
                                   std::shared_ptr<IceAgent> ice_agent, std::shared_ptr<IOStatistics> stats)
    : VideoChannelSend(std::move(label), std::move(clock), IcePathOf(std::move(ice_agent)), std::move(stats)) {}

VideoChannelSend::VideoChannelSend(std::string label, std::shared_ptr<SystemClock> clock, IcePath ice_path,
                                   std::shared_ptr<IOStatistics> stats)
    : label_(std::move(label)),
      ice_path_(std::move(ice_path)),
      stats_(std::move(stats)),
      ssrc_(GenerateUniqueSsrc()),
      rtx_ssrc_(GenerateUniqueSsrc()),
      clock_(std::move(clock)),
      rtp_timestamp_(GenerateRandomRtpTimestamp()),
      history_(clock_) {}

VideoChannelSend::~VideoChannelSend() {
  Destroy();
  ReleaseSsrc(ssrc_);
  ReleaseSsrc(rtx_ssrc_);
}

void VideoChannelSend::Initialize(rtp::PAYLOAD_TYPE type, std::shared_ptr<PacedSender> pacer) {
  Initialize(type, std::move(pacer), false);
}

void VideoChannelSend::Initialize(rtp::PAYLOAD_TYPE type, std::shared_ptr<PacedSender> pacer, bool rtx_enabled) {
  rtx_enabled_ = rtx_enabled;
  pacer_ = std::move(pacer);
  auto state = std::make_shared<FecSendState>();
  state->pacer = pacer_;
  state->clock = clock_;
  state->label = label_;
  state->repair_ssrc = rtx_ssrc_;
  {
    auto old = fec_state();
    if (old) old->enabled.store(false, std::memory_order_release);
    fec_state_ = state;
  }
  if (pacer_) {
    pacer_->RegisterVideoSsrc(ssrc_, rtx_enabled_ ? rtx_ssrc_ : ssrc_, [state] {
      if (state->enabled.load(std::memory_order_acquire)) state->encoder.Reset();
    });
  }
  packetizer_ = RtpPacketizer::Create(type, ssrc_);
  if (fec_enabled_ && rtx_enabled_) {
    packetizer_->set_max_payload_size(kFecMediaPayloadSize);
    padding_ssrc_ = rtx_ssrc_;
  } else if (fec_enabled_) {
    padding_ssrc_ = ssrc_;
  } else {
    padding_ssrc_ = rtx_enabled_ ? rtx_ssrc_ : ssrc_;
  }
  padding_packetizer_ = RtpPacketizer::Create(type, padding_ssrc_);
  packetizer_->SetAbsSendTimeExtensionId(abs_send_time_id_);
  padding_packetizer_->SetAbsSendTimeExtensionId(abs_send_time_id_);
  auto old_queue = history_queue_;
  history_queue_ = std::make_shared<TaskQueue>("rtp pakcet history");
  if (old_queue) {
    old_queue->Clear();
    old_queue->Stop();
  }
}

std::shared_ptr<VideoChannelSend::FecSendState> VideoChannelSend::fec_state() const { return fec_state_; }

uint32_t VideoChannelSend::media_max_payload_size() const {
  return packetizer_ ? packetizer_->max_payload_size() : 0;
}

std::shared_ptr<TaskQueue> VideoChannelSend::history_queue() const { return history_queue_; }

void VideoChannelSend::SetAbsSendTimeExtensionId(std::optional<uint8_t> id) {
  abs_send_time_id_ = id;
  if (packetizer_) packetizer_->SetAbsSendTimeExtensionId(id);
  if (padding_packetizer_) padding_packetizer_->SetAbsSendTimeExtensionId(id);
}

int VideoChannelSend::SendVideo(const EncodedFrame& frame, uint32_t* rtp_timestamp_out) {
  if (!packetizer_ || !pacer_) return -1;
  const bool key = frame.frame_type == kKeyFrameType;
  packetizer_->SetKeyFrame(key);
  const uint32_t ts = rtp_timestamp_.TimestampForCapture(frame.capture_time_us);
  if (frame.size > UINT32_MAX || frame.size > frame.buffer.size()) return -1;
  auto packets = packetizer_->Packetize(frame.buffer.data(), static_cast<uint32_t>(frame.size), ts, true);
  PacedSender::PacketList list;
  list.reserve(packets.size());
  for (auto& p : packets) {
    auto* to_send = static_cast<webrtc::RtpPacketToSend*>(p.release());
    to_send->key_frame = key;
    to_send->first_packet_of_frame = list.empty();
    list.emplace_back(to_send);
  }
  if (rtp_timestamp_out) *rtp_timestamp_out = ts;
  return pacer_->EnqueuePackets(std::move(list), webrtc::Timestamp::Micros(frame.capture_time_us), label_);
}

MediaChannel::PacketList VideoChannelSend::GeneratePadding(uint32_t bytes, int64_t time_us) {
  PacketList out;
  if (!padding_packetizer_) return out;
  const uint32_t ts = rtp_timestamp_.TimestampAt(time_us);
  for (auto& p : padding_packetizer_->GeneratePadding(bytes, ts, true)) {
    out.emplace_back(static_cast<webrtc::RtpPacketToSend*>(p.release()));
  }
  return out;
}

bool VideoChannelSend::CanGeneratePadding() { return padding_packetizer_ != nullptr; }

void VideoChannelSend::OnSentRtpPacket(std::unique_ptr<webrtc::RtpPacketToSend> packet) {
  if (!packet) return;
  PacketList packets;
  packets.push_back(std::move(packet));
  OnSentRtpPackets(std::move(packets));
}

void VideoChannelSend::OnSentRtpPackets(PacketList packets) {
  auto state = fec_state_;
  for (auto& packet : packets) {
    if (!packet) continue;
    const bool is_video = packet->kind == webrtc::RtpPacketToSend::Kind::kVideo;
    if (fec_enabled_ && rtx_enabled_ && pacer_ && state && state->enabled.load(std::memory_order_acquire) &&
        is_video) {
      const auto bytes = packet->bytes();
      auto repairs = state->encoder.AddMediaPacket(bytes.data(), bytes.size(), state->repair_ssrc,
                                                   clock_->CurrentTimeMs(), packet->key_frame);
      SendFecPackets(state, std::move(repairs));
      ScheduleFecFlush(state);
    }
    MaybeSendSenderReport(*packet);
  }
  if (!history_queue_ || stopped_.load(std::memory_order_acquire)) return;
  PostHistoryTask([this, sent = std::move(packets)]() mutable {
    if (stopped_.load(std::memory_order_acquire)) return;
    const int64_t now_us = clock_->CurrentTimeUs();
    for (auto& p : sent) {
      if (!p) continue;
      if (p->retransmitted_sequence_number) {
        history_.MarkRetransmitted(*p->retransmitted_sequence_number);
      } else if (p->kind == webrtc::RtpPacketToSend::Kind::kVideo) {
        history_.PutRtpPacket(std::move(p), now_us);
      }
    }
  });
}

bool VideoChannelSend::PostHistoryTask(AnyInvocable task) {
  auto queue = history_queue_;
  return queue && queue->PostTask(std::move(task));
}

void VideoChannelSend::MaybeSendSenderReport(const webrtc::RtpPacketToSend& packet) {
  if (!clock_ || !ice_path_.present()) return;
  if (packet.ssrc != ssrc_ || packet.retransmitted_sequence_number ||
      packet.kind != webrtc::RtpPacketToSend::Kind::kVideo) {
    return;
  }
  const int64_t now = clock_->CurrentTimeUs();
  uint32_t packets = 0;
  uint32_t octets = 0;
  {
    MutexLock lock(&sr_mutex_);
    packets = ++packets_sent_;
    octets = octets_sent_ += static_cast<uint32_t>(packet.payload_size);
    if (last_sr_time_us_ != 0 && now - last_sr_time_us_ <= 999999) return;
    last_sr_time_us_ = now;
  }
  SenderReport report;
  report.SetSenderSsrc(ssrc_);
  SenderInfo& info = report.sender_info();
  info.ssrc = ssrc_;
  const uint64_t ntp = clock_->ConvertTimestampToNtpTime(now);
  info.ntp_seconds = static_cast<uint32_t>(ntp >> 32);
  info.ntp_fraction = static_cast<uint32_t>(ntp);
  info.rtp_timestamp = rtp_timestamp_.TimestampAt(now);
  info.packet_count = packets;
  info.octet_count = octets;
  const uint8_t* bytes = report.Build();
  if (bytes == nullptr || ice_path_.send(bytes, report.size()) < 0) {
    SV_LOG_WARN("Failed sending video RTCP sender report for SSRC {}", ssrc_);
  }
}

void VideoChannelSend::OnReceiverReport(const ReportBlock& block) {
  SV_LOG_WARN("r_ssrc [{}], f_lost [{}], c_lost [{}], h_seq [{}], jitter [{}], lsr [{}], dlsr [{}] ",
              block.source_ssrc, block.fraction_lost / 255.0, block.cumulative_lost,
              block.extended_highest_sequence_number, block.jitter, block.last_sr, block.delay_since_last_sr);
}

void VideoChannelSend::Destroy() {
  if (auto state = fec_state_) state->enabled.store(false, std::memory_order_release);
  if (pacer_) pacer_->UnregisterVideoSsrc(ssrc_);
  if (history_queue_) {
    stopped_.store(true, std::memory_order_release);
    {
      MutexLock lock(&nack_mutex_);
      pending_nacks_.clear();
      nack_processing_scheduled_ = false;
    }
    history_queue_->Clear();
    history_queue_->Stop();
  }
}

// Retransmission.

void VideoChannelSend::OnReceiveNack(const std::vector<uint16_t>& sequence_numbers) {
  if (!rtx_enabled_ || !history_queue_ || sequence_numbers.empty()) return;
  {
    MutexLock lock(&nack_mutex_);
    if (stopped_.load(std::memory_order_acquire)) return;
    for (uint16_t seq : sequence_numbers) {
      if (pending_nacks_.size() > kMaxPendingNacks) break;
      pending_nacks_.insert(seq);
    }
    if (nack_processing_scheduled_ || pending_nacks_.empty()) return;
    nack_processing_scheduled_ = true;
  }
  if (!PostHistoryTask([this] { ProcessPendingNacks(); })) {
    MutexLock lock(&nack_mutex_);
    nack_processing_scheduled_ = false;
  }
}

void VideoChannelSend::ProcessPendingNacks() {
  std::vector<uint16_t> batch;
  {
    MutexLock lock(&nack_mutex_);
    if (stopped_.load(std::memory_order_acquire)) {
      pending_nacks_.clear();
      nack_processing_scheduled_ = false;
      return;
    }
    auto it = pending_nacks_.begin();
    while (it != pending_nacks_.end() && batch.size() < kNackBatchSize) {
      batch.push_back(*it);
      it = pending_nacks_.erase(it);
    }
  }
  for (uint16_t seq : batch) {
    if (stopped_.load(std::memory_order_acquire)) break;
    if (ReSendPacket(seq) < 0) SV_LOG_WARN("Failed resending RTP packet {}", seq);
  }
  {
    MutexLock lock(&nack_mutex_);
    if (stopped_.load(std::memory_order_acquire)) {
      pending_nacks_.clear();
      nack_processing_scheduled_ = false;
      return;
    }
    if (pending_nacks_.empty()) {
      nack_processing_scheduled_ = false;
      return;
    }
  }
  if (!PostHistoryTask([this] { ProcessPendingNacks(); })) {
    MutexLock lock(&nack_mutex_);
    nack_processing_scheduled_ = false;
  }
}

int VideoChannelSend::ReSendPacket(uint16_t sequence_number) {
  if (!rtx_enabled_ || !pacer_) return -1;
  bool found = false;
  auto rtx = history_.PrepareRetransmission(
      sequence_number, [&](const webrtc::RtpPacketToSend& stored) -> std::unique_ptr<webrtc::RtpPacketToSend> {
        found = true;
        auto packet = std::make_unique<webrtc::RtpPacketToSend>(stored);
        packet->ssrc = rtx_ssrc_;
        packet->payload_type = stored.payload_type == rtp::H265 ? rtp::H265_RTX : rtp::RTX;
        packet->retransmitted_sequence_number = stored.sequence_number;
        packet->original_ssrc = stored.ssrc;
        if (!packet->BuildRtxPacket()) return nullptr;
        packet->SetKind(webrtc::RtpPacketToSend::Kind::kRetransmission);
        return packet;
      });
  if (!found) return 0;
  if (!rtx) {
    SV_LOG_WARN("Failed building RTX packet for OSN {}", sequence_number);
    return -1;
  }
  rtx->SetKind(webrtc::RtpPacketToSend::Kind::kRetransmission);
  const int rc = pacer_->EnqueuePacket(std::move(rtx));
  if (rc < 0) history_.ClearPending(sequence_number);
  return rc;
}

void VideoChannelSend::OnRtpPacketSendFailed(const webrtc::RtpPacketToSend& packet) {
  if (!history_queue_ || stopped_.load(std::memory_order_acquire)) return;
  if (packet.retransmitted_sequence_number) {
    const uint16_t n = *packet.retransmitted_sequence_number;
    PostHistoryTask([this, n] {
      if (!stopped_.load(std::memory_order_acquire)) history_.ClearPending(n);
    });
  } else if (packet.kind == webrtc::RtpPacketToSend::Kind::kVideo) {
    auto copy = std::make_shared<std::unique_ptr<webrtc::RtpPacketToSend>>(
        std::make_unique<webrtc::RtpPacketToSend>(packet));
    PostHistoryTask([this, copy] {
      if (!stopped_.load(std::memory_order_acquire)) history_.PutRtpPacket(std::move(*copy), clock_->CurrentTimeUs());
    });
  }
}

void VideoChannelSend::OnRttUpdate(int64_t rtt_ms) {
  if (rtt_ms < 1 || rtt_ms > 2000) return;
  if (!history_queue_ || stopped_.load(std::memory_order_acquire)) return;
  PostHistoryTask([this, rtt_ms] {
    if (!stopped_.load(std::memory_order_acquire)) history_.SetRtt(rtt_ms * 1000);
  });
}

void VideoChannelSend::ResetSendState() {
  if (auto state = fec_state_) state->encoder.Reset();
  {
    MutexLock lock(&nack_mutex_);
    pending_nacks_.clear();
  }
  if (history_queue_ && !stopped_.load(std::memory_order_acquire)) {
    PostHistoryTask([this] {
      if (!stopped_.load(std::memory_order_acquire)) history_.Clear();
    });
  }
}

bool VideoChannelSend::RunOnHistoryQueue(std::function<void(RtpPacketHistory&)> probe) {
  auto done = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
  auto ran = std::make_shared<bool>(false);
  if (!PostHistoryTask([this, probe, done, ran] {
        probe(history_);
        std::lock_guard<std::mutex> lock(done->first);
        *ran = true;
        done->second.notify_all();
      })) {
    return false;
  }
  std::unique_lock<std::mutex> lock(done->first);
  return done->second.wait_for(lock, std::chrono::seconds(5), [&] { return *ran; });
}

// Forward error correction.

void VideoChannelSend::SetFecProtection(const FecProtectionSettings& settings) {
  auto state = fec_state_;
  if (state && state->enabled.load(std::memory_order_acquire)) {
    state->encoder.UpdateSettings(settings, state->clock->CurrentTimeMs());
  }
}

void VideoChannelSend::ScheduleFecFlush(const std::shared_ptr<FecSendState>& state) {
  if (state->flush_scheduled || !state->enabled.load(std::memory_order_acquire)) return;
  const int64_t start = state->encoder.has_pending_group() ? state->encoder.group_start_ms() : -1;
  auto pacer = state->pacer.lock();
  if (!pacer || start == -1) return;
  state->flush_scheduled = true;
  int64_t delay = start + kFecGroupFlushMs - state->clock->CurrentTimeMs();
  if (delay < 1) delay = 1;
  const bool queued = pacer->PostDelayedTask(
      [state] {
        state->flush_scheduled = false;
        if (!state->enabled.load(std::memory_order_acquire)) return;
        auto repairs = state->encoder.FlushIfDue(state->repair_ssrc, state->clock->CurrentTimeMs());
        SendFecPackets(state, std::move(repairs));
        ScheduleFecFlush(state);
      },
      webrtc::TimeDelta::Millis(delay));
  if (!queued) state->flush_scheduled = false;
}

void VideoChannelSend::SendFecPackets(const std::shared_ptr<FecSendState>& state,
                                      std::vector<std::vector<uint8_t>> repairs) {
  auto pacer = state->pacer.lock();
  if (!pacer || !state->enabled.load(std::memory_order_acquire)) return;
  for (const auto& bytes : repairs) {
    auto packet = std::make_unique<webrtc::RtpPacketToSend>();
    if (!packet->Build(bytes.data(), bytes.size())) continue;
    packet->SetKind(webrtc::RtpPacketToSend::Kind::kFec);
    packet->capture_time = state->clock->CurrentTimeUs();
    packet->expiry_time = state->encoder.repair_deadline_ms() * 1000;
    packet->label = state->label;
    pacer->EnqueuePacket(std::move(packet));
  }
}

}  // namespace sorvane
