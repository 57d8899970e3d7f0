#pragma once

// Whole-buffer reads and writes on a blocking descriptor, for the tests'
// and benchmarks' plain socket anchors.

#include <unistd.h>

#include <cstddef>

namespace brennvale::testing {

// False once the descriptor fails or closes before all of it went.
inline bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

inline bool ReadAll(int fd, char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::read(fd, data, size);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace brennvale::testing
