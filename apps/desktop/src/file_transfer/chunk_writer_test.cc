#include "file_transfer/chunk_writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "file_transfer/testing/file_bytes.h"
#include "shell/testing/temp_dir.h"

namespace brennvale::file_transfer {
namespace {
namespace fs = std::filesystem;
using testing::Pattern;
using testing::Read;

// Records every write; can hold the writer inside a write until opened and
// fail from a given write on.
class RecordingTarget : public ChunkWriter::Target {
 public:
  struct Written {
    uint64_t offset;
    std::string bytes;
  };

  int WriteAt(uint64_t offset, const uint8_t* data, size_t size) override {
    std::unique_lock lock(mutex_);
    ++entered_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
    if (fail_from_ != 0 && entered_ >= fail_from_) return ENOSPC;
    written_.push_back({offset, std::string(reinterpret_cast<const char*>(data), size)});
    return 0;
  }
  int Close() override {
    std::lock_guard lock(mutex_);
    ++closes_;
    return 0;
  }

  void Hold() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }
  void Open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  void FailFrom(int nth) {
    std::lock_guard lock(mutex_);
    fail_from_ = nth;
  }
  void AwaitEntered(int n) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return entered_ >= n; });
  }
  std::vector<Written> written() const {
    std::lock_guard lock(mutex_);
    return written_;
  }
  int closes() const {
    std::lock_guard lock(mutex_);
    return closes_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = true;
  int entered_ = 0;
  int fail_from_ = 0;
  int closes_ = 0;
  std::vector<Written> written_;
};

std::string Chunk(int i, size_t size = 1000) { return Pattern(size, static_cast<uint32_t>(i)); }

