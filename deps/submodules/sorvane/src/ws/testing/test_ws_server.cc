/*
 * Runs a TLS WebSocket server on its own I/O thread, so a test can watch a client and steer what
 * it gets back: texts, closes, and missing or altered pongs. Start installs the handlers, binds
 * and launches the thread; from then on the handlers record events under the mutex and the test
 * reads them through the accessors. Work on a connection goes the other way, posted to the I/O
 * thread by OnServerThread. Connections go by number, counted from 1 in the order they open.
 */
#include "ws/testing/test_ws_server.h"

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <websocketpp/config/asio.hpp>
#include <websocketpp/server.hpp>

namespace sorvane::testing {

namespace {
// A closing connection waits at most 250 ms for the client's TLS
// close_notify, as our signalling server does, instead of the library's 5 s.
struct TlsConfig : websocketpp::config::asio_tls {
  using type = TlsConfig;
  // The endpoint takes its timeouts from the config it is instantiated with, so transport_type has
  // to be named again with this struct for the shorter value to apply.
  struct transport_config : websocketpp::config::asio_tls::transport_config {
    static const long timeout_socket_shutdown = 250;
  };
  using transport_type = websocketpp::transport::asio::endpoint<transport_config>;
};
using Server = websocketpp::server<TlsConfig>;
using Hdl = websocketpp::connection_hdl;
using SslContext = websocketpp::lib::asio::ssl::context;
}  // namespace

struct TestWsServer::Impl {
  TestWsServerOptions options;
  Server server;
  std::thread thread;
  uint16_t port = 0;
  std::atomic<bool> withhold_pongs{false};
  std::optional<std::string> pong_payload;  // guarded by mutex
  mutable std::mutex mutex;
  std::map<int, Hdl> open;  // connection number -> handle
  // Keyed by the connection's address. Entries outlive the connection; a later one at the same
  // address overwrites its entry on opening.
  std::map<const void*, int> numbers;
  int opened = 0;
  int pings = 0;
  std::vector<std::string> received;
  std::function<void(int, const std::string&)> on_message;
  bool running = false;

