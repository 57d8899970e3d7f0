/*
 * Copies a file through one TCP connection and times it. Copy binds the listener, starts a
 * receiver thread that accepts and writes the destination, then sends the source through the
 * sender's runner. The runners decide where each socket is created, and the two public functions
 * differ only in runners, address and port. Copy reads its locals right after a runner returns, so
 * a runner must have finished the function by then.
 */
#include "testing/tcp_copy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "testing/fd_io.h"

namespace brennvale::testing {
namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kBlock = 1 << 20;

// Sole owner of a descriptor, with -1 for none. Move assignment exists so that a socket made
// inside a runner can be handed out to Copy.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = other.fd_;
      // Without this both objects would close the same descriptor.
      other.fd_ = -1;
    }
    return *this;
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// A peer silent for 60 s turns into a failed read or write, which the copy loops treat as an
// error.
void SetTimeouts(int fd) {
  timeval timeout{60, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
}

using Runner = std::function<void(const std::function<void()>&)>;

TcpCopyResult Copy(const Runner& run_sender, const Runner& run_receiver, const std::string& receiver_address,
                   uint16_t port, const std::filesystem::path& source, const std::filesystem::path& destination) {
  TcpCopyResult result;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  // Accepts dotted IPv4 only; a host name or an IPv6 address ends here.
  if (inet_pton(AF_INET, receiver_address.c_str(), &address.sin_addr) != 1) {
    result.error = "bad address " + receiver_address;
    return result;
  }
  Fd listener;
  // A socket stays in the network namespace it was created in, so the receiver thread can later
  // accept on it without the runner.
  run_receiver([&] {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int on = 1;
    // Lets a fixed port be bound again while connections of an earlier copy are still in
    // TIME_WAIT.
    setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    socklen_t length = sizeof address;
    // Port 0 takes a free one; the sender connects to what was bound.
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd.get(), 1) == 0 &&
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      // Reached only when all three calls succeeded, so a listener still at -1 means failure.
      listener = std::move(fd);
    }
  });
  if (listener.get() < 0) {
    result.error = "cannot listen on " + receiver_address;
    return result;
  }
  Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  Fd out(::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  // The last early return before the thread starts. From there on the join must come before any
  // return, since destroying a joinable std::thread ends the program.
  if (in.get() < 0 || out.get() < 0) {
    result.error = "cannot open the files";
    return result;
  }

  // The receiver thread writes these three without a lock; they may be read only after the join.
  uint64_t received = 0;
  bool receive_failed = false;
  Clock::time_point received_all;
  std::thread receiver([&] {
    // The timeouts apply to the accepted connection, not to this call, so a failed sender has to
    // wake it by shutting the listener down.
    Fd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (connection.get() < 0) {
      receive_failed = true;
      return;
    }
    SetTimeouts(connection.get());
    std::vector<char> block(kBlock);
    for (;;) {
      const ssize_t n = ::read(connection.get(), block.data(), block.size());
      // End of stream: the sender has shut down its writing side.
      if (n == 0) break;
      if (n < 0 || !WriteAll(out.get(), block.data(), static_cast<size_t>(n))) {
        receive_failed = true;
        return;
      }
      received += static_cast<uint64_t>(n);
    }
    received_all = Clock::now();
  });

  // Taken before the runner is entered, so that step and the connect count towards the time.
  const Clock::time_point start = Clock::now();
  // Starts as true so that each early return below counts as a failure; only the end of the loop
  // clears it.
  bool send_failed = true;
  run_sender([&] {
    Fd connection(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Set before connect, because on Linux the send timeout bounds connect as well.
    SetTimeouts(connection.get());
    if (::connect(connection.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
    std::vector<char> block(kBlock);
    for (;;) {
      const ssize_t n = ::read(in.get(), block.data(), block.size());
      if (n == 0) break;
      if (n < 0 || !WriteAll(connection.get(), block.data(), static_cast<size_t>(n))) return;
      result.bytes += static_cast<uint64_t>(n);
    }
    ::shutdown(connection.get(), SHUT_WR);
    send_failed = false;
  });
  if (send_failed) ::shutdown(listener.get(), SHUT_RDWR);  // ends a receiver still waiting to accept
  receiver.join();
  // Comparing the counts catches a stream that ended early without an error. On failure seconds
  // stays 0, while bytes may hold a partial count.
  if (send_failed || receive_failed || received != result.bytes) {
    result.error = "the TCP copy failed";
    return result;
  }
  // For example, 500,000,000 bytes in 4 s make megabytes_per_second() return 125.
  result.seconds = std::chrono::duration<double>(received_all - start).count();
  return result;
}

}  // namespace

TcpCopyResult TcpCopyFile(const NetworkNamespace& sender_ns, const NetworkNamespace& receiver_ns,
                          const std::string& receiver_address, uint16_t port, const std::filesystem::path& source,
                          const std::filesystem::path& destination) {
  return Copy([&](const std::function<void()>& fn) { sender_ns.Run(fn); },
              [&](const std::function<void()>& fn) { receiver_ns.Run(fn); }, receiver_address, port, source,
              destination);
}

TcpCopyResult TcpCopyFileOnLoopback(const std::filesystem::path& source, const std::filesystem::path& destination) {
  const Runner here = [](const std::function<void()>& fn) { fn(); };
  return Copy(here, here, "127.0.0.1", 0, source, destination);
}

}  // namespace brennvale::testing
