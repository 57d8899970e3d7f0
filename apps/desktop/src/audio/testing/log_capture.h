/*
 * Hooks an extra spdlog sink into the application logger and stores each message's text, which
 * tests count or wait for by substring. Construction attaches the sink and destruction detaches
 * it, so lines logged outside that span are not seen.
 */
#pragma once

// Collects what the application logger writes while it lives, so a test can
// wait for a line.

#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "logging/app_logger.h"

namespace brennvale::testing {

class LogCapture {
 public:
  // Changes the logger's sink list directly, so create and destroy the capture while no other
  // thread is logging.
  LogCapture() : sink_(std::make_shared<Sink>()) { GetLogger()->sinks().push_back(sink_); }
  ~LogCapture() {
    auto& sinks = GetLogger()->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  int Count(const std::string& text) const {
    std::lock_guard lock(sink_->lines_mutex);
    return static_cast<int>(std::count_if(sink_->lines.begin(), sink_->lines.end(),
                                          [&](const std::string& l) { return l.find(text) != std::string::npos; }));
  }
  // Lines already stored count too, so waiting for a second occurrence needs a count of 2. Returns
  // false on timeout.
  bool WaitFor(const std::string& text, int count = 1, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(sink_->lines_mutex);
    return sink_->cv.wait_for(lock, timeout, [&] {
      return std::count_if(sink_->lines.begin(), sink_->lines.end(),
                           [&](const std::string& l) { return l.find(text) != std::string::npos; }) >= count;
    });
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(sink_->lines_mutex);
    return sink_->lines;
  }

 private:
  struct Sink : spdlog::sinks::base_sink<std::mutex> {
    void sink_it_(const spdlog::details::log_msg& msg) override {
      std::lock_guard lock(lines_mutex);
      // Copied, because the message's buffer need not outlive this call; the payload is the bare
      // text, without level or time.
      lines.emplace_back(msg.payload.data(), msg.payload.size());
      cv.notify_all();
    }
    void flush_() override {}
    mutable std::mutex lines_mutex;
    std::condition_variable cv;
    std::vector<std::string> lines;
  };
  std::shared_ptr<Sink> sink_;
};

}  // namespace brennvale::testing
