// LAN texts over a real listener and client in two network namespaces:
// the round trip of one small text, and the throughput of 64 KiB texts.
// Channels carry at most 256 texts and 1 MiB, so each batch dials a fresh
// channel. The anchor is a plain TCP connection over the same veth link,
// timed in the same iterations (a fresh one per batch for the throughput);
// "ratio" is the LAN transport's round trip over TCP's, and its throughput
// as a share of TCP's. The throughput has a second anchor, OpenSSL's own
// TLS 1.3 over a fresh connection on the same link, which shows how much of
// the gap to TCP is TLS itself. It writes each text with a frame header's
// bytes in front, in the two writes the transport's TLS layer makes of a
// frame (asio copies the short header and the text's first bytes into one
// 8 KiB write, then writes the rest), so both cut the same records: 8 KiB,
// three of 16 KiB and the remaining 8 KiB.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "lan/identity.h"
#include "lan/testing/memory_password_key_store.h"
#include "lan/testing/raw_tls_peer.h"
#include "lan/testing/test_certificates.h"
#include "lan/transport.h"
#include "shell/testing/temp_dir.h"
#include "testing/fd_io.h"
#include "testing/network_namespace.h"

namespace brennvale::lan {
namespace {

using brennvale::testing::ReadAll;
using brennvale::testing::WriteAll;

using ChannelPtr = std::shared_ptr<Transport::Channel>;
using Clock = std::chrono::steady_clock;

// The anchors: a TCP connection from the controller to the host whose host
// end answers every `request` bytes with `reply` bytes, bare or under
// OpenSSL's own TLS 1.3 (same suites as the transport, handshake untimed):
// the second shows what TLS itself costs on the route.
class TcpAnchor {
 public:
  TcpAnchor(const brennvale::testing::NetworkNamespace& host, const brennvale::testing::NetworkNamespace& controller,
            size_t request, size_t reply, const std::filesystem::path* tls_key_dir = nullptr)
      : request_(request), reply_(reply) {
    int listener = -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    inet_pton(AF_INET, "10.78.0.1", &address.sin_addr);
    host.Run([&] {
      listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      socklen_t length = sizeof address;
      if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 1) != 0 ||
          ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(listener);
        listener = -1;
      }
    });
    if (listener < 0) return;
    controller.Run([&] {
      client_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (::connect(client_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(client_);
        client_ = -1;
      }
    });
    server_ = client_ >= 0 ? ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
    ::close(listener);
    const int on = 1;
    for (int fd : {client_, server_}) setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (server_ < 0 || (tls_key_dir != nullptr && !StartTls(*tls_key_dir))) return;
    ok_ = true;
    thread_ = std::thread([this] { Answer(); });
  }
  ~TcpAnchor() {
    if (client_tls_) SSL_shutdown(client_tls_.get());
    if (client_ >= 0) ::shutdown(client_, SHUT_WR);
    if (thread_.joinable()) thread_.join();
    for (int fd : {client_, server_}) {
      if (fd >= 0) ::close(fd);
    }
  }
  bool ok() const { return ok_; }
  // Bytes of the next request, unanswered.
  bool Send(const std::string& part) { return Write(client_tls_.get(), client_, part.data(), part.size()); }
  // The rest of a request, then its reply.
  bool Exchange(const std::string& request) {
    std::string reply(reply_, '\0');
    return Write(client_tls_.get(), client_, request.data(), request.size()) &&
           Read(client_tls_.get(), client_, reply.data(), reply.size());
  }

