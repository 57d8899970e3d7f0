#include "startup/autostart_migration.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "shell/login_item.h"

#include "shell/testing/temp_dir.h"

namespace brennvale {
namespace {

namespace fs = std::filesystem;

class AutostartMigrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = temp_.Path();
    setenv("HOME", home_.c_str(), 1);
    config_ = home_ / "config.ini";
  }
  void Write(const std::string& body) { std::ofstream(config_) << "[Settings]\n" << body; }
  std::string Read() {
    std::ifstream in(config_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  testing::TempDir temp_{"bv-autostart"};
  fs::path home_;
  fs::path config_;
};

TEST_F(AutostartMigrationTest, Table) {
  struct Row {
    const char* label;
    std::string config;
    bool in_use;
    bool entry_after;
    bool marked_after;
  } rows[] = {
      {"autostart on, GUI not running", "enable_autostart = true\n", false, true, true},
      {"autostart on, GUI running", "enable_autostart = true\n", true, true, false},
      {"already migrated", "enable_autostart = true\nautostart_tray_migrated = true\n", false, false, true},
      {"autostart off", "enable_autostart = false\n", false, false, false},
  };
  for (const Row& row : rows) {
    RemoveLoginItem(kLoginItemName);
    Write(row.config);
    EXPECT_TRUE(RunAutostartMigration(config_.string(), row.in_use)) << row.label;
    EXPECT_EQ(IsLoginItemInstalled(kLoginItemName), row.entry_after) << row.label;
    EXPECT_EQ(Read().find("autostart_tray_migrated = true") != std::string::npos, row.marked_after) << row.label;
  }
}

TEST_F(AutostartMigrationTest, MissingConfigFails) {
  EXPECT_FALSE(RunAutostartMigration((home_ / "none.ini").string(), false));
}

}  // namespace
}  // namespace brennvale
