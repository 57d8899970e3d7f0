#include "signal_server/ws_server.h"

#include <dirent.h>
#include <openssl/ssl.h>
#include <spdlog/spdlog.h>
#include <sys/resource.h>

#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <cerrno>
#include <chrono>
#include <map>
#include <set>
#include <websocketpp/config/asio.hpp>
#include <websocketpp/server.hpp>

#include "certificate_factory/certificate_factory.h"
#include "signal_server/signal_hub.h"
#include "signal_server/web_client_site.h"
#include "websocket_handshake/rfc6455_request.h"

namespace brennvale::signal_server {
namespace {

using certificates::CertificatePem;
using certificates::CertificateRequest;
using certificates::CreateCertificate;
using certificates::PrivateKeyPem;
using certificates::Sha256Fingerprint;

// The stock TLS configuration, except that only RFC 6455 opening handshakes
// are taken (rfc6455_request.h) and that a closing connection waits at most
// 250 ms for the peer's TLS close_notify: clients wait for the server to
// drop TCP after the close handshake, so waiting longer only delays the
// release of the connection (and of its user id).
struct TlsConfig : websocketpp::config::asio_tls {
  using type = TlsConfig;
  using base = websocketpp::config::asio_tls;
  using request_type = websocket::Rfc6455Request;
  struct transport_config : base::transport_config {
    using request_type = websocket::Rfc6455Request;
    static const long timeout_socket_shutdown = 250;
  };
  using transport_type = websocketpp::transport::asio::endpoint<transport_config>;
};
using TlsServer = websocketpp::server<TlsConfig>;
using SslContext = asio::ssl::context;

// TLS 1.2 for older clients, with forward secrecy and an AEAD cipher only;
// TLS 1.3 keeps OpenSSL's suites, which are all of that kind.
constexpr char kTls12Ciphers[] =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// How long accepting pauses when there is no descriptor for a connection
// and no connection that has not logged in to close instead.
constexpr int64_t kAcceptBackoffMs = 250;
// Descriptors kept free below the open-file limit: for what the server
// itself opens, and so that the kernel's own refusal stays the exception.
constexpr uint64_t kReservedDescriptors = 16;
// A shortage that follows an earlier one within this time is not logged again.
constexpr int64_t kShortageLogQuietMs = 60000;

// Descriptors open in this process right now.
uint64_t OpenDescriptors() {
  uint64_t count = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (const dirent* entry = readdir(dir)) count += entry->d_name[0] != '.';
    closedir(dir);
  }
  return count;
}

// The open-file limit; 0 when there is none.
uint64_t DescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
  return limit.rlim_cur;
}

bool IsDescriptorShortage(const std::error_code& ec) {
  if (ec.category() != std::system_category() && ec.category() != std::generic_category()) return false;
  return ec.value() == EMFILE || ec.value() == ENFILE || ec.value() == ENOBUFS || ec.value() == ENOMEM;
}

bool IsWildcard(const std::string& address) {
  return address == "0.0.0.0" || address == "::" || address.empty();
}

}  // namespace

struct WsServer::Impl : HubTransport, HubClock {
  explicit Impl(ServerConfig c) : config(std::move(c)) {}

