#pragma once

// Collects the library logger's lines for a test and waits for a text to
// appear (the logger writes asynchronously).

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/logger.h"

namespace sorvane::testing {

class LogCapture {
 public:
  // The library logger fans out through a thread-safe distributing sink;
  // one capturing sink joins it for good and records only while a
  // LogCapture lives.
  LogCapture() : sink_(SharedSink()) {
    std::lock_guard lock(sink_->lines_mutex);
    sink_->lines.clear();
    sink_->active = true;
  }
  ~LogCapture() {
    std::lock_guard lock(sink_->lines_mutex);
    sink_->active = false;
    sink_->lines.clear();
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  int Count(const std::string& text) const {
    std::lock_guard lock(sink_->lines_mutex);
    int n = 0;
    for (const auto& line : sink_->lines) n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
  }
  bool WaitFor(const std::string& text,
               std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) const {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (Count(text) == 0) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

 private:
  struct Sink : spdlog::sinks::base_sink<std::mutex> {
    std::mutex lines_mutex;
    std::vector<std::string> lines;
    bool active = false;
    void sink_it_(const spdlog::details::log_msg& msg) override {
      std::lock_guard lock(lines_mutex);
      if (active) lines.emplace_back(msg.payload.data(), msg.payload.size());
    }
    void flush_() override {}
  };
  static std::shared_ptr<Sink> SharedSink() {
    static const std::shared_ptr<Sink> sink = [] {
      auto s = std::make_shared<Sink>();
      for (auto& sink : GetLogger()->sinks()) {
        if (auto dist = std::dynamic_pointer_cast<spdlog::sinks::dist_sink_mt>(sink)) {
          dist->add_sink(s);
          return s;
        }
      }
      GetLogger()->sinks().push_back(s);
      return s;
    }();
    return sink;
  }
  std::shared_ptr<Sink> sink_;
};

}  // namespace sorvane::testing
