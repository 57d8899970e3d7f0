#pragma once

// The per-user LaunchAgent entry that starts the application at login with
// "--autostart": $HOME/Library/LaunchAgents/<name>.plist.

#include <filesystem>
#include <string>

namespace brennvale {

inline constexpr const char* kLoginItemName = "Brennvale";

// The running executable, symlinks resolved (unresolved when that fails);
// empty when it cannot be found.
std::string ResolveExecutablePath();

// Empty when HOME is unset or empty.
std::filesystem::path LaunchAgentPath(const std::string& name);

// install: create or extend this application's entry; otherwise only add
// "--autostart" to a legacy entry that starts the executable alone.
bool UpdateLaunchAgent(const std::string& name, const std::string& executable, bool install);

bool EnableLoginItem(const std::string& name);
bool MigrateLoginItem(const std::string& name);
bool RemoveLoginItem(const std::string& name);
bool IsLoginItemInstalled(const std::string& name);
bool MigrateAutostartEntry(bool ensure);

}  // namespace brennvale
