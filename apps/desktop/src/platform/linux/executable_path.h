#pragma once

// Stand-in for the loader's executable-path query: the running program's
// path from /proc/self/exe.

#include <cstdint>

namespace brennvale::platform {

// Copies the path with its terminating zero into buffer and returns 0. When
// it does not fit, sets *size to the bytes needed and returns -1.
int GetExecutablePath(char* buffer, uint32_t* size);

}  // namespace brennvale::platform