 private:
  bool StartTls(const std::filesystem::path& dir) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    const std::string cert = (dir / "anchor.pem").string();
    const bool written = key != nullptr && testing::WriteCertificate(cert, key, "anchor", -60, 3600);
    server_ctx_.reset(SSL_CTX_new(TLS_server_method()));
    client_ctx_.reset(SSL_CTX_new(TLS_client_method()));
    bool ok = written && server_ctx_ && client_ctx_ &&
              SSL_CTX_use_certificate_file(server_ctx_.get(), cert.c_str(), SSL_FILETYPE_PEM) == 1 &&
              SSL_CTX_use_PrivateKey(server_ctx_.get(), key) == 1;
    EVP_PKEY_free(key);
    constexpr const char* kSuites = "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
    for (SSL_CTX* ctx : {server_ctx_.get(), client_ctx_.get()}) {
      ok = ok && SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) == 1 && SSL_CTX_set_ciphersuites(ctx, kSuites) == 1;
    }
    if (!ok) return false;
    server_tls_.reset(SSL_new(server_ctx_.get()));
    client_tls_.reset(SSL_new(client_ctx_.get()));
    if (!server_tls_ || !client_tls_ || SSL_set_fd(server_tls_.get(), server_) != 1 ||
        SSL_set_fd(client_tls_.get(), client_) != 1) {
      return false;
    }
    int accepted = 0;
    std::thread accept([&] { accepted = SSL_accept(server_tls_.get()); });
    const int connected = SSL_connect(client_tls_.get());
    accept.join();
    return connected == 1 && accepted == 1;
  }
  static bool Write(SSL* tls, int fd, const char* data, size_t size) {
    if (tls == nullptr) return WriteAll(fd, data, size);
    size_t written = 0;
    return size == 0 || (SSL_write_ex(tls, data, size, &written) == 1 && written == size);
  }
  static bool Read(SSL* tls, int fd, char* data, size_t size) {
    if (tls == nullptr) return ReadAll(fd, data, size);
    for (size_t done = 0, got = 0; done < size; done += got) {
      if (SSL_read_ex(tls, data + done, size - done, &got) != 1) return false;
    }
    return true;
  }
  void Answer() {
    std::string request(request_, '\0');
    const std::string reply(reply_, 'y');
    while (Read(server_tls_.get(), server_, request.data(), request.size()) &&
           Write(server_tls_.get(), server_, reply.data(), reply.size())) {
    }
  }
  size_t request_;
  size_t reply_;
  int client_ = -1;
  int server_ = -1;
  bool ok_ = false;
  std::unique_ptr<SSL_CTX, testing::SslDeleter> server_ctx_;
  std::unique_ptr<SSL_CTX, testing::SslDeleter> client_ctx_;
  std::unique_ptr<SSL, testing::SslDeleter> server_tls_;
  std::unique_ptr<SSL, testing::SslDeleter> client_tls_;
  std::thread thread_;
};

class Pair {
 public:
  Pair() : host_("lanbh"), controller_("lanbc") {
    ok_ = host_.ok() && controller_.ok() &&
          brennvale::testing::LinkNamespaces(host_, "en0", "10.78.0.1/24", controller_, "en0", "10.78.0.2/24");
    if (!ok_) return;
    identity_ = std::make_unique<Identity>(temp_.Path() / "lan", std::make_shared<testing::MemoryPasswordKeyStore>());
    identity_->LoadOrCreate();
    host_.Run([&] {
      server_ = std::make_unique<Transport>();
      port_ = server_->Listen(*identity_, "10.78.0.1", 0).port;
    });
    controller_.Run([&] { client_ = std::make_unique<Transport>(); });
  }
  bool ok() const { return ok_; }

  // A fresh opened pair of channels (client end, server end).
  bool Open(ChannelPtr& client_end, ChannelPtr& server_end) {
    client_end = client_->Connect(DialEndpoint{DialEndpoint::Kind::Address, "10.78.0.1", static_cast<int32_t>(port_)},
                                  identity_->LocalFingerprint());
    bool client_open = false;
    server_end.reset();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((!client_open || !server_end) && std::chrono::steady_clock::now() < deadline) {
      for (const auto& e : client_->TakeEvents()) client_open = client_open || e.kind == Transport::EventKind::Opened;
      for (const auto& e : server_->TakeEvents()) {
        if (e.kind == Transport::EventKind::Opened) server_end = e.channel;
      }
      std::this_thread::yield();
    }
    if (server_end) server_->Accept(server_end);
    return client_open && server_end;
  }

  // Waits for `count` texts on one side; false on timeout.
  static bool Receive(Transport& transport, size_t count) {
    size_t seen = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (seen < count && std::chrono::steady_clock::now() < deadline) {
      for (const auto& e : transport.TakeEvents()) seen += e.kind == Transport::EventKind::Message;
      if (seen < count) std::this_thread::yield();
    }
    return seen >= count;
  }

  Transport& server() { return *server_; }
  Transport& client() { return *client_; }
  const brennvale::testing::NetworkNamespace& host() const { return host_; }
  const brennvale::testing::NetworkNamespace& controller() const { return controller_; }
  const std::filesystem::path& directory() const { return temp_.Path(); }

 private:
  brennvale::testing::TempDir temp_{"bv-lan-bench"};
  brennvale::testing::NetworkNamespace host_;
  brennvale::testing::NetworkNamespace controller_;
  bool ok_ = false;
  std::unique_ptr<Identity> identity_;
  std::unique_ptr<Transport> server_;
  std::unique_ptr<Transport> client_;
  uint32_t port_ = 0;
};

