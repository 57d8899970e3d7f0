#pragma once

// Byte-level TLS peers for the transport's tests: a client that writes its
// own upgrade requests and WebSocket frames (binary, empty, pings, withheld
// pongs), and a server that presents any certificate chain and answers the
// upgrade with any text. Blocking OpenSSL over plain sockets; every read is
// bounded. Sockets belong to the network namespace of the creating thread.

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

namespace brennvale::lan::testing {

struct SslDeleter {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};

struct Frame {
  uint8_t opcode = 0;
  std::string payload;
};

class RawTlsClient {
 public:
  RawTlsClient() = default;
  ~RawTlsClient();
  RawTlsClient(const RawTlsClient&) = delete;
  RawTlsClient& operator=(const RawTlsClient&) = delete;

  // TCP connect only, from `source` when given; the TLS handshake waits for
  // Handshake.
  bool ConnectTcp(const std::string& address, uint16_t port, const std::string& source = "");
  bool Handshake(int min_version = TLS1_3_VERSION, int max_version = 0);
  bool Connect(const std::string& address, uint16_t port, const std::string& source = "") {
    return ConnectTcp(address, port, source) && Handshake();
  }
  // Sends the request text and reads the response head; the status code
  // (0 when none could be read).
  int Upgrade(const std::string& request, std::string* response = nullptr);
  static std::string Request(const std::string& path, const std::string& extra_headers);
  bool SendFrame(uint8_t opcode, const std::string& payload, bool fin = true);
  // False on timeout, end of stream or error.
  bool ReadFrame(Frame& frame, std::chrono::milliseconds timeout);
  // True once the peer has ended the connection (close frame or EOF).
  bool WaitClosed(std::chrono::milliseconds timeout);
  // Before any TLS: true once the peer has ended the TCP connection (end of
  // stream or reset); false while it stays up through `timeout`.
  bool TcpEnded(std::chrono::milliseconds timeout);
  SSL* ssl() const { return ssl_.get(); }

 private:
  bool ReadBytes(size_t count, std::string& out, std::chrono::steady_clock::time_point deadline);
  int fd_ = -1;
  std::unique_ptr<SSL_CTX, SslDeleter> ctx_;
  std::unique_ptr<SSL, SslDeleter> ssl_;
  std::string buffer_;
};

// Serves one connection at a time on its own thread: TLS 1.3 with the given
// chain, reads the request head, writes `answer` and holds the connection
// until the peer leaves.
class RawTlsServer {
 public:
  RawTlsServer(const std::string& address, const std::string& chain_pem_path, const std::string& key_pem_path,
               std::string answer);
  ~RawTlsServer();
  RawTlsServer(const RawTlsServer&) = delete;
  RawTlsServer& operator=(const RawTlsServer&) = delete;
  uint16_t port() const { return port_; }
  bool ok() const { return listen_fd_ >= 0; }

 private:
  void Serve();
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::string answer_;
  std::unique_ptr<SSL_CTX, SslDeleter> ctx_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A switch-on upgrade answer that selects the given subprotocol (none when
// empty); the server fills in the accept value for the request's key.
std::string SwitchingProtocolsAnswer(const std::string& subprotocol);

}  // namespace brennvale::lan::testing
