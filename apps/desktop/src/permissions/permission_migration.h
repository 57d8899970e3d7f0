#pragma once

// Resets, once per migration, the privacy decisions the system holds for an
// earlier identity of the application: a root-owned marker names that
// identity, and per-user progress makes each service reset at most once
// unless the user asks again. Everything the system provides comes through
// the platform seam; on Linux no build is signed for distribution, so the
// default platform never migrates.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace brennvale {

struct MacPermissionMigrationResult {
  bool failed = false;
  std::string message;
};

class PermissionMigrationPlatform {
 public:
  virtual ~PermissionMigrationPlatform() = default;
  // The running code carries the distribution signature.
  virtual bool SignedForDistribution() = 0;
  // "Accessibility" or "ScreenCapture".
  virtual bool IsGranted(const std::string& service) = 0;
  virtual std::string BundlePath() = 0;
  virtual uid_t EffectiveUid() = 0;
  // Empty when the user has none.
  virtual std::filesystem::path ApplicationSupportDirectory() = 0;
  virtual std::filesystem::path MarkerPath() = 0;
  virtual std::string LockDirectory() = 0;
  // The reset tool's command line for one service of the legacy identity.
  virtual std::vector<std::string> ResetCommand(const std::string& service, const std::string& legacy_bundle_id) = 0;
};

// Throws std::runtime_error with the texts of the failure table.
MacPermissionMigrationResult RunPermissionMigration(bool force, PermissionMigrationPlatform& platform,
                                                    std::chrono::milliseconds reset_timeout = std::chrono::seconds(5));

// This machine's platform: never signed for distribution.
std::unique_ptr<PermissionMigrationPlatform> SystemPermissionMigrationPlatform();

bool IsUuidText(const std::string& text);

}  // namespace brennvale