  // Runs `fn` on the server's I/O thread and waits for it (bounded).
  bool OnServerThread(std::function<bool()> fn) {
    if (!running) return false;
    // A message callback that calls Send is already on this thread; posting and waiting there
    // would block the loop that has to run the task.
    if (std::this_thread::get_id() == thread.get_id()) return fn();
    // Shared with the task, which may still run after the wait below has timed out and the caller
    // has returned. For the same reason `fn` must capture by value what belongs to its caller.
    auto done = std::make_shared<std::promise<bool>>();
    auto result = done->get_future();
    websocketpp::lib::asio::post(server.get_io_service(), [fn, done] { done->set_value(fn()); });
    if (result.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return false;
    return result.get();
  }

  // The caller holds the mutex. Gives -1 for a connection that never opened.
  int NumberOf(const Hdl& hdl) {
    auto it = numbers.find(hdl.lock().get());
    return it == numbers.end() ? -1 : it->second;
  }
};

TestWsServer::TestWsServer(TestWsServerOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
}

TestWsServer::~TestWsServer() { Stop(); }

bool TestWsServer::Start(uint16_t port) {
  Impl* d = impl_.get();
  websocketpp::lib::error_code ec;
  d->server.clear_access_channels(websocketpp::log::alevel::all);
  d->server.clear_error_channels(websocketpp::log::elevel::all);
  d->server.init_asio(ec);
  if (ec) return false;
  d->server.set_reuse_addr(true);
  d->server.set_tls_init_handler([d](Hdl) {
    auto ctx = std::make_shared<SslContext>(SslContext::tls_server);
    ctx->use_certificate_chain_file(d->options.cert_path);
    ctx->use_private_key_file(d->options.key_path, SslContext::pem);
    return ctx;
  });
  // Like the real server: replies leave at once, not after a delayed ACK.
  d->server.set_tcp_pre_init_handler([](Hdl hdl) {
    if (auto con = std::static_pointer_cast<Server::connection_type>(hdl.lock())) {
      websocketpp::lib::asio::error_code ignored;
      con->get_raw_socket().set_option(websocketpp::lib::asio::ip::tcp::no_delay(true), ignored);
    }
  });
  d->server.set_open_handler([d](Hdl hdl) {
    std::lock_guard lock(d->mutex);
    const int n = ++d->opened;
    d->open[n] = hdl;
    d->numbers[hdl.lock().get()] = n;
  });
  // Serves both closed and failed connections. Numbers start at 1, so the -1 of one that failed
  // before opening erases nothing.
  auto forget = [d](Hdl hdl) {
    std::lock_guard lock(d->mutex);
    const int n = d->NumberOf(hdl);
    d->open.erase(n);
  };
  d->server.set_close_handler(forget);
  d->server.set_fail_handler(forget);
  d->server.set_ping_handler([d](Hdl hdl, std::string) {
    std::optional<std::string> payload;
    {
      std::lock_guard lock(d->mutex);
      ++d->pings;
      payload = d->pong_payload;
    }
    // The ping is counted even when its pong is withheld. Returning true lets the library echo the
    // ping's payload; false suppresses that, so a replacement pong is the only one sent.
    if (d->withhold_pongs.load()) return false;
    if (!payload) return true;
    websocketpp::lib::error_code ec;
    d->server.pong(hdl, *payload, ec);
    return false;
  });
  d->server.set_message_handler([d](Hdl hdl, Server::message_ptr msg) {
    std::function<void(int, const std::string&)> cb;
    int n;
    {
      std::lock_guard lock(d->mutex);
      d->received.push_back(msg->get_payload());
      cb = d->on_message;
      n = d->NumberOf(hdl);
    }
    // Called on the I/O thread with the mutex released, because the callback may call Send, which
    // locks it again.
    if (cb) cb(n, msg->get_payload());
  });
  const auto address = websocketpp::lib::asio::ip::make_address(d->options.host, ec);
  if (ec) return false;
  d->server.listen(websocketpp::lib::asio::ip::tcp::endpoint(address, port), ec);
  if (ec) return false;
  auto local = d->server.get_local_endpoint(ec);
  if (ec) return false;
  // With port 0 the system picks a free port, so the number is read back from the bound socket.
  d->port = local.port();
  d->server.start_accept(ec);
  if (ec) return false;
  d->running = true;
  d->thread = std::thread([d] { d->server.run(); });
  return true;
}

void TestWsServer::Stop() {
  Impl* d = impl_.get();
  if (!d->running) return;
  // One task: once the listener is gone and no connection is left, the I/O
  // loop ends and would never run a second one.
  d->OnServerThread([d] {
    websocketpp::lib::error_code ec;
    d->server.stop_listening(ec);
    // Closing works on a copy: the close handler locks the same mutex and erases from the original
    // map.
    std::map<int, Hdl> open;
    {
      std::lock_guard lock(d->mutex);
      open = d->open;
    }
    for (auto& [n, hdl] : open) d->server.close(hdl, websocketpp::close::status::going_away, "", ec);
    return true;
  });
  // Cleared only after the task above, since OnServerThread refuses work once this is false.
  d->running = false;
  d->server.stop();
  if (d->thread.joinable()) d->thread.join();
}

uint16_t TestWsServer::port() const { return impl_->port; }

std::string TestWsServer::Url(const std::string& host) const {
  const bool v6 = host.find(':') != std::string::npos;
  return "wss://" + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(impl_->port) + "/";
}

void TestWsServer::SetWithholdPongs(bool withhold) { impl_->withhold_pongs = withhold; }

void TestWsServer::SetPongPayload(std::optional<std::string> payload) {
  std::lock_guard lock(impl_->mutex);
  impl_->pong_payload = std::move(payload);
}

void TestWsServer::SetOnMessage(std::function<void(int, const std::string&)> on_message) {
  std::lock_guard lock(impl_->mutex);
  impl_->on_message = std::move(on_message);
}

bool TestWsServer::Send(int connection, const std::string& text) {
  Hdl hdl;
  {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->open.find(connection);
    if (it == impl_->open.end()) return false;
    hdl = it->second;
  }
  Impl* d = impl_.get();
  return d->OnServerThread([d, hdl, text] {
    websocketpp::lib::error_code ec;
    d->server.send(hdl, text, websocketpp::frame::opcode::text, ec);
    return !ec;
  });
}

bool TestWsServer::SendToLatest(const std::string& text) {
  int n;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->open.empty()) return false;
    // The map is ordered by number, so its last entry is the newest connection still open.
    n = impl_->open.rbegin()->first;
  }
  return Send(n, text);
}

bool TestWsServer::CloseLatest(uint16_t code, const std::string& reason) {
  Hdl hdl;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->open.empty()) return false;
    hdl = impl_->open.rbegin()->second;
  }
  Impl* d = impl_.get();
  return d->OnServerThread([d, hdl, code, reason] {
    websocketpp::lib::error_code ec;
    d->server.close(hdl, code, reason, ec);
    return !ec;
  });
}

// Counts every connection ever opened and never falls: after one reconnect this is 2 while
// ActiveCount is 1.
int TestWsServer::OpenCount() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->opened;
}

int TestWsServer::ActiveCount() const {
  std::lock_guard lock(impl_->mutex);
  return static_cast<int>(impl_->open.size());
}

int TestWsServer::PingCount() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->pings;
}

std::vector<std::string> TestWsServer::Received() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->received;
}

// `pred` runs on the calling thread without the mutex, so it can use the accessors. It is tried at
// least once, even with a zero timeout.
bool TestWsServer::WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace sorvane::testing
