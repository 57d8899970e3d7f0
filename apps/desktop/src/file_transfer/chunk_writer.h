#pragma once

// Writes received file data on a thread of its own, so the thread that
// takes frames off the network only copies them into a bounded queue.
// Chunks of one target are written in the order they were queued. A full
// queue makes Write wait (nothing is dropped); the first failed write of a
// target is kept and every later Write or Finish of it reports it. Buffers
// go back to a small pool after their write, so they are allocated and
// freed by the same thread.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "thread_annotations/thread_annotations.h"

namespace brennvale::file_transfer {

class ChunkWriter {
 public:
  // Where one file's chunks go. WriteAt runs on the writer thread, Close on
  // the thread that finishes the target once nothing of it is queued; both
  // return 0 or an errno. An unfinished target closes when it is destroyed.
  class Target {
   public:
    virtual ~Target() = default;
    virtual int WriteAt(uint64_t offset, const uint8_t* data, size_t size) = 0;
    virtual int Close() { return 0; }

   private:
    friend class ChunkWriter;
    int error_ = 0;  // the first failure, under the writer's mutex
    size_t pending_ = 0;
    bool abandoned_ = false;
    bool closed_ = false;
  };

  // A file created (or truncated) for writing at `path`; null with `error`
  // set when it cannot be opened.
  static std::shared_ptr<Target> OpenFile(const std::filesystem::path& path, int* error);

  explicit ChunkWriter(size_t max_queued_bytes = kDefaultMaxQueuedBytes);
  // Writes what is queued, then ends the thread.
  ~ChunkWriter();
  ChunkWriter(const ChunkWriter&) = delete;
  ChunkWriter& operator=(const ChunkWriter&) = delete;

  // Copies the chunk into the queue, waiting while the queue holds its
  // limit. False when the target has failed or been abandoned, or the
  // writer has stopped: the chunk is then not written.
  bool Write(const std::shared_ptr<Target>& target, uint64_t offset, const uint8_t* data, size_t size);
  // Waits until the target's queued chunks are written, then closes it:
  // 0, or the target's first error (ECANCELED when abandoned, or when
  // chunks were refused after Stop).
  int Finish(const std::shared_ptr<Target>& target);
  // The target's first error so far, 0 while all went well.
  int Error(const std::shared_ptr<Target>& target) const;
  // Its queued chunks are dropped unwritten and later Writes fail.
  void Abandon(const std::shared_ptr<Target>& target);
  // Writes every chunk queued so far, then ends the thread; later Writes
  // fail. Idempotent.
  void Stop();

  size_t QueuedBytes() const;

  static constexpr size_t kDefaultMaxQueuedBytes = 8 * 1048576;

 private:
  struct Item {
    std::shared_ptr<Target> target;
    uint64_t offset = 0;
    std::vector<uint8_t> data;
  };

  void Run();

  const size_t max_queued_bytes_;
  mutable std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable room_;
  std::condition_variable written_;
  std::deque<Item> queue_ GUARDED_BY(mutex_);
  size_t queued_bytes_ GUARDED_BY(mutex_) = 0;
  std::vector<std::vector<uint8_t>> spare_ GUARDED_BY(mutex_);
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::thread thread_;
};

}  // namespace brennvale::file_transfer
