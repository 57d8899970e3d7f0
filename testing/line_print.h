#pragma once

// printf-style lines for test drivers whose output a test parses: one write
// per line under a lock, so the library's own console lines never split ours.

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace brennvale::testing {

inline void PrintLine(const char* format, ...) __attribute__((format(printf, 1, 2)));

inline void PrintLine(const char* format, ...) {
  static std::mutex mutex;
  char line[1024];
  va_list args;
  va_start(args, format);
  const int length = std::vsnprintf(line, sizeof line - 1, format, args);
  va_end(args);
  if (length < 0) return;
  const size_t size = std::min(static_cast<size_t>(length), sizeof line - 2);
  line[size] = '\n';
  std::lock_guard lock(mutex);
  std::fwrite(line, 1, size + 1, stdout);
  std::fflush(stdout);
}

}  // namespace brennvale::testing
