#pragma once

// The receiving end of file transfers from one peer: an engine session in
// its receiving role, whose acknowledgements go to the manager's sender and
// whose receive states go to the manager's records.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>

#include "file_transfer/file_channel.h"
#include "file_transfer/session.h"
#include "thread_annotations/thread_annotations.h"

namespace brennvale {

// An acknowledgement as the engine produced it, re-encoded for sending.
struct FileTransferAck {
  uint32_t id = 0;
  uint64_t acknowledged = 0;
  uint64_t total = 0;
  uint32_t status = 0;
};

// HOME/Desktop, created when missing; empty without HOME.
std::filesystem::path GetDefaultDesktopPath();

class FileReceiver {
 public:
  using AckCallback = std::function<int(const FileTransferAck&)>;
  using ProgressCallback = std::function<void(const file_transfer::ReceiveState&)>;

  // `expected_only`: accept only files announced to the engine beforehand
  // (a controller takes from its host only what it asked for).
  explicit FileReceiver(const std::filesystem::path& folder, bool expected_only = false);
  FileReceiver();
  FileReceiver(const FileReceiver&) = delete;
  FileReceiver& operator=(const FileReceiver&) = delete;

  std::filesystem::path Directory() const;
  void SetDirectory(const std::filesystem::path& folder);
  // Set once, before the receiver is shared.
  void SetProgressCallback(ProgressCallback callback) { progress_callback_ = std::move(callback); }
  void SetAckCallback(AckCallback callback) { ack_callback_ = std::move(callback); }

 private:
  int RelayAck(const uint8_t* bytes, size_t size);

  mutable std::mutex mutex_;
  std::filesystem::path directory_ GUARDED_BY(mutex_);
  AckCallback ack_callback_;
  ProgressCallback progress_callback_;

 public:
  file_transfer::Session session;
};

}  // namespace brennvale
