// The diagnostics export from the main windows on in-memory windows, with a
// chooser that answers as the test says: the archive lands where the name
// rule puts it, every failure shows its text on both windows, a cancelled
// or refused dialog leaves nothing running, and a dialog answered after the
// windows went away does nothing.
#include "gui/application/diagnostics_export.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "diagnostics/testing/python_zip_reader.h"
#include "gui/application/testing/recording_ui.h"
#include "gui/main_loop/testing/fake_main_loop.h"
#include "gui/main_window/controller/main_window_controller.h"
#include "gui/stream/view/testing/stream_view_host.h"
#include "i18n/translation.h"
#include "platform/linux/window/file_dialogs.h"
#include "shell/testing/temp_dir.h"
#include "testing/wait_until.h"

namespace brennvale {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Keeps what each panel was asked and answers the last one when told.
class AnsweringChooser : public FileDialogRunner {
 public:
  struct Shown {
    std::string title;
    std::string default_name;
    bool save = false;
    bool zip_only = false;
  };
  class Panel : public FileDialogPanel {
   public:
    explicit Panel(AnsweringChooser& owner) : owner_(owner) {}
    void Begin(const Options& options, std::function<void(bool, std::string)> done) override {
      owner_.shown.push_back({options.title, options.default_name, options.save, options.zip_only});
      owner_.answer = std::move(done);
    }
    void Cancel() override {}

   private:
    AnsweringChooser& owner_;
  };
  std::unique_ptr<FileDialogPanel> CreatePanel() override { return std::make_unique<Panel>(*this); }
  std::vector<Shown> shown;
  std::function<void(bool, std::string)> answer;
};

class DiagnosticsExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("HOME", temp_.Path().c_str(), 1);
    setenv("SDL_VIDEO_DRIVER", "dummy", 1);
    setenv("SDL_AUDIO_DRIVER", "dummy", 1);
    unsetenv("XDG_CACHE_HOME");
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("XDG_STATE_HOME");
    fs::create_directories(temp_.Path() / ".cache" / "Tolvaren");
    auto loop = std::make_unique<testing::FakeMainLoop>();
    loop_ = loop.get();
    app_ = std::make_unique<GuiApplication>(
        std::make_unique<ConfigCenter>(temp_.Path() / ".cache" / "Tolvaren" / "config.ini"),
        "BvDiagnostics" + std::to_string(getpid()), ConfigCenter::Services{}, std::move(loop), RuntimeServices{});
    app_->SetUiHandlers(std::make_unique<testing::RecordingUiHandlers>(log_));
    app_->SetStreamViewPlatform(std::make_unique<app::testing::RecordingStreamViewPlatform>());
    ASSERT_TRUE(app_->InitializeUi());
    auto chooser = std::make_unique<AnsweringChooser>();
    chooser_ = chooser.get();
    app_->main_controller()->SetFileDialogRunner(std::move(chooser));
    language_ = ResolveLanguage(app_->Config()->GetLanguage());
    fs::create_directories(out_);
  }

  void Drain() {
    while (!loop_->posted.empty()) {
      auto f = std::move(loop_->posted.front());
      loop_->posted.pop_front();
      f();
    }
  }
  std::vector<ui::MainWindow*> Windows() const {
    return {app_->ui_state()->main_window.get(), app_->ui_state()->hub_window.get()};
  }
  // The log the export collects, as the running program keeps it.
  void WriteLog(const std::string& text) {
    const fs::path dir = temp_.Path() / ".local" / "state" / "Tolvaren";
    fs::create_directories(dir);
    std::ofstream(dir / "brennvale.log") << text;
  }
  // Opens the dialog and answers it; then waits for both windows to leave
  // the exporting state, polling as the tick does.
  void ExportTo(bool ok, const std::string& path) {
    app_->ExportDiagnosticLogs();
    Drain();
    ASSERT_TRUE(chooser_->answer) << "no dialog";
    for (ui::MainWindow* w : Windows()) EXPECT_TRUE(w->get_diagnostics_exporting());
    auto answer = std::move(chooser_->answer);
    answer(ok, path);
    Drain();
    ASSERT_TRUE(testing::WaitUntil(30s, [&] {
      app_->PollDiagnosticsExport();
      return !app_->ui_state()->diagnostics_export.valid() && !Windows()[0]->get_diagnostics_exporting();
    }));
    EXPECT_FALSE(app_->ui_state()->file_dialog_open);
  }
  void ExpectShown(bool succeeded, const std::string& source, const std::string& path) {
    for (ui::MainWindow* w : Windows()) {
      SCOPED_TRACE(w == Windows()[0] ? "main window" : "gallery window");
      EXPECT_FALSE(w->get_diagnostics_exporting());
      EXPECT_EQ(w->get_diagnostics_export_succeeded(), succeeded);
      EXPECT_EQ(std::string(w->get_diagnostics_status_text()),
                source.empty() ? std::string() : LookupTranslation(source, language_));
      EXPECT_EQ(std::string(w->get_diagnostics_export_path()), path);
    }
  }

  testing::TempDir temp_{"bv-diagnostics-export"};
  fs::path out_ = temp_.Path() / "exports";
  std::shared_ptr<testing::RecordingLog> log_ = std::make_shared<testing::RecordingLog>();
  testing::ScopedRecordingWindows windows_{log_};
  testing::FakeMainLoop* loop_ = nullptr;
  std::unique_ptr<GuiApplication> app_;
  AnsweringChooser* chooser_ = nullptr;
  int32_t language_ = 0;
};

