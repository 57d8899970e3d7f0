#pragma once

// Process-wide registry of the RTP SSRCs in use, so no two streams of the
// process share one. Owners release their SSRCs when they end.

#include <cstdint>
#include <functional>
#include <unordered_set>

#include "common/mutex.h"
#include "common/thread_annotations.h"

namespace sorvane {

class SsrcAllocator {
 public:
  // Draws one candidate in 1..4294967295.
  using CandidateSource = std::function<uint32_t()>;

  // Candidates from a fresh MT19937 seeded from /dev/urandom on every draw.
  SsrcAllocator();
  explicit SsrcAllocator(CandidateSource source);

  SsrcAllocator(const SsrcAllocator&) = delete;
  SsrcAllocator& operator=(const SsrcAllocator&) = delete;

  // Returns an SSRC not currently reserved and reserves it.
  uint32_t Generate();
  // Makes the SSRC available again; unknown values are ignored.
  void Release(uint32_t ssrc);
  bool IsReserved(uint32_t ssrc) const;

  // The registry shared by the whole process.
  static SsrcAllocator& Instance();

  static uint32_t DrawRandomCandidate();

 private:
  CandidateSource source_;
  mutable Mutex mutex_;
  std::unordered_set<uint32_t> taken_ GUARDED_BY(mutex_);
};

// Draw and release through the process-wide registry.
uint32_t GenerateUniqueSsrc();
void ReleaseSsrc(uint32_t ssrc);

}  // namespace sorvane
