#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "pc/connection_factory.h"

namespace sorvane::testing {

// A connection that records the work it is given.
class FakeConnection final : public ConnectionInterface {
 public:
  FakeConnection(ConnectionInfo info, ConnectionCallbacks callbacks,
                 std::shared_ptr<SignalSender> sender, int32_t init_result)
      : info(std::move(info)),
        callbacks(std::move(callbacks)),
        sender(std::move(sender)),
        init_result_(init_result) {}
  int32_t Init() override { return init_result_; }
  void Destroy() override {
    std::lock_guard lock(mutex_);
    destroyed_ = true;
    cv_.notify_all();
  }
  void ProcessIceWorkMsg(const IceWorkMsg& msg) override {
    std::lock_guard lock(mutex_);
    work_.push_back(msg);
    cv_.notify_all();
  }
  std::vector<IceWorkMsg> Work() {
    std::lock_guard lock(mutex_);
    return work_;
  }
  bool WaitForWork(size_t n) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return work_.size() >= n; });
  }
  bool WaitDestroyed() {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return destroyed_; });
  }

  const ConnectionInfo info;
  const ConnectionCallbacks callbacks;
  const std::shared_ptr<SignalSender> sender;

 private:
  const int32_t init_result_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<IceWorkMsg> work_;
  bool destroyed_ = false;
};

class FakeConnectionFactory final : public ConnectionFactory {
 public:
  std::shared_ptr<ConnectionInterface> Create(const ConnectionInfo& info,
                                              ConnectionCallbacks callbacks,
                                              std::shared_ptr<SignalSender> sender) override {
    auto c = std::make_shared<FakeConnection>(info, std::move(callbacks), std::move(sender),
                                              init_result);
    std::lock_guard lock(mutex_);
    created_.push_back(c);
    return c;
  }
  std::vector<std::shared_ptr<FakeConnection>> Created() {
    std::lock_guard lock(mutex_);
    return created_;
  }

  int32_t init_result = 0;

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<FakeConnection>> created_;
};

}  // namespace sorvane::testing
