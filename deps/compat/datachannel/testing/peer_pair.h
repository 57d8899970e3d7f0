#pragma once

// Two peer connections negotiating with each other in-process.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "datachannel/peer_connection.h"
#include "testing/wait_until.h"

namespace rtc::impl::testing {

constexpr std::chrono::milliseconds kPeerTimeout = std::chrono::seconds(15);

// Host candidates on loopback only, no UPnP, negotiation and gathering
// driven by the caller as the browser path does.
inline Configuration LoopbackConfiguration() {
  Configuration config;
  config.bindAddress = "127.0.0.1";
  config.enableUpnp = false;
  config.disableAutoNegotiation = true;
  config.disableAutoGathering = true;
  return config;
}

// An offerer and an answerer trickling candidates to each other; the
// answer's text may be edited on its way, as a signalling path could.
class PeerPair {
 public:
  using Edit = std::function<std::string(std::string)>;

  // Runs `task` where end `index` lives (its network namespace); by
  // default on the calling thread.
  using RunIn = std::function<void(int index, const std::function<void()>& task)>;

  explicit PeerPair(Configuration first = LoopbackConfiguration(), Configuration second = LoopbackConfiguration(),
                    RunIn run_in = nullptr)
      : run_in_(run_in ? std::move(run_in) : [](int, const std::function<void()>& task) { task(); }) {
    const Configuration configs[2] = {std::move(first), std::move(second)};
    for (int i = 0; i < 2; ++i) {
      run_in_(i, [&] { pc[i] = std::make_shared<PeerConnection>(configs[i]); });
      pc[i]->onLocalCandidate([this, i](Candidate candidate) {
        try {
          pc[1 - i]->addRemoteCandidate(candidate);
        } catch (const std::exception&) {
          // The peer's description is not there yet; its own candidates will do.
        }
      });
      pc[i]->onStateChange([this, i](PeerConnection::State state) {
        std::lock_guard lock(mutex);
        states[i].push_back(state);
      });
      pc[i]->onDataChannel([this, i](std::shared_ptr<DataChannel> channel) {
        std::lock_guard lock(mutex);
        remote_channels[i].push_back(std::move(channel));
      });
    }
  }
  ~PeerPair() {
    for (auto& peer : pc) peer->close();
  }

  void Negotiate(const Edit& edit_offer = nullptr, const Edit& edit_answer = nullptr) {
    pc[0]->setLocalDescription();
    std::string offer = *pc[0]->localDescription();
    if (edit_offer) offer = edit_offer(offer);
    pc[1]->setRemoteDescription(Description(offer, "offer"));
    EXPECT_EQ(pc[1]->signalingState(), PeerConnection::SignalingState::HaveRemoteOffer);
    pc[1]->setLocalDescription();
    std::string answer = *pc[1]->localDescription();
    if (edit_answer) answer = edit_answer(answer);
    pc[0]->setRemoteDescription(Description(answer, "answer"));
    // Sockets are opened here, in the end's own namespace.
    for (int i = 0; i < 2; ++i) run_in_(i, [&] { pc[i]->gatherLocalCandidates(); });
  }
  bool WaitState(int index, PeerConnection::State state, std::chrono::milliseconds timeout = kPeerTimeout) {
    return brennvale::testing::WaitUntil(timeout, [&] { return pc[index]->state() == state; });
  }
  std::shared_ptr<DataChannel> WaitRemoteChannel(int index, size_t n) {
    std::shared_ptr<DataChannel> channel;
    brennvale::testing::WaitUntil(kPeerTimeout, [&] {
      std::lock_guard lock(mutex);
      if (remote_channels[index].size() > n) channel = remote_channels[index][n];
      return channel != nullptr;
    });
    return channel;
  }

  std::shared_ptr<PeerConnection> pc[2];
  std::mutex mutex;
  std::vector<PeerConnection::State> states[2];
  std::vector<std::shared_ptr<DataChannel>> remote_channels[2];

 private:
  RunIn run_in_;
};

}  // namespace rtc::impl::testing
