#pragma once

// Two DTLS layers (client on end 0, server on end 1) over one datagram pipe,
// each trusting the other's certificate, with their state changes recorded.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "datachannel/dtls_transport.h"
#include "datachannel/testing/datagram_pipe.h"
#include "testing/wait_until.h"

namespace rtc::impl::testing {

template <typename Dtls, typename... Extra>
class BasicDtlsPair {
 public:
  using State = DtlsTransport::State;
  // Changes the configuration of end `index` before its layer is made.
  using Adjust = std::function<void(int index, DtlsTransport::Config&)>;
  // The constructor arguments after the state callback, per end.
  using ExtraArguments = std::function<std::tuple<Extra...>(int index)>;

  explicit BasicDtlsPair(Adjust adjust = {}, ExtraArguments extra = {}) {
    std::shared_ptr<const DtlsCertificate> certificates[2] = {DtlsCertificate::Generate(),
                                                              DtlsCertificate::Generate()};
    for (int i = 0; i < 2; ++i) {
      DtlsTransport::Config config;
      config.certificate = certificates[i];
      config.role = i == 0 ? DtlsTransport::Role::Client : DtlsTransport::Role::Server;
      config.remote_fingerprint = certificates[1 - i]->fingerprint();
      if (adjust) adjust(i, config);
      auto on_state = [this, i](State state) {
        std::lock_guard lock(mutex_);
        states_[i].push_back(state);
      };
      dtls[i] = std::apply(
          [&](auto&&... arguments) {
            return std::make_unique<Dtls>(pipe.end(i), config, on_state, arguments...);
          },
          extra ? extra(i) : std::tuple<Extra...>{});
    }
  }
  ~BasicDtlsPair() {
    for (auto& layer : dtls) layer->Stop();
  }

  void Start() {
    dtls[1]->Start();
    dtls[0]->Start();
  }
  bool WaitConnected(std::chrono::milliseconds timeout) {
    return brennvale::testing::WaitUntil(timeout, [&] {
      return dtls[0]->state() == State::Connected && dtls[1]->state() == State::Connected;
    });
  }
  std::vector<State> States(int index) {
    std::lock_guard lock(mutex_);
    return states_[index];
  }

  DatagramPipe pipe;
  std::unique_ptr<Dtls> dtls[2];

 private:
  std::mutex mutex_;
  std::vector<State> states_[2];
};

using DtlsPair = BasicDtlsPair<DtlsTransport>;

}  // namespace rtc::impl::testing
