/*
 * Drives both ends of a WebSocket upgrade over TLS by hand, on OpenSSL and blocking sockets. The
 * client connects, shakes hands, upgrades and then exchanges frames, in that order; its reads go
 * through one buffer, so bytes that arrive early are kept for the next step. The server takes a
 * port from the kernel and serves connections one after another on its own thread, filling the
 * accept value into a prepared answer. Both sides wait for data through the same deadline check.
 */
#include "lan/testing/raw_tls_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace brennvale::lan::testing {
namespace {

// Tries the text as IPv4, then as IPv6; the family left in storage decides which kind of socket
// the callers open. The port is given in host order, and 0 lets the kernel choose one at bind.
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

bool WaitReadable(int fd, SSL* ssl, std::chrono::steady_clock::time_point deadline) {
  // Bytes OpenSSL has already decrypted no longer show on the socket, so poll alone could time out
  // while data is waiting.
  if (ssl != nullptr && SSL_pending(ssl) > 0) return true;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // Less than a whole millisecond left rounds down to zero and counts as expired. This also keeps
  // a negative value from poll, which would wait without limit.
  if (left.count() <= 0) return false;
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(left.count())) > 0;
}

// Sec-WebSocket-Accept for the request's key.
std::string AcceptFor(const std::string& request) {
  const std::string marker = "Sec-WebSocket-Key: ";
  const size_t start = request.find(marker);
  if (start == std::string::npos) return {};
  const size_t end = request.find("\r\n", start);
  // The fixed suffix comes from the WebSocket standard. The key that Request sends,
  // dGhlIHNhbXBsZSBub25jZQ==, gives s3pPLMBiTxaQ9kYGzzhZRbK+xOo=.
  const std::string key =
      request.substr(start + marker.size(), end - start - marker.size()) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
  unsigned char out[64] = {};
  // The 20-byte digest becomes 28 base64 characters; the returned count leaves out the terminating
  // zero.
  const int n = EVP_EncodeBlock(out, digest, sizeof digest);
  return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n));
}

}  // namespace

RawTlsClient::~RawTlsClient() {
  // Freed by hand because members are destroyed only after this body, when the descriptor would
  // already be closed. SSL_set_fd does not hand over ownership, so the close below is still
  // needed.
  ssl_.reset();
  if (fd_ >= 0) ::close(fd_);
}

bool RawTlsClient::ConnectTcp(const std::string& address, uint16_t port, const std::string& source) {
  sockaddr_storage storage;
  socklen_t length = 0;
  if (!MakeAddress(address, port, storage, length)) return false;
  sockaddr_storage local;
  socklen_t local_length = 0;
  if (!source.empty() && !MakeAddress(source, 0, local, local_length)) return false;
  // A server that drops the connection shows as a failed write, not as the
  // end of the test process.
  static const bool ignoring_sigpipe = ::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
  (void)ignoring_sigpipe;
  fd_ = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return false;
  // On failure here or in connect the descriptor stays in fd_, and the destructor closes it.
  if (!source.empty() && ::bind(fd_, reinterpret_cast<sockaddr*>(&local), local_length) != 0) return false;
  return ::connect(fd_, reinterpret_cast<sockaddr*>(&storage), length) == 0;
}

// Needs the socket from ConnectTcp. A max_version of 0 sets no upper limit; equal minimum and
// maximum pin one protocol version.
bool RawTlsClient::Handshake(int min_version, int max_version) {
  ctx_.reset(SSL_CTX_new(TLS_client_method()));
  if (!ctx_) return false;
  SSL_CTX_set_min_proto_version(ctx_.get(), min_version);
  if (max_version != 0) SSL_CTX_set_max_proto_version(ctx_.get(), max_version);
  // The handshake succeeds whatever certificate the server shows, self-signed or expired; a caller
  // can inspect it through ssl().
  SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_NONE, nullptr);
  ssl_.reset(SSL_new(ctx_.get()));
  if (!ssl_ || SSL_set_fd(ssl_.get(), fd_) != 1) return false;
  return SSL_connect(ssl_.get()) == 1;
}

// Each extra header must bring its own CRLF, since the blank line that ends the head follows
// directly. The key is constant, so the expected accept value is too.
std::string RawTlsClient::Request(const std::string& path, const std::string& extra_headers) {
  return "GET " + path +
         " HTTP/1.1\r\nHost: lan.test\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
         extra_headers + "\r\n";
}

