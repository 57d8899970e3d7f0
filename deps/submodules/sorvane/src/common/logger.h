#pragma once

// The media library's own asynchronous logger ("sorvane", writing the console
// and sorvane.log). Every library line goes through GetLogger with a source
// location; use the SV_LOG_* macros.

#include <spdlog/spdlog.h>

#include <memory>
#include <string>

namespace sorvane {

// Records the folder sorvane.log goes to. Only the first creation of the
// logger reads it; a different folder afterwards is refused with a warning.
void InitLogger(const std::string& folder);

// The library logger, created once on first use. Safe from any thread.
std::shared_ptr<spdlog::logger> GetLogger();

// The folder the logger writes to (or will write to once created).
std::string LoggerFolder();

// Lexical form of a log folder: empty becomes "logs", made absolute against
// the working directory, dot segments and repeated separators removed.
std::string NormalizeLogFolder(const std::string& folder);

}  // namespace sorvane

#define SV_LOG(level, ...) \
  ::sorvane::GetLogger()->log(::spdlog::source_loc{__FILE__, __LINE__, __func__}, level, __VA_ARGS__)
#define SV_LOG_DEBUG(...) SV_LOG(::spdlog::level::debug, __VA_ARGS__)
#define SV_LOG_INFO(...) SV_LOG(::spdlog::level::info, __VA_ARGS__)
#define SV_LOG_WARN(...) SV_LOG(::spdlog::level::warn, __VA_ARGS__)
#define SV_LOG_ERROR(...) SV_LOG(::spdlog::level::err, __VA_ARGS__)
#define SV_LOG_CRITICAL(...) SV_LOG(::spdlog::level::critical, __VA_ARGS__)
