#pragma once

// Moves whole files over a message channel in both directions. As a sender
// it cuts one file at a time into data frames paced by the peer's feedback;
// as a receiver it answers each frame and hands its data to a writer
// thread of its own, which fills a partial file inside a private staging
// directory; the finished file moves into place once all of it is written.
// Apart from that writer it owns no thread, and it owns no clock: every
// operation is given the steady time in nanoseconds, so a 30 s time-out is
// a number in a test.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "file_transfer/chunk_writer.h"
#include "file_transfer/file_channel.h"
#include "thread_annotations/thread_annotations.h"

namespace brennvale::file_transfer {

struct ReceiveState {
  uint32_t id = 0;
  std::string name;
  uint64_t total = 0;
  uint64_t received = 0;  // contiguous from offset 0
  int status = 0;         // 0 in progress, 1 complete, 2 failed, 3 cancelled
};

enum class SendState : int { Idle = 0, Sending = 1, Done = 2, Failed = 3, Cancelled = 4 };

struct SendProgress {
  uint32_t id = 0;
  uint64_t total = 0;
  uint64_t acknowledged = 0;
  SendState state = SendState::Idle;
};

inline constexpr int64_t kTransferTimeoutNs = 30'000'000'000;
inline constexpr uint32_t kMaxChunkPayload = 65536;
// Sent and not yet acknowledged: enough for a fast route with a long round
// trip (a receiver sets no limit of its own, so a larger one interoperates).
inline constexpr uint64_t kMaxUnacknowledged = 8 * 1048576;
inline constexpr size_t kMaxExpectedFiles = 8192;
inline constexpr size_t kMaxReceivedRanges = 1024;

// What a received name becomes on disk: its last path component without
// control bytes or characters other systems refuse in names.
std::string SanitizeFileName(const std::string& name);

class Session {
 public:
  // Carries one frame to the peer: "file" for data frames, "file_feedback"
  // for records; 0 when sent.
  using SendFunction = std::function<int(const std::string& label, const uint8_t* data, size_t size)>;
  // fraction: 0.0 at the start of a send, 1.0 on success (a receive passes
  // the final path), -1.0 on failure or cancel, else the whole-percent steps.
  using ProgressFunction =
      std::function<void(const std::string& name, double fraction, bool outgoing, const std::string& path)>;
  using ReceiveFunction = std::function<void(const ReceiveState&)>;

  struct Options {
    bool keep_staging_directories = false;
    uint64_t max_active_receives = 0;  // 0: no limit
    // Only ids announced with ExpectFile may start a receive; any other
    // first frame is refused.
    bool expected_only = false;
    // Milliseconds of the system clock for collision names; empty reads it.
    std::function<int64_t()> wall_clock_ms;
  };

  Session(SendFunction send, ProgressFunction progress, Options options, ReceiveFunction received);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  bool StartSend(const std::filesystem::path& path, const std::string& name, int64_t now_ns, uint32_t id);
  // Time-outs of both directions, then at most one data frame; true when a
  // data frame was produced.
  bool SendChunks(int64_t now_ns);
  void HandleFeedback(const uint8_t* record, size_t size, int64_t now_ns);
  // False when the answer was a failure record or the frame did not decode.
  bool ReceiveChunk(const uint8_t* frame, size_t size, int64_t now_ns);
  void SetReceiveDirectory(const std::filesystem::path& directory);
  bool ExpectFile(uint32_t id, const std::filesystem::path& directory);
  bool CancelSend();
  void CancelReceive(uint32_t id, int64_t now_ns);
  void Abort();
  void Clear();

  SendProgress Progress() const;
  size_t ActiveReceives() const;
  size_t ExpectedFiles() const;

 private:
  struct OutgoingFile {
    uint32_t id = 0;
    std::string name;
    std::filesystem::path path;
    std::ifstream stream;
    uint64_t size = 0;
    uint64_t sent = 0;
    uint64_t acknowledged = 0;
    bool last_sent = false;
    int64_t last_feedback_ns = 0;
    int last_percent = -1;
  };
  struct IncomingFile {
    std::string name;
    std::filesystem::path final_path;
    std::filesystem::path partial_path;
    std::filesystem::path staging;
    std::filesystem::path destination;
    std::shared_ptr<ChunkWriter::Target> target;
    uint64_t total = 0;
    uint64_t contiguous = 0;
    std::map<uint64_t, uint64_t> ranges;
    bool name_received = false;
    bool last_seen = false;
    int64_t last_chunk_ns = 0;
    int last_percent = -1;
  };
  using Outbox = std::vector<std::pair<std::string, std::vector<uint8_t>>>;

  FeedbackRecord Judge(const DecodedChunk& chunk, size_t size, int64_t now_ns) REQUIRES(mutex_);
  FeedbackRecord Reject(const DecodedChunk& chunk, int64_t now_ns) REQUIRES(mutex_);
  bool StartReceive(const DecodedChunk& chunk, int64_t now_ns) REQUIRES(mutex_);
  bool FinalizeReceive(IncomingFile& file) REQUIRES(mutex_);
  void DiscardReceive(IncomingFile& file) REQUIRES(mutex_);
  void ReportReceive(uint32_t id, const IncomingFile& file, int status) REQUIRES(mutex_);
  void FinishSend(bool success, bool cancelled) REQUIRES(mutex_);
  void CloseSend() REQUIRES(mutex_);
  void Report(const std::string& name, uint64_t done, uint64_t total, bool outgoing, int& last_percent)
      REQUIRES(mutex_);
  void Notify(const std::string& name, double fraction, bool outgoing, const std::string& path) REQUIRES(mutex_);
  void Deliver(Outbox& outbox) EXCLUDES(mutex_);

  const SendFunction send_;
  const ProgressFunction progress_;
  const Options options_;
  const ReceiveFunction received_;

  mutable std::mutex mutex_;
  bool stopped_ GUARDED_BY(mutex_) = false;
  SendState send_state_ GUARDED_BY(mutex_) = SendState::Idle;
  uint32_t send_id_ GUARDED_BY(mutex_) = 0;
  uint64_t send_size_ GUARDED_BY(mutex_) = 0;
  uint64_t send_acknowledged_ GUARDED_BY(mutex_) = 0;
  std::optional<OutgoingFile> outgoing_ GUARDED_BY(mutex_);
  std::filesystem::path receive_directory_ GUARDED_BY(mutex_);
  std::map<uint32_t, IncomingFile> active_ GUARDED_BY(mutex_);
  std::map<uint32_t, std::filesystem::path> expected_ GUARDED_BY(mutex_);
  // Cancelled and failed ids stay refused for the time-out, so a late or
  // reordered frame of a dead file cannot open a new partial file.
  std::map<uint32_t, int64_t> refused_ GUARDED_BY(mutex_);
  // Made with the first receive; a sending session needs no thread.
  std::unique_ptr<ChunkWriter> writer_ GUARDED_BY(mutex_);
};

}  // namespace brennvale::file_transfer