bool Put(ChunkWriter& writer, const std::shared_ptr<ChunkWriter::Target>& target, uint64_t offset,
         const std::string& bytes) {
  return writer.Write(target, offset, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

TEST(ChunkWriterTest, ChunksOfATargetAreWrittenInTheirOrder) {
  ChunkWriter writer;
  auto first = std::make_shared<RecordingTarget>();
  auto second = std::make_shared<RecordingTarget>();
  // Offsets out of file order: the writer keeps the order they came in.
  const uint64_t offsets[] = {5000, 0, 3000, 1000, 4000, 2000};
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(Put(writer, first, offsets[i], Chunk(i)));
    ASSERT_TRUE(Put(writer, second, offsets[i], Chunk(100 + i)));
  }
  EXPECT_EQ(writer.Finish(first), 0);
  EXPECT_EQ(writer.Finish(second), 0);
  for (const auto& [target, seed] : {std::pair{first, 0}, std::pair{second, 100}}) {
    const auto written = target->written();
    ASSERT_EQ(written.size(), 6u);
    for (int i = 0; i < 6; ++i) {
      EXPECT_EQ(written[i].offset, offsets[i]);
      EXPECT_EQ(written[i].bytes, Chunk(seed + i));
    }
    EXPECT_EQ(target->closes(), 1);
  }
  EXPECT_EQ(writer.QueuedBytes(), 0u);
}

TEST(ChunkWriterTest, AFileGetsEveryChunkAtItsOffset) {
  brennvale::testing::TempDir dir("bv-cw");
  int error = -1;
  auto target = ChunkWriter::OpenFile(dir.Path() / "out.bin", &error);
  ASSERT_TRUE(target);
  EXPECT_EQ(error, 0);
  ChunkWriter writer(256 * 1024);
  const std::string bytes = Pattern(5 * 1048576 + 17, 9);
  const size_t chunk = 65536;
  // Odd chunks first, then even ones, as a reordering link delivers them.
  for (int pass = 1; pass >= 0; --pass) {
    for (size_t offset = pass * chunk; offset < bytes.size(); offset += 2 * chunk)
      ASSERT_TRUE(Put(writer, target, offset, bytes.substr(offset, chunk)));
  }
  EXPECT_EQ(writer.Finish(target), 0);
  EXPECT_EQ(Read(dir.Path() / "out.bin"), bytes);

  EXPECT_FALSE(ChunkWriter::OpenFile(dir.Path() / "missing" / "out.bin", &error));
  EXPECT_EQ(error, ENOENT);
}

// A full queue holds the producer until the disk catches up; nothing it
// queued is lost.
TEST(ChunkWriterTest, AFullQueueHoldsTheProducerAndLosesNothing) {
  constexpr size_t kChunk = 1000;
  constexpr int kChunks = 20;
  ChunkWriter writer(3 * kChunk);
  auto target = std::make_shared<RecordingTarget>();
  target->Hold();
  std::atomic<int> accepted{0};
  std::thread producer([&] {
    for (int i = 0; i < kChunks; ++i) {
      if (Put(writer, target, i * kChunk, Chunk(i, kChunk))) ++accepted;
    }
  });
  // The chunk inside the held write counts until it is written.
  target->AwaitEntered(1);
  while (writer.QueuedBytes() < 3 * kChunk) std::this_thread::yield();
  EXPECT_EQ(writer.QueuedBytes(), 3 * kChunk);
  EXPECT_LE(accepted.load(), 3);
  EXPECT_TRUE(target->written().empty());
  target->Open();
  producer.join();
  EXPECT_EQ(accepted.load(), kChunks);
  EXPECT_EQ(writer.Finish(target), 0);
  const auto written = target->written();
  ASSERT_EQ(written.size(), static_cast<size_t>(kChunks));
  for (int i = 0; i < kChunks; ++i) {
    EXPECT_EQ(written[i].offset, i * kChunk);
    EXPECT_EQ(written[i].bytes, Chunk(i, kChunk));
  }
}

// The first failed write is kept: later writes of the target are refused
// and its finish reports the error; other targets go on.
TEST(ChunkWriterTest, AFailedWriteIsReportedByLaterWritesAndTheFinish) {
  ChunkWriter writer;
  auto failing = std::make_shared<RecordingTarget>();
  auto healthy = std::make_shared<RecordingTarget>();
  failing->FailFrom(3);
  // All five are queued before the third one fails.
  failing->Hold();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(Put(writer, failing, i * 1000, Chunk(i)));
  ASSERT_TRUE(Put(writer, healthy, 0, Chunk(50)));
  failing->Open();
  while (writer.Error(failing) == 0) std::this_thread::yield();
  EXPECT_EQ(writer.Error(failing), ENOSPC);
  EXPECT_FALSE(Put(writer, failing, 5000, Chunk(5)));
  EXPECT_EQ(writer.Finish(failing), ENOSPC);
  EXPECT_EQ(failing->written().size(), 2u);  // nothing after the failure
  EXPECT_EQ(writer.Finish(healthy), 0);
  EXPECT_EQ(healthy->written().size(), 1u);

  // A real device that is always full.
  int error = 0;
  auto full = ChunkWriter::OpenFile("/dev/full", &error);
  ASSERT_TRUE(full) << error;
  ASSERT_TRUE(Put(writer, full, 0, Chunk(1)));
  EXPECT_EQ(writer.Finish(full), ENOSPC);
}

// Stop writes what was queued before it; anything offered after it is
// refused and the target's finish says so.
TEST(ChunkWriterTest, StopWritesEverythingQueuedAndRefusesTheRest) {
  auto target = std::make_shared<RecordingTarget>();
  auto late = std::make_shared<RecordingTarget>();
  ChunkWriter writer;
  target->Hold();
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(Put(writer, target, i * 1000, Chunk(i)));
  target->AwaitEntered(1);
  std::thread stopper([&] { writer.Stop(); });
  // Open the held write only once the stop is under way.
  auto probe = std::make_shared<RecordingTarget>();
  while (writer.Write(probe, 0, nullptr, 0)) std::this_thread::yield();
  target->Open();
  stopper.join();
  EXPECT_EQ(target->written().size(), 10u);
  EXPECT_EQ(writer.Finish(target), 0);
  EXPECT_FALSE(Put(writer, late, 0, Chunk(0)));
  EXPECT_EQ(writer.Finish(late), ECANCELED);
  EXPECT_TRUE(late->written().empty());
}

TEST(ChunkWriterTest, AnAbandonedTargetDropsItsQueuedChunks) {
  ChunkWriter writer;
  auto target = std::make_shared<RecordingTarget>();
  target->Hold();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(Put(writer, target, i * 1000, Chunk(i)));
  target->AwaitEntered(1);
  writer.Abandon(target);
  EXPECT_FALSE(Put(writer, target, 5000, Chunk(5)));
  target->Open();
  EXPECT_EQ(writer.Finish(target), ECANCELED);
  EXPECT_LE(target->written().size(), 1u);  // at most the one already in its write
  EXPECT_EQ(writer.QueuedBytes(), 0u);
}

}  // namespace
}  // namespace brennvale::file_transfer