void BM_LanTextRoundTrip(benchmark::State& state) {
  Pair pair;
  if (!pair.ok()) return state.SkipWithError("no network namespaces");
  const std::string ping = "{\"type\":\"ping\"}";
  TcpAnchor anchor(pair.host(), pair.controller(), ping.size(), ping.size());
  if (!anchor.ok()) return state.SkipWithError("anchor connection failed");
  ChannelPtr client_end;
  ChannelPtr server_end;
  int used = 256;
  Clock::duration lan{}, tcp{};
  for (auto _ : state) {
    if (used >= 256) {
      state.PauseTiming();
      // Closed without awaiting its server end, whose TLS shutdown waits up
      // to the WebSocket layer's 5 s for the client's: 16 channels stay
      // below the transport's 24.
      if (client_end) pair.client().Close(client_end);
      client_end.reset();
      if (!pair.Open(client_end, server_end)) return state.SkipWithError("channel did not open");
      used = 0;
      state.ResumeTiming();
    }
    auto start = Clock::now();
    pair.client().Send(client_end, ping, false);
    if (!Pair::Receive(pair.server(), 1)) return state.SkipWithError("text lost");
    pair.server().Send(server_end, "{\"type\":\"pong\"}", false);
    if (!Pair::Receive(pair.client(), 1)) return state.SkipWithError("text lost");
    lan += Clock::now() - start;
    start = Clock::now();
    if (!anchor.Exchange(ping)) return state.SkipWithError("anchor exchange failed");
    tcp += Clock::now() - start;
    ++used;
  }
  const double n = static_cast<double>(state.iterations());
  const double lan_us = std::chrono::duration<double, std::micro>(lan).count() / n;
  const double tcp_us = std::chrono::duration<double, std::micro>(tcp).count() / n;
  state.counters["lan_rtt_us"] = lan_us;
  state.counters["tcp_rtt_us"] = tcp_us;
  state.counters["ratio"] = tcp_us > 0 ? lan_us / tcp_us : 0;
}
BENCHMARK(BM_LanTextRoundTrip)->Iterations(16 * 256)->Unit(benchmark::kMicrosecond);

void BM_LanTextThroughput(benchmark::State& state) {
  Pair pair;
  if (!pair.ok()) return state.SkipWithError("no network namespaces");
  const std::string text(65536, 'x');
  const std::string mebibyte(16 * text.size(), 'x');
  // A client's frame of the text (2 header bytes, a 64-bit length and the
  // masking key, then the text) in the transport's two TLS writes.
  const std::string frame(14 + text.size(), 'x');
  const std::string frame_start = frame.substr(0, 8192);
  const std::string frame_rest = frame.substr(8192);
  Clock::duration lan{}, tcp{}, tls{};
  for (auto _ : state) {
    state.PauseTiming();
    ChannelPtr client_end;
    ChannelPtr server_end;
    if (!pair.Open(client_end, server_end)) return state.SkipWithError("channel did not open");
    // The anchors move the same MiB over a fresh connection too, as a
    // channel carries at most 1 MiB, and answer with one byte.
    TcpAnchor anchor(pair.host(), pair.controller(), 16 * text.size(), 1);
    TcpAnchor tls_anchor(pair.host(), pair.controller(), 16 * frame.size(), 1, &pair.directory());
    if (!anchor.ok() || !tls_anchor.ok()) return state.SkipWithError("anchor connection failed");
    state.ResumeTiming();
    // A channel's whole budget: 16 texts of 64 KiB is 1 MiB.
    auto start = Clock::now();
    for (int i = 0; i < 16; ++i) pair.client().Send(client_end, text, false);
    if (!Pair::Receive(pair.server(), 16)) return state.SkipWithError("texts lost");
    lan += Clock::now() - start;
    start = Clock::now();
    if (!anchor.Exchange(mebibyte)) return state.SkipWithError("anchor exchange failed");
    tcp += Clock::now() - start;
    start = Clock::now();
    // As the transport writes it: one frame at a time.
    for (int i = 0; i < 16; ++i) {
      if (!tls_anchor.Send(frame_start) || (i < 15 && !tls_anchor.Send(frame_rest))) {
        return state.SkipWithError("TLS anchor exchange failed");
      }
    }
    if (!tls_anchor.Exchange(frame_rest)) return state.SkipWithError("TLS anchor exchange failed");
    tls += Clock::now() - start;
    pair.client().Close(client_end);
    state.SetBytesProcessed(state.bytes_processed() + static_cast<int64_t>(mebibyte.size()));
  }
  const double n = static_cast<double>(state.iterations());
  const double lan_s = std::chrono::duration<double>(lan).count() / n;
  const double tcp_s = std::chrono::duration<double>(tcp).count() / n;
  const double tls_s = std::chrono::duration<double>(tls).count() / n;
  state.counters["lan_mib_per_s"] = lan_s > 0 ? 1 / lan_s : 0;
  state.counters["tcp_mib_per_s"] = tcp_s > 0 ? 1 / tcp_s : 0;
  state.counters["bare_tls_mib_per_s"] = tls_s > 0 ? 1 / tls_s : 0;
  state.counters["ratio"] = lan_s > 0 ? tcp_s / lan_s : 0;
  // What OpenSSL alone reaches on the route, as a share of TCP, and the
  // transport as a share of that.
  state.counters["bare_tls_ratio"] = tls_s > 0 ? tcp_s / tls_s : 0;
  state.counters["ratio_to_bare_tls"] = lan_s > 0 ? tls_s / lan_s : 0;
}
// 20 channels, each closed without waiting for its server end: below the
// transport's 24.
BENCHMARK(BM_LanTextThroughput)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace brennvale::lan
