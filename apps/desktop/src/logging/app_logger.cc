/*
 * Keeps one process-wide logger behind a shared state object. InitLogger only stores a folder and
 * base name; the first GetLogger runs Create through call_once, which settles those values, builds
 * the sinks and publishes the logger. From then on InitLogger can only compare its arguments and
 * warn. One mutex guards the stored fields, so an InitLogger racing with creation is either used
 * or comes too late.
 */
#include "logging/app_logger.h"

#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include <filesystem>
#include <mutex>
#include <system_error>
#include <vector>

#include "logging/build_identity.h"
#include "owner_only_log/owner_only_log.h"

namespace brennvale {
namespace {

constexpr size_t kMaxFileBytes = 5 * 1024 * 1024;
// Counts the rotated files, not the one being written: up to four exist, brennvale.log and .1 to
// .3, about 20 MiB in all.
constexpr size_t kMaxFiles = 3;

struct LoggerState {
  std::mutex mutex;
  std::once_flag once;
  std::string directory = "logs";
  std::string base_name = "brennvale";
  std::shared_ptr<spdlog::logger> logger;
};

LoggerState& State() {
  static LoggerState state;
  return state;
}

std::shared_ptr<spdlog::logger> MakeLogger(const std::string& path, const std::string& name) {
  std::vector<spdlog::sink_ptr> sinks;
  try {
    sinks.push_back(std::make_shared<spdlog::sinks::rotating_file_sink_mt>(path, kMaxFileBytes, kMaxFiles, false,
                                                                           owner_only_log::FileEvents()));
  } catch (const spdlog::spdlog_ex&) {
    // An unwritable log folder must not stop the program: keep the console.
    sinks.clear();
  }
  const bool has_file = !sinks.empty();
  sinks.push_back(std::make_shared<spdlog::sinks::stdout_color_sink_mt>(spdlog::color_mode::automatic));
  auto logger = std::make_shared<spdlog::logger>(name, sinks.begin(), sinks.end());
  logger->set_level(spdlog::level::info);
  // Flushes each record at info or above, so a reader of the file sees it as soon as the log call
  // returns.
  logger->flush_on(spdlog::level::info);
  if (!has_file) logger->warn("Cannot open log file {}; logging to the console only", path);
  return logger;
}

void Create(LoggerState& s) {
  std::lock_guard<std::mutex> lock(s.mutex);
  // Matters when InitLogger never ran: the default "logs" is still relative and is resolved
  // against the working directory of this moment.
  s.directory = NormalizeLogDirectory(s.directory);
  // A folder that cannot be made or protected shows as the file that
  // cannot be opened.
  owner_only_log::PrepareFolder(s.directory);
  auto logger = MakeLogger(s.directory + "/" + s.base_name + ".log", s.base_name);
  // The registry is process-wide; a stale entry of the same name must not
  // make creation throw.
  spdlog::drop(s.base_name);
  spdlog::register_logger(logger);
  logger->info("Logger initialized");
  logger->info("Build identity: Brennvale={} ({}) Sorvane={} ({})", kAppRevision, kAppBuildState, kLibRevision,
               kLibBuildState);
  // Set last: a throw above leaves it null and the once flag unset, so the next GetLogger tries
  // again.
  s.logger = logger;
}

}  // namespace

std::string NormalizeLogDirectory(const std::string& directory) {
  std::filesystem::path path = directory.empty() ? std::filesystem::path("logs") : std::filesystem::path(directory);
  std::error_code ec;
  auto absolute = std::filesystem::absolute(path, ec);
  if (!ec) path = absolute;
  std::string normal = path.lexically_normal().string();
  // "a/b/" and "a/b" name the same folder.
  while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  return normal;
}

void InitLogger(const std::string& directory, const std::string& base_name) {
  LoggerState& s = State();
  const std::string normal = NormalizeLogDirectory(directory);
  std::shared_ptr<spdlog::logger> existing;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.logger) {
      s.directory = normal;
      s.base_name = base_name;
      return;
    }
    if (s.directory == normal && s.base_name == base_name) return;
    existing = s.logger;
  }
  // Written after the lock is released, so a slow sink holds up no GetLogger call, which needs the
  // same mutex.
  existing->warn("InitLogger called after logger initialized. Keeping existing logger");
}

std::shared_ptr<spdlog::logger> GetLogger() {
  LoggerState& s = State();
  std::call_once(s.once, [&s] { Create(s); });
  // Create has released this non-recursive mutex by the time call_once returns, so taking it here
  // cannot deadlock.
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.logger;
}

std::string LogDirectory() {
  LoggerState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.directory;
}

std::string LogBaseName() {
  LoggerState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.base_name;
}

}  // namespace brennvale
