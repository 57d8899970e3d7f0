#include "shell/login_item.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/linux/property_list.h"

#include "shell/testing/temp_dir.h"

namespace brennvale {
namespace {

namespace fs = std::filesystem;
using platform::PlistValue;

class LoginItemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = temp_.Path();
    setenv("HOME", home_.c_str(), 1);
    exe_ = ResolveExecutablePath();
    ASSERT_FALSE(exe_.empty());
    plist_ = home_ / "Library" / "LaunchAgents" / "Brennvale.plist";
  }

  void WriteEntry(const std::string& label, std::vector<std::string> args, bool extra_key = true) {
    PlistValue d = PlistValue::Dict();
    d.Set("Label", PlistValue::String(label));
    std::vector<PlistValue> a;
    for (auto& s : args) a.push_back(PlistValue::String(s));
    d.Set("ProgramArguments", PlistValue::Array(std::move(a)));
    if (extra_key) d.Set("KeepAlive", PlistValue::Bool(false));
    fs::create_directories(plist_.parent_path());
    ASSERT_TRUE(platform::WritePropertyListAtomically(plist_, d));
  }
  std::vector<std::string> Args() {
    auto d = platform::ReadPropertyListDictionary(plist_);
    std::vector<std::string> out;
    if (!d || !d->Find("ProgramArguments")) return out;
    for (const auto& v : d->Find("ProgramArguments")->array) out.push_back(v.text);
    return out;
  }

  testing::TempDir temp_{"bv-login"};
  fs::path home_;
  std::string exe_;
  fs::path plist_;
};

TEST_F(LoginItemTest, ExecutablePathIsResolved) { EXPECT_EQ(exe_, fs::canonical("/proc/self/exe").string()); }

TEST_F(LoginItemTest, InstallCreatesEntryExactly) {
  EXPECT_FALSE(IsLoginItemInstalled("Brennvale"));
  ASSERT_TRUE(EnableLoginItem("Brennvale"));
  EXPECT_TRUE(IsLoginItemInstalled("Brennvale"));
  auto d = platform::ReadPropertyListDictionary(plist_);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Find("Label")->text, "Brennvale");
  EXPECT_EQ(d->Find("RunAtLoad")->type, PlistValue::Type::kBool);
  EXPECT_TRUE(d->Find("RunAtLoad")->boolean);
  EXPECT_EQ(Args(), (std::vector<std::string>{exe_, "--autostart"}));
  EXPECT_TRUE(EnableLoginItem("Brennvale"));  // already there: untouched
  EXPECT_TRUE(RemoveLoginItem("Brennvale"));
  EXPECT_FALSE(RemoveLoginItem("Brennvale"));
  EXPECT_FALSE(IsLoginItemInstalled("Brennvale"));
}

TEST_F(LoginItemTest, MigrationTable) {
  struct Row {
    const char* label;
    std::string entry_label;
    std::vector<std::string> before;
    bool install;
    bool result;
    std::vector<std::string> after;
  };
  const Row rows[] = {
      {"legacy, migrate", "Brennvale", {exe_}, false, true, {exe_, "--autostart"}},
      {"legacy, install", "Brennvale", {exe_}, true, true, {exe_, "--autostart"}},
      {"other flag, migrate", "Brennvale", {exe_, "--other"}, false, true, {exe_, "--other"}},
      {"other flag, install", "Brennvale", {exe_, "--other"}, true, true, {exe_, "--other", "--autostart"}},
      {"already, migrate", "Brennvale", {exe_, "--autostart"}, false, true, {exe_, "--autostart"}},
      {"foreign path, migrate", "Brennvale", {"/Old/Brennvale"}, false, true, {"/Old/Brennvale"}},
      {"foreign path, install", "Brennvale", {"/Old/Brennvale"}, true, false, {"/Old/Brennvale"}},
      {"foreign label, install", "Other", {exe_}, true, false, {exe_}},
  };
  for (const Row& row : rows) {
    WriteEntry(row.entry_label, row.before);
    EXPECT_EQ(UpdateLaunchAgent("Brennvale", exe_, row.install), row.result) << row.label;
    EXPECT_EQ(Args(), row.after) << row.label;
    auto d = platform::ReadPropertyListDictionary(plist_);
    ASSERT_TRUE(d) << row.label;
    EXPECT_NE(d->Find("KeepAlive"), nullptr) << row.label << ": other keys kept";
  }
}

TEST_F(LoginItemTest, NoEntryMigrateOnlyWritesNothing) {
  EXPECT_TRUE(MigrateLoginItem("Brennvale"));
  EXPECT_FALSE(fs::exists(plist_.parent_path()));
}

TEST_F(LoginItemTest, UnreadableEntryFailsBothModes) {
  fs::create_directories(plist_.parent_path());
  std::ofstream(plist_) << "<plist><array/></plist>";
  EXPECT_FALSE(UpdateLaunchAgent("Brennvale", exe_, false));
  EXPECT_FALSE(UpdateLaunchAgent("Brennvale", exe_, true));
  std::ofstream(plist_) << "garbage";
  EXPECT_FALSE(MigrateLoginItem("Brennvale"));
}

TEST_F(LoginItemTest, MigrateAutostartEntryEnsures) {
  EXPECT_TRUE(MigrateAutostartEntry(false));
  EXPECT_FALSE(IsLoginItemInstalled("Brennvale"));
  EXPECT_TRUE(MigrateAutostartEntry(true));
  EXPECT_EQ(Args(), (std::vector<std::string>{exe_, "--autostart"}));
  // Foreign path installed: counts as installed, nothing written.
  WriteEntry("Brennvale", {"/Old/Brennvale"});
  EXPECT_TRUE(MigrateAutostartEntry(true));
  EXPECT_EQ(Args(), (std::vector<std::string>{"/Old/Brennvale"}));
}

TEST_F(LoginItemTest, HomeUnsetOrEmptyFailsEverything) {
  for (const char* home : {static_cast<const char*>(nullptr), ""}) {
    if (home)
      setenv("HOME", home, 1);
    else
      unsetenv("HOME");
    EXPECT_FALSE(EnableLoginItem("Brennvale"));
    EXPECT_FALSE(MigrateLoginItem("Brennvale"));
    EXPECT_FALSE(RemoveLoginItem("Brennvale"));
    EXPECT_FALSE(IsLoginItemInstalled("Brennvale"));
  }
}

}  // namespace
}  // namespace brennvale
