#include "startup/autostart_migration.h"

#include <fstream>
#include <iterator>

#include "config_center/config_center.h"
#include "shell/login_item.h"

namespace brennvale {

bool RunAutostartMigration(const std::string& config_path, bool config_in_use) {
  std::ifstream in(config_path, std::ios::binary);
  if (!in) return false;
  const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return false;
  auto document = ConfigCenter::NewDocument();
  if (document->LoadData(content) < 0) return false;
  const char* section = ConfigCenter::kSection;
  const bool needs = document->GetBoolValue(section, "enable_autostart", false) &&
                     !document->GetBoolValue(section, "autostart_tray_migrated", false);
  if (!MigrateAutostartEntry(needs)) return false;
  if (!needs || config_in_use) return true;  // a running GUI marks the key itself
  document->SetValue(section, "autostart_tray_migrated", "true");
  return ConfigCenter::WriteFile(*document, config_path) == 0;
}

}  // namespace brennvale
