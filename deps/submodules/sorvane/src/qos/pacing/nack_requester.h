#pragma once

// Receive side: decides which missing RTP sequence numbers to NACK and when,
// learns reordering, refines the RTT from answered NACKs, and asks for a key
// frame when the list would grow past its cap. Not thread-safe: the video
// receiver calls it under its own lock.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "qos/clock.h"
#include "qos/units.h"

namespace sorvane {

// Wrap-aware 16-bit ordering: b is ahead of a.
bool IsNewerSequenceNumber(uint16_t b, uint16_t a);

class ReorderHistogram {
 public:
  static constexpr int kBuckets = 10;
  static constexpr size_t kMaxSamples = 128;

  ReorderHistogram() : buckets_(kBuckets, 0) {}
  void Add(int value);
  int InverseCdf(float probability) const;
  size_t NumValues() const { return samples_.size(); }

 private:
  std::vector<uint64_t> buckets_;
  std::vector<int> samples_;
  size_t write_position_ = 0;
};

class NackRequester {
 public:
  enum class BatchMode { kSeqNumOnly, kTimeOnly };
  using Batch = std::vector<uint16_t>;

  static constexpr uint16_t kMaxPacketAge = 10000;
  static constexpr size_t kMaxNackPackets = 1000;
  static constexpr int kMaxNackRetries = 100;

  explicit NackRequester(std::shared_ptr<webrtc::Clock> clock) : clock_(std::move(clock)) {}

  Batch OnReceivedPacket(uint16_t seq, bool recovered, bool* loss_event = nullptr);
  Batch PrepareNackBatch(BatchMode mode);
  void OnNacksSent(const Batch& batch, bool sent);
  void UpdateRtt(int64_t rtt_ms);
  void ClearUpTo(uint16_t seq);
  webrtc::Timestamp NextNackTime() const;
  std::optional<webrtc::Timestamp> OldestNackCreatedTime(std::optional<uint16_t> limit = std::nullopt) const;
  bool TakeKeyFrameRequest();

  webrtc::TimeDelta rtt() const { return rtt_; }
  // The newest number that arrived itself (a recovered one does not move
  // it); the numbers after it are not listed yet even when missing.
  std::optional<uint16_t> newest() const { return initialized_ ? std::optional<uint16_t>(newest_) : std::nullopt; }
  size_t nack_list_size() const { return nack_list_.size(); }
  std::vector<uint16_t> NackListForTesting() const;

 private:
  struct SeqLess {
    bool operator()(uint16_t a, uint16_t b) const { return IsNewerSequenceNumber(b, a); }
  };
  struct NackInfo {
    uint16_t seq = 0;
    uint16_t send_at_seq = 0;
    webrtc::Timestamp created_at;
    webrtc::Timestamp sent_at = webrtc::Timestamp::MinusInfinity();
    webrtc::Timestamp last_attempt = webrtc::Timestamp::MinusInfinity();
    int32_t retries = 0;
    bool pending = false;
  };

  void AddPacketsToNack(uint16_t first, uint16_t end);
  void RemoveOlderThan(uint16_t seq);
  webrtc::Timestamp DueTime(const NackInfo& info) const;
  webrtc::TimeDelta NackDelay() const;

  std::shared_ptr<webrtc::Clock> clock_;
  std::map<uint16_t, NackInfo, SeqLess> nack_list_;
  std::set<uint16_t, SeqLess> recovered_;
  ReorderHistogram reordering_;
  bool initialized_ = false;
  uint16_t newest_ = 0;
  webrtc::TimeDelta rtt_ = webrtc::TimeDelta::Millis(100);
  bool rtt_known_ = false;
  bool key_frame_request_ = false;
};

}  // namespace sorvane
