/*
 * Pins down when two buffers share one block and when a write or a request for sole ownership
 * splits them, with pointer equality of data() as the evidence. The cases go on to refused, empty
 * and shrinking writes, growth, and the state a move leaves behind. The last test repeats the
 * sharing and moving checks through FrameBuffer, which holds such a buffer.
 */
#include "rtp/copy_on_write_buffer.h"

#include <gtest/gtest.h>

#include "rtp/frame_buffer.h"

namespace sorvane {
namespace {

TEST(CopyOnWriteBufferTest, CopiesShareUntilWritten) {
  const uint8_t a[] = {1, 2, 3};
  CopyOnWriteBuffer one(a, sizeof(a));
  CopyOnWriteBuffer two = one;
  EXPECT_EQ(one.data(), two.data());
  const uint8_t b[] = {9, 9};
  // Two bytes would fit the three-byte block, but it is shared, so writing in place would change
  // one as well.
  two.SetData(b, sizeof(b));
  EXPECT_NE(one.data(), two.data());
  EXPECT_EQ(one.size(), 3u);
  EXPECT_EQ(one.data()[0], 1);
  EXPECT_EQ(two.size(), 2u);
  EXPECT_EQ(two.data()[0], 9);
  // Capacity of the old block is kept when the shared block is copied.
  EXPECT_EQ(two.capacity(), 3u);
}

TEST(CopyOnWriteBufferTest, EnsureUniqueCopiesBlockSize) {
  const uint8_t a[] = {1, 2, 3, 4};
  CopyOnWriteBuffer one(a, sizeof(a));
  CopyOnWriteBuffer two = one;
  two.EnsureUnique();
  EXPECT_NE(one.data(), two.data());
  EXPECT_EQ(two.block_size(), 4u);
  EXPECT_EQ(two.data()[3], 4);
  const uint8_t* before = two.data();
  two.EnsureUnique();  // sole owner: nothing to do
  EXPECT_EQ(two.data(), before);
}

TEST(CopyOnWriteBufferTest, SetDataEdgeCases) {
  CopyOnWriteBuffer buf;
  EXPECT_EQ(buf.data(), nullptr);
  buf.SetData(nullptr, 5);  // refused whole
  EXPECT_EQ(buf.size(), 0u);
  const uint8_t big[] = {1, 2, 3, 4, 5, 6};
  buf.SetData(big, sizeof(big));
  const uint8_t* block = buf.data();
  const uint8_t small[] = {7};
  buf.SetData(small, 1);  // fits: same block reused
  EXPECT_EQ(buf.data(), block);
  EXPECT_EQ(buf.size(), 1u);
  // Null is accepted when the size is zero and empties the buffer; the block stays, as the pointer
  // check after AllocateBlock(0) shows.
  buf.SetData(nullptr, 0);
  EXPECT_EQ(buf.size(), 0u);
  buf.AllocateBlock(0);
  EXPECT_EQ(buf.data(), block);
  buf.AllocateBlock(16);
  EXPECT_EQ(buf.capacity(), 16u);
  EXPECT_EQ(buf.size(), 0u);
}

TEST(CopyOnWriteBufferTest, MovedFromIsEmpty) {
  const uint8_t a[] = {1, 2};
  CopyOnWriteBuffer one(a, 2);
  CopyOnWriteBuffer two(std::move(one));
  // Reading a moved-from buffer is deliberate here: null data and zero size are part of what a
  // move promises.
  EXPECT_EQ(one.data(), nullptr);
  EXPECT_EQ(one.size(), 0u);
  EXPECT_EQ(two.size(), 2u);
  one = std::move(two);
  EXPECT_EQ(two.size(), 0u);
  EXPECT_EQ(one.data()[1], 2);
}

TEST(FrameBufferTest, Constructors) {
  FrameBuffer empty;
  EXPECT_EQ(empty.data.data(), nullptr);
  FrameBuffer sized(8, 4, 2);
  EXPECT_EQ(sized.data.size(), 8u);
  EXPECT_EQ(sized.data.block_size(), 8u);
  EXPECT_EQ(sized.width, 4);
  FrameBuffer zero(uint64_t{0});
  EXPECT_EQ(zero.data.data(), nullptr);
  const uint8_t bytes[] = {1, 2, 3};
  FrameBuffer copied(bytes, 3);
  EXPECT_EQ(copied.data.data()[2], 3);
  FrameBuffer shared;
  shared = copied;
  EXPECT_EQ(shared.data.data(), copied.data.data());
  FrameBuffer moved(std::move(copied));
  EXPECT_EQ(moved.data.size(), 3u);
  EXPECT_EQ(copied.data.data(), nullptr);
}

}  // namespace
}  // namespace sorvane
