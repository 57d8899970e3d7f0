#include "testing/raw_ws_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace brennvale::testing {
namespace {

using Clock = std::chrono::steady_clock;

bool MakeAddress(const std::string& address, uint16_t port, sockaddr_storage& storage, socklen_t& length) {
  std::memset(&storage, 0, sizeof storage);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    length = sizeof(sockaddr_in);
    return true;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    length = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

int MsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

bool WaitFd(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, MsLeft(deadline));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

std::string Base64(const unsigned char* bytes, size_t length) {
  static const char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < length; i += 3) {
    const uint32_t n = (uint32_t(bytes[i]) << 16) | (i + 1 < length ? uint32_t(bytes[i + 1]) << 8 : 0) |
                       (i + 2 < length ? uint32_t(bytes[i + 2]) : 0);
    out.push_back(table[(n >> 18) & 63]);
    out.push_back(table[(n >> 12) & 63]);
    out.push_back(i + 1 < length ? table[(n >> 6) & 63] : '=');
    out.push_back(i + 2 < length ? table[n & 63] : '=');
  }
  return out;
}

}  // namespace

RawWsPeer::~RawWsPeer() { Close(); }

void RawWsPeer::Close() {
  ssl_.reset();
  ctx_.reset();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool RawWsPeer::ConnectTcp(const std::string& address, uint16_t port, const std::string& source, Ms timeout) {
  // A server that drops the connection shows as a failed write.
  static const bool ignoring_sigpipe = ::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
  (void)ignoring_sigpipe;
  sockaddr_storage remote;
  socklen_t remote_length = 0;
  if (!MakeAddress(address, port, remote, remote_length)) return false;
  fd_ = ::socket(remote.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd_ < 0) return false;
  if (!source.empty()) {
    sockaddr_storage local;
    socklen_t local_length = 0;
    if (!MakeAddress(source, 0, local, local_length) ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&local), local_length) != 0) {
      return false;
    }
  }
  const auto deadline = Clock::now() + timeout;
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&remote), remote_length) != 0) {
    if (errno != EINPROGRESS || !WaitFd(fd_, POLLOUT, deadline)) return false;
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) return false;
  }
  const int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return true;
}

bool RawWsPeer::Tls(int min_version, int max_version, const std::string& ciphers, Ms timeout) {
  ctx_.reset(SSL_CTX_new(TLS_client_method()));
  if (!ctx_ || fd_ < 0) return false;
  SSL_CTX_set_min_proto_version(ctx_.get(), min_version);
  if (max_version != 0) SSL_CTX_set_max_proto_version(ctx_.get(), max_version);
  if (!ciphers.empty() && SSL_CTX_set_cipher_list(ctx_.get(), ciphers.c_str()) != 1) return false;
  SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_NONE, nullptr);
  ssl_.reset(SSL_new(ctx_.get()));
  if (!ssl_ || SSL_set_fd(ssl_.get(), fd_) != 1) return false;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const int rc = SSL_connect(ssl_.get());
    if (rc == 1) return true;
    const int error = SSL_get_error(ssl_.get(), rc);
    ERR_clear_error();
    if (error == SSL_ERROR_WANT_READ) {
      if (!WaitFd(fd_, POLLIN, deadline)) return false;
    } else if (error == SSL_ERROR_WANT_WRITE) {
      if (!WaitFd(fd_, POLLOUT, deadline)) return false;
    } else {
      return false;
    }
  }
}

std::string RawWsPeer::Negotiated() const {
  if (!ssl_) return {};
  return std::string(SSL_get_version(ssl_.get())) + " " + SSL_get_cipher_name(ssl_.get());
}

bool RawWsPeer::WriteAll(const std::string& bytes, Clock::time_point deadline) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const size_t chunk = std::min<size_t>(bytes.size() - sent, 1 << 20);
    if (ssl_) {
      size_t written = 0;
      const int rc = SSL_write_ex(ssl_.get(), bytes.data() + sent, chunk, &written);
      if (rc == 1) {
        sent += written;
        continue;
      }
      const int error = SSL_get_error(ssl_.get(), rc);
      ERR_clear_error();
      if (error == SSL_ERROR_WANT_WRITE) {
        if (!WaitFd(fd_, POLLOUT, deadline)) return false;
      } else if (error == SSL_ERROR_WANT_READ) {
        if (!WaitFd(fd_, POLLIN, deadline)) return false;
      } else {
        return false;
      }
    } else {
      const ssize_t n = ::send(fd_, bytes.data() + sent, chunk, MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<size_t>(n);
      } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        if (!WaitFd(fd_, POLLOUT, deadline)) return false;
      } else {
        return false;
      }
    }
  }
  return true;
}

bool RawWsPeer::SendRaw(const std::string& bytes, Ms timeout) {
  return fd_ >= 0 && WriteAll(bytes, Clock::now() + timeout);
}