int RawTlsClient::Upgrade(const std::string& request, std::string* response) {
  if (SSL_write(ssl_.get(), request.data(), static_cast<int>(request.size())) != static_cast<int>(request.size())) {
    return 0;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (buffer_.find("\r\n\r\n") == std::string::npos) {
    if (!WaitReadable(fd_, ssl_.get(), deadline)) return 0;
    char chunk[4096];
    const int n = SSL_read(ssl_.get(), chunk, sizeof chunk);
    if (n <= 0) return 0;
    buffer_.append(chunk, static_cast<size_t>(n));
  }
  // Only the head is taken out. A server may send its first frame along with it, and those bytes
  // must stay in buffer_ for ReadFrame.
  const size_t end = buffer_.find("\r\n\r\n") + 4;
  const std::string head = buffer_.substr(0, end);
  buffer_.erase(0, end);
  if (response != nullptr) *response = head;
  // "HTTP/1.1 " is 9 characters and the status takes offsets 9 to 11, hence the minimum of 12.
  if (head.rfind("HTTP/1.1 ", 0) != 0 || head.size() < 12) return 0;
  return std::atoi(head.substr(9, 3).c_str());
}

bool RawTlsClient::SendFrame(uint8_t opcode, const std::string& payload, bool fin) {
  std::string frame;
  frame.push_back(static_cast<char>((fin ? 0x80 : 0) | (opcode & 0x0f)));
  const size_t n = payload.size();
  // Lengths up to 125 fit in the second byte, 126 announces two more bytes and 127 eight, high
  // byte first. A payload of 300 gives 0xFE 0x01 0x2C. The 0x80 marks the payload as masked, which
  // the standard demands of clients.
  if (n < 126) {
    frame.push_back(static_cast<char>(0x80 | n));
  } else if (n <= 0xffff) {
    frame.push_back(static_cast<char>(0x80 | 126));
    frame.push_back(static_cast<char>(n >> 8));
    frame.push_back(static_cast<char>(n & 0xff));
  } else {
    frame.push_back(static_cast<char>(0x80 | 127));
    for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((n >> shift) & 0xff));
  }
  unsigned char mask[4];
  RAND_bytes(mask, 4);
  frame.append(reinterpret_cast<char*>(mask), 4);
  // The mask repeats every four bytes, so payload byte 5 is combined with mask[1].
  for (size_t i = 0; i < n; ++i) frame.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
  size_t sent = 0;
  while (sent < frame.size()) {
    const int w = SSL_write(ssl_.get(), frame.data() + sent, static_cast<int>(frame.size() - sent));
    if (w <= 0) return false;
    sent += static_cast<size_t>(w);
  }
  return true;
}

bool RawTlsClient::ReadBytes(size_t count, std::string& out, std::chrono::steady_clock::time_point deadline) {
  // A count of 0 returns at once with an empty string, so a frame without payload needs no further
  // data. On failure the bytes gathered so far stay in buffer_ and out is untouched.
  while (buffer_.size() < count) {
    if (!WaitReadable(fd_, ssl_.get(), deadline)) return false;
    char chunk[16384];
    const int n = SSL_read(ssl_.get(), chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<size_t>(n));
  }
  out = buffer_.substr(0, count);
  buffer_.erase(0, count);
  return true;
}

bool RawTlsClient::ReadFrame(Frame& frame, std::chrono::milliseconds timeout) {
  // One deadline covers header, extended length and payload, so a peer that trickles bytes cannot
  // stretch the timeout.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string head;
  if (!ReadBytes(2, head, deadline)) return false;
  // The final-fragment bit is dropped, so fragments come back as separate frames. The mask bit is
  // dropped below as well and nothing is unmasked, because servers send frames unmasked.
  frame.opcode = static_cast<uint8_t>(head[0]) & 0x0f;
  uint64_t length = static_cast<uint8_t>(head[1]) & 0x7f;
  std::string extended;
  if (length == 126) {
    if (!ReadBytes(2, extended, deadline)) return false;
    length = (static_cast<uint8_t>(extended[0]) << 8) | static_cast<uint8_t>(extended[1]);
  } else if (length == 127) {
    if (!ReadBytes(8, extended, deadline)) return false;
    length = 0;
    // Without the cast, a byte of 0x80 or more could be sign-extended where char is signed and
    // overwrite the higher bits.
    for (char c : extended) length = length << 8 | static_cast<uint8_t>(c);
  }
  return ReadBytes(static_cast<size_t>(length), frame.payload, deadline);
}

