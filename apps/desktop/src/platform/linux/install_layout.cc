#include "platform/linux/install_layout.h"

#include <string>
#include <system_error>

namespace brennvale::platform {
namespace {

// <prefix> of <prefix>/bin/<name>; empty for any other place.
std::filesystem::path Prefix(const std::filesystem::path& executable) {
  const std::filesystem::path bin = executable.parent_path();
  if (!executable.is_absolute() || bin.filename() != "bin") return {};
  return bin.parent_path();
}

}  // namespace

std::filesystem::path InstalledLibraryDirectory(const std::filesystem::path& executable) {
  const std::filesystem::path prefix = Prefix(executable);
  if (prefix.empty()) return {};
  const std::filesystem::path lib = prefix / "lib" / "brennvale";
  std::error_code ec;
  return std::filesystem::is_directory(lib, ec) ? lib : std::filesystem::path();
}

std::filesystem::path InstalledDesktopEntry(const std::filesystem::path& executable) {
  if (InstalledLibraryDirectory(executable).empty()) return {};
  const std::filesystem::path entry =
      Prefix(executable) / "share" / "applications" / (std::string(kDesktopFileId) + ".desktop");
  std::error_code ec;
  return std::filesystem::is_regular_file(entry, ec) ? entry : std::filesystem::path();
}

}  // namespace brennvale::platform
