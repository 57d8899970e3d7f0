// The built program under a German system locale with its language setting
// left at "follow the system", as a new user in Germany has it: the main
// window is German, and so is the runtime's own error when the user types
// an ID that the signalling server does not know. Both are read as a
// screen reader reads them, over AT-SPI.

#include <atspi/atspi.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include "config_center/config_center.h"
#include "gui/ui_runtime/testing/atspi_tree.h"
#include "i18n/language.h"
#include "tests/program/testing/program_session_test.h"

namespace brennvale {
namespace {

using testing::ProgramSessionTest;
using ui::testing::AtspiTree;
using ui::testing::ReadAtspiWindowTree;

// No device ever logs in with this ID.
constexpr char kUnknownId[] = "555666777";
constexpr std::array<const char*, 4> kLocaleVariables = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};

class SystemLanguageProgramTest : public ProgramSessionTest {
 protected:
  void SetUp() override {
    for (size_t i = 0; i < kLocaleVariables.size(); ++i) {
      if (const char* value = std::getenv(kLocaleVariables[i])) saved_[i] = value;
    }
  }
  void TearDown() override {
    ProgramSessionTest::TearDown();
    for (size_t i = 0; i < kLocaleVariables.size(); ++i) {
      if (saved_[i]) {
        setenv(kLocaleVariables[i], saved_[i]->c_str(), 1);
      } else {
        unsetenv(kLocaleVariables[i]);
      }
    }
  }

  // The program's windows as AT-SPI has them, once one element is named `name`.
  bool WaitForName(const std::string& name, AtspiTree* tree, std::chrono::seconds limit = std::chrono::seconds(30)) {
    return WaitWhileTicking([&] {
      *tree = ReadAtspiWindowTree(gui_, "");
      return tree->FindName(name) != nullptr;
    }, limit);
  }

  std::array<std::optional<std::string>, kLocaleVariables.size()> saved_;
};

TEST_F(SystemLanguageProgramTest, AGermanSystemShowsTheConnectErrorForAnUnknownIdInGerman) {
  if (const std::string why = testing::ConnectSessionRig::SkipReason(); !why.empty()) GTEST_SKIP() << why;
  ASSERT_EQ(StartRigAndDesktop(), "");
  // A screen reader is said to run, so the toolkit registers its windows.
  ASSERT_EQ(ui::testing::SetAccessibilityStatus(bus_.address(), "IsEnabled", true), "");
  ASSERT_EQ(ui::testing::SetAccessibilityStatus(bus_.address(), "ScreenReaderEnabled", true), "");
  ASSERT_EQ(atspi_init(), 0);
  atspi_set_timeout(2000, 10000);

  for (const char* name : kLocaleVariables) unsetenv(name);
  setenv("LANG", "de_DE.UTF-8", 1);
  ASSERT_NO_FATAL_FAILURE(StartProgram("BvGermanSystem"));
  ShownWindow main;
  ASSERT_NO_FATAL_FAILURE(WaitForMainWindow(&main));
  // The configuration leaves the language to the system.
  ConfigCenter config(home() / ".cache" / "Tolvaren" / "config.ini");
  config.Load();
  ASSERT_EQ(config.GetLanguage(), kFollowSystemLanguage);

  // The windows follow the system: the recent devices' heading is German.
  AtspiTree tree;
  EXPECT_TRUE(WaitForName("Letzte Verbindungen", &tree)) << tree.Dump() << Err();
  EXPECT_EQ(tree.FindName("Recent Connections"), nullptr);

  // The runtime's error for an ID nobody logged in with, under the form.
  ASSERT_NO_FATAL_FAILURE(RequestConnection(main, kUnknownId));
  const std::string shown = "Gerät offline (" + config.GetSignalServerHost() + ")";
  EXPECT_TRUE(WaitForName(shown, &tree)) << tree.Dump() << Log() << rig_->ServerOutput();
  EXPECT_EQ(tree.FindName("Target device is offline or not connected to the same self-hosted server (" +
                          config.GetSignalServerHost() + ")"),
            nullptr);

  atspi_exit();
  ASSERT_NO_FATAL_FAILURE(QuitProgram());
}

}  // namespace
}  // namespace brennvale
