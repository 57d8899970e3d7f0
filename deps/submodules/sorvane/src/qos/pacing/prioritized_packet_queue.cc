/*
 * Keeps packets per SSRC and hands them out by priority level, with streams taking turns inside a
 * level. Push files a packet under its stream and adds the stream to that level's rotation, from
 * which Pop serves the most urgent occupied level. Counts, sizes and waiting times are running
 * totals, so packets that are popped, purged or removed all go through DequeuePacketInternal.
 * Expiry has no timer: old packets are purged during Push and while the next occupied level is
 * looked up.
 */
#include "qos/pacing/prioritized_packet_queue.h"

#include <algorithm>

#include "common/logger.h"

namespace sorvane::webrtc {
namespace {

// Serves both as the shortest time between two sweeps in Push and as the minimum age of a stream,
// counted from its creation, before it can be erased.
constexpr TimeDelta kMaxIdleStreamAge = TimeDelta::Millis(500);

// Counts payload and padding only, without headers. The same sum is added on entry and subtracted
// on exit, so a packet's sizes must not change while it is queued.
DataSize PacketBytes(const RtpPacketToSend& p) {
  return DataSize::Bytes(static_cast<int64_t>(p.payload_size + p.padding_size));
}

int KindIndex(const RtpPacketToSend& p) { return static_cast<int>(*p.kind); }

}  // namespace

bool PrioritizedPacketQueue::StreamQueue::IsEmpty() const {
  for (const auto& level : packets) {
    if (!level.empty()) return false;
  }
  return true;
}

// The time limits are indexed by priority level. Levels 0 and 4, audio and padding, are infinite
// and do not expire.
PrioritizedPacketQueue::PrioritizedPacketQueue(Timestamp creation_time, bool split_retransmissions, TimeToLive ttl)
    : split_retransmissions_(split_retransmissions),
      time_to_live_{TimeDelta::PlusInfinity(), ttl.retransmission, ttl.video_retransmission, ttl.video,
                    TimeDelta::PlusInfinity()},
      last_update_time_(creation_time),
      last_culling_time_(creation_time) {}

PrioritizedPacketQueue::PrioritizedPacketQueue(Timestamp creation_time)
    : PrioritizedPacketQueue(creation_time, false, TimeToLive()) {}

PrioritizedPacketQueue::~PrioritizedPacketQueue() = default;

// A lower number is served first. Video and FEC share level 3, and with it one rotation and one
// time limit.
int PrioritizedPacketQueue::LevelOfKind(RtpPacketToSend::Kind kind) {
  switch (kind) {
    case RtpPacketToSend::Kind::kAudio:
      return 0;
    case RtpPacketToSend::Kind::kRetransmission:
      return 1;
    case RtpPacketToSend::Kind::kVideo:
    case RtpPacketToSend::Kind::kFec:
      return 3;
    case RtpPacketToSend::Kind::kPadding:
      return 4;
  }
  return 3;
}

// Level 2 is used only with splitting enabled and for retransmitted video; other retransmissions
// stay on level 1.
int PrioritizedPacketQueue::LevelOf(const RtpPacketToSend& packet) const {
  if (*packet.kind == RtpPacketToSend::Kind::kRetransmission && split_retransmissions_ &&
      packet.original_kind == RtpPacketToSend::OriginalKind::kVideo) {
    return 2;
  }
  return LevelOfKind(*packet.kind);
}

void PrioritizedPacketQueue::Push(Timestamp t, std::unique_ptr<RtpPacketToSend> packet) {
  auto& slot = streams_[packet->ssrc];
  if (!slot) slot = std::make_unique<StreamQueue>(t);
  StreamQueue* stream = slot.get();

  enqueue_times_.push_back(t);
  const int level = LevelOf(*packet);
  PurgeOldPacketsAtPriorityLevel(level, t);
  // Has to run before size_packets_ grows, or the new packet would be charged for time that passed
  // before it arrived.
  UpdateAverageQueueTime(t);

  QueuedPacket queued;
  // Shifting by the pause total so far lets the exit path subtract the whole total and keep only
  // pauses that fell within the packet's stay.
  queued.enqueue_time = t.IsPlusInfinity() ? Timestamp::PlusInfinity() : t - pause_time_sum_;
  // Still the new packet's entry, because the purge above erases only entries of packets queued
  // earlier.
  queued.enqueue_time_entry = std::prev(enqueue_times_.end());

  size_packets_ += 1;
  size_per_type_[KindIndex(*packet)] += 1;
  size_payload_ += PacketBytes(*packet);
  if (packet->key_frame) stream->key_frame_packets += 1;
  queued.packet = std::move(packet);

  // Read before the packet is added, so a stream is listed once per level however many packets it
  // holds there.
  const bool was_empty = stream->packets[level].empty();
  stream->packets[level].push_back(std::move(queued));
  if (was_empty) streams_by_priority_[level].push_back(stream);
  if (top_active_level_ == -1 || top_active_level_ > level) top_active_level_ = level;

  if (t - last_culling_time_ > kMaxIdleStreamAge) {
    for (auto it = streams_.begin(); it != streams_.end();) {
      // An empty stream is in no rotation, so erasing it leaves no dangling pointer in
      // streams_by_priority_.
      if (it->second->IsEmpty() && it->second->creation_time + kMaxIdleStreamAge < t) {
        it = streams_.erase(it);
      } else {
        ++it;
      }
    }
    last_culling_time_ = t;
  }
}

std::unique_ptr<RtpPacketToSend> PrioritizedPacketQueue::Pop() {
  if (size_packets_ == 0 || top_active_level_ < 0) return nullptr;
  auto& fifo = streams_by_priority_[top_active_level_];
  if (fifo.empty()) return nullptr;
  StreamQueue* stream = fifo.front();
  QueuedPacket queued = DequeuePacket(*stream, top_active_level_);
  DequeuePacketInternal(queued);
  fifo.pop_front();
  // A stream with more packets goes to the back of the rotation. With two streams A and B holding
  // two packets each, the order is A, B, A, B.
  if (stream->HasPacketsAt(top_active_level_)) {
    fifo.push_back(stream);
  } else {
    MaybeUpdateTopPriorityLevel();
  }
  return std::move(queued.packet);
}

PrioritizedPacketQueue::QueuedPacket PrioritizedPacketQueue::DequeuePacket(StreamQueue& stream, int level) {
  QueuedPacket queued = std::move(stream.packets[level].front());
  stream.packets[level].pop_front();
  if (!queued.packet) {
    SV_LOG_WARN("Packet is null");
  } else if (queued.packet->key_frame) {
    stream.key_frame_packets -= 1;
  }
  return queued;
}

void PrioritizedPacketQueue::DequeuePacketInternal(QueuedPacket& queued) {
  if (!queued.packet) {
    SV_LOG_WARN("Packet is null");
    return;
  }
  size_packets_ -= 1;
  size_per_type_[KindIndex(*queued.packet)] -= 1;
  size_payload_ -= PacketBytes(*queued.packet);
  TimeDelta in_queue = TimeDelta::PlusInfinity();
  if (!last_update_time_.IsPlusInfinity() && !queued.enqueue_time.IsMinusInfinity()) {
    // Example: a packet enqueued at 1000 ms after 20 ms of pauses is stored as 980. If it leaves
    // at 1100 ms with a pause total of 50 ms, the result is 1100 - 980 - 50 = 70 ms, which is 100
    // ms less the 30 ms paused meanwhile.
    in_queue = (last_update_time_ - queued.enqueue_time) - pause_time_sum_;
  }
  queue_time_sum_ -= in_queue;
  queued.packet->time_in_send_queue_us = in_queue.us();
  enqueue_times_.erase(queued.enqueue_time_entry);
}

void PrioritizedPacketQueue::MaybeUpdateTopPriorityLevel() {
  if (top_active_level_ != -1 && !streams_by_priority_[top_active_level_].empty()) return;
  for (int level = 0; level < kNumPriorityLevels; ++level) {
    // Purging during the search means that a level holding nothing but expired packets is passed
    // over.
    PurgeOldPacketsAtPriorityLevel(level, last_update_time_);
    if (!streams_by_priority_[level].empty()) {
      top_active_level_ = level;
      break;
    }
  }
  if (size_packets_ == 0) top_active_level_ = -1;
}

void PrioritizedPacketQueue::PurgeOldPacketsAtPriorityLevel(int level, Timestamp now) {
  const TimeDelta ttl = time_to_live_[level];
  if (ttl.IsInfinite()) return;
  auto& fifo = streams_by_priority_[level];
  for (auto it = fifo.begin(); it != fifo.end();) {
    StreamQueue* stream = *it;
    // Packets of a stream are in arrival order within a level, so the loop can stop at the first
    // one that is young enough.
    while (stream->HasPacketsAt(level) && now - stream->packets[level].front().enqueue_time > ttl) {
      QueuedPacket queued = DequeuePacket(*stream, level);
      if (queued.packet) {
        SV_LOG_INFO("Dropping old packet on SSRC: {} seq: {} time in queue: {} ms", queued.packet->ssrc,
                    queued.packet->sequence_number, (now - queued.enqueue_time).ms());
      }
      DequeuePacketInternal(queued);
    }
    if (!stream->HasPacketsAt(level)) {
      it = fifo.erase(it);
    } else {
      ++it;
    }
  }
}

// Looks at the stream whose turn is next, which need not hold the oldest packet of the level. The
// time returned is the stored one, shifted by the pause total.
Timestamp PrioritizedPacketQueue::LeadingPacketEnqueueTime(RtpPacketToSend::Kind kind) const {
  const int level = LevelOfKind(kind);
  const auto& fifo = streams_by_priority_[level];
  if (fifo.empty()) return Timestamp::MinusInfinity();
  return fifo.front()->packets[level].front().enqueue_time;
}

// These entries hold the original enqueue times in push order, across all streams and without the
// pause shift.
Timestamp PrioritizedPacketQueue::OldestEnqueueTime() const {
  return enqueue_times_.empty() ? Timestamp::MinusInfinity() : enqueue_times_.front();
}

TimeDelta PrioritizedPacketQueue::AverageQueueTime() const {
  if (size_packets_ == 0) return TimeDelta::Zero();
  return queue_time_sum_ / size_packets_;
}

// Each queued packet ages by the same step, so three packets over 10 ms add 30 ms to the sum
// without visiting any of them. Paused time goes to pause_time_sum_ instead.
void PrioritizedPacketQueue::UpdateAverageQueueTime(Timestamp now) {
  if (now == last_update_time_) return;
  const TimeDelta delta = now - last_update_time_;
  if (paused_) {
    pause_time_sum_ += delta;
  } else if (!queue_time_sum_.IsPlusInfinity()) {
    queue_time_sum_ += delta * static_cast<double>(size_packets_);
  }
  last_update_time_ = now;
}

void PrioritizedPacketQueue::SetPauseState(bool paused, Timestamp now) {
  // Books the time up to now under the old state before the state changes.
  UpdateAverageQueueTime(now);
  paused_ = paused;
}

void PrioritizedPacketQueue::EraseStream(std::deque<StreamQueue*>& fifo, StreamQueue* stream) {
  fifo.erase(std::remove(fifo.begin(), fifo.end(), stream), fifo.end());
}

std::vector<std::unique_ptr<RtpPacketToSend>> PrioritizedPacketQueue::RemovePacketsForSsrc(uint32_t ssrc) {
  std::vector<std::unique_ptr<RtpPacketToSend>> removed;
  auto it = streams_.find(ssrc);
  if (it != streams_.end()) {
    StreamQueue* stream = it->second.get();
    auto levels = std::move(stream->packets);
    stream->packets = {};
    // Reset by hand because this path skips DequeuePacket, which normally lowers the count.
    stream->key_frame_packets = 0;
    for (int level = 0; level < kNumPriorityLevels; ++level) {
      if (levels[level].empty()) continue;
      for (auto& queued : levels[level]) {
        DequeuePacketInternal(queued);
        if (queued.packet) removed.push_back(std::move(queued.packet));
      }
      EraseStream(streams_by_priority_[level], stream);
    }
  }
  // Runs after all levels are cleared, since the removed stream may have been the last one on the
  // top level.
  MaybeUpdateTopPriorityLevel();
  return removed;
}

// Answered from a counter kept per stream, so no queued packets are scanned; an unknown SSRC gives
// false.
bool PrioritizedPacketQueue::HasKeyFramePackets(uint32_t ssrc) const {
  auto it = streams_.find(ssrc);
  return it != streams_.end() && it->second->key_frame_packets > 0;
}

}  // namespace sorvane::webrtc
