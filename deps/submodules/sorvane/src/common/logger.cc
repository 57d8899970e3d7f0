#include "common/logger.h"

#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include <exception>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "owner_only_log/owner_only_log.h"

namespace sorvane {
namespace {

constexpr size_t kQueueEntries = 8192;
constexpr size_t kMaxFileBytes = 5 * 1024 * 1024;
constexpr size_t kMaxFiles = 3;

struct LoggerState {
  std::mutex mutex;
  std::once_flag once;
  std::string folder = "logs";
  std::shared_ptr<spdlog::sinks::dist_sink_mt> fan_out;
  std::shared_ptr<spdlog::details::thread_pool> pool;
  std::shared_ptr<spdlog::logger> logger;

  // The pool goes first: its worker writes what is still queued and stops,
  // letting go of the logger each queued message holds on its own thread.
  // Only then is the logger released here, so it is never destroyed on the
  // worker while this thread is still letting go of it. The sinks go last.
  ~LoggerState() {
    pool.reset();
    logger.reset();
    fan_out.reset();
  }
};

LoggerState& State() {
  static LoggerState state;
  return state;
}

// Returns the reason when sorvane.log could not be opened; the logger then
// keeps the console alone rather than failing every later log call.
std::string Create(LoggerState& s) {
  std::lock_guard<std::mutex> lock(s.mutex);
  s.folder = NormalizeLogFolder(s.folder);
  auto fan_out = std::make_shared<spdlog::sinks::dist_sink_mt>();
  fan_out->add_sink(std::make_shared<spdlog::sinks::stdout_color_sink_mt>(spdlog::color_mode::automatic));
  std::string file_error;
  // Owner-only, like the application's logs beside it.
  owner_only_log::PrepareFolder(s.folder);
  try {
    fan_out->add_sink(std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
        s.folder + "/sorvane.log", kMaxFileBytes, kMaxFiles, false, owner_only_log::FileEvents()));
  } catch (const std::exception& e) {
    file_error = e.what();
  }
  auto pool = std::make_shared<spdlog::details::thread_pool>(kQueueEntries, 1);
  auto logger =
      std::make_shared<spdlog::async_logger>("sorvane", fan_out, pool, spdlog::async_overflow_policy::overrun_oldest);
  logger->set_level(spdlog::level::info);
  logger->flush_on(spdlog::level::info);
  // The registry is process-wide and shared with the application's logger;
  // a stale entry of the same name must not stop the library from logging.
  spdlog::drop("sorvane");
  spdlog::register_logger(logger);
  s.fan_out = fan_out;
  s.pool = pool;
  s.logger = logger;
  return file_error;
}

}  // namespace

std::string NormalizeLogFolder(const std::string& folder) {
  std::filesystem::path path = folder.empty() ? std::filesystem::path("logs") : std::filesystem::path(folder);
  std::error_code ec;
  auto absolute = std::filesystem::absolute(path, ec);
  if (!ec) path = absolute;
  std::string normal = path.lexically_normal().string();
  // lexically_normal keeps a trailing separator ("a/b/"); folders compare without it.
  while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  return normal;
}

void InitLogger(const std::string& folder) {
  LoggerState& s = State();
  const std::string normal = NormalizeLogFolder(folder);
  std::shared_ptr<spdlog::logger> existing;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.logger) {
      s.folder = normal;
      return;
    }
    if (normal == s.folder) return;
    existing = s.logger;
  }
  existing->log(spdlog::source_loc{__FILE__, __LINE__, __func__}, spdlog::level::warn,
                "InitLogger called after logger initialized. Keeping existing log directory");
}

std::shared_ptr<spdlog::logger> GetLogger() {
  LoggerState& s = State();
  bool created = false;
  std::string file_error;
  std::call_once(s.once, [&] {
    file_error = Create(s);
    created = true;
  });
  // call_once orders the creation before every reader; the pointer never changes after.
  std::shared_ptr<spdlog::logger> logger = s.logger;
  if (created) {
    logger->log(spdlog::source_loc{__FILE__, __LINE__, __func__}, spdlog::level::info, "Logger initialized");
    if (!file_error.empty()) {
      logger->log(spdlog::source_loc{__FILE__, __LINE__, __func__}, spdlog::level::warn,
                  "Cannot open sorvane.log, logging to the console only: {}", file_error);
    }
  }
  return logger;
}

std::string LoggerFolder() {
  LoggerState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.folder;
}

}  // namespace sorvane
