#pragma once

// The per-user datagram socket through which a second start asks the running
// GUI to show itself ("Tolvaren.Activate.v1").

#include <sys/types.h>

#include <chrono>
#include <string>

#include "base/unique_fd.h"

namespace brennvale {

inline constexpr char kActivationMagic[] = "Tolvaren.Activate.v1";
inline constexpr size_t kActivationMagicBytes = sizeof(kActivationMagic) - 1;
inline constexpr size_t kMaxActivationPayloadBytes = 4096;

// FNV-1a 64 over name, a zero byte and "macos".
uint64_t ActivationNameHash(const std::string& name);

// "<tmp>/tolvaren-activation-<euid>"; the tmp root is "/tmp" outside tests.
std::string ActivationDirectory(const std::string& tmp_root = "/tmp");

// Empty with an error text when the name is invalid.
std::string ActivationSocketPath(const std::string& name, std::string& error, const std::string& tmp_root = "/tmp");

// True when the directory is ours with mode 0700. False with an empty error
// when it does not exist (and create is off).
bool CheckActivationDirectory(bool create, std::string& error, const std::string& tmp_root = "/tmp");

// A non-blocking, close-on-exec AF_UNIX datagram socket, or -1.
int OpenActivationSocket(std::string& error);

class ActivationEndpoint {
 public:
  explicit ActivationEndpoint(std::string name, std::string tmp_root = "/tmp");
  ~ActivationEndpoint();
  ActivationEndpoint(const ActivationEndpoint&) = delete;
  ActivationEndpoint& operator=(const ActivationEndpoint&) = delete;

  bool Listen(std::string& error);
  bool Listening() const { return fd_.Valid(); }
  // The listening socket (-1 when not listening), for a poll to watch.
  int Fd() const { return fd_.Get(); }

  // True when at least one valid activation arrived during this call (at
  // most 32 datagrams are read); payload gets the last payload seen.
  bool Poll(std::string& payload);
  bool Poll();

  // Datagrams dropped as invalid by the last Poll, so the caller can log them.
  int LastDroppedCount() const { return last_dropped_; }
  const std::string& SocketPath() const { return path_; }

 private:
  std::string name_;
  std::string tmp_root_;
  UniqueFd fd_;
  std::string path_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  int last_dropped_ = 0;
};

// Sends the 20-byte activation to the running instance, retrying for up to
// the timeout while it may not be listening yet.
bool NotifyRunningInstance(std::string& error, const std::string& name);
bool NotifyRunningInstance(std::string& error, const std::string& name, const std::string& tmp_root,
                           std::chrono::milliseconds timeout);

}  // namespace brennvale
