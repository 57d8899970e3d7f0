/*
 * Runs ConfigCenter with the real system controls instead of doubles, so that switching autostart
 * writes and removes a true desktop entry on disk. The fixture first points HOME at the per-test
 * folder, so the entry is expected there and not in the account's own settings, and puts HOME back
 * afterwards. The tests check both the stored setting and its effect outside the store.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>
#include <string>

#include "config_center/config_center.h"
#include "config_center/system_daemon_control.h"
#include "config_center/system_login_item_control.h"
#include "config_center/testing/config_file_fixture.h"
#include "platform/linux/desktop_entry.h"
#include "shell/login_item.h"
#include "testing/desktop_services.h"

namespace brennvale {
namespace {

class SystemControlsTest : public ConfigFileFixture {
 protected:
  void SetUp() override {
    ConfigFileFixture::SetUp();
    // getenv returns a pointer into the environment, which setenv may overwrite, so the value is
    // copied before HOME changes.
    const char* home = getenv("HOME");
    saved_home_ = home == nullptr ? "" : home;
    had_home_ = home != nullptr;
    setenv("HOME", dir_.c_str(), 1);
    // The XDG rules let this variable take precedence over HOME/.config, and the test looks for
    // the entry beneath HOME.
    unsetenv("XDG_CONFIG_HOME");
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
  // Tells an unset HOME from an empty one, since saved_home_ is "" for both.
  bool had_home_ = false;
};

// What the settings page's switch calls: on writes the XDG autostart entry
// that starts this executable hidden, off removes it.
TEST_F(SystemControlsTest, AutostartInstallsAndRemovesTheAutostartEntry) {
  ConfigCenter config(path_, ConfigCenter::Services{std::make_shared<SystemLoginItemControl>(),
                                                    std::make_shared<SystemDaemonControl>()});
  const std::filesystem::path entry = dir_ / ".config" / "autostart" / "Brennvale.desktop";
  ASSERT_EQ(config.SetAutostart(true), 0);
  ASSERT_TRUE(std::filesystem::is_regular_file(entry));
  std::string said;
  // The argument after the script becomes $0, so the path needs no quoting of its own; 2>&1 brings
  // the validator's complaints into the failure message.
  EXPECT_EQ(testing::RunCommand({"sh", "-c", "desktop-file-validate \"$0\" 2>&1", entry.string()}, &said), 0)
      << said;
  const std::optional<platform::DesktopEntry> written = platform::ReadDesktopEntry(entry);
  ASSERT_TRUE(written);
  EXPECT_EQ(platform::ParseExecArguments(written->Get("Exec").value_or("")),
            (std::vector<std::string>{ResolveExecutablePath(), "--autostart"}));
  EXPECT_EQ(FileValue("enable_autostart"), "true");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "Library")) << "no LaunchAgent";
  EXPECT_TRUE(config.MigrateLegacyAutostart());
  ASSERT_EQ(config.SetAutostart(false), 0);
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_FALSE(config.IsAutostartEnabled());
}

// Relies on the rule that a client never configured succeeds without doing anything, so the
// setting is stored though no daemon starts.
TEST_F(SystemControlsTest, UnconfiguredDaemonClientOnlyStoresTheSetting) {
  ConfigCenter config(path_, ConfigCenter::Services{std::make_shared<SystemLoginItemControl>(),
                                                    std::make_shared<SystemDaemonControl>()});
  ASSERT_EQ(config.SetDaemon(true), 0);
  EXPECT_TRUE(config.IsDaemonEnabled());
  EXPECT_EQ(FileValue("enable_daemon"), "true");
}

}  // namespace
}  // namespace brennvale
