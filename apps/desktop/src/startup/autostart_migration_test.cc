#include "startup/autostart_migration.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "config_center/testing/config_file_fixture.h"
#include "config_center/testing/unusable_config_files.h"
#include "shell/login_item.h"

namespace brennvale {
namespace {

namespace fs = std::filesystem;

class AutostartMigrationTest : public ConfigFileFixture {
 protected:
  void SetUp() override {
    ConfigFileFixture::SetUp();
    setenv("HOME", dir_.c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
  }
  void Write(const std::string& body) { WriteConfig("[Settings]\n" + body); }
  // One error line holding both texts.
  bool LoggedError(const std::string& first, const std::string& second) const {
    for (const std::string& line : sink_->last_formatted()) {
      if (line.rfind("error|", 0) == 0 && line.find(first) != std::string::npos &&
          line.find(second) != std::string::npos)
        return true;
    }
    return false;
  }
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
    EXPECT_TRUE(RunAutostartMigration(path_.string(), row.in_use)) << row.label;
    EXPECT_EQ(IsLoginItemInstalled(kLoginItemName), row.entry_after) << row.label;
    EXPECT_EQ(ReadConfig().find("autostart_tray_migrated = true") != std::string::npos, row.marked_after) << row.label;
  }
}

TEST_F(AutostartMigrationTest, MissingConfigFails) {
  const fs::path missing = dir_ / "none.ini";
  EXPECT_FALSE(RunAutostartMigration(missing.string(), false));
  EXPECT_TRUE(LoggedError("Autostart migration cannot use configuration " + missing.string(), "it does not exist"));
  EXPECT_FALSE(fs::exists(missing));
}

TEST_F(AutostartMigrationTest, UnusableConfigIsRefusedWithLogLineAndLeftUntouched) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for chown";
  for (const UnusableConfigFile& row : UnusableConfigFiles()) {
    SCOPED_TRACE(row.name);
    fs::remove_all(path_);
    RemoveLoginItem(kLoginItemName);
    row.make(path_);
    struct stat before {};
    ASSERT_EQ(lstat(path_.c_str(), &before), 0);
    const std::string content = S_ISREG(before.st_mode) ? ReadConfig() : std::string();

    EXPECT_FALSE(RunAutostartMigration(path_.string(), /*config_in_use=*/false));
    EXPECT_TRUE(LoggedError("Autostart migration cannot use configuration " + path_.string(), row.reason));
    EXPECT_TRUE(LoggedError(row.reason, "it is left untouched"));

    // The same file, owner, mode and bytes; no login item from its settings.
    struct stat after {};
    ASSERT_EQ(lstat(path_.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_mode, before.st_mode);
    if (S_ISREG(before.st_mode)) EXPECT_EQ(ReadConfig(), content);
    EXPECT_TRUE(TempFiles().empty());
    EXPECT_FALSE(IsLoginItemInstalled(kLoginItemName));
  }
}

}  // namespace
}  // namespace brennvale
