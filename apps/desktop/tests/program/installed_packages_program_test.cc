// The suite on a machine where the packages are installed: a box that runs
// the built program as the installed one (at /usr/bin/brennvale, with its
// update helper beside it) hides the installation there, so the program runs
// on the build's own pieces rather than the installed addon and markup, and
// leaves the installation as it was. The installation here is one the test
// lays over /usr in a mount namespace of its own, whether or not the
// packages are installed on the machine.

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "shell/testing/temp_dir.h"
#include "testing/wait_until.h"
#include "tests/program/testing/installation_box.h"
#include "tests/program/testing/private_loopback.h"

namespace brennvale {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

[[maybe_unused]] const auto* const kNetwork = ::testing::AddGlobalTestEnvironment(new testing::PrivateLoopback);

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteFile(const fs::path& path, const std::string& text, fs::perms mode) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
  fs::permissions(path, mode);
}

const fs::path kInstalled = BV_SUPPORTED_INSTALLATION;
const fs::path kPrefix = kInstalled.parent_path().parent_path();
// What the packages put there, as far as the box is concerned.
const struct {
  fs::path path;
  const char* text;
} kInstallation[] = {
    {kInstalled, "#!/bin/sh\necho the installed program\n"},
    {kInstalled.parent_path() / "brennvale_updater", "#!/bin/sh\necho the installed update helper\n"},
    {kPrefix / "lib" / "brennvale" / "brennvale_gui.node", "the installed addon"},
    {kPrefix / "lib" / "brennvale" / "ui_host.js", "the installed UI host"},
};

// The installed packages, in this test's own view of /usr: an overlay whose
// upper layer holds their files.
class InstalledPackages : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_EQ(unshare(CLONE_NEWNS), 0) << "cannot make a private mount namespace: " << strerror(errno);
    ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << strerror(errno);
    layer_ = std::make_unique<testing::TempDir>("bv-installed");
    fs::create_directories(layer_->Path() / "upper");
    fs::create_directories(layer_->Path() / "work");
    const std::string data = "lowerdir=" + kPrefix.string() + ",upperdir=" + (layer_->Path() / "upper").string() +
                             ",workdir=" + (layer_->Path() / "work").string();
    ASSERT_EQ(mount("overlay", kPrefix.c_str(), "overlay", 0, data.c_str()), 0) << strerror(errno);
    for (const auto& file : kInstallation) WriteFile(file.path, file.text, fs::perms(0755));
  }
  void TearDown() override {
    umount2(kPrefix.c_str(), MNT_DETACH);
    layer_.reset();
  }

 private:
  std::unique_ptr<testing::TempDir> layer_;
};
[[maybe_unused]] const auto* const kPackages = ::testing::AddGlobalTestEnvironment(new InstalledPackages);

TEST(InstalledPackagesProgramTest, TheBoxHidesTheInstallationAndLeavesItAsItWas) {
  testing::TempDir scratch("bv-installed-box");
  const fs::path home = scratch.Path() / "home";
  fs::create_directories(home);
  const fs::path helper = scratch.Path() / "helper.sh";
  WriteFile(helper, "#!/bin/sh\nexit 2\n", fs::perms(0755));

  testing::InstallationBox box;
  testing::InstallationBox::Options options;
  options.home = home.string();
  options.program = BRENNVALE_EXE;
  options.instance = "BvInstalledPackages";
  options.install_as = kInstalled.string();
  options.helper = helper.string();
  options.shared = {scratch.Path().string()};
  ASSERT_EQ(box.Start(options), "");

  // In the box: the build where the program was installed, the helper
  // beside it, and none of the installed pieces.
  EXPECT_EQ(box.Run("cmp " + kInstalled.string() + " " + BRENNVALE_EXE).status, 0) << box.Output();
  EXPECT_EQ(box.Run("cmp " + (kInstalled.parent_path() / "brennvale_updater").string() + " " + helper.string()).status,
            0)
      << box.Output();
  EXPECT_EQ(box.Run("test ! -e " + (kPrefix / "lib" / "brennvale").string()).status, 0) << box.Output();
  // So the program runs on the build's own addon and markup.
  const fs::path log = home / ".local" / "state" / "Tolvaren" / "brennvale.log";
  EXPECT_TRUE(testing::WaitUntil(120s, [&] { return ReadFile(log).find("Main window shown") != std::string::npos; },
                                 100ms))
      << ReadFile(log) << ReadFile(home / "gui.err") << box.Output();
  box.Stop();

  for (const auto& file : kInstallation) EXPECT_EQ(ReadFile(file.path), file.text) << file.path;
}

}  // namespace
}  // namespace brennvale
