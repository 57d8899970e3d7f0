#include "shell/activation_endpoint.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <thread>

#include "shell/single_instance_lock.h"

namespace brennvale {
namespace {

constexpr int kMaxDatagramsPerPoll = 32;
constexpr size_t kReceiveBufferBytes = 4118;
constexpr auto kNotifyTimeout = std::chrono::seconds(5);
constexpr auto kNotifyRetry = std::chrono::milliseconds(50);

std::string SystemText(int err) { return std::strerror(err); }

bool FillAddress(const std::string& path, sockaddr_un& addr, socklen_t& length) {
  std::memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  if (path.size() + 1 > sizeof(addr.sun_path)) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  length = static_cast<socklen_t>(path.size() + 3);
  return true;
}

// 0 not an activation, 1 activation, 2 activation with payload.
int ClassifyDatagram(const char* data, size_t size) {
  if (size < kActivationMagicBytes || std::memcmp(data, kActivationMagic, kActivationMagicBytes) != 0) return 0;
  if (size == kActivationMagicBytes) return 1;
  if (size > kActivationMagicBytes + 1 + kMaxActivationPayloadBytes) return 0;
  if (data[kActivationMagicBytes] != '\0') return 0;
  if (std::memchr(data + kActivationMagicBytes + 1, '\0', size - kActivationMagicBytes - 1) != nullptr) return 0;
  return 2;
}

}  // namespace

uint64_t ActivationNameHash(const std::string& name) {
  uint64_t hash = 0xcbf29ce484222325ULL;
  auto mix = [&hash](unsigned char byte) {
    hash ^= byte;
    hash *= 0x100000001b3ULL;
  };
  for (unsigned char c : name) mix(c);
  mix(0);
  for (unsigned char c : std::string("macos")) mix(c);
  return hash;
}

std::string ActivationDirectory(const std::string& tmp_root) {
  return tmp_root + "/tolvaren-activation-" + std::to_string(geteuid());
}

std::string ActivationSocketPath(const std::string& name, std::string& error, const std::string& tmp_root) {
  if (!IsValidInstanceName(name)) {
    error = "Invalid activation application name";
    return {};
  }
  return ActivationDirectory(tmp_root) + "/" + std::to_string(ActivationNameHash(name)) + ".sock";
}

bool CheckActivationDirectory(bool create, std::string& error, const std::string& tmp_root) {
  error.clear();
  const std::string dir = ActivationDirectory(tmp_root);
  if (create && ::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    error = "Cannot create activation directory: " + SystemText(errno);
    return false;
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    error = "Cannot inspect activation directory: " + SystemText(errno);
    return false;
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 07777) != 0700) {
    error = "Activation directory must be private and owned by this user";
    return false;
  }
  return true;
}

int OpenActivationSocket(std::string& error) {
  int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
  if (fd < 0) {
    error = "Cannot create activation socket: " + SystemText(errno);
    return -1;
  }
  const int fd_flags = ::fcntl(fd, F_GETFD);
  const int fl_flags = ::fcntl(fd, F_GETFL);
  if (fd_flags < 0 || fl_flags < 0 || ::fcntl(fd, F_SETFD, fd_flags | FD_CLOEXEC) != 0 ||
      ::fcntl(fd, F_SETFL, fl_flags | O_NONBLOCK) != 0) {
    error = "Cannot configure activation socket: " + SystemText(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

ActivationEndpoint::ActivationEndpoint(std::string name, std::string tmp_root)
    : name_(std::move(name)), tmp_root_(std::move(tmp_root)) {}

ActivationEndpoint::~ActivationEndpoint() {
  if (!fd_.Valid()) return;
  struct stat st {};
  // Only our own socket file goes; a newer instance may have replaced it.
  if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == device_ && st.st_ino == inode_) ::unlink(path_.c_str());
}

bool ActivationEndpoint::Listen(std::string& error) {
  error.clear();
  if (fd_.Valid()) return true;
  const std::string path = ActivationSocketPath(name_, error, tmp_root_);
  if (path.empty()) return false;
  if (!CheckActivationDirectory(true, error, tmp_root_)) {
    if (error.empty()) error = "Cannot inspect activation directory: " + SystemText(ENOENT);
    return false;
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode) || st.st_uid != geteuid()) {
      error = "Activation endpoint is not a socket owned by this user";
      return false;
    }
    if (::unlink(path.c_str()) != 0) {
      error = "Cannot remove stale activation socket: " + SystemText(errno);
      return false;
    }
  } else if (errno != ENOENT) {
    error = "Cannot inspect activation socket: " + SystemText(errno);
    return false;
  }
  UniqueFd fd(OpenActivationSocket(error));
  if (!fd.Valid()) return false;
  sockaddr_un addr;
  socklen_t length;
  if (!FillAddress(path, addr, length)) {
    error = "Cannot bind activation socket: " + SystemText(ENAMETOOLONG);
    return false;
  }
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&addr), length) != 0) {
    error = "Cannot bind activation socket: " + SystemText(errno);
    return false;
  }
  if (::lstat(path.c_str(), &st) != 0) {
    error = "Cannot inspect bound activation socket: " + SystemText(errno);
    ::unlink(path.c_str());
    return false;
  }
  device_ = st.st_dev;
  inode_ = st.st_ino;
  path_ = path;
  fd_ = std::move(fd);
  return true;
}

