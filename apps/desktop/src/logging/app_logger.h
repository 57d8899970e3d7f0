#pragma once

// The one application logger. The process mode picks the log folder and base
// name once (InitLogger) early in main; the logger is created lazily by the
// first GetLogger and lives until the process ends. Log through the BV_LOG_*
// macros so every line carries its source location.

#include <spdlog/spdlog.h>

#include <exception>
#include <memory>
#include <string>

namespace brennvale {

// Records where the logger will write. Before the logger exists a later call
// replaces the earlier values; afterwards a different folder or name is
// refused with a warning in the existing log.
void InitLogger(const std::string& directory, const std::string& base_name);

// The process logger, created exactly once on first use. Safe from any thread.
std::shared_ptr<spdlog::logger> GetLogger();

// Empty becomes "logs", then absolute (when possible) and lexically normal.
std::string NormalizeLogDirectory(const std::string& directory);

// The stored log folder and base name (normalised once the logger exists).
std::string LogDirectory();
std::string LogBaseName();

// The message of a caught exception, for a log line.
inline std::string ExceptionText(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace brennvale

#define BV_LOG(level, ...) \
  ::brennvale::GetLogger()->log(::spdlog::source_loc{__FILE__, __LINE__, __func__}, level, __VA_ARGS__)
#define BV_LOG_INFO(...) BV_LOG(::spdlog::level::info, __VA_ARGS__)
#define BV_LOG_WARN(...) BV_LOG(::spdlog::level::warn, __VA_ARGS__)
#define BV_LOG_ERROR(...) BV_LOG(::spdlog::level::err, __VA_ARGS__)
