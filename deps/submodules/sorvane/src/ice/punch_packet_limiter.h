#pragma once

// Metering of punch frames: each runtime's own budget and bucket, and the
// process-wide limiter that shares 200 frames per second among at most two
// runtimes, acknowledgements ahead of probes.

#include <cstdint>
#include <deque>
#include <set>

#include "common/mutex.h"
#include "common/thread_annotations.h"
#include "ice/punch_pacing.h"

namespace sorvane {

// One runtime's frames in the current round.
class PunchProbeBudget {
 public:
  PunchProbeBudget(uint32_t probe_pps, uint32_t burst_packets, uint32_t probe_packet_budget, uint32_t rounds_allowed,
                   int64_t now_ms);

  // Fails when the round's frames (or, for a probe, the probe share) are
  // used up or no token is there; otherwise takes one.
  bool Consume(int64_t now_ms, bool acknowledgement);
  // A whole token is there; takes nothing.
  bool HasToken(int64_t now_ms) { return bucket_.Refill(now_ms); }
  bool CanSend(bool acknowledgement) const;
  // A retry round starts its counts again but keeps the bucket as it is.
  void StartRetryRound();

  uint32_t sent_total() const { return sent_total_; }
  uint32_t sent_probes() const { return sent_probes_; }
  uint32_t probe_share() const { return probe_share_; }
  uint32_t rounds_used() const { return rounds_used_; }
  uint32_t rounds_allowed() const { return rounds_allowed_; }

 private:
  punch::ProbeBucket bucket_;
  uint32_t sent_total_ = 0;
  uint32_t sent_probes_ = 0;
  uint32_t total_budget_;
  uint32_t probe_share_;
  uint32_t rounds_used_ = 1;
  uint32_t rounds_allowed_;
};

class PunchPacketLimiter {
 public:
  static constexpr size_t kMaxRuntimes = 2;
  static constexpr uint32_t kFramesPerSecond = 200;
  static constexpr uint32_t kBurstFrames = 8;

  PunchPacketLimiter();

  static PunchPacketLimiter& Instance();

  // An id for a runtime that holds a plan; 0 when two are registered already.
  uint64_t Register();
  void Unregister(uint64_t id);
  bool Acquire(uint64_t id, bool acknowledgement, int64_t now_ms);

  size_t registered() const;

 private:
  struct Waiting {
    uint64_t id;
    bool acknowledgement;
  };

  mutable Mutex mutex_;
  std::set<uint64_t> ids_ GUARDED_BY(mutex_);
  uint64_t last_id_ GUARDED_BY(mutex_) = 0;
  std::deque<Waiting> waiting_ GUARDED_BY(mutex_);
  punch::ProbeBucket bucket_ GUARDED_BY(mutex_);
};

// Holds one limiter id; releasing or destroying it unregisters the id.
class PunchLimiterTicket {
 public:
  PunchLimiterTicket() = default;
  explicit PunchLimiterTicket(PunchPacketLimiter& limiter) : limiter_(&limiter), id_(limiter.Register()) {}
  ~PunchLimiterTicket() { Release(); }
  PunchLimiterTicket(PunchLimiterTicket&& other) noexcept : limiter_(other.limiter_), id_(other.id_) { other.id_ = 0; }
  PunchLimiterTicket& operator=(PunchLimiterTicket&& other) noexcept;
  PunchLimiterTicket(const PunchLimiterTicket&) = delete;
  PunchLimiterTicket& operator=(const PunchLimiterTicket&) = delete;

  void Release();
  uint64_t id() const { return id_; }
  bool Acquire(bool acknowledgement, int64_t now_ms) {
    return id_ != 0 && limiter_->Acquire(id_, acknowledgement, now_ms);
  }

 private:
  PunchPacketLimiter* limiter_ = nullptr;
  uint64_t id_ = 0;
};

}  // namespace sorvane
