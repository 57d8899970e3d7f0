#pragma once

// The folder under a point of the host's desktop, where files dropped onto
// the controller's stream window at that point go: the user's desktop
// folder when the point lies on the bare desktop (the root window or a
// desktop window), else none.

#include <optional>
#include <string>
#include <string_view>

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

// The folder for a point of that kind: the desktop folder when it is one
// that exists (links followed), else empty.
std::string DropFolderFor(DesktopPointKind kind, const std::string& desktop);

// x, y in the root window's pixels. An existing folder's path, or empty.
std::string FinderDropDirectoryAt(int x, int y);

}  // namespace brennvale
