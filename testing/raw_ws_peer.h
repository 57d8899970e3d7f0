#pragma once

// A client for attacking our WebSocket servers in tests, independent of our
// WebSocket code: plain sockets and OpenSSL, with opening requests and
// frames written by hand, so a test can send what no well-behaved client
// would (drafts before RFC 6455, endless frames, chosen TLS versions and
// ciphers, any source address). Every operation is bounded by a time-out.
// Sockets belong to the network namespace of the calling thread.

#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace brennvale::testing {

// The header of a masked client frame of `length` bytes; the mask is zero,
// so the payload follows as it is.
std::string ClientFrameHeader(uint8_t opcode, uint64_t length, bool fin = true);

class RawWsPeer {
 public:
  using Ms = std::chrono::milliseconds;

  RawWsPeer() = default;
  ~RawWsPeer();
  RawWsPeer(const RawWsPeer&) = delete;
  RawWsPeer& operator=(const RawWsPeer&) = delete;

  // TCP only, from `source` when given.
  bool ConnectTcp(const std::string& address, uint16_t port, const std::string& source = "", Ms timeout = Ms(5000));
  // TLS over it; `ciphers` limits TLS 1.2 suites (OpenSSL names), empty
  // leaves OpenSSL's. The server's certificate is not checked.
  bool Tls(int min_version = TLS1_2_VERSION, int max_version = 0, const std::string& ciphers = "",
           Ms timeout = Ms(5000));
  // The negotiated protocol and suite, e.g. "TLSv1.3 TLS_AES_256_GCM_SHA384".
  std::string Negotiated() const;

  // Bytes as they are, through TLS (or TCP before Tls()). False once the
  // peer has gone or the write does not finish in time.
  bool SendRaw(const std::string& bytes, Ms timeout = Ms(5000));
  // Reads an HTTP response head; its status, 0 when none came in time.
  int ReadResponseHead(std::string* head = nullptr, Ms timeout = Ms(5000));
  // The next `count` bytes after what was read (an HTTP body); empty when
  // they did not all come in time.
  std::optional<std::string> ReadBytes(size_t count, Ms timeout = Ms(5000));
  // An RFC 6455 opening request for `path` on `host` plus `extra_headers`
  // (each ending in CRLF); the response status.
  int Upgrade(const std::string& host, const std::string& path = "/", const std::string& extra_headers = "",
              std::string* head = nullptr, Ms timeout = Ms(5000));

  // A masked text frame.
  bool SendText(const std::string& text, Ms timeout = Ms(5000));
  bool SendJson(const nlohmann::json& message, Ms timeout = Ms(5000)) { return SendText(message.dump(), timeout); }
  // The header of a masked frame of `length` bytes whose payload follows
  // through SendRaw (the mask is zero, so the payload goes as it is).
  bool SendFrameHeader(uint8_t opcode, uint64_t length, bool fin = true, Ms timeout = Ms(5000));
  // The next text message; pings are answered. Empty on close, end of
  // stream, error or time-out.
  std::optional<std::string> ReadText(Ms timeout = Ms(5000));
  // The next JSON message of `type`; others are skipped.
  std::optional<nlohmann::json> ReadType(const std::string& type, Ms timeout = Ms(5000));
  // True once the peer has ended the connection (close frame, end of stream
  // or reset) within `timeout`.
  bool WaitClosed(Ms timeout = Ms(5000));
  bool closed() const { return closed_; }
  void Close();

 private:
  bool ReadSome(std::chrono::steady_clock::time_point deadline);
  bool WriteAll(const std::string& bytes, std::chrono::steady_clock::time_point deadline);
  bool Take(size_t count, std::string& out, std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> ctx_{nullptr, SSL_CTX_free};
  std::unique_ptr<SSL, void (*)(SSL*)> ssl_{nullptr, SSL_free};
  std::string buffer_;
  bool closed_ = false;
};

}  // namespace brennvale::testing
