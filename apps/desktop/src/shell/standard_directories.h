#pragma once

// Per-user folders of the application. They only compute paths: nothing is
// created or checked here.

#include <filesystem>
#include <string>

namespace brennvale {

// The folder name every per-user path, lock and socket is derived from.
inline constexpr const char* kApplicationName = "Tolvaren";

// The variable's value when it is an absolute path, else the fallback.
std::filesystem::path DirectoryFromEnvironment(const char* variable, const std::filesystem::path& fallback);

// XDG_CONFIG_HOME (absolute) or HOME/.config, then the name.
std::filesystem::path GetConfigDirectory(const std::string& name);
// XDG_CACHE_HOME (absolute) or HOME/.cache, then the name.
std::filesystem::path GetCacheDirectory(const std::string& name);
// XDG_STATE_HOME (absolute) or HOME/.local/state, then the name: logs are
// state that outlives a run but is not worth backing up.
std::filesystem::path GetLogDirectory(const std::string& name);

}  // namespace brennvale
