#pragma once

// What program entry needs of the updater before anything else starts: the
// running executable and whether the update helper is installing right now.
// The helper keeps a root-owned FIFO open for reading while it works.

#include <filesystem>
#include <string>

namespace brennvale::updater {

// SHA-256 of the text's bytes, 64 lowercase hexadecimal digits.
std::string Sha256Hex(const std::string& text);

// Canonical path of the running executable; throws std::runtime_error
// ("Cannot locate executable") or a file-system error.
std::filesystem::path CurrentExecutablePath();

// "/var/run/brennvale-update-<sha256 of the weakly canonical path>".
std::string MaintenanceStatusPath(const std::filesystem::path& executable);

// True while an update is being installed; throws std::runtime_error when the
// status cannot be inspected.
bool IsMaintenanceActive(const std::filesystem::path& executable);
// The same check on a given status file.
bool IsMaintenanceStatusActive(const std::string& status_file);

}  // namespace brennvale::updater
