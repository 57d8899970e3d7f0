#include "shell/login_item.h"

#include <climits>
#include <cstdlib>
#include <optional>
#include <system_error>
#include <vector>

#include "platform/linux/desktop_entry.h"
#include "platform/linux/executable_path.h"
#include "platform/linux/install_layout.h"
#include "platform/linux/property_list.h"
#include "shell/standard_directories.h"

namespace brennvale {
namespace {

using platform::DesktopEntry;
using platform::PlistValue;
constexpr uint32_t kPathBufferBytes = 1024;
constexpr const char* kAutostartFlag = "--autostart";
// Switches of the XDG autostart format and of GNOME's session settings.
constexpr const char* kHidden = "Hidden";
constexpr const char* kGnomeEnabled = "X-GNOME-Autostart-enabled";
constexpr const char* kTryExec = "TryExec";

// The entry's arguments when it is this application's: an application whose
// program is the running executable.
std::optional<std::vector<std::string>> OwnArguments(const DesktopEntry& entry, const std::string& executable) {
  const std::optional<std::string> type = entry.Get("Type");
  const std::optional<std::string> exec = entry.Get("Exec");
  if (!type || *type != "Application" || !exec) return std::nullopt;
  std::optional<std::vector<std::string>> arguments = platform::ParseExecArguments(*exec);
  if (!arguments || arguments->empty() || arguments->front() != executable) return std::nullopt;
  return arguments;
}

bool HasAutostartFlag(const std::vector<std::string>& arguments) {
  for (const std::string& argument : arguments)
    if (argument == kAutostartFlag) return true;
  return false;
}

bool SwitchedOff(const DesktopEntry& entry) {
  return entry.Get(kHidden) == "true" || entry.Get(kGnomeEnabled) == "false";
}

// The desktop starts the entry only while its program is there, so an entry
// an uninstalled program left behind starts nothing; true when it changed.
bool GuardWithTryExec(DesktopEntry& entry, const std::string& executable) {
  return entry.Get(kTryExec) != executable && entry.Set(kTryExec, executable);
}

// Turns the desktop's switches back on; true when one was off.
bool SwitchOn(DesktopEntry& entry) {
  bool changed = false;
  if (entry.Get(kHidden) == "true") changed = entry.Set(kHidden, "false") || changed;
  if (entry.Get(kGnomeEnabled) == "false") changed = entry.Set(kGnomeEnabled, "true") || changed;
  return changed;
}

std::optional<DesktopEntry> NewEntry(const std::string& name, const std::vector<std::string>& arguments) {
  const std::optional<std::string> exec = platform::FormatExecArguments(arguments);
  if (!exec) return std::nullopt;
  // An installed program starts at login as its menu entry describes it
  // (name, icon, window class), only with its own command line.
  if (const std::filesystem::path installed = platform::InstalledDesktopEntry(arguments.front()); !installed.empty()) {
    std::optional<DesktopEntry> entry = platform::ReadDesktopEntry(installed);
    if (entry && entry->Get("Type") == "Application" && entry->Set("Exec", *exec) &&
        entry->Set(kTryExec, arguments.front()) && entry->Set(kGnomeEnabled, "true")) {
      return entry;
    }
  }
  DesktopEntry entry;
  entry.Set("Type", "Application");
  entry.Set("Name", name);
  entry.Set("Comment", "Starts " + name + " in the status area at login");
  entry.Set("Exec", *exec);
  if (!entry.Set(kTryExec, arguments.front())) return std::nullopt;
  entry.Set(kGnomeEnabled, "true");
  return entry;
}

bool Write(const std::filesystem::path& path, const DesktopEntry& entry) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  return !ec && platform::WriteDesktopEntryAtomically(path, entry);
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

std::filesystem::path AutostartEntryPath(const std::string& name) {
  const char* home = std::getenv("HOME");
  const std::filesystem::path fallback =
      home == nullptr || *home == '\0' ? std::filesystem::path() : std::filesystem::path(home) / ".config";
  const std::filesystem::path base = DirectoryFromEnvironment("XDG_CONFIG_HOME", fallback);
  if (base.empty()) return {};
  return base / "autostart" / (name + ".desktop");
}

std::filesystem::path LaunchAgentPath(const std::string& name) {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return {};
  return std::filesystem::path(home) / "Library" / "LaunchAgents" / (name + ".plist");
}

bool UpdateAutostartEntry(const std::string& name, const std::string& executable, bool install) {
  const std::filesystem::path path = AutostartEntryPath(name);
  if (path.empty()) return false;
  std::error_code ec;
  const bool exists = std::filesystem::exists(path, ec);
  if (ec) return false;
  if (!exists) {
    if (!install) return true;
    const std::optional<DesktopEntry> entry = NewEntry(name, {executable, kAutostartFlag});
    return entry && Write(path, *entry);
  }
  std::optional<DesktopEntry> entry = platform::ReadDesktopEntry(path);
  if (!entry) return false;
  const std::optional<std::vector<std::string>> arguments = OwnArguments(*entry, executable);
  if (!arguments) return !install;
  bool changed = install && SwitchOn(*entry);
  // An entry an older version wrote gains the guard too.
  changed = GuardWithTryExec(*entry, executable) || changed;
  if (!HasAutostartFlag(*arguments) && (install || arguments->size() == 1)) {
    // The command line as written, field codes and quoting kept.
    entry->Set("Exec", *entry->Get("Exec") + " " + kAutostartFlag);
    changed = true;
  }
  return !changed || platform::WriteDesktopEntryAtomically(path, *entry);
}

bool MoveLaunchAgent(const std::string& name, const std::string& executable) {
  const std::filesystem::path plist = LaunchAgentPath(name);
  if (plist.empty()) return true;
  std::error_code ec;
  const bool exists = std::filesystem::exists(plist, ec);
  if (ec) return false;
  if (!exists) return true;
  const std::optional<PlistValue> dict = platform::ReadPropertyListDictionary(plist);
  if (!dict) return false;
  const PlistValue* label = dict->Find("Label");
  const PlistValue* program = dict->Find("ProgramArguments");
  std::vector<std::string> arguments;
  if (program != nullptr && program->type == PlistValue::Type::kArray) {
    for (const PlistValue& value : program->array) {
      if (value.type != PlistValue::Type::kString) return true;
      arguments.push_back(value.text);
    }
  }
  if (label == nullptr || label->type != PlistValue::Type::kString || label->text != name || arguments.empty() ||
      arguments.front() != executable) {
    return true;  // not ours to move
  }
  const std::filesystem::path path = AutostartEntryPath(name);
  if (path.empty()) return false;
  const bool entry_exists = std::filesystem::exists(path, ec);
  if (ec) return false;
  if (entry_exists) {
    // Moved before (the removal failed then), or someone else's entry, which
    // is never overwritten.
    const std::optional<DesktopEntry> entry = platform::ReadDesktopEntry(path);
    if (!entry || !OwnArguments(*entry, executable)) return true;
  } else {
    // As the migration of an entry in place: only a legacy one that starts
    // the executable alone gains "--autostart".
    if (arguments.size() == 1) arguments.push_back(kAutostartFlag);
    const std::optional<DesktopEntry> entry = NewEntry(name, arguments);
    if (!entry || !Write(path, *entry)) return false;
  }
  return std::filesystem::remove(plist, ec) && !ec;
}

bool EnableLoginItem(const std::string& name) {
  const std::string executable = ResolveExecutablePath();
  return !executable.empty() && UpdateAutostartEntry(name, executable, true);
}

bool MigrateLoginItem(const std::string& name) {
  const std::string executable = ResolveExecutablePath();
  return !executable.empty() && MoveLaunchAgent(name, executable) && UpdateAutostartEntry(name, executable, false);
}

bool RemoveLoginItem(const std::string& name) {
  const std::filesystem::path path = AutostartEntryPath(name);
  if (path.empty()) return false;
  std::error_code ec;
  return std::filesystem::remove(path, ec) && !ec;
}

bool IsLoginItemInstalled(const std::string& name) {
  const std::filesystem::path path = AutostartEntryPath(name);
  if (path.empty()) return false;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return false;
  // An entry that cannot be read still occupies the place.
  const std::optional<DesktopEntry> entry = platform::ReadDesktopEntry(path);
  return !entry || !SwitchedOff(*entry);
}

bool MigrateAutostartEntry(bool ensure) {
  const bool migrated = MigrateLoginItem(kLoginItemName);
  if (ensure && migrated) return IsLoginItemInstalled(kLoginItemName) || EnableLoginItem(kLoginItemName);
  return migrated;
}

}  // namespace brennvale
