#include "ice/punch_packet_limiter.h"

#include <algorithm>

namespace sorvane {

PunchProbeBudget::PunchProbeBudget(uint32_t probe_pps, uint32_t burst_packets, uint32_t probe_packet_budget,
                                   uint32_t rounds_allowed, int64_t now_ms)
    : total_budget_(probe_packet_budget),
      // Part of the budget stays free so the peer's probes can still be answered.
      probe_share_(probe_packet_budget - std::min<uint32_t>(probe_packet_budget / 8, 32)),
      rounds_allowed_(rounds_allowed) {
  bucket_.Init(probe_pps, burst_packets, now_ms);
}

bool PunchProbeBudget::CanSend(bool acknowledgement) const {
  if (sent_total_ >= total_budget_) return false;
  return acknowledgement || sent_probes_ < probe_share_;
}

bool PunchProbeBudget::Consume(int64_t now_ms, bool acknowledgement) {
  if (!CanSend(acknowledgement) || !bucket_.TryTake(now_ms)) return false;
  ++sent_total_;
  if (!acknowledgement) ++sent_probes_;
  return true;
}

void PunchProbeBudget::StartRetryRound() {
  sent_total_ = 0;
  sent_probes_ = 0;
  ++rounds_used_;
}

PunchPacketLimiter::PunchPacketLimiter() {
  MutexLock lock(&mutex_);
  bucket_.Init(kFramesPerSecond, kBurstFrames, 0);
}

PunchPacketLimiter& PunchPacketLimiter::Instance() {
  static PunchPacketLimiter limiter;
  return limiter;
}

uint64_t PunchPacketLimiter::Register() {
  MutexLock lock(&mutex_);
  if (ids_.size() >= kMaxRuntimes || last_id_ == UINT64_MAX) return 0;
  ids_.insert(++last_id_);
  return last_id_;
}

void PunchPacketLimiter::Unregister(uint64_t id) {
  MutexLock lock(&mutex_);
  ids_.erase(id);
  std::erase_if(waiting_, [id](const Waiting& w) { return w.id == id; });
}

bool PunchPacketLimiter::Acquire(uint64_t id, bool acknowledgement, int64_t now_ms) {
  MutexLock lock(&mutex_);
  if (!ids_.contains(id)) return false;
  const auto mine = std::find_if(waiting_.begin(), waiting_.end(), [id](const Waiting& w) { return w.id == id; });
  if (mine != waiting_.end()) {
    mine->acknowledgement = acknowledgement;
  } else {
    waiting_.push_back({id, acknowledgement});
  }
  auto served = std::find_if(waiting_.begin(), waiting_.end(), [](const Waiting& w) { return w.acknowledgement; });
  if (served == waiting_.end()) served = waiting_.begin();
  if (served->id != id || !bucket_.TryTake(now_ms)) return false;
  waiting_.erase(served);
  return true;
}

size_t PunchPacketLimiter::registered() const {
  MutexLock lock(&mutex_);
  return ids_.size();
}

PunchLimiterTicket& PunchLimiterTicket::operator=(PunchLimiterTicket&& other) noexcept {
  if (this != &other) {
    Release();
    limiter_ = other.limiter_;
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

void PunchLimiterTicket::Release() {
  if (id_ != 0 && limiter_) limiter_->Unregister(id_);
  id_ = 0;
}

}  // namespace sorvane
