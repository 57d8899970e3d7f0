#include "signal_server/ws_server.h"

#include <openssl/ssl.h>
#include <spdlog/spdlog.h>

#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <map>
#include <websocketpp/config/asio.hpp>
#include <websocketpp/server.hpp>

#include "certificate_factory/certificate_factory.h"
#include "signal_server/signal_hub.h"

namespace brennvale::signal_server {
namespace {

using certificates::CertificatePem;
using certificates::CertificateRequest;
using certificates::CreateCertificate;
using certificates::PrivateKeyPem;
using certificates::Sha256Fingerprint;

// The stock TLS configuration, except that a closing connection waits at
// most 250 ms for the peer's TLS close_notify: clients wait for the server
// to drop TCP after the close handshake, so waiting longer only delays the
// release of the connection (and of its user id).
struct TlsConfig : websocketpp::config::asio_tls {
  using type = TlsConfig;
  using base = websocketpp::config::asio_tls;
  struct transport_config : base::transport_config {
    static const long timeout_socket_shutdown = 250;
  };
  using transport_type = websocketpp::transport::asio::endpoint<transport_config>;
};
using TlsServer = websocketpp::server<TlsConfig>;
using SslContext = asio::ssl::context;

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
  std::map<ConnectionId, websocketpp::connection_hdl> handles;
  std::map<websocketpp::connection_hdl, ConnectionId, std::owner_less<websocketpp::connection_hdl>>
      ids;
  ConnectionId next_id = 1;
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
                     SslContext::single_dh_use);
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
  server.set_reuse_addr(true);
  server.set_tls_init_handler([this](websocketpp::connection_hdl) { return tls; });
  // Routed messages are small and relayed at once; Nagle would hold each one
  // until the peer's delayed ACK. Messages queued together still share a write.
  server.set_tcp_pre_init_handler([](websocketpp::connection_hdl hdl) {
    if (auto con = std::static_pointer_cast<TlsServer::connection_type>(hdl.lock())) {
      asio::error_code ignored;
      con->get_raw_socket().set_option(asio::ip::tcp::no_delay(true), ignored);
    }
  });
  server.set_open_handler([this](websocketpp::connection_hdl hdl) {
    ConnectionId id = next_id++;
    handles[id] = hdl;
    ids[hdl] = id;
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
    if (id == 0) return;
    hub->OnClose(id);
    handles.erase(id);
    ids.erase(hdl);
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
    d.server.start_accept(ec);
    if (ec) {
      *error = "cannot accept connections: " + ec.message();
      return false;
    }
    std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
    d.url = "wss://" + host + ":" + std::to_string(d.port);
  } catch (const std::exception& e) {
    *error = e.what();
    return false;
  }
  d.tick = std::make_unique<asio::steady_timer>(d.io);
  d.signals = std::make_unique<asio::signal_set>(d.io, SIGTERM, SIGINT, SIGUSR1);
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
