// The layer's log hook: silent until InitLogger installs a callback.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace rtc {

enum class LogLevel { None = 0, Fatal = 1, Error = 2, Warning = 3, Info = 4, Debug = 5, Verbose = 6 };

using LogCallback = std::function<void(LogLevel level, std::string message)>;

// Replaces the hook; lines above `level` are not produced. A null callback
// (or level None) silences the layer.
void InitLogger(LogLevel level, LogCallback callback = nullptr);

namespace impl {

bool LogEnabled(LogLevel level);
// Runs the hook outside the logger's lock; an exception from it is swallowed
// so it never unwinds through a library thread.
void Log(LogLevel level, std::string_view text);

}  // namespace impl
}  // namespace rtc
