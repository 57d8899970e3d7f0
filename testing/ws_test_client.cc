/*
 * Drives a websocketpp TLS client from blocking test code. Connect starts one background thread
 * that runs the network loop, and the handlers set in the constructor record events in Impl under
 * its mutex and signal a condition variable. The waiting methods sleep on that variable until the
 * state they need appears or their timeout ends. Connect has to come first, as it stores the
 * handle that sending uses; the destructor ends the loop and joins the thread.
 */
#include "testing/ws_test_client.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <websocketpp/client.hpp>
#include <websocketpp/config/asio_client.hpp>

#include "thread_annotations/thread_annotations.h"

namespace brennvale::testing {
namespace {
using TlsClient = websocketpp::client<websocketpp::config::asio_tls_client>;
}

struct WsTestClient::Impl {
  std::string ca_file;
  TlsClient client;
  std::thread thread;
  mutable std::mutex mutex;
  std::condition_variable cv;
  websocketpp::connection_hdl hdl GUARDED_BY(mutex);
  bool opened GUARDED_BY(mutex) = false;
  bool failed GUARDED_BY(mutex) = false;
  std::string fail_reason GUARDED_BY(mutex);
  std::optional<CloseInfo> closed GUARDED_BY(mutex);
  std::deque<std::string> messages GUARDED_BY(mutex);
  // Pongs not yet taken: WaitPong lowers this, while pings below only grows.
  int pongs GUARDED_BY(mutex) = 0;
  int pings GUARDED_BY(mutex) = 0;
  bool answer_pings GUARDED_BY(mutex) = true;

  // Copies the handle and releases the mutex, so the library is not called with a lock held that
  // the handlers also take.
  websocketpp::connection_hdl Handle() {
    std::lock_guard<std::mutex> lock(mutex);
    return hdl;
  }
};

WsTestClient::WsTestClient(std::string ca_file) : impl_(std::make_shared<Impl>()) {
  Impl& d = *impl_;
  d.ca_file = std::move(ca_file);
  d.client.clear_access_channels(websocketpp::log::alevel::all);
  d.client.clear_error_channels(websocketpp::log::elevel::all);
  d.client.init_asio();
  d.client.set_max_message_size(64 * 1024 * 1024);
  // A raw pointer, because Impl owns the client and the client owns the handlers: capturing the
  // shared_ptr would form a cycle that keeps Impl alive. It stays valid because the destructor
  // joins the thread before Impl goes.
  Impl* p = impl_.get();
  d.client.set_tls_init_handler([p](websocketpp::connection_hdl) {
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    if (p->ca_file.empty()) {
      ctx->set_verify_mode(asio::ssl::verify_none);
    } else {
      ctx->set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert);
      ctx->load_verify_file(p->ca_file);
    }
    return ctx;
  });
  d.client.set_open_handler([p](websocketpp::connection_hdl) {
    std::lock_guard<std::mutex> lock(p->mutex);
    p->opened = true;
    p->cv.notify_all();
  });
  d.client.set_fail_handler([p](websocketpp::connection_hdl hdl) {
    std::lock_guard<std::mutex> lock(p->mutex);
    p->failed = true;
    websocketpp::lib::error_code ec;
    // The lookup reports through ec instead of throwing; without a connection the reason stays
    // empty.
    if (auto con = p->client.get_con_from_hdl(hdl, ec)) p->fail_reason = con->get_ec().message();
    p->cv.notify_all();
  });
  d.client.set_close_handler([p](websocketpp::connection_hdl hdl) {
    CloseInfo info;
    websocketpp::lib::error_code ec;
    if (auto con = p->client.get_con_from_hdl(hdl, ec)) {
      // The code is the one the peer sent, or 1006 if the connection dropped without a close
      // frame.
      info.code = con->get_remote_close_code();
      info.reason = con->get_remote_close_reason();
    }
    std::lock_guard<std::mutex> lock(p->mutex);
    p->closed = info;
    p->opened = false;
    p->cv.notify_all();
  });
  d.client.set_message_handler([p](websocketpp::connection_hdl, TlsClient::message_ptr msg) {
    std::lock_guard<std::mutex> lock(p->mutex);
    p->messages.push_back(msg->get_payload());
    p->cv.notify_all();
  });
  d.client.set_pong_handler([p](websocketpp::connection_hdl, std::string) {
    std::lock_guard<std::mutex> lock(p->mutex);
    ++p->pongs;
    p->cv.notify_all();
  });
  d.client.set_ping_handler([p](websocketpp::connection_hdl, std::string) {
    std::lock_guard<std::mutex> lock(p->mutex);
    ++p->pings;
    p->cv.notify_all();
    // The result tells websocketpp whether to send the pong; the ping is counted either way.
    return p->answer_pings;
  });
  // Zero turns off the library's pong timer, leaving the timeout given to WaitPong as the bound.
  d.client.set_pong_timeout(0);
}

