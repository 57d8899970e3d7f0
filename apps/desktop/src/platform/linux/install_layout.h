#pragma once

// Where an installed program finds what it loads: its executable in
// <prefix>/bin, the UI host, the GUI addon, the UI markup and the UI
// toolkit's runtime in <prefix>/lib/brennvale, the desktop entry in
// <prefix>/share/applications. Found from the executable's own path, so an
// installation works under any prefix; a program in a build tree has none
// of these and uses the build tree's paths.

#include <filesystem>

namespace brennvale::platform {

// The desktop entry's and the AppStream component's ID.
inline constexpr char kDesktopFileId[] = "net.brennvale.Brennvale";

// The GUI process's name, in ps and top, and the file name of the Node it
// runs from where the build or the installation provides one so named
// (<prefix>/lib/brennvale/Brennvale, a hard link to the system's Node): the
// UI toolkit names the application on the accessibility bus after the
// running executable's file name.
inline constexpr char kGuiProcessName[] = "Brennvale";

// <prefix>/lib/brennvale when `executable` is <prefix>/bin/<name> and that
// folder exists; empty otherwise (a build tree).
std::filesystem::path InstalledLibraryDirectory(const std::filesystem::path& executable);

// <prefix>/share/applications/net.brennvale.Brennvale.desktop when the
// executable is installed and the entry is a regular file; empty otherwise.
std::filesystem::path InstalledDesktopEntry(const std::filesystem::path& executable);

}  // namespace brennvale::platform
