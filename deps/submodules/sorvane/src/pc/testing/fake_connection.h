/*
 * Provides an in-memory connection and its factory, so code that drives connections can be tested
 * without real media. Work messages pass through an optional hook, are stored under the mutex and
 * wake waiting tests. Media calls only raise one shared counter and return one settable answer.
 * The factory hands its settings to each connection it creates and keeps a shared pointer, so a
 * test can inspect the connection later.
 */
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "pc/connection_factory.h"

namespace sorvane::testing {

// A connection that records the work it is given.
class FakeConnection final : public ConnectionInterface {
 public:
  // `on_work` runs on the worker before a message is recorded; it may
  // block or throw.
  FakeConnection(ConnectionInfo info, ConnectionCallbacks callbacks,
                 std::shared_ptr<SignalSender> sender, int32_t init_result,
                 std::function<void(const IceWorkMsg&)> on_work = nullptr)
      : info(std::move(info)),
        callbacks(std::move(callbacks)),
        sender(std::move(sender)),
        init_result_(init_result),
        on_work_(std::move(on_work)) {}
  int32_t Init() override { return init_result_; }
  // Sets the flag under the mutex and wakes WaitDestroyed. Recorded work is kept, so Work() still
  // answers afterwards.
  int32_t Destroy() override {
    std::lock_guard lock(mutex_);
    destroyed_ = true;
    cv_.notify_all();
    return 0;
  }
  // Media operations answer `media_result` and count the calls.
  int32_t SendVideoFrame(const SorvaneVideoFrame&, const char*) override { return Media(); }
  int32_t RequestKeyFrame(const char*) override { return Media(); }
  int32_t RequestKeyFrames() override { return Media(); }
  int32_t UpdateVideoBitrateLimit(int32_t) override { return Media(); }
  int32_t SetVideoSendPaused(bool) override { return Media(); }
  int32_t SetAudioSendPaused(bool) override { return Media(); }
  int32_t UpdateVideoResolution(int32_t, int32_t) override { return Media(); }
  int32_t UpdateVideoSettings(SorvaneVideoQuality, int32_t,
                              SorvaneVideoDegradationPreference) override {
    return Media();
  }
  int32_t SendAudioFrame(const SorvaneAudioFrame&, const char*) override { return Media(); }
  int32_t SendDataFrame(const uint8_t*, size_t, const char*) override { return Media(); }
  int32_t SendReliableDataFrame(const uint8_t*, size_t, const char*) override { return Media(); }
  // Answers `flush_result`, after `on_flush` (which may block).
  int32_t FlushReliableData(std::chrono::steady_clock::time_point deadline) override {
    // Runs without the mutex, so a blocking hook does not stall Work() or Destroy(). The result is
    // read afterwards, so the hook may still change it.
    if (on_flush) on_flush(deadline);
    return flush_result.load();
  }
  std::atomic<int32_t> flush_result{SORVANE_FLUSH_DRAINED};
  std::function<void(std::chrono::steady_clock::time_point)> on_flush;
  // Sums the calls that go through Media(). Flushes and work messages are not counted.
  int MediaCalls() const { return media_calls_.load(); }
  std::atomic<int32_t> media_result{0};
  void ProcessIceWorkMsg(const IceWorkMsg& msg) override {
    // Called before the lock is taken, so a blocked hook leaves the other methods usable. If it
    // throws, the message is not recorded.
    if (on_work_) on_work_(msg);
    std::lock_guard lock(mutex_);
    work_.push_back(msg);
    cv_.notify_all();
  }
  std::vector<IceWorkMsg> Work() {
    std::lock_guard lock(mutex_);
    return work_;
  }
  // Waits at most five seconds and returns false on timeout. Messages recorded earlier count too:
  // with three stored, WaitForWork(2) returns true at once.
  bool WaitForWork(size_t n) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return work_.size() >= n; });
  }
  bool Destroyed() {
    std::lock_guard lock(mutex_);
    return destroyed_;
  }
  bool WaitDestroyed() {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return destroyed_; });
  }

  const ConnectionInfo info;
  const ConnectionCallbacks callbacks;
  const std::shared_ptr<SignalSender> sender;

 private:
  // Counts before answering, so calls that return a failing `media_result` are counted as well.
  int32_t Media() {
    media_calls_.fetch_add(1);
    return media_result.load();
  }
  const int32_t init_result_;
  const std::function<void(const IceWorkMsg&)> on_work_;
  std::atomic<int> media_calls_{0};
  std::mutex mutex_;
  // Shared by the waits for work and for destruction, hence notify_all: waking a single thread
  // could pick the one whose condition is still false.
  std::condition_variable cv_;
  std::vector<IceWorkMsg> work_;
  bool destroyed_ = false;
};

class FakeConnectionFactory final : public ConnectionFactory {
 public:
  std::shared_ptr<ConnectionInterface> Create(const ConnectionInfo& info,
                                              ConnectionCallbacks callbacks,
                                              std::shared_ptr<SignalSender> sender) override {
    // The hook and result are copied in, so later changes on the factory do not reach this
    // connection.
    auto c = std::make_shared<FakeConnection>(info, std::move(callbacks), std::move(sender),
                                              init_result, on_work);
    std::lock_guard lock(mutex_);
    created_.push_back(c);
    return c;
  }
  // Returns a copy in creation order, which the caller can walk while Create adds more.
  std::vector<std::shared_ptr<FakeConnection>> Created() {
    std::lock_guard lock(mutex_);
    return created_;
  }

  int32_t init_result = 0;
  std::function<void(const IceWorkMsg&)> on_work;  // handed to connections made from now on

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<FakeConnection>> created_;
};

}  // namespace sorvane::testing