bool RawTlsClient::WaitClosed(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    Frame frame;
    if (!ReadFrame(frame, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()))) {
      // A timeout leaves the connection up; anything else ended it.
      return std::chrono::steady_clock::now() < deadline;
    }
    // Other frames are read and discarded, so data or pings sent ahead of the close do not hide
    // it.
    if (frame.opcode == 0x8) return true;
  }
  return false;
}

bool RawTlsClient::TcpEnded(std::chrono::milliseconds timeout) {
  if (fd_ < 0) return true;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
  char byte = 0;
  // Peeking leaves the byte in the socket for a later Handshake. Pending data gives 1 and means
  // the connection is up, 0 is end of stream, and an error such as a reset counts as ended.
  const ssize_t n = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

RawTlsServer::RawTlsServer(const std::string& address, const std::string& chain_pem_path,
                           const std::string& key_pem_path, std::string answer)
    : answer_(std::move(answer)) {
  ctx_.reset(SSL_CTX_new(TLS_server_method()));
  if (!ctx_ || SSL_CTX_use_certificate_chain_file(ctx_.get(), chain_pem_path.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx_.get(), key_pem_path.c_str(), SSL_FILETYPE_PEM) != 1) {
    return;
  }
  SSL_CTX_set_min_proto_version(ctx_.get(), TLS1_3_VERSION);
  sockaddr_storage storage;
  socklen_t length = 0;
  if (!MakeAddress(address, 0, storage, length)) return;
  const int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 || ::listen(fd, 8) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
    ::close(fd);
    return;
  }
  // The address was bound with port 0, so getsockname supplies the port actually assigned.
  port_ = ntohs(storage.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&storage)->sin_port
                                             : reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
  // Set only once bind, listen and getsockname have succeeded, so ok() stays false after an
  // earlier failure. The thread starts last because Serve reads this descriptor, ctx_ and answer_.
  listen_fd_ = fd;
  thread_ = std::thread([this] { Serve(); });
}

RawTlsServer::~RawTlsServer() {
  stop_ = true;
  // Shutdown ends a wait on the listening socket early. The close comes after the join, so the
  // descriptor number cannot be reused while Serve still holds it.
  if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

void RawTlsServer::Serve() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::unique_ptr<SSL, SslDeleter> ssl(SSL_new(ctx_.get()));
    SSL_set_fd(ssl.get(), fd);
    if (SSL_accept(ssl.get()) == 1) {
      std::string request;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      // When the wait runs out or the peer stops sending, the answer is still written, from
      // whatever part of the request arrived.
      while (request.find("\r\n\r\n") == std::string::npos && WaitReadable(fd, ssl.get(), deadline)) {
        char chunk[4096];
        const int n = SSL_read(ssl.get(), chunk, sizeof chunk);
        if (n <= 0) break;
        request.append(chunk, static_cast<size_t>(n));
      }
      std::string answer = answer_;
      const size_t slot = answer.find("{accept}");
      // 8 is the length of "{accept}". An answer without that slot goes out unchanged, and a
      // request without a key leaves the value empty.
      if (slot != std::string::npos) answer.replace(slot, 8, AcceptFor(request));
      SSL_write(ssl.get(), answer.data(), static_cast<int>(answer.size()));
      // Hold the connection until the peer leaves or the server stops.
      while (!stop_ && WaitReadable(fd, ssl.get(), std::chrono::steady_clock::now() + std::chrono::milliseconds(100))) {
        char chunk[4096];
        if (SSL_read(ssl.get(), chunk, sizeof chunk) <= 0) break;
      }
    }
    // SSL_free sends no close alert, so the peer sees the connection end at TCP level.
    ssl.reset();
    ::close(fd);
  }
}

std::string SwitchingProtocolsAnswer(const std::string& subprotocol) {
  std::string answer =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: {accept}\r\n";
  // With no subprotocol the header is left out entirely instead of being sent with an empty value.
  if (!subprotocol.empty()) answer += "Sec-WebSocket-Protocol: " + subprotocol + "\r\n";
  return answer + "\r\n";
}

}  // namespace brennvale::lan::testing
