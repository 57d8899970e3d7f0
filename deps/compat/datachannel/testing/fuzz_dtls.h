#pragma once

// What the DTLS and SRTCP fuzz targets share: a connected DTLS-SRTP pair of
// our layers, made once per process by a real handshake whose datagrams are
// kept (the capture the targets start from), and the splitting of an input
// into datagrams. Datagrams between the two ends go through a queue that
// the calling thread delivers: no thread of ours keeps OpenSSL state that
// would outlive an input.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "datachannel/srtp_transport.h"
#include "testing/fuzz_capture.h"

namespace rtc::impl::testing {

using Datagram = std::vector<uint8_t>;

// Datagrams of an input: each a two-byte length (modulo 1500) and its bytes.
inline std::vector<Datagram> SplitDatagrams(const uint8_t* data, size_t size) {
  std::vector<Datagram> out;
  size_t pos = 0;
  while (pos + 2 <= size) {
    size_t length = (size_t{data[pos]} << 8 | data[pos + 1]) % 1500;
    pos += 2;
    if (length > size - pos) length = size - pos;
    out.emplace_back(data + pos, data + pos + length);
    pos += length;
  }
  return out;
}

// Two datagram ends; what one sends waits in a queue until Pump() hands it
// to the other on the calling thread. The filter sees every datagram sent
// (`from` 0 or 1) and keeps it out of the queue by returning false.
class QueuedPipe {
 public:
  using Filter = std::function<bool(int from, std::span<const uint8_t>)>;

  QueuedPipe() {
    for (int i = 0; i < 2; ++i) {
      ends_[i].pipe = this;
      ends_[i].index = i;
    }
  }
  Transport* end(int index) { return &ends_[index]; }
  void SetFilter(Filter filter) {
    std::lock_guard lock(mutex_);
    filter_ = std::move(filter);
  }
  void Pump() {
    for (;;) {
      std::pair<int, Datagram> next;
      {
        std::lock_guard lock(mutex_);
        if (queue_.empty()) return;
        next = std::move(queue_.front());
        queue_.pop_front();
      }
      ends_[next.first].Deliver(next.second);
    }
  }
  void DeliverNow(int to, std::span<const uint8_t> datagram) { ends_[to].Deliver(datagram); }

 private:
  class End : public Transport {
   public:
    bool Send(std::span<const uint8_t> datagram) override { return pipe->Queue(index, datagram); }
    void Deliver(std::span<const uint8_t> datagram) { DeliverUp(datagram); }
    QueuedPipe* pipe = nullptr;
    int index = 0;
  };
  bool Queue(int from, std::span<const uint8_t> datagram) {
    Filter filter;
    {
      std::lock_guard lock(mutex_);
      filter = filter_;
    }
    if (filter && !filter(from, datagram)) return true;
    std::lock_guard lock(mutex_);
    queue_.emplace_back(1 - from, Datagram(datagram.begin(), datagram.end()));
    return true;
  }

  End ends_[2];
  std::mutex mutex_;
  std::deque<std::pair<int, Datagram>> queue_;
  Filter filter_;
};

// A connected DTLS-SRTP pair (client end 0, server end 1). Everything sent
// from end 0 while capturing is kept in `sent_by_0` and not delivered.
class FuzzSrtpPair {
 public:
  explicit FuzzSrtpPair(const std::string& server_profiles = "") {
    std::shared_ptr<const DtlsCertificate> certificates[2] = {DtlsCertificate::Generate(),
                                                              DtlsCertificate::Generate()};
    pipe_.SetFilter([this](int from, std::span<const uint8_t> datagram) {
      std::lock_guard lock(mutex_);
      if (!connected_) handshake.push_back({from, Datagram(datagram.begin(), datagram.end())});
      if (from == 0 && capture_from_0_) {
        sent_by_0_.emplace_back(datagram.begin(), datagram.end());
        return false;
      }
      return true;
    });
    for (int i = 0; i < 2; ++i) {
      DtlsTransport::Config config;
      config.certificate = certificates[i];
      config.role = i == 0 ? DtlsTransport::Role::Client : DtlsTransport::Role::Server;
      config.remote_fingerprint = certificates[1 - i]->fingerprint();
      if (i == 1) config.srtp_profiles = server_profiles;
      ends_[i] = std::make_unique<DtlsSrtpTransport>(
          pipe_.end(i), config, [](DtlsTransport::State) {},
          [this, i](std::span<const uint8_t>, bool is_rtcp) {
            std::lock_guard lock(mutex_);
            if (i == 1 && is_rtcp) ++rtcp_at_1_;
          });
    }
    ends_[1]->Start();
    ends_[0]->Start();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!BothConnected() && std::chrono::steady_clock::now() < deadline) {
      pipe_.Pump();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::lock_guard lock(mutex_);
    connected_ = BothConnected();
  }
  ~FuzzSrtpPair() {
    for (auto& end : ends_) end->Stop();
  }

  bool connected() {
    std::lock_guard lock(mutex_);
    return connected_ && BothConnected();
  }
  QueuedPipe& pipe() { return pipe_; }

  // What end 0 sends for `packet`, kept from the pipe: protected as RTP or
  // RTCP, or as a DTLS application data record.
  std::optional<Datagram> ProtectAt0(std::span<const uint8_t> packet) {
    return CaptureAt0([&] { return ends_[0]->SendMedia(packet); });
  }
  std::optional<Datagram> RecordAt0(std::span<const uint8_t> data) {
    return CaptureAt0([&] { return ends_[0]->Send(data); });
  }

  size_t RtcpAt1() {
    std::lock_guard lock(mutex_);
    return rtcp_at_1_;
  }

  struct Flight {
    int from;
    Datagram datagram;
  };
  // Every datagram of the handshake, in the order they were sent.
  std::vector<Flight> handshake;

 private:
  bool BothConnected() const {
    return ends_[0]->state() == DtlsTransport::State::Connected &&
           ends_[1]->state() == DtlsTransport::State::Connected;
  }
  template <typename Send>
  std::optional<Datagram> CaptureAt0(const Send& send) {
    {
      std::lock_guard lock(mutex_);
      capture_from_0_ = true;
      sent_by_0_.clear();
    }
    const bool sent = send();
    std::lock_guard lock(mutex_);
    capture_from_0_ = false;
    if (!sent || sent_by_0_.size() != 1) return std::nullopt;
    return sent_by_0_.front();
  }

  std::mutex mutex_;
  bool connected_ = false;
  bool capture_from_0_ = false;
  std::vector<Datagram> sent_by_0_;
  size_t rtcp_at_1_ = 0;
  QueuedPipe pipe_;
  std::unique_ptr<DtlsSrtpTransport> ends_[2];
};

}  // namespace rtc::impl::testing
