/*
 * Checks that allocated identifiers are nonzero and stay unique until released. Tests inject the
 * candidate source: a script where the exact draws matter, or a narrow pseudo-random range where
 * threads must collide. The last test uses the process-wide instance instead.
 */
#include "common/ssrc_allocator.h"

#include <gtest/gtest.h>

#include <deque>
#include <set>
#include <thread>
#include <vector>

namespace sorvane {
namespace {

// Hands out a fixed script of candidates.
SsrcAllocator::CandidateSource Scripted(std::deque<uint32_t>* script) {
  return [script] {
    // This expectation is non-fatal and execution continues, so the check after it keeps front()
    // and pop_front() off an empty deque, which would be undefined behaviour.
    EXPECT_FALSE(script->empty()) << "allocator drew more candidates than scripted";
    if (script->empty()) return 1u;
    uint32_t value = script->front();
    script->pop_front();
    return value;
  };
}

TEST(SsrcAllocatorTest, RedrawsTakenCandidatesAndZero) {
  // The first call takes 5. The second rejects the repeated 5 and then 0 before accepting 7, so
  // two calls use up all four entries.
  std::deque<uint32_t> script = {5, 5, 0, 7};
  SsrcAllocator allocator(Scripted(&script));
  EXPECT_EQ(allocator.Generate(), 5u);
  EXPECT_EQ(allocator.Generate(), 7u);
  EXPECT_TRUE(script.empty());
  EXPECT_TRUE(allocator.IsReserved(5));
  EXPECT_TRUE(allocator.IsReserved(7));
}

TEST(SsrcAllocatorTest, ReleasedSsrcCanBeDrawnAgain) {
  std::deque<uint32_t> script = {42, 42, 43};
  SsrcAllocator allocator(Scripted(&script));
  ASSERT_EQ(allocator.Generate(), 42u);
  allocator.Release(42);
  EXPECT_FALSE(allocator.IsReserved(42));
  EXPECT_EQ(allocator.Generate(), 42u);
  allocator.Release(99);  // never reserved: ignored
  EXPECT_TRUE(allocator.IsReserved(42));
  EXPECT_EQ(allocator.Generate(), 43u);
}

TEST(SsrcAllocatorTest, RandomCandidatesAreNeverZeroAndVary) {
  std::set<uint32_t> seen;
  for (int i = 0; i < 200; ++i) {
    uint32_t value = SsrcAllocator::DrawRandomCandidate();
    EXPECT_NE(value, 0u);
    seen.insert(value);
  }
  // 200 uniform 32-bit draws collide with negligible probability.
  EXPECT_GT(seen.size(), 195u);
}

TEST(SsrcAllocatorTest, ConcurrentCallersNeverShareAnSsrc) {
  // A narrow candidate range forces many collisions between threads.
  SsrcAllocator allocator([] {
    // Per-thread state lets the source run without a lock; the thread id in the seed gives threads
    // different starting points.
    thread_local uint32_t state = 12345u + static_cast<uint32_t>(
                                      std::hash<std::thread::id>()(std::this_thread::get_id()));
    state = state * 1664525u + 1013904223u;
    // Yields 1 to 4096, never 0. The 8 * 400 = 3200 identifiers requested below fit in that range,
    // so free values remain to the end.
    return 1u + (state >> 8) % 4096u;
  });
  constexpr int kThreads = 8;
  constexpr int kPerThread = 400;
  std::vector<std::vector<uint32_t>> drawn(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) drawn[t].push_back(allocator.Generate());
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<uint32_t> all;
  for (const auto& list : drawn) all.insert(list.begin(), list.end());
  // The set merges duplicates, so a size below 3200 means some identifier was handed out twice.
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kPerThread));
}

TEST(SsrcAllocatorTest, ProcessRegistryReservesUntilReleased) {
  uint32_t a = GenerateUniqueSsrc();
  uint32_t b = GenerateUniqueSsrc();
  EXPECT_NE(a, 0u);
  EXPECT_NE(a, b);
  EXPECT_TRUE(SsrcAllocator::Instance().IsReserved(a));
  // The instance is shared by the whole process, so reservations left here would outlast the test.
  ReleaseSsrc(a);
  ReleaseSsrc(b);
  EXPECT_FALSE(SsrcAllocator::Instance().IsReserved(a));
  EXPECT_FALSE(SsrcAllocator::Instance().IsReserved(b));
}

}  // namespace
}  // namespace sorvane
