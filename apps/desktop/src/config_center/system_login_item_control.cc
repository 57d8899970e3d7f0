/*
 * Binds the store's login item operations to the shell functions, with one fixed entry name.
 */
#include "config_center/system_login_item_control.h"

#include "shell/login_item.h"

namespace brennvale {

bool SystemLoginItemControl::IsInstalled() { return IsLoginItemInstalled(kLoginItemName); }
bool SystemLoginItemControl::Install() { return EnableLoginItem(kLoginItemName); }
bool SystemLoginItemControl::Remove() { return RemoveLoginItem(kLoginItemName); }
bool SystemLoginItemControl::Migrate() { return MigrateLoginItem(kLoginItemName); }
bool SystemLoginItemControl::MigrateAutostartEntry(bool ensure) {
  // The qualifier reaches the free function; the bare name would find this method and recurse.
  return brennvale::MigrateAutostartEntry(ensure);
}

}  // namespace brennvale