  // HubTransport
  void Send(ConnectionId id, const std::string& text) override {
    auto it = handles.find(id);
    if (it == handles.end()) return;
    websocketpp::lib::error_code ec;
    server.send(it->second, text, websocketpp::frame::opcode::text, ec);
    if (ec) spdlog::warn("Send to connection {} failed: {}", id, ec.message());
  }
  void Close(ConnectionId id, int code, const std::string& reason) override {
    auto it = handles.find(id);
    if (it == handles.end()) return;
    websocketpp::lib::error_code ec;
    server.close(it->second, static_cast<websocketpp::close::status::value>(code), reason, ec);
    if (ec) spdlog::warn("Close of connection {} failed: {}", id, ec.message());
  }
  void Ping(ConnectionId id) override {
    auto it = handles.find(id);
    if (it == handles.end()) return;
    websocketpp::lib::error_code ec;
    server.ping(it->second, std::to_string(++ping_sequence), ec);
  }
  bool IsOpen(ConnectionId id) override {
    auto it = handles.find(id);
    if (it == handles.end()) return false;
    websocketpp::lib::error_code ec;
    auto con = server.get_con_from_hdl(it->second, ec);
    return !ec && con && con->get_state() == websocketpp::session::state::open;
  }
  void LoggedIn(ConnectionId id) override { unauthenticated.erase(id); }
  void Schedule(int64_t delay_ms, std::function<void()> task) override {
    auto timer = std::make_shared<asio::steady_timer>(io, std::chrono::milliseconds(delay_ms));
    timer->async_wait([timer, task = std::move(task)](const asio::error_code& ec) {
      if (!ec) task();
    });
  }
  // HubClock
  int64_t NowSeconds() override {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  int64_t SteadyMs() override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

  bool LoadTls(std::string* error);
  void InstallHandlers();
  void AcceptNext();
  void OnAccepted(const TlsServer::connection_ptr& con, ConnectionId id, const std::error_code& ec);
  void OnDescriptorShortage(const std::string& reason);
  bool CloseOldestUnauthenticated();
  void ArmTick();
  void ArmSignals();
  void BeginShutdown();
  ConnectionId IdOf(websocketpp::connection_hdl hdl) {
    auto it = ids.find(hdl);
    return it == ids.end() ? 0 : it->second;
  }

  ServerConfig config;
  asio::io_context io;
  TlsServer server;
  std::shared_ptr<SslContext> tls;
  std::unique_ptr<SignalHub> hub;
  WebClientSite site;  // empty: no page is served
  std::map<ConnectionId, websocketpp::connection_hdl> handles;
  // Every accepted connection, from its accept to its end.
  std::map<websocketpp::connection_hdl, ConnectionId, std::owner_less<websocketpp::connection_hdl>>
      ids;
  // Accepted connections that have not logged in, oldest first: without a
  // descriptor for a new connection the oldest of them is closed for it.
  std::map<ConnectionId, websocketpp::connection_hdl> unauthenticated;
  ConnectionId next_id = 1;
  bool accepting = false;
  int64_t last_shortage_ms = -kShortageLogQuietMs;
  // Descriptors of the process besides its connections, counted at the
  // start, and the connections holding one: from their accept until their
  // end, or until closed for a newer one.
  uint64_t base_descriptors = 0;
  uint64_t connection_descriptors = 0;
  std::set<ConnectionId> closed_early;
  std::unique_ptr<asio::steady_timer> accept_backoff;
  uint64_t ping_sequence = 0;
  uint16_t port = 0;
  std::string url;
  std::string fingerprint;
  bool shutting_down = false;
  std::unique_ptr<asio::steady_timer> tick;
  std::unique_ptr<asio::signal_set> signals;
};

bool WsServer::Impl::LoadTls(std::string* error) {
  try {
    tls = std::make_shared<SslContext>(SslContext::tls_server);
    tls->set_options(SslContext::default_workarounds | SslContext::no_sslv2 |
                     SslContext::no_sslv3 | SslContext::no_tlsv1 | SslContext::no_tlsv1_1 |
                     SslContext::single_dh_use | SslContext::no_compression);
    SSL_CTX* native = tls->native_handle();
    if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_cipher_list(native, kTls12Ciphers) != 1) {
      *error = "TLS set-up failed: cannot limit TLS 1.2 to ECDHE with AEAD ciphers";
      return false;
    }
    SSL_CTX_set_options(native, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION);
    if (!config.cert_file.empty()) {
      tls->use_certificate_chain_file(config.cert_file);
      tls->use_private_key_file(config.key_file, SslContext::pem);
    } else {
      CertificateRequest request;
      request.common_name = "localhost";
      request.dns_names = {"localhost"};
      request.ip_addresses = {"127.0.0.1", "::1"};
      asio::error_code ec;
      asio::ip::make_address(config.listen_address, ec);
      if (!ec && !IsWildcard(config.listen_address) && config.listen_address != "127.0.0.1" &&
          config.listen_address != "::1") {
        request.ip_addresses.push_back(config.listen_address);
      }
      request.not_after_offset = std::chrono::hours(24 * 365);
      std::string make_error;
      auto pair = CreateCertificate(request, nullptr, &make_error);
      if (!pair) {
        *error = "cannot make a self-signed certificate: " + make_error;
        return false;
      }
      std::string cert_pem = CertificatePem(pair->cert.get());
      std::string key_pem = PrivateKeyPem(pair->key.get());
      tls->use_certificate_chain(asio::buffer(cert_pem));
      tls->use_private_key(asio::buffer(key_pem), SslContext::pem);
      spdlog::info("No certificate given; made a self-signed one for localhost");
    }
    if (SSL_CTX_check_private_key(tls->native_handle()) != 1) {
      *error = "the private key does not match the certificate";
      return false;
    }
    fingerprint = Sha256Fingerprint(SSL_CTX_get0_certificate(tls->native_handle()));
  } catch (const std::exception& e) {
    *error = std::string("TLS set-up failed: ") + e.what();
    return false;
  }
  return true;
}

