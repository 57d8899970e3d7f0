#include "shell/standard_directories.h"

#include <cstdlib>

namespace brennvale {
namespace {

std::filesystem::path Home() {
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home ? home : "");
}

}  // namespace

std::filesystem::path DirectoryFromEnvironment(const char* variable, const std::filesystem::path& fallback) {
  const char* value = std::getenv(variable);
  std::filesystem::path path(value ? value : "");
  if (path.has_root_directory()) return path;
  return fallback;
}

std::filesystem::path GetConfigDirectory(const std::string& name) {
  return DirectoryFromEnvironment("XDG_CONFIG_HOME", Home() / ".config") / name;
}

std::filesystem::path GetCacheDirectory(const std::string& name) {
  return DirectoryFromEnvironment("XDG_CACHE_HOME", Home() / ".cache") / name;
}

std::filesystem::path GetLogDirectory(const std::string& name) {
  return DirectoryFromEnvironment("XDG_STATE_HOME", Home() / ".local" / "state") / name;
}

}  // namespace brennvale
