#include "shell/login_item.h"

#include <climits>
#include <cstdlib>
#include <system_error>

#include "platform/linux/executable_path.h"
#include "platform/linux/property_list.h"

namespace brennvale {
namespace {

using platform::PlistValue;
constexpr uint32_t kPathBufferBytes = 1024;
constexpr const char* kAutostartFlag = "--autostart";

bool IsOwnEntry(const PlistValue& dict, const std::string& name, const std::string& executable) {
  const PlistValue* label = dict.Find("Label");
  const PlistValue* args = dict.Find("ProgramArguments");
  if (label == nullptr || label->type != PlistValue::Type::kString || label->text != name) return false;
  if (args == nullptr || args->type != PlistValue::Type::kArray || args->array.empty()) return false;
  const PlistValue& first = args->array.front();
  return first.type == PlistValue::Type::kString && first.text == executable;
}

bool HasAutostartFlag(const PlistValue& args) {
  for (const auto& a : args.array)
    if (a.type == PlistValue::Type::kString && a.text == kAutostartFlag) return true;
  return false;
}

}  // namespace

std::string ResolveExecutablePath() {
  char raw[kPathBufferBytes];
  uint32_t size = sizeof(raw);
  if (platform::GetExecutablePath(raw, &size) != 0) return {};
  char resolved[PATH_MAX];
  if (::realpath(raw, resolved) == nullptr) return raw;
  return resolved;
}

std::filesystem::path LaunchAgentPath(const std::string& name) {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return {};
  return std::filesystem::path(home) / "Library" / "LaunchAgents" / (name + ".plist");
}

bool UpdateLaunchAgent(const std::string& name, const std::string& executable, bool install) {
  const std::filesystem::path path = LaunchAgentPath(name);
  if (path.empty()) return false;
  std::error_code ec;
  const bool exists = std::filesystem::exists(path, ec);
  if (ec) return false;

  PlistValue dict = PlistValue::Dict();
  std::vector<PlistValue> args;
  if (!exists) {
    if (!install) return true;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return false;
    dict.Set("Label", PlistValue::String(name));
    dict.Set("RunAtLoad", PlistValue::Bool(true));
    args.push_back(PlistValue::String(executable));
  } else {
    auto existing = platform::ReadPropertyListDictionary(path);
    if (!existing) return false;
    if (!IsOwnEntry(*existing, name, executable)) return !install;
    const PlistValue& old_args = *existing->Find("ProgramArguments");
    if (HasAutostartFlag(old_args)) return true;
    if (!install && old_args.array.size() != 1) return true;
    args = old_args.array;
    dict = std::move(*existing);
  }
  args.push_back(PlistValue::String(kAutostartFlag));
  dict.Set("ProgramArguments", PlistValue::Array(std::move(args)));
  return platform::WritePropertyListAtomically(path, dict);
}

bool EnableLoginItem(const std::string& name) {
  const std::string executable = ResolveExecutablePath();
  return !executable.empty() && UpdateLaunchAgent(name, executable, true);
}

bool MigrateLoginItem(const std::string& name) {
  const std::string executable = ResolveExecutablePath();
  return !executable.empty() && UpdateLaunchAgent(name, executable, false);
}

bool RemoveLoginItem(const std::string& name) {
  const std::filesystem::path path = LaunchAgentPath(name);
  if (path.empty()) return false;
  std::error_code ec;
  return std::filesystem::remove(path, ec) && !ec;
}

bool IsLoginItemInstalled(const std::string& name) {
  const std::filesystem::path path = LaunchAgentPath(name);
  if (path.empty()) return false;
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

bool MigrateAutostartEntry(bool ensure) {
  const bool migrated = MigrateLoginItem(kLoginItemName);
  if (ensure && migrated) return IsLoginItemInstalled(kLoginItemName) || EnableLoginItem(kLoginItemName);
  return migrated;
}

}  // namespace brennvale
