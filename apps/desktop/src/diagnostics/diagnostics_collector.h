#pragma once

// The diagnostics export: the two current log files and a short text about
// this build, written as one owner-only ZIP archive where the user chose.
// Runs on a background thread; every input is passed in.

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "diagnostics/zip_archive.h"

namespace brennvale::feedback {

enum class ExportResult : int32_t {
  Exported = 0,
  NoLogsFound = 1,
  ReadFailed = 2,
  WriteFailed = 3,
  TooLarge = 4,
};

inline constexpr uint64_t kMaxLogBytes = 8388608;

// "Brennvale-diagnostics-YYYYmmdd-HHMMSS.zip" in local time.
std::string DiagnosticsBundleName();
std::string FormatTime(std::time_t seconds, const char* pattern, bool utc);
// 0 added, 1 missing or empty, 2 could not read, 4 too large.
int AppendLogFile(std::string& notes, std::vector<ArchiveEntry>& entries, const std::filesystem::path& path,
                  const std::string& member_name);
// Never throws.
ExportResult CollectDiagnostics(const std::filesystem::path& app_log_directory,
                                const std::filesystem::path& library_log_directory,
                                const std::filesystem::path& destination, const std::string& version,
                                std::time_t export_time);
// Replaces what looks like a transmission id's password or a password
// member with "[redacted]"; lengths of everything else are kept.
std::string RedactSecrets(std::string text);

}  // namespace brennvale::feedback
