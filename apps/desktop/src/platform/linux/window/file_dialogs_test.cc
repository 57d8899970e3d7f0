// The file dialogs through a fake chooser on a fake main loop, and once
// through zenity on an Xvfb the test starts.
#include "platform/linux/window/file_dialogs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

#include "gui/main_loop/testing/fake_main_loop.h"
#include "testing/desktop_services.h"
#include "testing/scoped_env.h"
#include "testing/wait_until.h"

namespace brennvale {
namespace {

using namespace std::chrono_literals;

// Stands in for the desktop's chooser: a shown panel keeps its options and callback, and the test
// plays the user by calling done itself. Panels are numbered from 1 as they are made, so the shown
// list tells a reused panel (1, 1) from a new one (1, 2).
struct FakeChooser : FileDialogRunner {
  struct Panel : FileDialogPanel {
    explicit Panel(FakeChooser& c, int n) : chooser(c), number(n) {}
    void Begin(const Options& o, std::function<void(bool, std::string)> d) override {
      options = o;
      done = std::move(d);
      chooser.shown.push_back(number);
      // Not an owner: the panel belongs to FileDialogs, and the pointer is good only while the
      // dialogs hold it as active or cached.
      chooser.last = this;
    }
    void Cancel() override { ++cancels; }
    FakeChooser& chooser;
    int number;
    Options options;
    std::function<void(bool, std::string)> done;
    int cancels = 0;
  };
  std::unique_ptr<FileDialogPanel> CreatePanel() override { return std::make_unique<Panel>(*this, ++created); }
  int created = 0;
  std::vector<int> shown;
  Panel* last = nullptr;
};

class FileDialogsTest : public ::testing::Test {
 protected:
  FileDialogs::Completion Record() {
    return [this](const std::string& path) { answers.push_back(path); };
  }
  // Runs posted tasks until none are left, including those that tasks add. Each one is taken off
  // the queue before it runs, so it can post more without disturbing the loop.
  void Drain() {
    while (!loop_.posted.empty()) {
      auto f = std::move(loop_.posted.front());
      loop_.posted.pop_front();
      f();
    }
  }
  std::vector<std::string> answers;  // outlives the dialogs, which answer when destroyed
  testing::FakeMainLoop loop_;
  FakeChooser chooser_;
  // Declared last and so destroyed first, while the loop and chooser it refers to still exist.
  FileDialogs dialogs_{loop_, chooser_};
};

TEST_F(FileDialogsTest, OpenPanelAnswersWithThePathAndIsKeptForTheNextRequest) {
  dialogs_.ShowOpenFileDialog("Select File to Send", Record());
  EXPECT_EQ(chooser_.created, 0);  // shown from the queue
  Drain();
  ASSERT_EQ(chooser_.shown, std::vector<int>{1});
  EXPECT_EQ(chooser_.last->options.title, "Select File to Send");
  EXPECT_EQ(chooser_.last->options.message, "Select File to Send");
  EXPECT_FALSE(chooser_.last->options.save);
  // The user's OK. Complete runs inside this call, so the answer is there on the next line without
  // another Drain.
  chooser_.last->done(true, "/home/u/a.txt");
  EXPECT_EQ(answers, std::vector<std::string>{"/home/u/a.txt"});
  EXPECT_TRUE(dialogs_.has_cached_open_panel());

  dialogs_.ShowOpenFileDialog("again", Record());
  Drain();
  EXPECT_EQ(chooser_.shown, (std::vector<int>{1, 1}));  // the same panel
  // A path that comes with a refusal must not reach the caller; Complete clears it.
  chooser_.last->done(false, "/ignored");
  EXPECT_EQ(answers.back(), "");
}

TEST_F(FileDialogsTest, SecondRequestIsAnsweredEmptyAtOnceAndTheFirstStays) {
  dialogs_.ShowOpenFileDialog("one", Record());
  dialogs_.ShowSaveFileDialog("two", "logs.zip", Record());
  // Checked before Drain: the refusal is given inside the second call, not from the queue.
  EXPECT_EQ(answers, std::vector<std::string>{""});
  Drain();
  ASSERT_EQ(chooser_.shown.size(), 1u);
  EXPECT_EQ(chooser_.last->options.title, "one");
  chooser_.last->done(true, "/x");
  // The refused request answers first, and the first dialog is still able to give its path.
  EXPECT_EQ(answers, (std::vector<std::string>{"", "/x"}));
}

TEST_F(FileDialogsTest, SavePanelOffersZipOnlyAndIsNeverKept) {
  // Two rounds, because only the second can show whether a panel was reused.
  for (int i = 0; i < 2; ++i) {
    dialogs_.ShowSaveFileDialog("Export", "brennvale-logs.zip", Record());
    Drain();
    EXPECT_TRUE(chooser_.last->options.save);
    EXPECT_TRUE(chooser_.last->options.zip_only);
    EXPECT_EQ(chooser_.last->options.default_name, "brennvale-logs.zip");
    // The message is filled in for open panels only.
    EXPECT_EQ(chooser_.last->options.message, "");
    chooser_.last->done(true, "/tmp/out.zip");
  }
  EXPECT_EQ(chooser_.shown, (std::vector<int>{1, 2}));
  EXPECT_FALSE(dialogs_.has_cached_open_panel());
}

TEST_F(FileDialogsTest, FolderChooserOpensInTheCurrentFolderAndIsNeverKept) {
  // Each row: the folder the chooser starts in, as asked and as handed on.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"/home/u/Downloads", "/home/u/Downloads"}, {"", ""}, {"/bad\xff", ""}};
  int number = 0;
  // The last row holds 0xFF, which can start no UTF-8 sequence, so the folder is dropped and the
  // chooser falls back to its default. The title is still passed on.
  for (const auto& [asked, handed] : rows) {
    SCOPED_TRACE(asked);
    dialogs_.ShowFolderDialog("Received files", asked, Record());
    // Before Drain the count must still be that of the earlier rows.
    EXPECT_TRUE(chooser_.shown.size() == static_cast<size_t>(number)) << "shown only from the loop, never inline";
    Drain();
    ++number;
    ASSERT_EQ(chooser_.shown.size(), static_cast<size_t>(number));
    EXPECT_TRUE(chooser_.last->options.directory);
    EXPECT_FALSE(chooser_.last->options.save);
    EXPECT_EQ(chooser_.last->options.start_folder, handed);
    EXPECT_EQ(chooser_.last->options.title, "Received files");
    chooser_.last->done(true, "/tmp/chosen");
    EXPECT_FALSE(dialogs_.has_cached_open_panel());
  }
  EXPECT_EQ(answers, (std::vector<std::string>{"/tmp/chosen", "/tmp/chosen", "/tmp/chosen"}));
}

TEST_F(FileDialogsTest, InvalidUtf8TitleGivesAnEmptyOpenTitle) {
  // The length is given as 6: four plain bytes, then C3, which announces a continuation byte, and
  // 28, which is not one.
  dialogs_.ShowOpenFileDialog(std::string("bad \xC3\x28", 6), Record());
  Drain();
  EXPECT_EQ(chooser_.last->options.title, "");
  // The valid rows have one, three and four byte forms. The others fail in different ways: C0 AF
  // is an overlong 0x2F, ED A0 80 is the surrogate D800, E6 96 is cut short, and F8 is no lead
  // byte.
  const struct {
    std::string text;
    bool valid;
  } rows[] = {{"plain", true}, {"\xE6\x96\x87", true}, {"\xF0\x9F\x98\x80", true}, {"\xC0\xAF", false},
              {"\xED\xA0\x80", false}, {"\xE6\x96", false}, {"\xF8\x88\x80\x80\x80", false}};
  for (const auto& r : rows) EXPECT_EQ(IsValidUtf8(r.text), r.valid) << r.text;
}

TEST_F(FileDialogsTest, CancelClosesTheShownPanelAndAnswersOnce) {
  dialogs_.ShowOpenFileDialog("t", Record());
  Drain();
  FakeChooser::Panel* panel = chooser_.last;
  // Copied because cancelling destroys the panel together with its own callback.
  auto late = panel->done;
  dialogs_.CancelFileDialogs();
  EXPECT_EQ(answers, std::vector<std::string>{""});
  EXPECT_FALSE(dialogs_.has_active_panel());
  // The panel's own completion, if it still comes, is ignored.
  late(true, "/late");
  // The late call finds no active request, so Complete returns before reaching a completion.
  EXPECT_EQ(answers.size(), 1u);
}

// The task posted by the request still runs in Drain, but ShowPanel sees that its request is gone
// and returns before making a panel.
TEST_F(FileDialogsTest, CancelBeforeThePanelIsShownShowsNone) {
  dialogs_.ShowOpenFileDialog("t", Record());
  dialogs_.CancelFileDialogs();
  Drain();
  EXPECT_EQ(answers, std::vector<std::string>{""});
  EXPECT_TRUE(chooser_.shown.empty());
}

TEST_F(FileDialogsTest, PrewarmPreparesAPanelAfterOneSecondUnlessOvertaken) {
  dialogs_.PrewarmOpenPanel();
  loop_.max_steps = 1;
  loop_.Run();
  // The fake clock stands at the pre-warm's full delay, so the panel was not made earlier.
  EXPECT_EQ(loop_.now, 1000ms);
  EXPECT_TRUE(dialogs_.has_cached_open_panel());
  EXPECT_EQ(chooser_.created, 1);
  dialogs_.ShowOpenFileDialog("t", Record());
  Drain();
  // Number 1 again: the request took the cached panel and had no second one made.
  EXPECT_EQ(chooser_.shown, std::vector<int>{1});  // the pre-warmed one
  chooser_.last->done(true, "/p");

  // A request during the second makes the pre-warm give way.
  FileDialogs other(loop_, chooser_);
  // A second instance with an empty cache of its own on the same loop and chooser. Its save
  // request is active as soon as it is made, so the pre-warm finds itself unwanted. The request
  // gets no answer in the test body, so the destructor gives it the empty path.
  other.PrewarmOpenPanel();
  other.ShowSaveFileDialog("s", "a.zip", Record());
  loop_.Run();
  EXPECT_FALSE(other.has_cached_open_panel());
}

// zenity against a real X server: Escape cancels, a typed path is chosen.
TEST(ZenityFileDialogTest, ChoosesATypedPathAndCancelsWithEscape) {
  if (testing::RunCommand({"sh", "-c", "command -v zenity"}) != 0) GTEST_SKIP() << "zenity is not installed";
  testing::XvfbServer x;
  std::string error;
  ASSERT_TRUE(x.Start(&error)) << error;
  // Set before any dialog is shown, since zenity is started with this process's environment.
  testing::ScopedEnv display("DISPLAY", x.display());
  // Keeps GTK from loading its accessibility bridge, for which the test starts no service.
  testing::ScopedEnv no_bridge("NO_AT_BRIDGE", "1");
  // The process id keeps parallel runs of the test out of each other's directory.
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("bv-dialog-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string file = (dir / "send-me.txt").string();
  std::ofstream(file) << "x";

  testing::FakeMainLoop loop;
  ZenityFileDialogRunner runner(loop);
  FileDialogs dialogs(loop, runner);
  std::optional<std::string> answer;
  // Plays the main loop on the test's thread: the reader thread only posts its result, which takes
  // effect when this runs it. Returns whether an answer has come.
  const auto pump = [&] {
    while (!loop.posted.empty()) {
      auto f = std::move(loop.posted.front());
      loop.posted.pop_front();
      f();
    }
    return answer.has_value();
  };
  // Opens a dialog titled `title`, then types the keys into it until it answers.
  const auto answer_with = [&](const char* title, const std::vector<std::vector<std::string>>& keys) {
    // Clears the previous answer, which pump would otherwise take for the new one.
    answer.reset();
    dialogs.ShowOpenFileDialog(title, [&](const std::string& p) { answer = p; });
    // This first pass runs ShowPanel, which starts zenity.
    pump();
    // If no window appears within 20 seconds the result is empty, which equals neither a path nor
    // "".
    if (!testing::WaitUntil(20s, [&] { return testing::RunCommand({"xdotool", "search", "--name", title}) == 0; },
                            50ms))
      return std::optional<std::string>();
    // Focuses the window and sends all the keys again each round, waiting up to 3 seconds for an
    // answer, so keys lost while the dialog is still starting do not decide the test.
    testing::WaitUntil(20s, [&] {
      testing::RunCommand({"xdotool", "search", "--name", title, "windowfocus", "--sync"});
      for (const auto& command : keys) testing::RunCommand(command);
      return testing::WaitUntil(3s, pump, 20ms);
    }, 100ms);
    return answer;
  };

  // Typing a path into the location field chooses it; Escape cancels.
  EXPECT_EQ(answer_with("bv open", {{"xdotool", "key", "ctrl+l"},
                                     {"xdotool", "type", "--delay", "20", file},
                                     {"xdotool", "key", "Return"}}),
            file);
  // Uses the panel cached by the first dialog, so this also covers starting a second process after
  // the first reader thread is joined.
  EXPECT_EQ(answer_with("bv again", {{"xdotool", "key", "Escape"}}), "");

  // The folder chooser opens in the folder it is given; OK chooses it.
  answer.reset();
  dialogs.ShowFolderDialog("bv folder", dir.string(), [&](const std::string& p) { answer = p; });
  pump();
  ASSERT_TRUE(testing::WaitUntil(
      20s, [&] { return testing::RunCommand({"xdotool", "search", "--name", "bv folder"}) == 0; }, 50ms));
  testing::WaitUntil(20s, [&] {
    testing::RunCommand({"xdotool", "search", "--name", "bv folder", "windowfocus", "--sync"});
    testing::RunCommand({"xdotool", "key", "Return"});
    return testing::WaitUntil(3s, pump, 20ms);
  }, 100ms);
  // The start folder is passed to zenity with a slash added, yet the chosen path must come back
  // without it. The fallback text tells no answer from an empty one.
  EXPECT_EQ(answer.value_or("<none>"), dir.string());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace brennvale
