#pragma once

// Two data-channel sets over connected DTLS layers on one datagram pipe; end
// 0 is the DTLS client. Channels the peer opens are collected per end.

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "datachannel/data_channel.h"
#include "datachannel/testing/transport_pair.h"
#include "testing/wait_until.h"

namespace rtc::impl::testing {

class ChannelPair {
 public:
  ChannelPair() {
    for (int i = 0; i < 2; ++i) {
      sets[i] = DataChannelSet::Create(
          dtls.dtls[i].get(), dtls.dtls[i]->role(), SctpTransport::Config{}, {},
          [this, i](std::shared_ptr<DataChannel> channel) {
            std::lock_guard lock(mutex_);
            remote_[i].push_back(std::move(channel));
          });
    }
  }
  ~ChannelPair() {
    for (auto& set : sets) set->Stop();
  }

  // Connects DTLS, then the association.
  bool Connect(std::chrono::milliseconds timeout) {
    dtls.Start();
    if (!dtls.WaitConnected(timeout)) return false;
    for (auto& set : sets) set->Start();
    return brennvale::testing::WaitUntil(timeout, [&] {
      return sets[0]->state() == SctpTransport::State::Connected &&
             sets[1]->state() == SctpTransport::State::Connected;
    });
  }

  // Opens one channel from end 0 before connecting, connects, and waits
  // until both of its ends are open.
  bool ConnectWithChannel(std::string label, DataChannelInit init, std::shared_ptr<DataChannel>* local,
                          std::shared_ptr<DataChannel>* remote, std::chrono::milliseconds timeout) {
    *local = sets[0]->CreateChannel(std::move(label), std::move(init));
    if (!Connect(timeout)) return false;
    *remote = WaitRemote(1, 0, timeout);
    return *remote && brennvale::testing::WaitUntil(timeout, [&] { return (*local)->isOpen(); });
  }

  // The `index`-th channel that the peer of end `end` opened towards it.
  std::shared_ptr<DataChannel> WaitRemote(int end, size_t index, std::chrono::milliseconds timeout) {
    std::shared_ptr<DataChannel> channel;
    brennvale::testing::WaitUntil(timeout, [&] {
      std::lock_guard lock(mutex_);
      if (remote_[end].size() > index) channel = remote_[end][index];
      return channel != nullptr;
    });
    return channel;
  }

  DtlsPair dtls;
  std::shared_ptr<DataChannelSet> sets[2];

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<DataChannel>> remote_[2];
};

// Collects what a channel receives.
class Inbox {
 public:
  explicit Inbox(DataChannel& channel) {
    channel.onMessage([this](message_variant message) {
      std::lock_guard lock(mutex_);
      messages_.push_back(std::move(message));
    });
  }
  size_t size() {
    std::lock_guard lock(mutex_);
    return messages_.size();
  }
  std::vector<message_variant> messages() {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  bool WaitFor(size_t count, std::chrono::milliseconds timeout) {
    return brennvale::testing::WaitUntil(timeout, [&] { return size() >= count; });
  }

 private:
  std::mutex mutex_;
  std::vector<message_variant> messages_;
};

}  // namespace rtc::impl::testing