bool ActivationEndpoint::Poll(std::string& payload) {
  payload.clear();
  last_dropped_ = 0;
  if (!fd_.Valid()) return false;
  // Asked on every tick, nearly always for nothing: no allocation.
  std::array<char, kReceiveBufferBytes> buffer;
  bool activated = false;
  for (int attempt = 0; attempt < kMaxDatagramsPerPoll; ++attempt) {
    const ssize_t got = ::recv(fd_.Get(), buffer.data(), buffer.size(), 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      break;
    }
    switch (ClassifyDatagram(buffer.data(), static_cast<size_t>(got))) {
      case 1:
        activated = true;
        break;
      case 2:
        activated = true;
        payload.assign(buffer.data() + kActivationMagicBytes + 1, static_cast<size_t>(got) - kActivationMagicBytes - 1);
        break;
      default:
        ++last_dropped_;
        break;
    }
  }
  return activated;
}

bool ActivationEndpoint::Poll() {
  std::string ignored;
  return Poll(ignored);
}

bool NotifyRunningInstance(std::string& error, const std::string& name) {
  return NotifyRunningInstance(error, name, "/tmp", kNotifyTimeout);
}

bool NotifyRunningInstance(std::string& error, const std::string& name, const std::string& tmp_root,
                           std::chrono::milliseconds timeout) {
  error.clear();
  const std::string path = ActivationSocketPath(name, error, tmp_root);
  if (path.empty()) return false;
  UniqueFd fd(OpenActivationSocket(error));
  if (!fd.Valid()) return false;
  sockaddr_un addr;
  socklen_t length;
  if (!FillAddress(path, addr, length)) {
    error = "Cannot notify the existing Brennvale window in this graphical session: " + SystemText(ENAMETOOLONG);
    return false;
  }
  const auto start = std::chrono::steady_clock::now();
  int last_error = ENOENT;
  for (;;) {
    std::string check_error;
    if (CheckActivationDirectory(false, check_error, tmp_root)) {
      const ssize_t sent = ::sendto(fd.Get(), kActivationMagic, kActivationMagicBytes, 0,
                                    reinterpret_cast<sockaddr*>(&addr), length);
      if (sent == static_cast<ssize_t>(kActivationMagicBytes)) return true;
      last_error = sent < 0 ? errno : EIO;
      if (last_error != ENOENT && last_error != EINTR && last_error != EAGAIN && last_error != ECONNREFUSED) break;
    } else if (!check_error.empty()) {
      error = check_error;
      return false;
    }
    if (std::chrono::steady_clock::now() - start >= timeout) break;
    std::this_thread::sleep_for(kNotifyRetry);
  }
  error = "Cannot notify the existing Brennvale window in this graphical session: " + SystemText(last_error);
  return false;
}

}  // namespace brennvale
