#pragma once

// Stand-in for the loader's executable-path query: the running program's
// path from /proc/self/exe, unless the process was told which program it
// runs for (the GUI is Node hosting the application, started by the
// application's executable).

#include <cstdint>
#include <string>

namespace brennvale::platform {

// Copies the path with its terminating zero into buffer and returns 0. When
// it does not fit, sets *size to the bytes needed and returns -1.
int GetExecutablePath(char* buffer, uint32_t* size);

// From now on GetExecutablePath reports path. Call before other threads start.
void SetExecutablePath(std::string path);

}  // namespace brennvale::platform