void WsServer::Impl::InstallHandlers() {
  server.clear_access_channels(websocketpp::log::alevel::all);
  server.clear_error_channels(websocketpp::log::elevel::all);
  // The hub refuses messages over the limit with 1009 once they are read whole.
  // The library's own cap sits above it: hit mid-message, the library drops
  // the socket with the rest unread, and the reset can destroy the close frame.
  server.set_max_message_size(2 * config.max_message_bytes);
  // An opening request carries no body; one that announces one is refused
  // before it is read.
  server.set_max_http_body_size(0);
  server.set_reuse_addr(true);
  server.set_tls_init_handler([this](websocketpp::connection_hdl) { return tls; });
  // Plain HTTP, and every opening handshake but RFC 6455's: the web
  // client's files, and a refusal for everything else.
  server.set_http_handler([this](websocketpp::connection_hdl hdl) {
    websocketpp::lib::error_code ec;
    TlsServer::connection_ptr con = server.get_con_from_hdl(hdl, ec);
    if (con && !con->get_request().refused_upgrade()) {
      const auto& request = con->get_request();
      WebClientSite::Response answer = site.Answer(request.get_method(), request.get_uri(), request.get_header("Host"),
                                                   request.get_header("If-None-Match"));
      if (answer.status != 0) {
        con->set_status(static_cast<websocketpp::http::status_code::value>(answer.status));
        for (const auto& [name, value] : answer.headers) con->replace_header(name, value);
        if (answer.send_body) {
          con->set_body(std::move(answer.body));
        } else if (answer.status == 200) {
          con->replace_header("Content-Length", std::to_string(answer.body.size()));
        }
        return;
      }
    }
    websocket::AnswerNotUpgraded(con);
  });
  // Routed messages are small and relayed at once; Nagle would hold each one
  // until the peer's delayed ACK. Messages queued together still share a write.
  server.set_tcp_pre_init_handler([](websocketpp::connection_hdl hdl) {
    if (auto con = std::static_pointer_cast<TlsServer::connection_type>(hdl.lock())) {
      asio::error_code ignored;
      con->get_raw_socket().set_option(asio::ip::tcp::no_delay(true), ignored);
    }
  });
  server.set_open_handler([this](websocketpp::connection_hdl hdl) {
    ConnectionId id = IdOf(hdl);
    if (id == 0) return;
    handles[id] = hdl;
    std::string remote = "unknown";
    websocketpp::lib::error_code ec;
    if (auto con = server.get_con_from_hdl(hdl, ec)) {
      asio::error_code aec;
      auto endpoint = con->get_raw_socket().remote_endpoint(aec);
      if (!aec) remote = endpoint.address().to_string();
    }
    hub->OnOpen(id, remote);
    if (shutting_down) Close(id, 1001, "Server shutdown");
  });
  server.set_close_handler([this](websocketpp::connection_hdl hdl) {
    ConnectionId id = IdOf(hdl);
    if (id == 0 || !handles.count(id)) return;
    hub->OnClose(id);
    handles.erase(id);
    if (shutting_down && handles.empty()) io.stop();
  });
  server.set_message_handler([this](websocketpp::connection_hdl hdl, TlsServer::message_ptr msg) {
    if (ConnectionId id = IdOf(hdl)) hub->OnMessage(id, msg->get_payload());
  });
  server.set_ping_handler([this](websocketpp::connection_hdl hdl, std::string) {
    if (ConnectionId id = IdOf(hdl)) hub->OnAlive(id);
    return hub->AnswerPings();
  });
  server.set_pong_handler([this](websocketpp::connection_hdl hdl, std::string) {
    if (ConnectionId id = IdOf(hdl)) hub->OnAlive(id);
  });
}

