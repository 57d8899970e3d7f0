// The built program's diagnostics export as a user works it: the main
// menu opens the feedback dialog, its export row opens the desktop's save
// dialog (zenity), the name is typed there and Return pressed. The archive
// passes `unzip -t`; a name without ".zip" beside the ZIP just written is
// refused and the ZIP left as it was. The dialog's result box is seen on
// the screen and its texts read as a screen reader reads them.

#include <atspi/atspi.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "gui/ui_runtime/testing/atspi_tree.h"
#include "gui/ui_runtime/testing/screen_grab.h"
#include "i18n/language.h"
#include "i18n/translation.h"
#include "tests/program/testing/program_session_test.h"

namespace brennvale {
namespace {

namespace fs = std::filesystem;
using testing::ProgramSessionTest;
using ui::testing::AtspiTree;
using ui::testing::ReadAtspiWindowTree;

constexpr std::array<const char*, 4> kLocaleVariables = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};
// The main menu's button at the right end of the top bar, in the window.
constexpr int kMenuButtonRight = 38, kMenuButtonY = 30;
// The feedback dialog's result box.
constexpr uint32_t kSucceededBox = 0xe9f6ef, kFailedBox = 0xfef2f2;

std::string English(std::string_view source) { return LookupTranslation(source, kLanguageEnglish); }

std::string Contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class DiagnosticsExportProgramTest : public ProgramSessionTest {
 protected:
  void SetUp() override {
    for (size_t i = 0; i < kLocaleVariables.size(); ++i) {
      if (const char* value = std::getenv(kLocaleVariables[i])) saved_[i] = value;
      unsetenv(kLocaleVariables[i]);
    }
    setenv("LANG", "en_US.UTF-8", 1);
  }
  void TearDown() override {
    if (atspi_started_) atspi_exit();
    ProgramSessionTest::TearDown();
    for (size_t i = 0; i < kLocaleVariables.size(); ++i) {
      if (saved_[i])
        setenv(kLocaleVariables[i], saved_[i]->c_str(), 1);
      else
        unsetenv(kLocaleVariables[i]);
    }
  }

  // The program's element named `name` once AT-SPI has it with a place.
  std::optional<ui::testing::AtspiNode> WaitForElement(const std::string& name,
                                                       std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::optional<ui::testing::AtspiNode> found;
    WaitWhileTicking(
        [&] {
          tree_ = ReadAtspiWindowTree(gui_, "");
          const ui::testing::AtspiNode* node = tree_.FindName(name);
          if (node && node->width > 0 && node->height > 0) found = *node;
          return found.has_value();
        },
        limit);
    return found;
  }
  bool Click(const ui::testing::AtspiNode& node) {
    return ui::testing::ClickAt(node.x + node.width / 2, node.y + node.height / 2);
  }

  // From the main window: the menu, then its feedback entry.
  void OpenFeedbackDialog(const ShownWindow& main) {
    // A click a loaded program did not take yet is clicked again, as a
    // person would; a second click on an open menu would close it.
    std::optional<ui::testing::AtspiNode> entry;
    for (int click = 0; click < 3 && !entry; ++click) {
      ASSERT_TRUE(ui::testing::ClickAt(main.x + main.width - kMenuButtonRight, main.y + kMenuButtonY));
      entry = WaitForElement(English("反馈与建议"), std::chrono::seconds(20));
    }
    ASSERT_TRUE(entry) << tree_.Dump() << Log();
    ASSERT_TRUE(Click(*entry));
    ASSERT_TRUE(WaitForElement(English("导出诊断日志"))) << tree_.Dump() << Log();
  }
  // The dialog's export row, which opens the save dialog.
  void ClickExportRow() {
    const auto row = WaitForElement(English("导出诊断日志"));
    ASSERT_TRUE(row) << tree_.Dump() << Log();
    ASSERT_TRUE(Click(*row));
  }
  // The dialog's close button, until its card is gone from the screen.
  void CloseFeedbackDialog(const ShownWindow& main, uint32_t box) {
    const auto close = WaitForElement(LocalizeText("message_close", kLanguageEnglish));
    ASSERT_TRUE(close) << tree_.Dump();
    ASSERT_TRUE(Click(*close));
    ASSERT_TRUE(WaitWhileTicking([&] { return !StatusBoxShown(main, box); }));
  }
  // The result's box on the screen, green after an export and red after a
  // failure. The toolkit does not tell a screen reader of a box that appears
  // in an open dialog, so its text is read once the dialog is opened again.
  static bool StatusBoxShown(const ShownWindow& main, uint32_t colour) {
    const ui::Image shot = ui::testing::GrabScreen(kScreenWidth, kScreenHeight);
    return ui::testing::FindColour(shot, main.x, main.y, main.x + main.width, main.y + main.height, colour, 2, 40)
        .found();
  }

  // In the save dialog: the whole name replaced by `path`, then Return,
  // until the dialog is gone.
  void SaveAs(const fs::path& path) {
    const std::string title = "^" + English("导出诊断日志") + "$";
    ASSERT_TRUE(WaitWhileTicking([&] { return testing::RunCommand({"xdotool", "search", "--name", title}) == 0; }))
        << "no save dialog\n" << Log();
    ASSERT_TRUE(WaitWhileTicking(
        [&] {
          if (testing::RunCommand({"xdotool", "search", "--name", title}) != 0) return true;
          testing::RunCommand({"xdotool", "search", "--name", title, "windowfocus", "--sync"});
          testing::RunCommand({"xdotool", "key", "ctrl+a"});
          testing::RunCommand({"xdotool", "type", "--delay", "20", path.string()});
          testing::RunCommand({"xdotool", "key", "Return"});
          return testing::WaitUntil(std::chrono::seconds(5), [&] {
            return testing::RunCommand({"xdotool", "search", "--name", title}) != 0;
          }, std::chrono::milliseconds(100));
        },
        std::chrono::seconds(90)))
        << "the save dialog stayed open\n" << Log();
  }

  std::array<std::optional<std::string>, kLocaleVariables.size()> saved_;
  AtspiTree tree_;
  bool atspi_started_ = false;
};

TEST_F(DiagnosticsExportProgramTest, TheMainWindowExportsTheLogsToTheZipTheUserNames) {
  if (const std::string why = testing::ConnectSessionRig::SkipReason(); !why.empty()) GTEST_SKIP() << why;
  for (const char* tool : {"zenity", "xdotool", "unzip"}) {
    if (testing::RunCommand({"sh", "-c", std::string("command -v ") + tool}) != 0) GTEST_SKIP() << tool << " is missing";
  }
  ASSERT_EQ(StartRigAndDesktop(), "");
  // A screen reader is said to run, so the toolkit registers its windows.
  ASSERT_EQ(ui::testing::SetAccessibilityStatus(bus_.address(), "IsEnabled", true), "");
  ASSERT_EQ(ui::testing::SetAccessibilityStatus(bus_.address(), "ScreenReaderEnabled", true), "");
  ASSERT_EQ(atspi_init(), 0);
  atspi_started_ = true;
  atspi_set_timeout(2000, 10000);
  ASSERT_NO_FATAL_FAILURE(StartProgram("BvDiagnosticsExport"));
  ShownWindow main;
  ASSERT_NO_FATAL_FAILURE(WaitForMainWindow(&main));
  const fs::path folder = home() / "Documents";
  fs::create_directories(folder);

  // A name with ".zip": the archive is written there and the window says so.
  const fs::path archive = folder / "brennvale-report.zip";
  ASSERT_NO_FATAL_FAILURE(OpenFeedbackDialog(main));
  ASSERT_NO_FATAL_FAILURE(ClickExportRow());
  ASSERT_NO_FATAL_FAILURE(SaveAs(archive));
  EXPECT_TRUE(WaitWhileTicking([&] { return StatusBoxShown(main, kSucceededBox); })) << Log();
  std::string listing;
  ASSERT_EQ(testing::RunCommand({"unzip", "-t", archive.string()}, &listing), 0) << listing;
  for (const char* member : {"environment.txt", "brennvale.log"})
    EXPECT_NE(listing.find(member), std::string::npos) << listing;
  const std::string written = Contents(archive);
  ASSERT_NO_FATAL_FAILURE(CloseFeedbackDialog(main, kSucceededBox));
  ASSERT_NO_FATAL_FAILURE(OpenFeedbackDialog(main));
  EXPECT_TRUE(WaitForElement(English("诊断日志已导出，请将 ZIP 附到 GitHub Issue。"))) << tree_.Dump() << Log();
  EXPECT_TRUE(WaitForElement(archive.string())) << tree_.Dump();

  // The same name without ".zip": the archive's name is taken, so nothing
  // is written and the window shows the failure instead, with no path.
  ASSERT_NO_FATAL_FAILURE(ClickExportRow());
  ASSERT_NO_FATAL_FAILURE(SaveAs(folder / "brennvale-report"));
  EXPECT_TRUE(WaitWhileTicking([&] { return StatusBoxShown(main, kFailedBox); })) << Log();
  EXPECT_EQ(Contents(archive), written) << "the existing ZIP is left as it was";
  EXPECT_FALSE(fs::exists(folder / "brennvale-report"));
  ASSERT_NO_FATAL_FAILURE(CloseFeedbackDialog(main, kFailedBox));
  ASSERT_NO_FATAL_FAILURE(OpenFeedbackDialog(main));
  EXPECT_TRUE(WaitForElement(English("无法保存诊断包，请选择其他位置重试。"))) << tree_.Dump() << Log();
  EXPECT_EQ(tree_.FindName(English("诊断日志已导出，请将 ZIP 附到 GitHub Issue。")), nullptr) << tree_.Dump();
  EXPECT_EQ(tree_.FindName(archive.string()), nullptr) << "no path on a failure\n" << tree_.Dump();

  ASSERT_NO_FATAL_FAILURE(QuitProgram());
}

}  // namespace
}  // namespace brennvale