WsTestClient::~WsTestClient() {
  Impl& d = *impl_;
  // Without a Connect that got as far as starting the thread there is nothing to shut down.
  // Otherwise the close handshake gets up to 2 seconds before stop() makes run() return, and the
  // join must follow because the thread still uses Impl.
  if (d.thread.joinable()) {
    Close(1000, "");
    {
      std::unique_lock<std::mutex> lock(d.mutex);
      d.cv.wait_for(lock, std::chrono::seconds(2), [&] { return d.closed.has_value() || d.failed; });
    }
    d.client.stop();
    d.thread.join();
  }
}

bool WsTestClient::Connect(const std::string& url, std::string* error,
                           std::chrono::milliseconds timeout) {
  Impl& d = *impl_;
  websocketpp::lib::error_code ec;
  TlsClient::connection_ptr con = d.client.get_connection(url, ec);
  if (ec) {
    if (error) *error = ec.message();
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(d.mutex);
    d.hdl = con->get_handle();
  }
  d.client.connect(con);
  // Started after connect() has queued work, since run() returns as soon as it has none.
  if (!d.thread.joinable()) d.thread = std::thread([p = impl_.get()] { p->client.run(); });
  std::unique_lock<std::mutex> lock(d.mutex);
  // The handlers may have fired before this lock is taken; the predicate is tested before
  // sleeping, so such an event isn't missed. A timeout does not cancel the attempt.
  bool done = d.cv.wait_for(lock, timeout, [&] { return d.opened || d.failed || d.closed; });
  if (d.opened) return true;
  if (error) *error = !done ? "timed out" : (d.failed ? "failed: " + d.fail_reason : "closed");
  return false;
}

// True means the library accepted the message for sending, not that the peer has it. Before
// Connect the handle is empty and the result is false.
bool WsTestClient::Send(const std::string& text) {
  websocketpp::lib::error_code ec;
  impl_->client.send(impl_->Handle(), text, websocketpp::frame::opcode::text, ec);
  return !ec;
}

bool WsTestClient::Ping(const std::string& payload) {
  websocketpp::lib::error_code ec;
  impl_->client.ping(impl_->Handle(), payload, ec);
  return !ec;
}

void WsTestClient::SetAnswerPings(bool answer) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->answer_pings = answer;
}

void WsTestClient::Close(int code, const std::string& reason) {
  Impl& d = *impl_;
  websocketpp::connection_hdl hdl;
  {
    std::lock_guard<std::mutex> lock(d.mutex);
    // Does nothing before the opening handshake completes or after the close handler has run.
    // Otherwise it only starts the close; WaitClosed waits for its end.
    if (!d.opened) return;
    hdl = d.hdl;
  }
  websocketpp::lib::error_code ec;
  d.client.close(hdl, static_cast<websocketpp::close::status::value>(code), reason, ec);
}

std::optional<std::string> WsTestClient::Receive(std::chrono::milliseconds timeout) {
  Impl& d = *impl_;
  std::unique_lock<std::mutex> lock(d.mutex);
  if (!d.cv.wait_for(lock, timeout, [&] { return !d.messages.empty(); })) return std::nullopt;
  std::string text = std::move(d.messages.front());
  d.messages.pop_front();
  return text;
}

std::optional<nlohmann::json> WsTestClient::ReceiveType(const std::string& type,
                                                        std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // One deadline covers the whole search: with 500 ms, an unwanted message at 200 ms leaves
    // about 300 ms for the next Receive. A zero timeout returns here without looking at the queue.
    if (left.count() <= 0) return std::nullopt;
    auto text = Receive(left);
    if (!text) return std::nullopt;
    auto msg = nlohmann::json::parse(*text, nullptr, false);
    // Invalid JSON parses to a discarded value, which is no object, so it is skipped. The object
    // test must come first because value() throws on other kinds.
    if (msg.is_object() && msg.value("type", "") == type) return msg;
  }
}

bool WsTestClient::NothingReceived(std::chrono::milliseconds quiet) {
  Impl& d = *impl_;
  std::unique_lock<std::mutex> lock(d.mutex);
  // Leaves the message queued for Receive. One still unread from earlier also counts and gives
  // false at once.
  return !d.cv.wait_for(lock, quiet, [&] { return !d.messages.empty(); });
}

std::optional<WsTestClient::CloseInfo> WsTestClient::WaitClosed(std::chrono::milliseconds timeout) {
  Impl& d = *impl_;
  std::unique_lock<std::mutex> lock(d.mutex);
  // The result of the wait isn't needed, as closed is still empty after a timeout. It is not
  // cleared, so later calls return the same close at once.
  d.cv.wait_for(lock, timeout, [&] { return d.closed.has_value(); });
  return d.closed;
}

bool WsTestClient::WaitPong(std::chrono::milliseconds timeout) {
  Impl& d = *impl_;
  std::unique_lock<std::mutex> lock(d.mutex);
  if (!d.cv.wait_for(lock, timeout, [&] { return d.pongs > 0; })) return false;
  // Takes one pong per call, so two pings need two waits; the payload is not compared.
  --d.pongs;
  return true;
}

int WsTestClient::pings_received() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->pings;
}

bool WsTestClient::open() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->opened;
}

}  // namespace brennvale::testing