// Our own accept loop instead of websocketpp's, which accepts again at once
// after any error: at the descriptor limit that spins a core.
void WsServer::Impl::AcceptNext() {
  if (shutting_down || accepting) return;
  // The limit is read each time: it can be changed from outside.
  if (const uint64_t limit = DescriptorLimit();
      limit != 0 && base_descriptors + connection_descriptors + kReservedDescriptors >= limit) {
    return OnDescriptorShortage("all " + std::to_string(limit) + " descriptors in use or kept in reserve");
  }
  websocketpp::lib::error_code ec;
  TlsServer::connection_ptr con = server.get_connection();
  if (!con) {
    spdlog::error("Cannot make a connection object; accepting again in {} ms", kAcceptBackoffMs);
    accept_backoff->expires_after(std::chrono::milliseconds(kAcceptBackoffMs));
    accept_backoff->async_wait([this](const asio::error_code& e) {
      if (!e) AcceptNext();
    });
    return;
  }
  const ConnectionId id = next_id++;
  accepting = true;
  server.async_accept(
      con, [this, con, id](const websocketpp::lib::error_code& e) { OnAccepted(con, id, e); }, ec);
  if (ec) {
    accepting = false;
    con->terminate(ec);
  }
}

void WsServer::Impl::OnAccepted(const TlsServer::connection_ptr& con, ConnectionId id,
                                const std::error_code& ec) {
  accepting = false;
  if (ec) {
    con->terminate(ec);
    if (shutting_down || ec == websocketpp::error::make_error_code(websocketpp::error::operation_canceled)) {
      return;
    }
    if (IsDescriptorShortage(ec)) return OnDescriptorShortage(ec.message());
    // Whatever else failed, the next try waits a moment rather than spins.
    spdlog::warn("Accepting a connection failed ({}); accepting again in {} ms", ec.message(),
                 kAcceptBackoffMs);
    accept_backoff->expires_after(std::chrono::milliseconds(kAcceptBackoffMs));
    accept_backoff->async_wait([this](const asio::error_code& e) {
      if (!e) AcceptNext();
    });
    return;
  }
  const websocketpp::connection_hdl hdl = con->get_handle();
  ids[hdl] = id;
  unauthenticated[id] = hdl;
  ++connection_descriptors;
  // Runs once at the end of every connection: failed handshakes, refused
  // requests and closed sessions alike.
  con->set_termination_handler([this, id](TlsServer::connection_ptr ended) {
    ids.erase(ended->get_handle());
    unauthenticated.erase(id);
    if (closed_early.erase(id) == 0 && connection_descriptors > 0) --connection_descriptors;
  });
  con->start();
  AcceptNext();
}

void WsServer::Impl::OnDescriptorShortage(const std::string& reason) {
  const int64_t now = SteadyMs();
  if (now - last_shortage_ms >= kShortageLogQuietMs) {
    spdlog::warn(
        "No descriptor for a new connection ({}): closing connections that have not logged in, "
        "oldest first, and pausing accepts for {} ms when there is none",
        reason, kAcceptBackoffMs);
  }
  last_shortage_ms = now;
  if (CloseOldestUnauthenticated()) {
    // The descriptor is free again at once.
    asio::post(io, [this] { AcceptNext(); });
    return;
  }
  accept_backoff->expires_after(std::chrono::milliseconds(kAcceptBackoffMs));
  accept_backoff->async_wait([this](const asio::error_code& e) {
    if (!e) AcceptNext();
  });
}

bool WsServer::Impl::CloseOldestUnauthenticated() {
  while (!unauthenticated.empty()) {
    auto oldest = unauthenticated.begin();
    const ConnectionId id = oldest->first;
    const websocketpp::connection_hdl hdl = oldest->second;
    unauthenticated.erase(oldest);
    websocketpp::lib::error_code ec;
    TlsServer::connection_ptr con = server.get_con_from_hdl(hdl, ec);
    if (!con) continue;
    // Closed under the connection: its pending reads fail and it ends
    // through its usual handlers, but the descriptor is free now.
    asio::error_code ignored;
    auto& socket = con->get_raw_socket();
    socket.cancel(ignored);
    socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
    if (closed_early.insert(id).second && connection_descriptors > 0) --connection_descriptors;
    return true;
  }
  return false;
}

