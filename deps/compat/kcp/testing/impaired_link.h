#pragma once

// Two KCP endpoints joined by an in-memory link that loses, delays, reorders
// and duplicates datagrams, driven by simulated time. The sender is driven
// the way the reliable data channel drives it: flush after send and input,
// and a timer at ikcp_check only while anything is unacknowledged. The
// receiver has no timer and flushes its acknowledgements after each input.

#include <cstdint>
#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "kcp/ikcp.h"

namespace kcp_testing {

struct LinkConfig {
  double loss = 0;       // per datagram, each direction
  double duplicate = 0;  // chance of a second copy
  uint32_t delay_ms = 20;
  uint32_t jitter_ms = 0;  // extra random delay; reorders datagrams
  uint32_t seed = 1;
  // The reliable stream's standard windows; a larger sending window
  // (sequence span), a bound on segments in flight (0: none) and a larger
  // receiving window model a stream sized to a long route.
  int send_window = 256;
  int receive_window = 256;
  IUINT32 flight = 0;
};

class ImpairedLink {
 public:
  static constexpr IUINT32 kConv = 0x5EED1234;

  explicit ImpairedLink(const LinkConfig& config) : config_(config), rng_(config.seed) {
    sender_ = Make(&to_receiver_);
    receiver_ = Make(&to_sender_);
    ikcp_wndsize(sender_, config.send_window, 0);
    ikcp_wndsize(receiver_, 0, config.receive_window);
    sender_->snd_flight = config.flight;
  }
  ~ImpairedLink() {
    ikcp_release(sender_);
    ikcp_release(receiver_);
  }
  ImpairedLink(const ImpairedLink&) = delete;
  ImpairedLink& operator=(const ImpairedLink&) = delete;

  int Send(const std::string& message) {
    int rc = ikcp_send(sender_, message.data(), static_cast<int>(message.size()));
    if (rc < 0) return rc;
    ikcp_update(sender_, now_);
    if (sender_->nsnd_que > 0) ikcp_flush(sender_);
    Schedule();
    return 0;
  }

  // Advances simulated time by one millisecond.
  void Step() {
    ++now_;
    Deliver(to_receiver_, [this](const std::vector<char>& d) { ReceiverInput(d); });
    Deliver(to_sender_, [this](const std::vector<char>& d) { SenderInput(d); });
    if (timer_ms_ && static_cast<IINT32>(now_ - *timer_ms_) >= 0) {
      timer_ms_.reset();
      if (ikcp_waitsnd(sender_) > 0) {
        ikcp_update(sender_, now_);
        Schedule();
      }
    }
  }

  IUINT32 now() const { return now_; }
  bool timer_pending() const { return timer_ms_.has_value(); }
  bool link_idle() const { return to_receiver_.empty() && to_sender_.empty(); }
  ikcpcb* sender() { return sender_; }
  ikcpcb* receiver() { return receiver_; }
  std::vector<std::string>& delivered() { return delivered_; }
  uint64_t datagrams() const { return datagrams_; }
  uint64_t dropped() const { return dropped_; }
  int max_datagram() const { return max_datagram_; }
  std::vector<int>& input_errors() { return input_errors_; }

 private:
  using Queue = std::multimap<IUINT32, std::vector<char>>;
  struct Output {
    ImpairedLink* link;
    Queue* queue;
  };

  ikcpcb* Make(Queue* queue) {
    outputs_.push_back(std::make_unique<Output>(Output{this, queue}));
    ikcpcb* kcp = ikcp_create(kConv, outputs_.back().get());
    ikcp_nodelay(kcp, 1, 10, 2, 1);
    ikcp_wndsize(kcp, 256, 256);
    ikcp_setmtu(kcp, 1150);
    ikcp_setoutput(kcp, [](const char* buf, int len, ikcpcb*, void* user) {
      auto* out = static_cast<Output*>(user);
      out->link->Transmit(*out->queue, buf, len);
      return len;
    });
    return kcp;
  }

  void Transmit(Queue& queue, const char* buf, int len) {
    ++datagrams_;
    max_datagram_ = std::max(max_datagram_, len);
    std::uniform_real_distribution<double> u(0, 1);
    if (u(rng_) < config_.loss) {
      ++dropped_;
      return;
    }
    const int copies = u(rng_) < config_.duplicate ? 2 : 1;
    for (int c = 0; c < copies; ++c) {
      const IUINT32 jitter = config_.jitter_ms ? rng_() % (config_.jitter_ms + 1) : 0;
      queue.emplace(now_ + config_.delay_ms + jitter, std::vector<char>(buf, buf + len));
    }
  }

  template <typename F>
  void Deliver(Queue& queue, F&& handle) {
    while (!queue.empty() && static_cast<IINT32>(now_ - queue.begin()->first) >= 0) {
      std::vector<char> d = std::move(queue.begin()->second);
      queue.erase(queue.begin());
      handle(d);
    }
  }

  void SenderInput(const std::vector<char>& d) {
    sender_->current = now_;
    const int rc = ikcp_input(sender_, d.data(), static_cast<long>(d.size()));
    if (rc < 0) {
      input_errors_.push_back(rc);
      return;
    }
    ikcp_update(sender_, now_);
    if (sender_->nsnd_que > 0 || sender_->ackcount > 0 || sender_->probe) ikcp_flush(sender_);
    Schedule();
  }

  void ReceiverInput(const std::vector<char>& d) {
    receiver_->current = now_;
    const int rc = ikcp_input(receiver_, d.data(), static_cast<long>(d.size()));
    if (rc < 0) {
      input_errors_.push_back(rc);
      return;
    }
    for (;;) {
      const int n = ikcp_peeksize(receiver_);
      if (n < 0) break;
      std::string message(static_cast<size_t>(n), '\0');
      if (ikcp_recv(receiver_, message.data(), n) < 0) break;
      delivered_.push_back(std::move(message));
    }
    ikcp_update(receiver_, now_);
    if (receiver_->ackcount > 0 || receiver_->probe) ikcp_flush(receiver_);
  }

  void Schedule() {
    if (timer_ms_ || ikcp_waitsnd(sender_) == 0) return;
    const IUINT32 next = ikcp_check(sender_, now_);
    const IINT32 delay = static_cast<IINT32>(next - now_);
    timer_ms_ = now_ + static_cast<IUINT32>(delay > 1 ? delay : 1);
  }

  LinkConfig config_;
  std::mt19937 rng_;
  IUINT32 now_ = 1000;
  std::vector<std::unique_ptr<Output>> outputs_;
  ikcpcb* sender_ = nullptr;
  ikcpcb* receiver_ = nullptr;
  Queue to_receiver_;
  Queue to_sender_;
  std::optional<IUINT32> timer_ms_;
  std::vector<std::string> delivered_;
  std::vector<int> input_errors_;
  uint64_t datagrams_ = 0;
  uint64_t dropped_ = 0;
  int max_datagram_ = 0;
};

}  // namespace kcp_testing
