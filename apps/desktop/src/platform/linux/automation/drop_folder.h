#pragma once

// The folder under a point of the host's desktop, where files dropped onto
// the controller's stream window at that point go: the user's desktop
// folder when the point lies on the bare desktop (the root window or a
// desktop window), the folder a file manager's window shows when it lies on
// one (file_manager_folder.h), else none.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/linux/automation/file_manager_folder.h"

namespace brennvale {

// The XDG_DESKTOP_DIR of a user-dirs.dirs text ("$HOME/..." or an absolute
// path, in double quotes, the last line winning); none when it names none.
std::optional<std::string> ParseDesktopDir(std::string_view user_dirs, const std::string& home);
// The user's desktop folder as xdg-user-dirs has it: from
// $XDG_CONFIG_HOME/user-dirs.dirs (~/.config by default), else ~/Desktop.
std::string DesktopDirectory();

// What lies at a point of an X screen.
enum class DesktopPointKind { kOutside, kDesktop, kWindow };
// On DISPLAY's default screen; kOutside without a server.
DesktopPointKind DesktopPointKindAt(int x, int y);
// For kWindow also the top-level client window's _NET_WM_PID (0 when it
// names none) and its place on the screen.
struct DesktopPoint {
  DesktopPointKind kind = DesktopPointKind::kOutside;
  int64_t pid = 0;
  ScreenRect window;
};
DesktopPoint DesktopPointAt(int x, int y);

// Empty when dropped files may land in `path`: an absolute path naming an
// existing folder, reached through no link (its real path is the path
// itself), that the user can write; else why not.
std::string DropFolderProblem(const std::string& path);

// The folder for a point of that kind: the desktop folder when it is one
// that exists (links followed), else empty.
std::string DropFolderFor(DesktopPointKind kind, const std::string& desktop);

// x, y in the root window's pixels. An existing folder's path, or empty.
std::string FinderDropDirectoryAt(int x, int y);

}  // namespace brennvale
