/*
 * Paces RTP towards a browser and reacts to its RTCP. outgoing() admits a frame as a whole or
 * drops it; Round(), run by the worker or PaceRound(), refills byte budgets from the controller's
 * rates and lets SendQueued() spend them. Sent packets stay in a history, from which incoming()
 * answers retransmission requests, while reports feed the controller. One mutex guards the shared
 * state, and SendQueued() gives it up while callbacks run. Frames of an SSRC are refused until
 * AddStream() has registered it.
 */
#include "transport/web_media_handler.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <system_error>
#include <utility>

#include "common/system_clock.h"

namespace sorvane {
namespace {

// A key frame may take this long to drain, while other frames get the shorter, adjustable queue
// window.
constexpr int64_t kKeyFrameWindowMs = 2000;
constexpr int32_t kMinQueueWindowMs = 250;
constexpr int32_t kMaxQueueWindowMs = 1000;
constexpr int64_t kMaxQueueDelayMs = 10000;
constexpr int64_t kAllowFrameDelayMs = 50;
constexpr int64_t kKeyFrameRequestGapMs = 500;
constexpr int64_t kFrozenKeyFrameGapMs = 2000;
constexpr auto kWorkerPeriod = std::chrono::milliseconds(5);
// One-byte-header extension block holding one three-byte element.
constexpr uint8_t kAbsSendTimeBlock[8] = {0xBE, 0xDE, 0x00, 0x01, WebMediaHandler::kAbsSendTimeId << 4 | 2, 0, 0, 0};

const uint8_t* Bytes(const rtc::Message& m) { return reinterpret_cast<const uint8_t*>(m.data()); }
uint8_t* Bytes(rtc::Message& m) { return reinterpret_cast<uint8_t*>(m.data()); }

uint16_t Read16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t Read32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

bool IsMedia(const rtc::message_ptr& m) { return m && m->type != rtc::Message::Control; }
bool IsRtp(const rtc::message_ptr& m) { return IsMedia(m) && m->size() >= 12; }
// The low four bits of the first byte count the four-byte CSRC entries after the fixed 12-byte
// header.
size_t CsrcEnd(const uint8_t* data) { return 12 + 4 * static_cast<size_t>(data[0] & 0x0F); }
bool HasExtension(const uint8_t* data) { return (data[0] & 0x10) != 0; }
// Queue accounting uses this charge both when adding and removing; the history counts plain
// message sizes. Mixing the two would make the unsigned totals drift or wrap.
uint64_t Charge(const rtc::Message& m) { return m.size() + WebMediaHandler::kPacketOverhead; }
uint64_t HistoryKey(uint32_t ssrc, uint16_t sequence) { return static_cast<uint64_t>(ssrc) * 65536 + sequence; }

// Queue bytes as milliseconds at the target rate.
int64_t DrainMs(uint64_t bytes, int32_t target_bps) {
  // Bytes times 8000 over bits per second gives milliseconds: 125,000 bytes at 1,000,000 bps take
  // 1000 ms. The lower bound of 1 avoids a division by zero.
  return static_cast<int64_t>(bytes * 8000 / static_cast<uint64_t>(std::max(target_bps, 1)));
}

// Inserts the abs-send-time block into a packet that has no extension.
void InsertAbsSendTime(rtc::Message& m) {
  const uint8_t* data = Bytes(m);
  if (HasExtension(data) || m.size() < CsrcEnd(data)) return;
  const size_t at = CsrcEnd(data);
  const auto* block = reinterpret_cast<const std::byte*>(kAbsSendTimeBlock);
  m.insert(m.begin() + static_cast<std::ptrdiff_t>(at), block, block + sizeof(kAbsSendTimeBlock));
  // The insertion may have moved the buffer, so the pointer is fetched again before the extension
  // bit is set.
  Bytes(m)[0] |= 0x10;
}

// Stamps the element when the packet carries this handler's block.
void StampAbsSendTime(rtc::Message& m, int64_t wall_us) {
  uint8_t* data = Bytes(m);
  if (!HasExtension(data) || m.size() < CsrcEnd(data) + 8) return;
  uint8_t* block = data + CsrcEnd(data);
  // Another extension layout is left untouched, since the three bytes after the element header
  // would mean something else there.
  if (block[0] != 0xBE || block[1] != 0xDE || block[4] != kAbsSendTimeBlock[4]) return;
  const uint32_t value = web_rtp::AbsSendTime(wall_us);
  block[5] = static_cast<uint8_t>(value >> 16);
  block[6] = static_cast<uint8_t>(value >> 8);
  block[7] = static_cast<uint8_t>(value);
}

bool IsH265Irap(uint8_t first) {
  const int type = (first >> 1) & 0x3F;
  return type >= 16 && type <= 21;
}
bool IsH264Idr(uint8_t first) { return (first & 0x1F) == 5; }

// Walks length-prefixed aggregated units from `at`, each at least `min_size`.
template <typename Test>
bool AnyUnit(const uint8_t* payload, size_t size, size_t at, size_t min_size, Test test) {
  while (at + 2 <= size) {
    const size_t unit = Read16(payload + at);
    at += 2;
    // A unit that is too short or runs past the end stops the walk. Since min_size is at least 1
    // in both uses, payload[at] below is in range.
    if (unit < min_size || unit > size - at) return false;
    if (test(payload[at])) return true;
    at += unit;
  }
  return false;
}

}  // namespace

namespace web_rtp {

bool IsKeyFramePacket(const uint8_t* data, size_t size) {
  if (size < 12) return false;
  size_t start = CsrcEnd(data);
  if (HasExtension(data)) {
    if (size < start + 4) return false;
    // The extension's length field counts 32-bit words after its own four-byte header.
    start += 4 + 4 * static_cast<size_t>(Read16(data + start + 2));
  }
  if (size <= start) return false;
  const uint8_t* payload = data + start;
  const size_t n = size - start;
  switch (data[1] & 0x7F) {
    case 99:
      return n >= 2 && (payload[0] & 0x88) == 0x08;
    case 101: {
      const int type = (payload[0] >> 1) & 0x3F;
      if (type >= 16 && type <= 21) return true;
      // In a fragment the third byte holds the start bit and the real unit type. Only the first
      // fragment counts, so a key frame is recognised by its beginning.
      if (type == 49) return n >= 3 && (payload[2] & 0x80) != 0 && (payload[2] & 0x3F) >= 16 && (payload[2] & 0x3F) <= 21;
      // Aggregated H.265 units start after the two-byte payload header and have two-byte headers
      // themselves; for H.264 both are one byte.
      if (type == 48) return AnyUnit(payload, n, 2, 2, IsH265Irap);
      return false;
    }
    default: {
      const int type = payload[0] & 0x1F;
      if (type == 5) return true;
      if (type == 28) return n >= 2 && (payload[1] & 0x80) != 0 && IsH264Idr(payload[1]);
      if (type == 24) return AnyUnit(payload, n, 1, 1, IsH264Idr);
      return false;
    }
  }
}

uint32_t AbsSendTime(int64_t wall_us) {
  const uint64_t t = static_cast<uint64_t>(wall_us);
  const uint64_t seconds = t / 1000000;
  // The result is seconds in fixed point with 18 fraction bits, cut to 24 bits, so it wraps every
  // 64 seconds. 1,500,000 us gives 262,144 + 131,072 = 393,216.
  const uint64_t fraction = ((t % 1000000) << 18) / 1000000;
  return static_cast<uint32_t>(((seconds << 18) + fraction) & 0xFFFFFF);
}

}  // namespace web_rtp

WebMediaHandler::WebMediaHandler() : WebMediaHandler(Options{}) {}

WebMediaHandler::WebMediaHandler(Options options)
    : steady_(std::move(options.steady)),
      wall_us_(std::move(options.wall_us)),
      controller_(NowMs()),
      previous_round_(NowMs()) {
  MutexLock lock(&mutex_);
  // Gives stats_ a target rate before the first round, because admission and queue delay already
  // divide by it.
  stats_ = controller_.Update(previous_round_, 0);
  if (!options.run_worker) return;
  try {
    // The worker first takes the mutex, so it cannot run a round before this constructor has
    // released it.
    worker_ = std::thread([this] { Run(); });
  } catch (const std::system_error& e) {
    throw std::system_error(e.code(), "thread constructor failed");
  }
}

WebMediaHandler::~WebMediaHandler() { Stop(); }

int64_t WebMediaHandler::NowMs() const { return WholeMs(ReadSteady(steady_).time_since_epoch()); }

// Takes the larger of the time the head has waited and the time the queue needs to drain, capped
// at 10 s. A head waiting 40 ms before 125,000 bytes at 1,000,000 bps gives 1000 ms. The caller
// holds the mutex.
int64_t WebMediaHandler::QueueDelay(int64_t now) const {
  if (queue_.empty()) return 0;
  const int64_t waited = now - queue_.front().enqueue_time;
  return std::min(std::max(waited, DrainMs(queued_bytes_, stats_.target_bps)), kMaxQueueDelayMs);
}

void WebMediaHandler::media(const rtc::Description::Media&) {}

void WebMediaHandler::incoming(rtc::message_vector& messages, const rtc::message_callback&) {
  MutexLock lock(&mutex_);
  if (stopping_) return;
  const int64_t now = NowMs();
  for (const auto& m : messages) {
    // Messages are only read here; the vector goes back to the caller unchanged.
    if (m && m->type == rtc::Message::Control) OnRtcp(*m, now);
  }
}

void WebMediaHandler::outgoing(rtc::message_vector& messages, const rtc::message_callback& send) {
  const auto keep_control = [&messages] {
    // Queued media must leave the vector, or it would be sent now and again by SendQueued().
    std::erase_if(messages, [](const rtc::message_ptr& m) { return IsMedia(m); });
  };
  MutexLock lock(&mutex_);
  if (stopping_) {
    messages.clear();
    return;
  }
  const int64_t now = NowMs();
  bool key = false;
  uint32_t ssrc = 0;
  uint64_t frame_bytes = 0;
  for (const auto& m : messages) {
    if (!IsRtp(m)) continue;
    // The block goes in before the packet is charged, so its eight bytes count towards the queue.
    // The time is filled in on sending.
    InsertAbsSendTime(*m);
    // One call is treated as one frame of one stream: the last SSRC read stands for the packets,
    // and one key packet makes the whole frame a key frame.
    ssrc = Read32(Bytes(*m) + 8);
    key = key || web_rtp::IsKeyFramePacket(Bytes(*m), m->size());
    frame_bytes += Charge(*m);
  }
  const int64_t window = key ? kKeyFrameWindowMs : queue_window_ms_;
  const auto state = streams_.find(ssrc);
  // After a loss in the queue, delta frames are useless to the decoder, so they are dropped until
  // a key frame arrives.
  if (state == streams_.end() || frame_bytes == 0 || (state->second.waiting_for_key_frame && !key)) {
    keep_control();
    return;
  }
  const uint64_t total = queued_bytes_ + frame_bytes;
  // The check covers the whole frame before anything is queued, so a frame is never admitted in
  // part.
  if (total > kQueueLimitBytes || DrainMs(total, stats_.target_bps) > window) {
    OnQueueOverflow(ssrc, now, true, key);
    keep_control();
    return;
  }
  if (key) {
    // A key frame does not depend on what came before, so older packets of this stream leave the
    // queue and the history.
    FlushStream(ssrc);
    WebStreamState& s = streams_[ssrc];
    s.waiting_for_key_frame = false;
    s.key_frame_requested = false;
    s.overflow_count = 0;
    s.overflow_scale = 1.0;
  }
  for (const auto& m : messages) {
    if (!IsRtp(m)) continue;
    // The packets of a frame share one deadline, and they keep the callback because sending
    // happens after this call has returned.
    queue_.push_back({m, send, ssrc, now, now + window, false});
    queued_bytes_ += Charge(*m);
  }
  keep_control();
  wake_up_.NotifyOne();
}

void WebMediaHandler::AddStream(uint32_t ssrc, std::shared_ptr<rtc::RtcpSrReporter> reporter) {
  MutexLock lock(&mutex_);
  // Registering an SSRC again replaces its reporter and keeps the rest of its state.
  streams_[ssrc].reporter = std::move(reporter);
}

bool WebMediaHandler::AllowFrame(uint32_t ssrc) {
  MutexLock lock(&mutex_);
  const auto state = streams_.find(ssrc);
  if (state == streams_.end() || stopping_) return false;
  const int64_t now = NowMs();
  // The controller starts with the first frame offered; until then Round() leaves stats_ as the
  // constructor set it.
  if (!controller_started_) {
    controller_.Start(now);
    controller_started_ = true;
  }
  // Set even when the frame is refused, so a throttled stream still counts as active in
  // GetStats().
  state->second.last_frame = now;
  return QueueDelay(now) < kAllowFrameDelayMs;
}

bool WebMediaHandler::TakeKeyFrameRequest(uint32_t ssrc) {
  MutexLock lock(&mutex_);
  const auto state = streams_.find(ssrc);
  if (state == streams_.end()) return false;
  WebStreamState& s = state->second;
  const int64_t now = NowMs();
  if (!(s.key_frame_requested || s.waiting_for_key_frame)) return false;
  // At most one forced key frame per 500 ms; a negative time means none so far. A request that
  // comes too early stays pending.
  if (s.last_forced_key_frame >= 0 && now - s.last_forced_key_frame < kKeyFrameRequestGapMs) return false;
  s.last_forced_key_frame = now;
  // waiting_for_key_frame stays set until outgoing() admits a key frame, so the request repeats
  // after the gap if the first one got lost.
  s.key_frame_requested = false;
  return true;
}

WebRateStats WebMediaHandler::GetStats(uint32_t ssrc) {
  MutexLock lock(&mutex_);
  WebRateStats stats = stats_;
  if (ssrc == 0) return stats;
  const int64_t now = NowMs();
  // During the first second of the clock the limit is -1, so a frame at time 0 still counts.
  const int64_t since = now < 1000 ? -1 : now - 1000;
  const auto active = std::count_if(streams_.begin(), streams_.end(),
                                    [since](const auto& entry) { return entry.second.last_frame > since; });
  // Streams with a frame in the last second share the video rate equally: 3,000,000 bps over three
  // gives 1,000,000 each, with a floor of 16,000.
  stats.video_bps = std::max(stats.video_bps / static_cast<int32_t>(std::max<std::ptrdiff_t>(active, 1)), 16000);
  const auto state = streams_.find(ssrc);
  if (state != streams_.end()) {
    stats.decode_scale = state->second.overflow_scale * stats.decode_scale;
    stats.key_frame_scale = state->second.key_frame_budget;
  }
  return stats;
}

int32_t WebMediaHandler::QueueDelayMs() {
  MutexLock lock(&mutex_);
  return static_cast<int32_t>(QueueDelay(NowMs()));
}

void WebMediaHandler::SetQueueWindowMs(int32_t ms) {
  MutexLock lock(&mutex_);
  queue_window_ms_ = std::clamp(ms, kMinQueueWindowMs, kMaxQueueWindowMs);
}

bool WebMediaHandler::ConsumeAudioBudget(uint64_t bytes) {
  MutexLock lock(&mutex_);
  const double cost = static_cast<double>(bytes + kAudioOverhead);
  if (stopping_ || audio_budget_ < cost) return false;
  audio_budget_ -= cost;
  // This may push media_budget_ below zero; SendQueued() then waits until later rounds have
  // refilled it.
  media_budget_ -= cost;  // audio is never held back, but it slows video
  return true;
}

bool WebMediaHandler::OnBrowserReport(int64_t lost, int64_t packets, int32_t rtt_ms, bool frozen, double received_bps,
                                      double jitter_ms, double decode_ms, int32_t fps) {
  MutexLock lock(&mutex_);
  if (stopping_) return false;
  const int64_t now = NowMs();
  const bool accepted =
      controller_.OnBrowserReport(lost, packets, rtt_ms, frozen, now, received_bps, jitter_ms, decode_ms, fps);
  // A frozen picture needs a key frame, but repeated reports ask for one at most every 2 s per
  // stream.
  if (accepted && frozen) {
    for (auto& [ssrc, s] : streams_) {
      if (s.last_frozen_key_frame >= 0 && now - s.last_frozen_key_frame < kFrozenKeyFrameGapMs) continue;
      s.key_frame_requested = true;
      s.last_frozen_key_frame = now;
    }
  }
  return accepted;
}

void WebMediaHandler::Stop() {
  {
    // The inner scope releases the mutex before the join; the worker needs it to leave its wait
    // and would otherwise block forever.
    MutexLock lock(&mutex_);
    stopping_ = true;
    wake_up_.NotifyAll();
  }
  // A send callback may call Stop() on the worker itself, and a thread cannot join itself.
  if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
  MutexLock lock(&mutex_);
  queue_.clear();
  history_.clear();
  queued_bytes_ = 0;
  history_bytes_ = 0;
}

void WebMediaHandler::PaceRound() {
  MutexLock lock(&mutex_);
  if (!stopping_) Round(NowMs());
}

uint64_t WebMediaHandler::queued_bytes() {
  MutexLock lock(&mutex_);
  return queued_bytes_;
}

uint64_t WebMediaHandler::history_bytes() {
  MutexLock lock(&mutex_);
  return history_bytes_;
}

bool WebMediaHandler::HasStream(uint32_t ssrc) {
  MutexLock lock(&mutex_);
  return streams_.contains(ssrc);
}

WebStreamState WebMediaHandler::StreamState(uint32_t ssrc) {
  MutexLock lock(&mutex_);
  const auto state = streams_.find(ssrc);
  return state == streams_.end() ? WebStreamState{} : state->second;
}

bool WebMediaHandler::Known(const uint8_t* ssrc) const { return streams_.contains(Read32(ssrc)); }

// Walks a compound message packet by packet. A wrong version, a length past the end or invalid
// padding ends the walk, because the start of the next packet is then unknown. The caller holds
// the mutex.
void WebMediaHandler::OnRtcp(const rtc::Message& message, int64_t now) {
  const uint8_t* data = Bytes(message);
  size_t rest = message.size();
  while (rest >= 4) {
    const uint8_t* p = data;
    const size_t length_words = Read16(p + 2);
    // The length field is in 32-bit words minus one.
    const size_t packet_size = (length_words + 1) * 4;
    if ((p[0] >> 6) != 2 || packet_size > rest) return;
    size_t body = packet_size;
    if ((p[0] & 0x20) != 0) {
      const size_t padding = p[packet_size - 1];
      // The last byte counts the padding, which may not reach into the four-byte header.
      if (padding < 1 || padding > length_words * 4) return;
      body -= padding;
    }
    data += packet_size;
    rest -= packet_size;
    const int count = p[0] & 0x1F;
    switch (p[1]) {
      case 200:
      case 201: {
        // Report blocks follow the header and SSRC, and in a sender report also 20 bytes of sender
        // information: 8 + 20 = 28.
        const size_t first = p[1] == 200 ? 28 : 8;
        for (int i = 0; i < count && first + 24 * static_cast<size_t>(i + 1) <= body; ++i) {
          const uint8_t* block = p + first + 24 * static_cast<size_t>(i);
          if (Known(block)) OnReportBlock(block, now);
        }
        break;
      }
      case 206:
        if (count == 15 && body > 19 && std::memcmp(p + 12, "REMB", 4) == 0) {
          const size_t n = p[16];
          if (n == 0 || body < 20 + 4 * n) break;
          bool any = false;
          for (size_t i = 0; i < n && !any; ++i) any = Known(p + 20 + 4 * i);
          if (!any) break;
          const int exponent = p[17] >> 2;
          const uint64_t mantissa = static_cast<uint64_t>(p[17] & 3) << 16 | Read16(p + 18);
          constexpr uint64_t kMax = 2147483647;
          // The 18-bit mantissa shifted by up to 31 fits in 64 bits; larger exponents are set to
          // the maximum, as the shift could become undefined. Mantissa 125,000 with exponent 4
          // gives 2,000,000 bps.
          const uint64_t bitrate = exponent >= 32 ? kMax : std::min(mantissa << exponent, kMax);
          controller_.OnRemb(static_cast<int32_t>(bitrate), now);
        } else if (count == 1 && body > 11) {
          const auto state = streams_.find(Read32(p + 8));
          if (state != streams_.end()) state->second.key_frame_requested = true;
        } else if (count == 4 && body > 19) {
          // These entries are eight bytes long and name their own target SSRC, so one packet can
          // ask several streams for a key frame.
          for (size_t at = 12; at + 8 <= body; at += 8) {
            const auto state = streams_.find(Read32(p + at));
            if (state != streams_.end()) state->second.key_frame_requested = true;
          }
        }
        break;
      case 205:
        if (count == 1 && body > 15 && Known(p + 8)) {
          const uint32_t ssrc = Read32(p + 8);
          for (size_t at = 12; at + 4 <= body; at += 4) {
            const uint16_t pid = Read16(p + at);
            const uint16_t mask = Read16(p + at + 2);
            Resend(ssrc, pid, now);
            // Bit n of the mask asks for packet pid + 1 + n: pid 100 with mask 0x0005 resends 100,
            // 101 and 103. The cast makes 65535 continue at 0.
            for (int bit = 0; bit < 16; ++bit) {
              if ((mask >> bit) & 1) Resend(ssrc, static_cast<uint16_t>(pid + 1 + bit), now);
            }
          }
        }
        break;
      default:
        break;
    }
  }
}

void WebMediaHandler::OnReportBlock(const uint8_t* block, int64_t now) {
  // The caller has checked that the stream is known, so this lookup does not create one.
  WebStreamState& s = streams_[Read32(block)];
  int32_t rtt = 0;
  const auto sent = s.sender_report_times.find(Read32(block + 16));
  if (sent != s.sender_report_times.end()) {
    // The peer's holding time is in 1/65536 s. Sent at 5000 ms, held for 6554 units (100 ms) and
    // received at 5200 ms, the round trip is 100 ms. Results outside 1 to 10,000 ms become 0,
    // meaning no measurement.
    const int64_t value = now - sent->second - static_cast<int64_t>(Read32(block + 20)) * 1000 / 65536;
    rtt = value >= 1 && value <= 10000 ? static_cast<int32_t>(value) : 0;
  }
  int64_t lost = static_cast<int64_t>(block[5]) << 16 | block[6] << 8 | block[7];
  // The loss count is a signed 24-bit number, as duplicates can make it negative: 0xFFFFFF becomes
  // -1.
  if (lost & 0x800000) lost -= 0x1000000;
  const uint32_t seq = Read32(block + 8);
  // Unsigned subtraction survives the wrap: from 0xFFFFFFFE to 3 is 5. A backward step gives a
  // huge value, which the limit of 1,000,000 rejects.
  const uint32_t advance = seq - s.baseline_sequence;
  const bool progress = seq != s.baseline_sequence && advance <= 1000000;
  if (s.has_report_baseline && progress) {
    controller_.OnReceiverReport(lost - s.baseline_lost, advance, rtt, now);
  } else if (!s.has_report_baseline || rtt > 0) {
    // The first report sets the baseline without claiming loss; a report without progress is still
    // passed on for its round trip.
    controller_.OnReceiverReport(0, 0, rtt, now);
  }
  if (s.has_report_baseline && !progress) return;
  s.has_report_baseline = true;
  s.baseline_sequence = seq;
  s.baseline_lost = lost;
}

void WebMediaHandler::Resend(uint32_t ssrc, uint16_t sequence, int64_t now) {
  const auto entry = history_.find(HistoryKey(ssrc, sequence));
  if (entry == history_.end()) return;
  SentPacket& sent = entry->second;
  const uint64_t size = Charge(*sent.packet.message);
  const int64_t gap = std::max(stats_.rtt_ms, 30);
  // A packet is resent at most twice, at least a round trip or 30 ms apart, and only while it is
  // recent, within its deadline and covered by the retransmission budget and the queue limit.
  if (sent.resend_count >= 2 || now - sent.send_time > kHistoryMs || sent.packet.deadline <= now ||
      (sent.last_resend >= 0 && now - sent.last_resend < gap) || retransmission_budget_ < static_cast<double>(size) ||
      queued_bytes_ + size > kQueueLimitBytes) {
    return;
  }
  retransmission_budget_ -= static_cast<double>(size);
  sent.last_resend = now;
  sent.resend_count += 1;
  // Resends go ahead of fresh packets but keep the original deadline, since a late repair no
  // longer helps the picture.
  queue_.push_front({sent.packet.message, sent.packet.send, ssrc, now, sent.packet.deadline, true});
  queued_bytes_ += size;
  wake_up_.NotifyOne();
}

void WebMediaHandler::OnQueueOverflow(uint32_t ssrc, int64_t now, bool scale_down, bool key) {
  const auto state = streams_.find(ssrc);
  if (state == streams_.end()) return;
  WebStreamState& s = state->second;
  s.waiting_for_key_frame = true;
  s.key_frame_requested = true;
  if (scale_down) {
    // Halves with each overflow down to 0.125: 1, 0.5, 0.25, 0.125. An admitted key frame resets
    // it to 1.
    s.overflow_scale = std::max(0.5 * s.overflow_scale, 0.125);
    s.last_overflow = now;
    if (key) {
      controller_.OnPipelineCongestion(now);
      if (s.last_budget_cut < 0 || now - s.last_budget_cut >= 1000) {
        // The first refused key frame is merely counted; another one without an admitted key frame
        // in between halves the key frame budget. Cuts are at least a second apart, so a burst
        // counts once.
        if (s.overflow_count++ > 0) s.key_frame_budget = std::max(0.5 * s.key_frame_budget, 0.125);
        s.last_budget_cut = now;
        s.target_at_budget_cut = stats_.target_bps;
      }
    }
  }
  FlushStream(ssrc);
}

// Removes one stream from the queue and the history and corrects both byte totals, each in its own
// unit. The mutex must be held.
void WebMediaHandler::FlushStream(uint32_t ssrc) {
  uint64_t queued = 0;
  std::erase_if(queue_, [ssrc, &queued](const QueuedPacket& q) {
    if (q.ssrc != ssrc) return false;
    queued += Charge(*q.message);
    return true;
  });
  queued_bytes_ -= queued;
  uint64_t kept = 0;
  std::erase_if(history_, [ssrc, &kept](const auto& entry) {
    if (entry.second.packet.ssrc != ssrc) return false;
    kept += entry.second.packet.message->size();
    return true;
  });
  history_bytes_ -= kept;
}

void WebMediaHandler::RecordSenderReport(const rtc::Message& message) {
  if (message.size() < 28 || Bytes(message)[1] != 200) return;
  // Reached from the reporter's callback while SendQueued() has released the mutex, so it takes
  // the lock itself.
  MutexLock lock(&mutex_);
  const auto state = streams_.find(Read32(Bytes(message) + 4));
  if (stopping_ || state == streams_.end()) return;
  auto& times = state->second.sender_report_times;
  // Bounds the map at 16 entries by starting over; a report that refers to a forgotten time yields
  // no round trip.
  if (times.size() > 15) times.clear();
  // Bytes 10 to 13 are the middle half of the NTP time, the value a report block echoes and
  // OnReportBlock() looks up.
  times[Read32(Bytes(message) + 10)] = NowMs();
}

void WebMediaHandler::Round(int64_t now) {
  if (controller_started_) stats_ = controller_.Update(now, QueueDelay(now));
  // Limiting the step to 50 ms keeps a delayed worker from earning a large burst.
  const double dt = static_cast<double>(std::clamp<int64_t>(now - previous_round_, 0, 50)) / 1000.0;
  previous_round_ = now;
  const double rate = stats_.target_bps / 8.0;
  audio_budget_ = std::min(audio_budget_ + stats_.audio_bps / 8.0 * dt, 1200.0);
  // At 2,000,000 bps, 5 ms adds 1250 bytes. The cap of 10 ms of traffic, here 2500 bytes, but no
  // less than 2400, limits what can go out at once after idling.
  media_budget_ = std::min(media_budget_ + rate * dt, std::max(0.01 * rate, 2400.0));
  retransmission_budget_ = std::min(retransmission_budget_ + 0.2 * rate * dt, std::max(0.04 * rate, 1500.0));
  // Expiry and recovery come before sending, which can add to the history and change the queue
  // delay they look at.
  ExpireHistory(now);
  RecoverKeyFrameBudgets(now);
  SendQueued(now);
}

void WebMediaHandler::ExpireHistory(int64_t now) {
  for (auto entry = history_.begin(); entry != history_.end();) {
    const SentPacket& sent = entry->second;
    // Past the size limit, entries go in the container's iteration order until the total fits.
    if (now - sent.send_time > kHistoryMs || sent.packet.deadline <= now || history_bytes_ > kHistoryLimitBytes) {
      history_bytes_ -= sent.packet.message->size();
      entry = history_.erase(entry);
    } else {
      ++entry;
    }
  }
}

void WebMediaHandler::RecoverKeyFrameBudgets(int64_t now) {
  if (QueueDelay(now) >= 50 || stats_.loss_fraction > 0.02 || stats_.feedback_age_ms >= 1500) return;
  for (auto& [ssrc, s] : streams_) {
    // The target must have grown by more than half since the cut: after a cut at 1,000,000 bps it
    // has to exceed 1,500,000. The budget then doubles, and setting last_budget_cut again makes
    // the next doubling wait more than 5 s.
    if (s.key_frame_budget >= 1 || s.waiting_for_key_frame || (s.last_budget_cut >= 0 && now - s.last_budget_cut <= 5000) ||
        !(s.target_at_budget_cut * 1.5 < stats_.target_bps)) {
      continue;
    }
    s.key_frame_budget = std::min(2 * s.key_frame_budget, 1.0);
    s.last_budget_cut = now;
  }
}

void WebMediaHandler::SendQueued(int64_t now) {
  while (!queue_.empty() && !stopping_) {
    // A copy, because the entry is popped below and the queue can change while the mutex is
    // released.
    QueuedPacket head = queue_.front();
    const uint64_t size = Charge(*head.message);
    if (now >= head.deadline) {
      // A late resend is dropped alone. The test for an unknown stream matters, because
      // OnQueueOverflow() would return without removing anything and the loop would not end.
      if (head.retransmission || !streams_.contains(head.ssrc)) {
        queue_.pop_front();
        queued_bytes_ -= size;
      } else {
        OnQueueOverflow(head.ssrc, now, true, false);
      }
      continue;
    }
    // The head waits for budget and holds back the packets behind it, which keeps the order across
    // streams.
    if (media_budget_ < static_cast<double>(size)) return;
    queue_.pop_front();
    queued_bytes_ -= size;
    media_budget_ -= static_cast<double>(size);
    std::shared_ptr<rtc::RtcpSrReporter> reporter;
    if (!head.retransmission) {
      rtc::Message& m = *head.message;
      StampAbsSendTime(m, wall_us_ ? wall_us_() : SystemClock::RealtimeNanos() / 1000);
      WebStreamState& s = streams_[head.ssrc];
      if (!s.sequence_started) {
        s.next_sequence = Read16(Bytes(m) + 2);
        s.sequence_started = true;
      }
      // Numbers are given out on sending, so frames dropped from the queue leave no gaps that the
      // browser would report as loss. The first packet sets the start.
      const uint16_t sequence = s.next_sequence++;
      Bytes(m)[2] = static_cast<uint8_t>(sequence >> 8);
      Bytes(m)[3] = static_cast<uint8_t>(sequence);
      const uint64_t key = HistoryKey(head.ssrc, sequence);
      const auto older = history_.find(key);
      // Sequence numbers repeat after 65,536 packets; the replaced entry's size must leave the
      // total first.
      if (older != history_.end()) history_bytes_ -= older->second.packet.message->size();
      history_.insert_or_assign(key, SentPacket{head, now});
      history_bytes_ += m.size();
      reporter = s.reporter;
    }
    // Callbacks run without the mutex, because RecordSenderReport() and other methods they may
    // call take it. The queue, the streams and stopping_ may therefore have changed once it is
    // locked again.
    mutex_.Unlock();
    bool threw = false;
    try {
      head.send(head.message);
      if (reporter) {
        rtc::message_vector batch{head.message};
        const rtc::message_callback& send = head.send;
        reporter->outgoing(batch, [this, &send](rtc::message_ptr report) {
          if (report) RecordSenderReport(*report);
          send(std::move(report));
        });
      }
    } catch (...) {
      // The exception stops here, so the mutex is locked again before it is released by its owner,
      // and the worker thread survives.
      threw = true;
    }
    mutex_.Lock();
    if (threw) {
      // A failed send breaks the stream like an overflow, so it is flushed and needs a key frame,
      // but its scale stays as the rate was not at fault.
      OnQueueOverflow(head.ssrc, now, false, false);
    } else {
      controller_.OnBytesSent(size);
    }
  }
}

void WebMediaHandler::Run() {
  MutexLock lock(&mutex_);
  while (!stopping_) {
    // A steady deadline: wall-clock steps must not stall or rush the pacing.
    wake_up_.WaitUntil(mutex_, std::chrono::steady_clock::now() + kWorkerPeriod);
    // Stop() may have ended the wait, so the flag is checked again before a round starts.
    if (stopping_) break;
    Round(NowMs());
  }
}

}  // namespace sorvane
