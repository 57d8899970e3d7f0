#pragma once

// The per-user autostart entry that starts the application at login with
// "--autostart": $XDG_CONFIG_HOME/autostart/<name>.desktop (by default
// under ~/.config), as session managers look for it. Older versions wrote a
// LaunchAgent property list under ~/Library/LaunchAgents, which nothing on
// Linux reads; the migration moves it into the autostart entry once. Every
// entry names its program in TryExec too, so that once the program is
// removed (apt remove) the desktop no longer starts the entry.

#include <filesystem>
#include <string>

namespace brennvale {

inline constexpr const char* kLoginItemName = "Brennvale";

// The running executable, symlinks resolved (unresolved when that fails);
// empty when it cannot be found.
std::string ResolveExecutablePath();

// Empty when neither XDG_CONFIG_HOME (absolute) nor HOME gives a folder.
std::filesystem::path AutostartEntryPath(const std::string& name);
// Where older versions kept the entry; empty when HOME is unset or empty.
std::filesystem::path LaunchAgentPath(const std::string& name);

// install: create or extend this application's entry (and switch it back
// on when the desktop's settings switched it off); otherwise only add
// "--autostart" to a legacy entry that starts the executable alone. Either
// way the entry's TryExec names the executable.
bool UpdateAutostartEntry(const std::string& name, const std::string& executable, bool install);
// Moves this application's property list into the autostart entry and
// removes it; a foreign one (another label or executable) is left alone.
bool MoveLaunchAgent(const std::string& name, const std::string& executable);

bool EnableLoginItem(const std::string& name);
// The property list moved, then the autostart entry migrated.
bool MigrateLoginItem(const std::string& name);
// True only when an entry was removed.
bool RemoveLoginItem(const std::string& name);
// The entry is a regular file that the desktop's settings did not switch off.
bool IsLoginItemInstalled(const std::string& name);
bool MigrateAutostartEntry(bool ensure);

}  // namespace brennvale
