#include "startup/autostart_migration.h"

#include "config_center/config_center.h"
#include "logging/app_logger.h"
#include "shell/login_item.h"

namespace brennvale {

bool RunAutostartMigration(const std::string& config_path, bool config_in_use) {
  // The store's own checks: a file it would not parse is never rewritten here
  // either (a NUL would cut it short, a foreign one would change owner).
  std::string content;
  std::string problem;
  const auto outcome = ConfigCenter::ReadFile(config_path, &content, &problem);
  auto document = ConfigCenter::NewDocument();
  if (outcome == ConfigCenter::ReadOutcome::kMissing) {
    problem = "it does not exist";
  } else if (outcome == ConfigCenter::ReadOutcome::kRead && document->LoadData(content) < 0) {
    problem = "the INI reader refused it";
  }
  if (!problem.empty()) {
    BV_LOG_ERROR("Autostart migration cannot use configuration {} ({}); it is left untouched",
                 config_path, problem);
    return false;
  }
  const char* section = ConfigCenter::kSection;
  const bool needs = document->GetBoolValue(section, "enable_autostart", false) &&
                     !document->GetBoolValue(section, "autostart_tray_migrated", false);
  if (!MigrateAutostartEntry(needs)) {
    BV_LOG_ERROR("Autostart migration could not update the login item");
    return false;
  }
  if (!needs || config_in_use) return true;  // a running GUI marks the key itself
  document->SetValue(section, "autostart_tray_migrated", "true");
  return ConfigCenter::WriteFile(*document, config_path) == 0;  // logs its own failure
}

}  // namespace brennvale
