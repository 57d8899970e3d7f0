#pragma once

// The real login item (the "Brennvale" autostart entry) behind LoginItemControl.

#include "config_center/login_item_control.h"

namespace brennvale {

class SystemLoginItemControl : public LoginItemControl {
 public:
  bool IsInstalled() override;
  bool Install() override;
  bool Remove() override;
  bool Migrate() override;
  bool MigrateAutostartEntry(bool ensure) override;
};

}  // namespace brennvale
