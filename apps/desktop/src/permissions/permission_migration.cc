/*
 * Checks a JSON marker, then goes through the services and runs a reset command for those that are
 * neither finished nor granted. RunPermissionMigration drives this and asks the platform object
 * for paths, identity and commands. Its early checks return an empty result when the migration
 * does not concern this copy, and throw when the marker or the user's setup is unfit. Progress is
 * saved before and after a reset, so a later run can tell a finished one from one that was cut
 * short.
 */
#include "permissions/permission_migration.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "permissions/product_identity.h"
#include "shell/private_file_store.h"
#include "shell/single_instance_lock.h"

extern char** environ;

namespace brennvale {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kServices[] = {"Accessibility", "ScreenCapture"};
// Applied to the size from lstat and again to the bytes read: 16384 passes, 16385 is refused.
constexpr off_t kMaxMarkerBytes = 16384;

[[noreturn]] void Fail(const char* text) { throw std::runtime_error(text); }

std::string ReadMarker(const fs::path& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) Fail("Cannot read the permission migration marker");
  std::string text;
  char buffer[4096];
  ssize_t n = 0;
  // Reading stops once the text is past the limit, not at it, so that too much data can be
  // recognised. With full 4096-byte chunks, a text of 16384 bytes still takes one more chunk, and
  // at 20480 the loop ends.
  while ((n = read(fd, buffer, sizeof buffer)) > 0 && text.size() <= static_cast<size_t>(kMaxMarkerBytes)) {
    text.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  if (n < 0) Fail("Cannot read the permission migration marker");
  if (text.size() > static_cast<size_t>(kMaxMarkerBytes)) Fail("Invalid permission migration marker ownership or size");
  return text;
}

// Accepts 1 and 1.0 but not the string "1" or the value true, which JSON does not count as
// numbers.
bool SchemaIsOne(const json& value) { return value.is_number() && value.get<double>() == 1.0; }

void WriteProgress(const fs::path& path, const json& progress) {
  const std::string text = progress.dump();
  PrivateFileStore::Write(path, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// Runs the tool with its output discarded; true only when it exited by
// itself with status 0 within `timeout`.
bool RunReset(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  if (argv.empty()) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  // The pointers borrow the strings in argv, which must therefore stay unchanged until the spawn
  // returns.
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn does not search PATH, so the first argument has to be a path to the tool. It
  // returns the error number itself.
  const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  while (true) {
    // WNOHANG yields 0 while the tool still runs. The deadline is looked at only after this call,
    // so a tool found finished counts even if the time has just run out.
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid, SIGKILL);
      // Collects the killed process, which would otherwise stay behind as a zombie.
      waitpid(pid, &status, 0);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class LinuxPlatform final : public PermissionMigrationPlatform {
 public:
  bool SignedForDistribution() override { return false; }
  bool IsGranted(const std::string&) override { return true; }
  std::string BundlePath() override {
    std::error_code ec;
    // If the link cannot be read, the error goes into ec and the result is an empty string, not an
    // exception.
    return fs::read_symlink("/proc/self/exe", ec).parent_path().string();
  }
  uid_t EffectiveUid() override { return geteuid(); }
  fs::path ApplicationSupportDirectory() override {
    // A variable that is set but empty counts as unset. With neither variable usable the path is
    // empty, which RunPermissionMigration reports as an error.
    if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data) return data;
    if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home) / ".local" / "share";
    return {};
  }
  fs::path MarkerPath() override { return "/etc/brennvale/permission-migration.json"; }
  std::string LockDirectory() override { return "/tmp"; }
  std::vector<std::string> ResetCommand(const std::string& service, const std::string& legacy) override {
    return {"/usr/bin/tccutil", "reset", service, legacy};
  }
};

}  // namespace

// Expects the 8-4-4-4-12 form: 32 hex digits in either case and hyphens at indexes 8, 13, 18 and
// 23. The version and variant digits are not checked.
bool IsUuidText(const std::string& text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

MacPermissionMigrationResult RunPermissionMigration(bool force, PermissionMigrationPlatform& platform,
                                                    std::chrono::milliseconds reset_timeout) {
  MacPermissionMigrationResult result;
  if (!platform.SignedForDistribution()) return result;

  const fs::path marker_path = platform.MarkerPath();
  struct stat info {};
  // lstat looks at a symbolic link itself, so a link fails the regular-file test below even when
  // its target is a good marker.
  if (lstat(marker_path.c_str(), &info) != 0) {
    if (errno == ENOENT) return result;
    Fail("Cannot read the permission migration marker");
  }
  if (!S_ISREG(info.st_mode) || info.st_uid != 0 || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0 ||
      info.st_size > kMaxMarkerBytes) {
    Fail("Invalid permission migration marker ownership or size");
  }
  const json marker = json::parse(ReadMarker(marker_path));
  const std::string migration_id = marker.at("migration_id").get<std::string>();
  const std::string legacy_id = marker.at("legacy_bundle_id").get<std::string>();
  const std::string app_path = marker.at("app_path").get<std::string>();
  const bool known_legacy = std::find(kLegacyBundleIdentifiers.begin(), kLegacyBundleIdentifiers.end(), legacy_id) !=
                            kLegacyBundleIdentifiers.end();
  // The contains test has to come before marker["schema"], because reading a missing key of a
  // const json object with [] is undefined.
  if (!IsUuidText(migration_id) || !marker.contains("schema") || !SchemaIsOne(marker["schema"]) || !known_legacy) {
    Fail("Invalid permission migration marker contents");
  }
  // Comes before the root check, so a copy at another path ends quietly even when run as root.
  if (platform.BundlePath() != app_path) return result;
  if (platform.EffectiveUid() == 0) Fail("Run Brennvale as the logged-in user to migrate permissions");

  // Lives until the function returns or throws, so it covers the reading of the progress and the
  // later writes.
  SingleInstanceLock lock("BrennvalePermissionMigration", platform.LockDirectory());
  std::string lock_error;
  if (lock.TryAcquire(InstanceRole::kClient, lock_error) != 0) {
    Fail("Permission migration is already running or its lock is unavailable");
  }
  const fs::path support = platform.ApplicationSupportDirectory();
  if (support.empty()) Fail("Cannot find the user's application support directory");
  PrivateFileStore::EnsureDirectory(support / "Brennvale");
  const fs::path folder = support / "Brennvale" / "PermissionMigration";
  PrivateFileStore::EnsureDirectory(folder);
  const fs::path progress_path = folder / "progress.json";

  json progress = {{"schema", 1}, {"migration_id", migration_id}, {"services", json::object()}};
  std::error_code ec;
  if (fs::exists(progress_path, ec)) {
    const std::vector<uint8_t> bytes = PrivateFileStore::Read(progress_path);
    json stored = json::parse(bytes.begin(), bytes.end());
    const json& schema = stored.at("schema");
    const json& services = stored.at("services");
    const std::string stored_id = stored.at("migration_id").get<std::string>();
    // Tested before the ids are compared, so malformed progress stops the run even if it belongs
    // to another migration. The schema and services references point into stored and must not be
    // used after the move below.
    if (!SchemaIsOne(schema) || !services.is_object()) Fail("Invalid per-user permission migration progress");
    if (stored_id == migration_id) progress = std::move(stored);
  }

  for (const char* service : kServices) {
    json& services = progress["services"];
    // A missing or non-string entry counts as pending, so its reset may run.
    const std::string state = services.contains(service) && services[service].is_string()
                                  ? services[service].get<std::string>()
                                  : std::string("pending");
    // Comes before the test of force, so a finished service is not reset again even on request.
    if (state == "done") continue;
    if (platform.IsGranted(service)) {
      services[service] = "done";
      WriteProgress(progress_path, progress);
      continue;
    }
    if (force || state == "pending") {
      // Saved before the tool starts. If this process dies during the reset, the next run finds
      // "attempted" instead of "pending" and does not repeat the reset unasked.
      services[service] = "attempted";
      WriteProgress(progress_path, progress);
      if (RunReset(platform.ResetCommand(service, legacy_id), reset_timeout)) {
        services[service] = "done";
      } else {
        services[service] = "failed";
        result.failed = true;
        result.message += std::string(service) + " reset failed. ";
      }
      WriteProgress(progress_path, progress);
      continue;
    }
    // Reached without force when the stored state is "attempted", "failed" or an unknown word. The
    // state stays as it is, so later unforced runs report the same until the service is granted.
    result.failed = true;
    result.message += std::string(service) + " needs a manual retry. ";
  }
  return result;
}

std::unique_ptr<PermissionMigrationPlatform> SystemPermissionMigrationPlatform() {
  return std::make_unique<LinuxPlatform>();
}

}  // namespace brennvale
