#pragma once

// Collects the lines the library logger writes, for tests that check what was
// logged. The logger is asynchronous, so lines arrive on its worker thread.

#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/logger.h"

namespace sorvane {

class LogCapture {
 public:
  struct Line {
    spdlog::level::level_enum level;
    std::string function;
    std::string text;
  };

  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Waits (bounded) until a line containing `needle` has been written.
  bool WaitFor(const std::string& needle, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Lines containing `needle` written so far.
  int Count(const std::string& needle);
  std::vector<Line> Lines();
  // Waits until every line logged before this call has reached the capture.
  void Sync();

 private:
  class Sink;
  std::shared_ptr<Sink> sink_;
};

}  // namespace sorvane
