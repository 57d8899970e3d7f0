#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "config_center/config_center.h"
#include "config_center/system_daemon_control.h"
#include "config_center/system_login_item_control.h"
#include "config_center/testing/config_file_fixture.h"
#include "shell/login_item.h"

namespace brennvale {
namespace {

class SystemControlsTest : public ConfigFileFixture {
 protected:
  void SetUp() override {
    ConfigFileFixture::SetUp();
    const char* home = getenv("HOME");
    saved_home_ = home == nullptr ? "" : home;
    had_home_ = home != nullptr;
    setenv("HOME", dir_.c_str(), 1);
  }
  void TearDown() override {
    if (had_home_) {
      setenv("HOME", saved_home_.c_str(), 1);
    } else {
      unsetenv("HOME");
    }
    ConfigFileFixture::TearDown();
  }

  std::string saved_home_;
  bool had_home_ = false;
};

TEST_F(SystemControlsTest, AutostartInstallsAndRemovesTheLaunchAgent) {
  ConfigCenter config(path_, ConfigCenter::Services{std::make_shared<SystemLoginItemControl>(),
                                                    std::make_shared<SystemDaemonControl>()});
  const std::filesystem::path plist = dir_ / "Library" / "LaunchAgents" / "Brennvale.plist";
  ASSERT_EQ(config.SetAutostart(true), 0);
  EXPECT_TRUE(std::filesystem::is_regular_file(plist));
  EXPECT_TRUE(config.MigrateLegacyAutostart());
  ASSERT_EQ(config.SetAutostart(false), 0);
  EXPECT_FALSE(std::filesystem::exists(plist));
  EXPECT_FALSE(config.IsAutostartEnabled());
}

TEST_F(SystemControlsTest, UnconfiguredDaemonClientOnlyStoresTheSetting) {
  ConfigCenter config(path_, ConfigCenter::Services{std::make_shared<SystemLoginItemControl>(),
                                                    std::make_shared<SystemDaemonControl>()});
  ASSERT_EQ(config.SetDaemon(true), 0);
  EXPECT_TRUE(config.IsDaemonEnabled());
  EXPECT_EQ(FileValue("enable_daemon"), "true");
}

}  // namespace
}  // namespace brennvale
