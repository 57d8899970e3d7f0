/*
 * Moves chunk writes onto a background thread. Write copies a chunk into a queue bounded by bytes,
 * Run takes chunks from its front and calls the target's WriteAt with the mutex released, and
 * Finish waits until the target has nothing pending before closing it. One mutex guards the queue,
 * the byte count, the spare buffers and each target's status fields, while three condition
 * variables signal new work, freed room and finished chunks.
 */
#include "file_transfer/chunk_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace brennvale::file_transfer {
namespace {

// Enough buffers for a full queue of 64 KiB chunks.
constexpr size_t kMaxSpareBuffers = 160;

class FileTarget final : public ChunkWriter::Target {
 public:
  explicit FileTarget(int fd) : fd_(fd) {}
  ~FileTarget() override {
    if (fd_ >= 0) ::close(fd_);
  }

  // pwrite may take fewer bytes than asked, so the loop moves on by what was taken: if 40000 of
  // 65536 bytes go out, the next call asks for 25536 at offset + 40000.
  int WriteAt(uint64_t offset, const uint8_t* data, size_t size) override {
    while (size != 0) {
      const ssize_t n = ::pwrite(fd_, data, size, static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errno;
      // Without this, a call that makes no progress would loop forever.
      if (n == 0) return EIO;
      data += n;
      size -= static_cast<size_t>(n);
      offset += static_cast<uint64_t>(n);
    }
    return 0;
  }

  int Close() override {
    // Clearing fd_ before closing keeps the destructor from closing the same number again, when it
    // may already belong to another file.
    const int fd = fd_;
    fd_ = -1;
    if (fd >= 0 && ::close(fd) != 0) return errno;
    return 0;
  }

 private:
  int fd_;
};

}  // namespace

std::shared_ptr<ChunkWriter::Target> ChunkWriter::OpenFile(const std::filesystem::path& path, int* error) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (error) *error = errno;
    return nullptr;
  }
  if (error) *error = 0;
  return std::make_shared<FileTarget>(fd);
}

ChunkWriter::ChunkWriter(size_t max_queued_bytes)
    : max_queued_bytes_(std::max<size_t>(max_queued_bytes, 1)), thread_([this] { Run(); }) {}

ChunkWriter::~ChunkWriter() { Stop(); }

bool ChunkWriter::Write(const std::shared_ptr<Target>& target, uint64_t offset, const uint8_t* data, size_t size) {
  if (!target) return false;
  std::unique_lock lock(mutex_);
  // One chunk larger than the whole limit still goes, alone.
  room_.wait(lock, [&] {
    // With a limit of 3000 and three 1000-byte chunks held, a fourth waits, since 4000 exceeds
    // 3000, until Run has finished one.
    return stopping_ || target->error_ != 0 || target->abandoned_ || queued_bytes_ == 0 ||
           queued_bytes_ + size <= max_queued_bytes_;
  });
  // Recording the refusal here is what makes a later Finish report ECANCELED instead of success.
  if (stopping_ || target->closed_) {
    if (target->error_ == 0) target->error_ = ECANCELED;
    return false;
  }
  if (target->error_ != 0 || target->abandoned_) return false;
  Item item;
  item.target = target;
  item.offset = offset;
  if (!spare_.empty()) {
    item.data = std::move(spare_.back());
    spare_.pop_back();
  }
  item.data.assign(data, data + size);
  queued_bytes_ += size;
  // Raised under the same lock as the push, so Finish cannot see zero while this chunk is queued
  // or being written.
  ++target->pending_;
  queue_.push_back(std::move(item));
  lock.unlock();
  work_.notify_one();
  return true;
}

int ChunkWriter::Finish(const std::shared_ptr<Target>& target) {
  if (!target) return EINVAL;
  std::unique_lock lock(mutex_);
  written_.wait(lock, [&] { return target->pending_ == 0; });
  if (target->abandoned_ && target->error_ == 0) target->error_ = ECANCELED;
  if (!target->closed_) {
    target->closed_ = true;
    // Nothing of it is queued, so the writer thread does not touch it.
    const int closed = target->Close();
    if (target->error_ == 0) target->error_ = closed;
  }
  return target->error_;
}

int ChunkWriter::Error(const std::shared_ptr<Target>& target) const {
  if (!target) return EINVAL;
  std::lock_guard lock(mutex_);
  return target->error_;
}

void ChunkWriter::Abandon(const std::shared_ptr<Target>& target) {
  if (!target) return;
  {
    std::lock_guard lock(mutex_);
    target->abandoned_ = true;
  }
  // Wakes producers blocked in Write. The queued chunks still count against the limit until Run
  // reaches and discards them.
  room_.notify_all();
}

void ChunkWriter::Stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_.notify_all();
  room_.notify_all();
  // A second call, such as the destructor's after an explicit Stop, finds the thread already
  // joined and skips this.
  if (thread_.joinable()) thread_.join();
}

size_t ChunkWriter::QueuedBytes() const {
  std::lock_guard lock(mutex_);
  return queued_bytes_;
}

void ChunkWriter::Run() {
  std::unique_lock lock(mutex_);
  while (true) {
    work_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    // What was queued before Stop is still written.
    if (queue_.empty()) return;
    Item item = std::move(queue_.front());
    queue_.pop_front();
    Target& target = *item.target;
    if (target.error_ == 0 && !target.abandoned_) {
      // Producers can keep queueing during the slow write; the local item keeps both buffer and
      // target alive meanwhile.
      lock.unlock();
      const int error = target.WriteAt(item.offset, item.data.data(), item.data.size());
      lock.lock();
      if (error != 0 && target.error_ == 0) target.error_ = error;
    }
    // Must come before the buffer is moved into the pool, because its size is needed here.
    queued_bytes_ -= item.data.size();
    --target.pending_;
    if (spare_.size() < kMaxSpareBuffers) spare_.push_back(std::move(item.data));
    // The last reference of an abandoned target may go here; its file then
    // closes outside the lock.
    std::shared_ptr<Target> last = std::move(item.target);
    lock.unlock();
    room_.notify_all();
    written_.notify_all();
    last.reset();
    lock.lock();
  }
}

}  // namespace brennvale::file_transfer
