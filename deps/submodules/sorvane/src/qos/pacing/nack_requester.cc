/*
 * Finds gaps in 16-bit sequence numbers and decides which missing packets to request again, and
 * when. OnReceivedPacket adds gaps to nack_list_, removes late arrivals and returns first requests
 * that are already due; PrepareNackBatch collects due entries and marks them pending. The caller
 * must hand each batch to OnNacksSent, sent or not, because pending entries are skipped until
 * then. NextNackTime tells when an entry next falls due, and TakeKeyFrameRequest reports that the
 * list overflowed.
 */
#include "qos/pacing/nack_requester.h"

#include <algorithm>

#include "common/logger.h"

namespace sorvane {

using webrtc::TimeDelta;
using webrtc::Timestamp;

namespace {
constexpr TimeDelta kDefaultNackDelay = TimeDelta::Millis(10);
constexpr TimeDelta kMinBatchSpacing = TimeDelta::Millis(20);
}  // namespace

bool IsNewerSequenceNumber(uint16_t b, uint16_t a) {
  const uint16_t diff = static_cast<uint16_t>(b - a);
  // Numbers wrap, so newer means less than half the range ahead: 2 is newer than 65534 because the
  // difference is 4. At exactly half the range the plain value decides, so one of the two orders
  // holds and not both.
  if (diff == 0x8000) return b > a;
  return diff != 0 && diff < 0x8000;
}

void ReorderHistogram::Add(int value) {
  const int bucket = std::clamp(value, 0, kBuckets - 1);
  if (samples_.size() == kMaxSamples) {
    // Once full, samples_ is a ring whose write position points at the oldest sample; its count
    // must leave the histogram before the slot is reused.
    buckets_[samples_[write_position_]] -= 1;
    samples_[write_position_] = bucket;
  } else {
    samples_.push_back(bucket);
  }
  buckets_[bucket] += 1;
  write_position_ = (write_position_ + 1) % kMaxSamples;
}

int ReorderHistogram::InverseCdf(float probability) const {
  if (probability <= 0 || samples_.empty()) return 0;
  float sum = 0;
  for (int i = 0; i < kBuckets; ++i) {
    sum += static_cast<float>(buckets_[i]) / static_cast<float>(samples_.size());
    // The result is one more than the bucket reached: for samples 1, 1 and 4 and a probability of
    // 0.5, bucket 1 brings the sum to 0.67 and 2 is returned.
    if (sum >= probability) return i + 1;
  }
  return kBuckets;
}

NackRequester::Batch NackRequester::OnReceivedPacket(uint16_t seq, bool recovered, bool* loss_event) {
  bool loss = false;
  Batch batch;
  if (!initialized_) {
    newest_ = seq;
    initialized_ = true;
  } else if (seq == newest_) {
    // Duplicate of the newest packet.
  } else if (IsNewerSequenceNumber(seq, newest_)) {
    if (!recovered) {
      loss = seq != static_cast<uint16_t>(newest_ + 1);
      // The end is exclusive: with newest_ at 10 and packet 13 arriving, 11 and 12 are added.
      AddPacketsToNack(static_cast<uint16_t>(newest_ + 1), seq);
      newest_ = seq;
      batch = PrepareNackBatch(BatchMode::kSeqNumOnly);
    } else {
      // A recovered packet ahead of newest_ does not advance it. It is only remembered, so that
      // AddPacketsToNack skips it when the gap is found later.
      recovered_.insert(seq);
      const uint16_t limit = static_cast<uint16_t>(seq - kMaxPacketAge);
      recovered_.erase(recovered_.begin(), recovered_.lower_bound(limit));
    }
  } else {
    auto it = nack_list_.find(seq);
    if (it != nack_list_.end()) {
      // The round trip is measured only after a single request; after several it is unclear which
      // one the packet answers.
      if (recovered && it->second.retries == 1 && it->second.sent_at.IsFinite()) {
        UpdateRtt((clock_->Now() - it->second.sent_at).ms());
      }
      nack_list_.erase(it);
      loss = true;
    }
    // Recovered packets are left out, since their lateness comes from the retransmission and not
    // from reordering in the network.
    if (!recovered) reordering_.Add(static_cast<uint16_t>(newest_ - seq));
  }
  if (loss_event) *loss_event = loss;
  return batch;
}

void NackRequester::RemoveOlderThan(uint16_t seq) {
  nack_list_.erase(nack_list_.begin(), nack_list_.lower_bound(seq));
}

void NackRequester::AddPacketsToNack(uint16_t first, uint16_t end) {
  RemoveOlderThan(static_cast<uint16_t>(end - kMaxPacketAge));
  const uint16_t count = static_cast<uint16_t>(end - first);
  // On overflow the new gap is not added either; the key frame request takes the place of all
  // these retransmissions.
  if (nack_list_.size() + count > kMaxNackPackets) {
    nack_list_.clear();
    SV_LOG_WARN("NACK list full, clearing NACK list and requesting keyframe.");
    key_frame_request_ = true;
    return;
  }
  // The median reordering distance postpones the first request, giving packets that are merely out
  // of order a chance to arrive.
  const int wait = reordering_.NumValues() ? reordering_.InverseCdf(0.5f) : 0;
  const Timestamp now = clock_->Now();
  // Comparing with != carries the loop across the wrap: from 65534 to 1 it visits 65534, 65535 and
  // 0.
  for (uint16_t k = first; k != end; ++k) {
    if (recovered_.count(k)) continue;
    NackInfo info;
    info.seq = k;
    info.send_at_seq = static_cast<uint16_t>(k + wait);
    info.created_at = now;
    nack_list_[k] = info;
  }
}

TimeDelta NackRequester::NackDelay() const {
  if (!rtt_known_) return kDefaultNackDelay;
  // A quarter of the round trip, at most 10 ms: 20 ms gives 5, 80 ms gives 10.
  return std::min(TimeDelta::Millis(rtt_.ms() / 4), kDefaultNackDelay);
}

Timestamp NackRequester::DueTime(const NackInfo& info) const {
  Timestamp due = info.created_at + NackDelay();
  // Counts from the last attempt even if it failed, so a failing sender is not retried in a tight
  // loop.
  if (info.last_attempt.IsFinite()) due = std::max(due, info.last_attempt + kMinBatchSpacing);
  if (info.sent_at.IsFinite()) {
    double multiplier = 1;
    if (info.retries > 0) {
      if (rtt_known_) {
        // With a measured round trip of 50 ms, requests wait 50 ms after the first and second try
        // and 100 ms from the third on. Without a measurement the initial rtt_ is scaled by 2, 4
        // and then 8.
        multiplier = info.retries >= 3 ? 2 : 1;
      } else {
        multiplier = info.retries >= 3 ? 8 : info.retries == 2 ? 4 : 2;
      }
    }
    due = std::max(due, info.sent_at + rtt_ * multiplier);
  }
  return due;
}

NackRequester::Batch NackRequester::PrepareNackBatch(BatchMode mode) {
  Batch batch;
  const Timestamp now = clock_->Now();
  for (auto& [seq, info] : nack_list_) {
    if (info.pending) continue;
    // This mode makes first requests only, and only once newest_ has reached send_at_seq; repeats
    // are left to the other mode.
    if (mode == BatchMode::kSeqNumOnly &&
        (info.sent_at.IsFinite() || IsNewerSequenceNumber(info.send_at_seq, newest_))) {
      continue;
    }
    if (now < DueTime(info)) continue;
    batch.push_back(seq);
    info.pending = true;
  }
  return batch;
}

void NackRequester::OnNacksSent(const Batch& batch, bool sent) {
  const Timestamp now = clock_->Now();
  for (uint16_t seq : batch) {
    auto it = nack_list_.find(seq);
    // The packet may have arrived, or the list been cleared, between preparing the batch and this
    // call.
    if (it == nack_list_.end() || !it->second.pending) continue;
    it->second.pending = false;
    it->second.last_attempt = now;
    // A failed send uses up no retry and leaves sent_at alone.
    if (!sent) continue;
    it->second.retries += 1;
    it->second.sent_at = now;
    // After the last allowed retry the packet is given up. Entries are looked up by number on each
    // round, so erasing one does not disturb the loop.
    if (it->second.retries >= kMaxNackRetries) nack_list_.erase(it);
  }
}

void NackRequester::UpdateRtt(int64_t rtt_ms) {
  if (rtt_ms < 1 || rtt_ms > 2000) return;
  if (!rtt_known_) {
    rtt_ = TimeDelta::Millis(rtt_ms);
    rtt_known_ = true;
    return;
  }
  // One quarter new value, three quarters old, rounded up: 100 ms and a sample of 61 give (61 +
  // 300 + 3) / 4 = 91.
  rtt_ = TimeDelta::Millis((rtt_ms + 3 * rtt_.ms() + 3) / 4);
}

void NackRequester::ClearUpTo(uint16_t seq) {
  RemoveOlderThan(seq);
  recovered_.erase(recovered_.begin(), recovered_.lower_bound(seq));
}

Timestamp NackRequester::NextNackTime() const {
  Timestamp next = Timestamp::PlusInfinity();
  for (const auto& [seq, info] : nack_list_) {
    // Pending entries have no due time until OnNacksSent settles them; with nothing else listed
    // the result is plus infinity.
    if (!info.pending) next = std::min(next, DueTime(info));
  }
  return next;
}

std::optional<Timestamp> NackRequester::OldestNackCreatedTime(std::optional<uint16_t> limit) const {
  std::optional<Timestamp> oldest;
  for (const auto& [seq, info] : nack_list_) {
    // With a limit, only packets older than it count; the limit itself is excluded.
    if (limit && !IsNewerSequenceNumber(*limit, seq)) continue;
    if (!oldest || info.created_at < *oldest) oldest = info.created_at;
  }
  return oldest;
}

bool NackRequester::TakeKeyFrameRequest() {
  const bool request = key_frame_request_;
  // Clearing the flag on reading makes one overflow yield one key frame request.
  key_frame_request_ = false;
  return request;
}

std::vector<uint16_t> NackRequester::NackListForTesting() const {
  std::vector<uint16_t> seqs;
  for (const auto& [seq, info] : nack_list_) seqs.push_back(seq);
  return seqs;
}

}  // namespace sorvane