TEST(DiagnosticsArchivePathTest, AZipNameIsKeptAndAnyOtherGetsZipUnlessThatExists) {
  testing::TempDir dir("bv-archive-path");
  std::ofstream(dir.Path() / "taken.zip") << "old";
  fs::create_directories(dir.Path() / "folder.zip");
  const struct {
    std::string chosen, expected;  // expected empty: refused
  } rows[] = {
      {"a.zip", "a.zip"},         {"a.ZIP", "a.ZIP"},         {"taken.zip", "taken.zip"},
      {"a", "a.zip"},             {"a.tar", "a.tar.zip"},     {".zip", ".zip.zip"},
      {"taken", ""},              {"folder", ""},             {"a.zip.", "a.zip..zip"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.chosen);
    const std::string chosen = (dir.Path() / row.chosen).string();
    if (row.expected.empty()) {
      EXPECT_THROW(DiagnosticsArchivePath(chosen), std::runtime_error);
    } else {
      EXPECT_EQ(DiagnosticsArchivePath(chosen), dir.Path() / row.expected);
    }
  }
}

// The dialog proposes the bundle name for a ZIP under the translated
// title; the archive holds the log and goes where the rule says, an
// existing ZIP chosen by name is replaced, and both windows show the path.
TEST_F(DiagnosticsExportTest, TheChosenArchiveIsWrittenAndBothWindowsShowWhere) {
  WriteLog("[2026-12-29 10:00:00.000] [info] started\n");
  std::ofstream(out_ / "old.zip") << "not an archive";
  const struct {
    std::string chosen, written;
  } rows[] = {
      {"report.zip", "report.zip"},
      {"report", "report.zip"},
      {"CAPS.ZIP", "CAPS.ZIP"},
      {"notes.txt", "notes.txt.zip"},
      {"old.zip", "old.zip"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.chosen);
    if (row.chosen == "report") fs::remove(out_ / "report.zip");
    ASSERT_NO_FATAL_FAILURE(ExportTo(true, (out_ / row.chosen).string()));
    const fs::path written = out_ / row.written;
    ExpectShown(true, std::string(DiagnosticsResultSource(feedback::ExportResult::Exported)), written.string());
    const feedback::testing::ZipMembers zip = feedback::testing::ReadZipWithPython(written);
    EXPECT_EQ(zip.names, (std::vector<std::string>{"environment.txt", "brennvale.log"})) << zip.error;
    struct stat st {};
    ASSERT_EQ(stat(written.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  ASSERT_EQ(chooser_->shown.size(), std::size(rows));
  const AnsweringChooser::Shown& shown = chooser_->shown.front();
  EXPECT_EQ(shown.title, LookupTranslation(kDiagnosticsDialogTitle, language_));
  EXPECT_TRUE(shown.save && shown.zip_only);
  EXPECT_EQ(shown.default_name.rfind("Brennvale-diagnostics-", 0), 0u) << shown.default_name;
  EXPECT_EQ(fs::path(shown.default_name).extension(), ".zip");
}

// Every failure ends with its text on both windows, no path and nothing
// new at the destination; an existing ZIP beside a name without one is
// left as it was.
TEST_F(DiagnosticsExportTest, FailuresShowTheirTextAndLeaveNoPath) {
  std::ofstream(out_ / "existing.zip") << "keep me";
  std::ofstream(out_ / "plain-file") << "a file, not a folder";
  const std::string failed(kDiagnosticsSaveFailed);
  const struct {
    std::string name;
    bool with_log;
    std::string chosen, text;
  } rows[] = {
      {"missing folder", true, (out_ / "gone" / "a.zip").string(), failed},
      {"a file for a folder", true, (out_ / "plain-file" / "a.zip").string(), failed},
      {"the appended name exists", true, (out_ / "existing").string(), failed},
      {"a folder at the path", true, out_.string() + ".zip", failed},
      {"no log to export", false, (out_ / "empty.zip").string(),
       std::string(DiagnosticsResultSource(feedback::ExportResult::NoLogsFound))},
  };
  fs::create_directories(out_.string() + ".zip");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.with_log)
      WriteLog("[2026-12-29 10:00:00.000] [info] started\n");
    else
      fs::remove(temp_.Path() / ".local" / "state" / "Tolvaren" / "brennvale.log");
    ASSERT_NO_FATAL_FAILURE(ExportTo(true, row.chosen));
    ExpectShown(false, row.text, "");
  }
  std::ifstream kept(out_ / "existing.zip");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "keep me");
  EXPECT_FALSE(fs::exists(out_ / "empty.zip"));
  EXPECT_FALSE(fs::exists(out_ / "gone"));
}

