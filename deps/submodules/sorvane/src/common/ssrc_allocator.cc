/*
 * Hands out SSRCs by drawing candidates until one is neither 0 nor already in the taken set, which
 * the mutex guards. A value stays reserved until it is released.
 */
#include "common/ssrc_allocator.h"

#include <random>
#include <utility>

namespace sorvane {

SsrcAllocator::SsrcAllocator() : SsrcAllocator(&SsrcAllocator::DrawRandomCandidate) {}

SsrcAllocator::SsrcAllocator(CandidateSource source) : source_(std::move(source)) {
  taken_.max_load_factor(1.0f);
}

uint32_t SsrcAllocator::DrawRandomCandidate() {
  std::random_device device("/dev/urandom");
  std::mt19937 generator(device());
  // The range already leaves out 0, so the zero check in Generate matters for other candidate
  // sources.
  std::uniform_int_distribution<uint32_t> distribution(1, 0xFFFFFFFFu);
  return distribution(generator);
}

uint32_t SsrcAllocator::Generate() {
  for (;;) {
    // Drawn before the lock is taken, so threads may call the source at the same time.
    const uint32_t candidate = source_();
    if (candidate == 0) {
      continue;  // 0 is never a valid SSRC for our streams.
    }
    MutexLock lock(&mutex_);
    // The insert both tests and reserves, so two threads cannot get the same value.
    if (taken_.insert(candidate).second) {
      return candidate;
    }
  }
}

void SsrcAllocator::Release(uint32_t ssrc) {
  MutexLock lock(&mutex_);
  taken_.erase(ssrc);
}

bool SsrcAllocator::IsReserved(uint32_t ssrc) const {
  MutexLock lock(&mutex_);
  return taken_.count(ssrc) != 0;
}

SsrcAllocator& SsrcAllocator::Instance() {
  static SsrcAllocator instance;
  return instance;
}

uint32_t GenerateUniqueSsrc() { return SsrcAllocator::Instance().Generate(); }

void ReleaseSsrc(uint32_t ssrc) { SsrcAllocator::Instance().Release(ssrc); }

}  // namespace sorvane
