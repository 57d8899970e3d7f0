/*
 * Plays the capturer side of the controller without touching real audio. The factory keeps a
 * record for each capturer it creates, in order of creation, and capturers write their state
 * there, so a test can inspect one or feed it after the controller has destroyed it. Capturers
 * signal the factory's condition variable when they start or are destroyed, which is what the wait
 * methods rely on.
 */
#pragma once

// A scripted SpeakerCapturer for the controller's tests: the factory hands
// out capturers that answer Init and Start as told, report whether they
// run, and let the test feed their callback.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "audio/speaker_capturer.h"

namespace brennvale::testing {

// Must be owned by a shared_ptr before Create is called, since each capturer takes a share of the
// factory through shared_from_this.
class FakeCapturerFactory : public std::enable_shared_from_this<FakeCapturerFactory> {
 public:
  struct Record {
    bool muted = false;
    std::atomic<bool> running{false};
    std::atomic<bool> destroyed{false};
    AudioCallback callback;
    std::chrono::steady_clock::time_point created;
  };

  class Capturer final : public SpeakerCapturer {
   public:
    Capturer(std::shared_ptr<FakeCapturerFactory> factory, std::shared_ptr<Record> record)
        : factory_(std::move(factory)), record_(std::move(record)) {
      factory_->alive_++;
    }
    ~Capturer() override { factory_->alive_--; }
    // The mute flag is copied here, so a change after Init goes unseen. The callback is kept even
    // when the scripted result is a failure.
    int Init(AudioCallback callback) override {
      std::lock_guard lock(factory_->mutex_);
      record_->muted = mute_local_audio;
      record_->callback = std::move(callback);
      return factory_->init_result_;
    }
    // The callback stays in the record, which lets a test send late data from a dead capturer. The
    // delay passes before the mutex is taken, so other calls aren't held up by it.
    int Destroy() override {
      if (factory_->destroy_delay_.count() > 0) std::this_thread::sleep_for(factory_->destroy_delay_);
      record_->running = false;
      record_->destroyed = true;
      std::lock_guard lock(factory_->mutex_);
      factory_->cv_.notify_all();
      return 0;
    }
    int Start() override {
      const int result = factory_->start_result_;
      // Set before the mutex is taken and the waiters are notified: a WaitRunning caller either
      // sees the flag in its check or is already asleep and gets the signal.
      if (result == 0) record_->running = true;
      std::lock_guard lock(factory_->mutex_);
      factory_->cv_.notify_all();
      return result;
    }
    int Stop() override {
      record_->running = false;
      return 0;
    }
    bool IsRunning() override { return record_->running; }

   private:
    std::shared_ptr<FakeCapturerFactory> factory_;
    std::shared_ptr<Record> record_;
  };

  std::unique_ptr<SpeakerCapturer> Create() {
    auto record = std::make_shared<Record>();
    record->created = std::chrono::steady_clock::now();
    {
      std::lock_guard lock(mutex_);
      records_.push_back(record);
      cv_.notify_all();
    }
    return std::make_unique<Capturer>(shared_from_this(), record);
  }

  void SetStartResult(int result) { start_result_ = result; }
  void SetInitResult(int result) { init_result_ = result; }
  void SetDestroyDelay(std::chrono::milliseconds delay) { destroy_delay_ = delay; }

  size_t Created() {
    std::lock_guard lock(mutex_);
    return records_.size();
  }
  // Null when the i-th capturer hasn't been created yet, so wait for it first.
  std::shared_ptr<Record> At(size_t i) {
    std::lock_guard lock(mutex_);
    return i < records_.size() ? records_[i] : nullptr;
  }
  bool WaitCreated(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return records_.size() >= count; });
  }
  bool WaitRunning(size_t i, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return i < records_.size() && records_[i]->running; });
  }
  // Feeds the i-th capturer's callback as its delivery thread would.
  void Deliver(size_t i, const void* data, size_t bytes) {
    // Copied under the mutex but called without it, so the callback can take the controller's lock
    // while other threads use the factory. Capturer i must already exist.
    AudioCallback callback;
    {
      std::lock_guard lock(mutex_);
      callback = records_[i]->callback;
    }
    if (callback) callback(data, bytes, "audio");
  }
  int Alive() const { return alive_; }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<Record>> records_;
  std::atomic<int> start_result_{0};
  std::atomic<int> init_result_{0};
  // Not atomic, unlike the results above: set it before the controller can destroy a capturer.
  std::chrono::milliseconds destroy_delay_{0};
  std::atomic<int> alive_{0};
};

}  // namespace brennvale::testing