void WsServer::Impl::ArmTick() {
  tick->expires_after(std::chrono::milliseconds(500));
  tick->async_wait([this](const asio::error_code& ec) {
    if (ec) return;
    hub->Tick();
    ArmTick();
  });
}

void WsServer::Impl::ArmSignals() {
  signals->async_wait([this](const asio::error_code& ec, int signal) {
    if (ec) return;
    if (signal == SIGUSR1) {
      spdlog::info("Closing every connection with code {}", config.fault.close_code);
      hub->CloseAll(config.fault.close_code);
      ArmSignals();
      return;
    }
    BeginShutdown();
  });
}

void WsServer::Impl::BeginShutdown() {
  if (shutting_down) return;
  shutting_down = true;
  spdlog::info("Shutting down");
  websocketpp::lib::error_code ec;
  server.stop_listening(ec);
  if (accept_backoff) accept_backoff->cancel();
  hub->CloseAll(1001);
  if (handles.empty()) {
    io.stop();
    return;
  }
  // Clients that do not finish the close handshake are not waited for long.
  Schedule(3000, [this] { io.stop(); });
}

WsServer::WsServer(ServerConfig config) : impl_(std::make_unique<Impl>(std::move(config))) {}

WsServer::~WsServer() {
  if (impl_->hub) {
    // Connections still open at exit are dropped without a handshake.
    impl_->handles.clear();
    impl_->ids.clear();
  }
}

bool WsServer::Start(std::string* error) {
  Impl& d = *impl_;
  if (!d.LoadTls(error)) return false;
  if (!d.config.no_web_client && !d.config.web_client_root.empty()) {
    if (!d.site.Load(d.config.web_client_root, error)) return false;
    spdlog::info("Serving the web client from {} ({} files)", d.config.web_client_root, d.site.file_count());
  }
  d.hub = std::make_unique<SignalHub>(d.config, d, d);
  try {
    d.server.init_asio(&d.io);
    d.InstallHandlers();
    asio::error_code aec;
    asio::ip::address address = asio::ip::make_address(d.config.listen_address, aec);
    if (aec) {
      *error = "invalid listen address " + d.config.listen_address;
      return false;
    }
    websocketpp::lib::error_code ec;
    d.server.listen(asio::ip::tcp::endpoint(address, d.config.port), ec);
    if (ec) {
      *error = "cannot listen on " + d.config.listen_address + " port " +
               std::to_string(d.config.port) + ": " + ec.message();
      return false;
    }
    d.port = d.server.get_local_endpoint(aec).port();
    std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
    d.url = "wss://" + host + ":" + std::to_string(d.port);
  } catch (const std::exception& e) {
    *error = e.what();
    return false;
  }
  d.tick = std::make_unique<asio::steady_timer>(d.io);
  d.accept_backoff = std::make_unique<asio::steady_timer>(d.io);
  d.signals = std::make_unique<asio::signal_set>(d.io, SIGTERM, SIGINT, SIGUSR1);
  d.base_descriptors = OpenDescriptors();
  d.AcceptNext();
  d.ArmTick();
  d.ArmSignals();
  return true;
}

void WsServer::Run() {
  Impl& d = *impl_;
  for (;;) {
    try {
      d.io.run();
      break;
    } catch (const std::exception& e) {
      // A handler's failure must not take every other connection down.
      spdlog::error("Unexpected error in the server loop: {}", e.what());
    }
  }
  websocketpp::lib::error_code ec;
  d.server.stop_listening(ec);
}

void WsServer::Stop() {
  asio::post(impl_->io, [d = impl_.get()] { d->BeginShutdown(); });
}

uint16_t WsServer::port() const { return impl_->port; }
std::string WsServer::url() const { return impl_->url; }
std::string WsServer::fingerprint() const { return impl_->fingerprint; }

}  // namespace brennvale::signal_server