// Appends what arrives to the buffer; false on end, error or time-out.
bool RawWsPeer::ReadSome(Clock::time_point deadline) {
  if (fd_ < 0 || closed_) return false;
  char chunk[16384];
  // Acknowledged at once: a server that holds small writes back until its
  // last one is acknowledged (Nagle) would otherwise wait out our delayed
  // acknowledgement, and the time a login takes would be mostly that.
  const int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
  for (;;) {
    if (ssl_) {
      size_t got = 0;
      const int rc = SSL_read_ex(ssl_.get(), chunk, sizeof chunk, &got);
      if (rc == 1) {
        buffer_.append(chunk, got);
        return true;
      }
      const int error = SSL_get_error(ssl_.get(), rc);
      ERR_clear_error();
      if (error == SSL_ERROR_WANT_READ) {
        if (!WaitFd(fd_, POLLIN, deadline)) return false;
      } else if (error == SSL_ERROR_WANT_WRITE) {
        if (!WaitFd(fd_, POLLOUT, deadline)) return false;
      } else {
        closed_ = true;
        return false;
      }
    } else {
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n > 0) {
        buffer_.append(chunk, static_cast<size_t>(n));
        return true;
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        if (!WaitFd(fd_, POLLIN, deadline)) return false;
      } else {
        closed_ = true;
        return false;
      }
    }
  }
}

bool RawWsPeer::Take(size_t count, std::string& out, Clock::time_point deadline) {
  while (buffer_.size() < count) {
    if (!ReadSome(deadline)) return false;
  }
  out = buffer_.substr(0, count);
  buffer_.erase(0, count);
  return true;
}

int RawWsPeer::ReadResponseHead(std::string* head, Ms timeout) {
  const auto deadline = Clock::now() + timeout;
  while (buffer_.find("\r\n\r\n") == std::string::npos) {
    if (!ReadSome(deadline)) return 0;
  }
  const size_t end = buffer_.find("\r\n\r\n") + 4;
  const std::string text = buffer_.substr(0, end);
  buffer_.erase(0, end);
  if (head != nullptr) *head = text;
  if (text.rfind("HTTP/1.1 ", 0) != 0 || text.size() < 12) return 0;
  return std::atoi(text.substr(9, 3).c_str());
}

std::optional<std::string> RawWsPeer::ReadBytes(size_t count, Ms timeout) {
  std::string bytes;
  if (!Take(count, bytes, Clock::now() + timeout)) return std::nullopt;
  return bytes;
}

int RawWsPeer::Upgrade(const std::string& host, const std::string& path, const std::string& extra_headers,
                       std::string* head, Ms timeout) {
  unsigned char nonce[16];
  RAND_bytes(nonce, sizeof nonce);
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + host +
                              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " +
                              Base64(nonce, sizeof nonce) + "\r\nSec-WebSocket-Version: 13\r\n" + extra_headers +
                              "\r\n";
  if (!SendRaw(request, timeout)) return 0;
  return ReadResponseHead(head, timeout);
}

std::string ClientFrameHeader(uint8_t opcode, uint64_t length, bool fin) {
  std::string frame;
  frame.push_back(static_cast<char>((fin ? 0x80 : 0) | (opcode & 0x0f)));
  if (length < 126) {
    frame.push_back(static_cast<char>(0x80 | length));
  } else if (length <= 0xffff) {
    frame.push_back(static_cast<char>(0x80 | 126));
    frame.push_back(static_cast<char>(length >> 8));
    frame.push_back(static_cast<char>(length & 0xff));
  } else {
    frame.push_back(static_cast<char>(0x80 | 127));
    for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((length >> shift) & 0xff));
  }
  frame.append(4, '\0');  // a zero mask
  return frame;
}

bool RawWsPeer::SendFrameHeader(uint8_t opcode, uint64_t length, bool fin, Ms timeout) {
  return SendRaw(ClientFrameHeader(opcode, length, fin), timeout);
}

bool RawWsPeer::SendText(const std::string& text, Ms timeout) {
  return SendFrameHeader(0x1, text.size(), true, timeout) && SendRaw(text, timeout);
}

std::optional<std::string> RawWsPeer::ReadText(Ms timeout) {
  const auto deadline = Clock::now() + timeout;
  std::string message;
  for (;;) {
    std::string head;
    if (!Take(2, head, deadline)) return std::nullopt;
    const uint8_t opcode = static_cast<uint8_t>(head[0]) & 0x0f;
    const bool fin = (static_cast<uint8_t>(head[0]) & 0x80) != 0;
    uint64_t length = static_cast<uint8_t>(head[1]) & 0x7f;
    std::string extended;
    if (length == 126) {
      if (!Take(2, extended, deadline)) return std::nullopt;
      length = (uint64_t(uint8_t(extended[0])) << 8) | uint8_t(extended[1]);
    } else if (length == 127) {
      if (!Take(8, extended, deadline)) return std::nullopt;
      length = 0;
      for (char c : extended) length = (length << 8) | uint8_t(c);
    }
    if (length > (64u << 20)) return std::nullopt;
    std::string payload;
    if (!Take(static_cast<size_t>(length), payload, deadline)) return std::nullopt;
    if (opcode == 0x8) {
      closed_ = true;
      return std::nullopt;
    }
    if (opcode == 0x9) {
      SendFrameHeader(0xA, payload.size(), true, timeout);
      SendRaw(payload, timeout);
      continue;
    }
    if (opcode == 0xA) continue;
    message += payload;
    if (fin) return message;
  }
}

std::optional<nlohmann::json> RawWsPeer::ReadType(const std::string& type, Ms timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<Ms>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    const std::optional<std::string> text = ReadText(left);
    if (!text) return std::nullopt;
    nlohmann::json message = nlohmann::json::parse(*text, nullptr, false);
    if (message.is_object() && message.value("type", "") == type) return message;
  }
}

bool RawWsPeer::WaitClosed(Ms timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!closed_) {
    buffer_.clear();
    if (!ReadSome(deadline) && !closed_) return false;
  }
  return true;
}

}  // namespace brennvale::testing