// What each result says in English.
TEST(DiagnosticsResultTextTest, EachResultHasItsEnglishText) {
  const struct {
    feedback::ExportResult result;
    std::string english;
  } rows[] = {
      {feedback::ExportResult::Exported, "Diagnostic logs exported. Attach the ZIP to your GitHub issue."},
      {feedback::ExportResult::NoLogsFound, "No logs were found to export."},
      {feedback::ExportResult::ReadFailed, "Could not read the logs. Please try again later."},
      {feedback::ExportResult::TooLarge, "The log file is too large to export."},
      {feedback::ExportResult::WriteFailed,
       "Could not save the diagnostic archive. Choose another location and try again."},
      {static_cast<feedback::ExportResult>(7),
       "Could not save the diagnostic archive. Choose another location and try again."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(static_cast<int32_t>(row.result));
    EXPECT_EQ(LookupTranslation(DiagnosticsResultSource(row.result), kLanguageEnglish), row.english);
  }
  EXPECT_EQ(LookupTranslation(kDiagnosticsDialogTitle, kLanguageEnglish), "Export diagnostic logs");
}

// A folder the program may not write to fails with the generic text: one
// the test made read-only, or for root (who writes anywhere else) /proc.
TEST_F(DiagnosticsExportTest, AnUnwritableFolderFailsWithTheGenericText) {
  WriteLog("[2026-12-29 10:00:00.000] [info] started\n");
  fs::path locked = out_ / "locked";
  fs::create_directories(locked);
  fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
  if (geteuid() == 0) locked = "/proc";
  const fs::path chosen = locked / ("bv-diagnostics-" + std::to_string(getpid()) + ".zip");
  ASSERT_NO_FATAL_FAILURE(ExportTo(true, chosen.string()));
  fs::permissions(out_ / "locked", fs::perms::owner_all);
  ExpectShown(false, std::string(kDiagnosticsSaveFailed), "");
  EXPECT_FALSE(fs::exists(chosen));
}

// Cancelling leaves the exporting state with no text and starts nothing;
// the next click opens the dialog again.
TEST_F(DiagnosticsExportTest, CancellingTheDialogStartsNothing) {
  WriteLog("[2026-12-29 10:00:00.000] [info] started\n");
  ASSERT_NO_FATAL_FAILURE(ExportTo(false, ""));
  ExpectShown(false, "", "");
  EXPECT_TRUE(fs::is_empty(out_));
  app_->ExportDiagnosticLogs();
  Drain();
  EXPECT_EQ(chooser_->shown.size(), 2u);
}

// While the dialog is open, while another chooser is open and once the
// program is quitting, the export action does nothing.
TEST_F(DiagnosticsExportTest, ASecondRequestWhileAChooserIsOpenOrWhileQuittingDoesNothing) {
  app_->ExportDiagnosticLogs();
  app_->ExportDiagnosticLogs();
  Drain();
  ASSERT_EQ(chooser_->shown.size(), 1u);
  auto answer = std::move(chooser_->answer);
  answer(false, "");
  Drain();

  std::vector<std::string> sent;
  app_->main_controller()->OpenFileDialog("Select File to Send", [&](const std::string& p) { sent.push_back(p); });
  Drain();
  for (ui::MainWindow* w : Windows()) w->set_diagnostics_status_text("earlier");
  app_->ExportDiagnosticLogs();
  Drain();
  EXPECT_EQ(chooser_->shown.size(), 2u) << "only the file to send is asked for";
  EXPECT_EQ(std::string(Windows()[1]->get_diagnostics_status_text()), "earlier");
  answer = std::move(chooser_->answer);
  answer(false, "");
  Drain();

  app_->RequestQuit();
  app_->ExportDiagnosticLogs();
  Drain();
  EXPECT_EQ(chooser_->shown.size(), 2u);
  EXPECT_FALSE(app_->ui_state()->file_dialog_open);
}

// Only the chooser that took the one-dialog flag gives it back: the others,
// refused while it is open, leave it, so the export still does nothing.
TEST_F(DiagnosticsExportTest, OnlyTheOpenChooserClearsTheOneDialogFlag) {
  MainWindowController& controller = *app_->main_controller();
  std::vector<std::string> sent;
  const auto send_file = [&] {
    controller.OpenFileDialog("Select File to Send", [&](const std::string& p) { sent.push_back(p); });
  };
  const struct {
    const char* name;
    std::function<void()> open;
    bool exporting;
  } firsts[] = {
      {"the export's save dialog", [&] { app_->ExportDiagnosticLogs(); }, true},
      {"the save folder chooser", [&] { controller.ChooseFileTransferSavePath(0); }, false},
      {"a file to send", send_file, false},
  };
  for (const auto& first : firsts) {
    SCOPED_TRACE(first.name);
    const size_t shown = chooser_->shown.size();
    first.open();
    Drain();
    ASSERT_EQ(chooser_->shown.size(), shown + 1);
    controller.ChooseFileTransferSavePath(1);
    send_file();
    app_->ExportDiagnosticLogs();
    Drain();
    EXPECT_EQ(chooser_->shown.size(), shown + 1) << "no other dialog";
    EXPECT_TRUE(app_->ui_state()->file_dialog_open);
    for (ui::MainWindow* w : Windows()) EXPECT_EQ(w->get_diagnostics_exporting(), first.exporting);
    auto answer = std::move(chooser_->answer);
    answer(false, "");
    Drain();
    EXPECT_FALSE(app_->ui_state()->file_dialog_open);
    for (ui::MainWindow* w : Windows()) EXPECT_FALSE(w->get_diagnostics_exporting());
  }
}

// The export buttons of both windows reach the action.
TEST_F(DiagnosticsExportTest, TheExportButtonsOfBothWindowsOpenTheDialog) {
  for (int window : {0, 1}) {
    SCOPED_TRACE(window);
    app_->main_controller()->BindMainWindowCallbacks(window);
    Windows()[window]->invoke_export_diagnostics();
    Drain();
    ASSERT_EQ(chooser_->shown.size(), size_t(window + 1));
    auto answer = std::move(chooser_->answer);
    answer(false, "");
    Drain();
  }
}

// A dialog answered after the windows' state let go of its token (as the
// shutdown does first) touches nothing.
TEST_F(DiagnosticsExportTest, ADialogAnsweredAfterTheTokenWentDoesNothing) {
  WriteLog("[2026-12-29 10:00:00.000] [info] started\n");
  app_->ExportDiagnosticLogs();
  Drain();
  ASSERT_TRUE(chooser_->answer);
  app_->ui_state()->file_dialog_token.reset();
  auto answer = std::move(chooser_->answer);
  answer(true, (out_ / "late.zip").string());
  Drain();
  EXPECT_FALSE(app_->ui_state()->diagnostics_export.valid());
  EXPECT_TRUE(Windows()[0]->get_diagnostics_exporting()) << "the windows are left as they were";
  EXPECT_FALSE(fs::exists(out_ / "late.zip"));
}

}  // namespace
}  // namespace brennvale
