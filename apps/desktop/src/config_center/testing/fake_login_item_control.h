/*
 * Keeps the login item in memory, so that tests can choose each outcome and then read which
 * operations were called and in what order.
 */
#pragma once

// Login item double: an installed flag, canned results and a call log.

#include <string>
#include <vector>

#include "config_center/login_item_control.h"

namespace brennvale {

class FakeLoginItemControl : public LoginItemControl {
 public:
  bool installed = false;
  bool install_result = true;
  bool remove_result = true;
  bool migrate_result = true;
  bool migrate_entry_result = true;
  std::vector<std::string> calls;

  // Leaves no trace in calls, so queries don't disturb comparisons of the log.
  bool IsInstalled() override { return installed; }
  bool Install() override {
    calls.push_back("install");
    if (install_result) installed = true;
    return install_result;
  }
  bool Remove() override {
    calls.push_back("remove");
    // Removing an absent item reports false even with remove_result true, as the interface
    // demands.
    if (!remove_result || !installed) return false;
    installed = false;
    return true;
  }
  bool Migrate() override {
    calls.push_back("migrate");
    return migrate_result;
  }
  bool MigrateAutostartEntry(bool ensure) override {
    calls.push_back(ensure ? "migrate_entry(ensure)" : "migrate_entry");
    return migrate_entry_result;
  }
};

}  // namespace brennvale
