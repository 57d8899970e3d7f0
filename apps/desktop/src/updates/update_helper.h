#pragma once

// The update helper seen from the application: where this installation lives
// and whether it may update itself, the update's private work folder, the
// helper's copy in it, and starting that copy detached from us. The helper
// installs; the application never does.

#include <filesystem>
#include <string>
#include <vector>

namespace brennvale::updater {

inline constexpr char kHelperName[] = "brennvale_updater";

// The one installation that updates itself (a build setting).
std::filesystem::path SupportedInstallationPath();

// `executable` is the supported installation and has a regular helper file
// beside it. `supported` is the build setting except in tests.
bool IsSupportedInstallation(const std::filesystem::path& executable,
                             const std::filesystem::path& supported = SupportedInstallationPath());
std::filesystem::path HelperPath(const std::filesystem::path& executable);

// A new folder only the owner may enter, "<parent>/brennvale-update-XXXXXX";
// throws "Cannot create private update directory".
std::filesystem::path CreatePrivateWorkDirectory(const std::filesystem::path& parent = "/tmp");

// Copies the helper into the work folder under its own name with mode 0700.
// An existing file there fails the copy. Returns the copy's path.
std::filesystem::path CopyHelper(const std::filesystem::path& helper, const std::filesystem::path& work);

// How the helper restarts us once installed: with no arguments.
std::vector<std::string> RestartArguments();

// Starts `program` with `arguments` in a session of its own, standard streams
// on /dev/null, and returns once it runs; it outlives us. Throws "Cannot
// create launch pipe", "Cannot launch update helper" or "Cannot execute update
// helper" (the exec failed: the child reports its errno through a pipe).
void LaunchHelper(const std::filesystem::path& program, const std::vector<std::string>& arguments);

}  // namespace brennvale::updater
