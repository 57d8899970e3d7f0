#pragma once

// Logs name peers, addresses and file paths: their folder is made 0700 and
// every log file 0600, also one an older version left readable to others.

#include <fcntl.h>
#include <spdlog/common.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>

namespace owner_only_log {

// Creates the missing folders of the path with mode 0700 and tightens the
// last one to 0700 when it is this user's own (a sticky folder is a shared
// one and is left alone). False when the folder cannot be had.
inline bool PrepareFolder(const std::string& folder) {
  std::filesystem::path built;
  for (const std::filesystem::path& part : std::filesystem::path(folder)) {
    built /= part;
    if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (st.st_uid == ::getuid() && (st.st_mode & S_ISVTX) == 0 && (st.st_mode & 07777) != 0700) {
    return ::chmod(folder.c_str(), 0700) == 0;
  }
  return true;
}

// For spdlog's file sinks: a file they create is made 0600 before they open
// it, and an existing one is tightened once it is open.
inline spdlog::file_event_handlers FileEvents() {
  spdlog::file_event_handlers events;
  events.before_open = [](const spdlog::filename_t& name) {
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
  };
  events.after_open = [](const spdlog::filename_t&, std::FILE* file) {
    if (file != nullptr) ::fchmod(::fileno(file), 0600);
  };
  return events;
}

}  // namespace owner_only_log
