#include "common/ring_buffer.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <random>

namespace sorvane {
namespace {

// Adds and takes in random order, past several growths and wraps, and
// agrees with std::deque throughout.
TEST(RingBufferTest, BehavesAsADequeOfItsBackAndFront) {
  RingBuffer<int> ring;
  std::deque<int> model;
  std::mt19937 random(5);
  int next = 0;
  for (int step = 0; step < 20000; ++step) {
    const unsigned pick = random() % 6;
    if (model.empty() || pick < 3) {
      ring.emplace_back() = next;
      model.push_back(next++);
    } else if (pick == 3) {
      ring.emplace_front() = next;
      model.push_front(next++);
    } else {
      ring.pop_front();
      model.pop_front();
    }
    ASSERT_EQ(ring.size(), model.size());
    if (!model.empty()) {
      ASSERT_EQ(ring.front(), model.front());
      ASSERT_EQ(ring.back(), model.back());
      ASSERT_EQ(ring[model.size() / 2], model[model.size() / 2]);
    }
  }
  ring.clear();
  EXPECT_TRUE(ring.empty());
}

// A slot taken from the front releases what it held at once.
TEST(RingBufferTest, TakenSlotsReleaseTheirContents) {
  RingBuffer<std::shared_ptr<int>> ring;
  auto held = std::make_shared<int>(1);
  ring.emplace_back() = held;
  ring.emplace_back() = std::make_shared<int>(2);
  EXPECT_EQ(held.use_count(), 2);
  ring.pop_front();
  EXPECT_EQ(held.use_count(), 1);
  EXPECT_EQ(*ring.front(), 2);
}

}  // namespace
}  // namespace sorvane
