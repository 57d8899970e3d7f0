#include "common/testing/log_capture.h"

#include <spdlog/sinks/dist_sink.h>

#include <algorithm>
#include <atomic>

namespace sorvane {

class LogCapture::Sink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  bool WaitFor(const std::string& needle, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(lines_mutex_);
    return changed_.wait_for(lock, timeout, [&] { return CountLocked(needle) > 0; });
  }
  int Count(const std::string& needle) {
    std::lock_guard<std::mutex> lock(lines_mutex_);
    return CountLocked(needle);
  }
  std::vector<Line> Lines() {
    std::lock_guard<std::mutex> lock(lines_mutex_);
    return lines_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    Line line{msg.level, msg.source.funcname ? msg.source.funcname : "",
              std::string(msg.payload.data(), msg.payload.size())};
    {
      std::lock_guard<std::mutex> lock(lines_mutex_);
      lines_.push_back(std::move(line));
    }
    changed_.notify_all();
  }
  void flush_() override {}

 private:
  int CountLocked(const std::string& needle) const {
    return static_cast<int>(std::count_if(lines_.begin(), lines_.end(),
                                          [&](const Line& l) { return l.text.find(needle) != std::string::npos; }));
  }

  std::mutex lines_mutex_;
  std::condition_variable changed_;
  std::vector<Line> lines_;
};

namespace {

// The library logger writes through one fan-out sink, which may gain and lose
// sinks while lines are in flight.
std::shared_ptr<spdlog::sinks::dist_sink_mt> FanOut() {
  for (const auto& sink : GetLogger()->sinks()) {
    if (auto fan_out = std::dynamic_pointer_cast<spdlog::sinks::dist_sink_mt>(sink)) return fan_out;
  }
  return nullptr;
}

}  // namespace

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) {
  if (auto fan_out = FanOut()) fan_out->add_sink(sink_);
}

LogCapture::~LogCapture() {
  Sync();
  if (auto fan_out = FanOut()) fan_out->remove_sink(sink_);
}

bool LogCapture::WaitFor(const std::string& needle, std::chrono::milliseconds timeout) {
  return sink_->WaitFor(needle, timeout);
}

int LogCapture::Count(const std::string& needle) { return sink_->Count(needle); }

std::vector<LogCapture::Line> LogCapture::Lines() { return sink_->Lines(); }

void LogCapture::Sync() {
  // The logger's single worker writes in order: once this marker arrives,
  // everything logged before it has too.
  static std::atomic<int> counter{0};
  const std::string marker = "log capture sync " + std::to_string(counter.fetch_add(1));
  GetLogger()->log(spdlog::level::info, marker);
  sink_->WaitFor(marker, std::chrono::seconds(5));
}

}  // namespace sorvane
