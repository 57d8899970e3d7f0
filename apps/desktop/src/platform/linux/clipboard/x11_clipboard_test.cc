// The X11 clipboard layer against a private Xvfb the test starts, with
// xclip as the other application: text, file lists, and the paste of
// received files through the placeholder a file manager copies.
#include "platform/linux/clipboard/x11_clipboard.h"

#include <fcntl.h>
#include <poll.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <algorithm>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/linux/clipboard/x11_file_paste.h"
#include "testing/desktop_services.h"

// Last: Xlib's macros clash with names above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace brennvale {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The base of both test groups: a private X server, the clipboard under test connected to it, and
// helpers in which xclip plays the other application. Everything runs on one thread, so a helper
// that waits for xclip has to keep polling meanwhile.
class X11ClipboardTest : public ::testing::Test {
 protected:
  // The order matters: Open connects to $DISPLAY, so the server has to run and be exported first.
  // A failed assertion here skips the test body.
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(xvfb_.Start(&error)) << error;
    xvfb_.Export();
    ASSERT_TRUE(clipboard_.Open(&error)) << error;
  }

  // Polls (so SDL serves requests) until `done` holds or 10 s pass.
  bool PollUntil(const std::function<bool()>& done, X11Clipboard::Changes* seen = nullptr) {
    const auto deadline = Clock::now() + 10s;
    while (Clock::now() < deadline) {
      // Poll comes before the check, so even a condition that already holds gets one round, and
      // `done` sees the owner changes of that round.
      const X11Clipboard::Changes changes = clipboard_.Poll();
      if (seen) {
        // Each Changes covers only the time since the previous Poll, so the flags are gathered
        // over all rounds. Otherwise a change seen a round before `done` holds would be lost.
        seen->own |= changes.own;
        seen->other |= changes.other;
      }
      if (done()) return true;
      usleep(10'000);
    }
    return false;
  }

  // Another application copies `text` and keeps the selection until the
  // returned process is stopped.
  testing::ChildProcess CopyWithXclip(const std::string& text, const std::string& target = "") {
    // A writable array, because mkstemp replaces the X characters in place; from then on `path`
    // holds the real name.
    char path[] = "/tmp/bv_x11_clip_XXXXXX";
    const int file = mkstemp(path);
    // The EXPECT forms are used because the function returns a value, and gtest's ASSERT macros
    // only work in functions returning void.
    EXPECT_GE(file, 0);
    EXPECT_EQ(write(file, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(file);
    testing::ChildProcess writer;
    // With -quiet xclip stays in the foreground. Without it, it would put itself in the
    // background, and stopping the returned process would not end its hold on the selection.
    std::vector<std::string> argv = {"xclip", "-quiet", "-i", "-selection", "clipboard"};
    if (!target.empty()) argv.insert(argv.end(), {"-t", target});
    argv.push_back(path);
    EXPECT_TRUE(writer.Start(argv));
    // The file is removed in TearDown and not here, since xclip opens it in its own time after
    // Start has returned.
    paths_.push_back(path);
    return writer;
  }

  // What another application pastes, read while SDL serves the request.
  std::string PasteWithXclip(const std::string& target = "") {
    int out[2];
    // Close-on-exec keeps both ends out of other programs the test starts. A write end left open
    // in one of them would keep the read loop below from reaching its end.
    if (pipe2(out, O_CLOEXEC) != 0) return "<pipe>";
    testing::ChildProcess reader;
    testing::ChildProcess::Options options;
    options.stdout_fd = out[1];
    std::vector<std::string> argv = {"xclip", "-o", "-selection", "clipboard"};
    if (!target.empty()) argv.insert(argv.end(), {"-t", target});
    const bool started = reader.Start(argv, options);
    // Our copy of the write end has to go before the reading starts: read returns 0 only once no
    // write end is open.
    close(out[1]);
    if (!started) {
      close(out[0]);
      return "<xclip>";
    }
    int status = -1;
    // A blocking wait would deadlock when we own the selection, because SDL answers xclip's
    // request from this thread's Poll. While Wait returns -1 the process has not ended, and after
    // a timeout that value stays in `status`.
    PollUntil([&] { return (status = reader.Wait(5ms)) != -1; });
    // The output is read only after the wait, so it has to fit into the pipe's buffer. A larger
    // one would block xclip in its write until the 10 s are over.
    std::string text;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = read(out[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
    close(out[0]);
    // A refused target makes xclip exit with an error, so "<failed>" also stands for "not
    // offered", which the secret text test relies on.
    return status == 0 ? text : "<failed>";
  }

  void TearDown() override {
    for (const std::string& path : paths_) unlink(path.c_str());
  }

  // Declared before clipboard_ and therefore destroyed after it: the clipboard closes its
  // connection while the server still runs.
  testing::XvfbServer xvfb_;
  X11Clipboard clipboard_;
  std::vector<std::string> paths_;
};

TEST_F(X11ClipboardTest, CountsOwnerChangesAndTellsOursFromOthers) {
  EXPECT_EQ(clipboard_.ChangeCount(), 1);
  struct Step {
    const char* name;
    bool ours;
    std::string text;
  };
  // The owners alternate, so each step is a real change of hands, and every text differs from the
  // one before, so a stale read cannot pass.
  const std::vector<Step> steps = {
      {"xclip copies", false, "copied by xclip \xE2\x9C\x93"},
      {"we write", true, "written by us \xC3\xA5"},
      {"xclip copies again", false, "xclip again"},
      {"we write again", true, "ours again"},
  };
  std::vector<testing::ChildProcess> writers;
  for (const Step& step : steps) {
    const int64_t before = clipboard_.ChangeCount();
    if (step.ours) {
      ASSERT_TRUE(clipboard_.SetText(step.text)) << step.name << ": " << clipboard_.LastError();
    } else {
      writers.push_back(CopyWithXclip(step.text));
    }
    X11Clipboard::Changes seen;
    // `seen` collects the flags of every round up to the one in which the counter moves. The two
    // checks below then demand exactly one of them: a step reported as both ours and foreign
    // fails.
    ASSERT_TRUE(PollUntil([&] { return clipboard_.ChangeCount() > before; }, &seen)) << step.name;
    EXPECT_EQ(seen.own, step.ours) << step.name;
    EXPECT_EQ(seen.other, !step.ours) << step.name;
    if (step.ours) {
      // Our own write is read back through xclip, as GetData and its like are for another owner's
      // data. This proves that a second client really receives the bytes.
      EXPECT_EQ(PasteWithXclip(), step.text) << step.name;
    } else {
      std::optional<std::string> text;
      // The read is repeated until it matches, since a single one may fail when the new xclip is
      // slow to answer.
      EXPECT_TRUE(PollUntil([&] { return (text = clipboard_.GetText()) == step.text; })) << step.name;
    }
    EXPECT_TRUE(clipboard_.HasText()) << step.name;
  }
  // Nothing happens: the counter stands still.
  const int64_t settled = clipboard_.ChangeCount();
  for (int i = 0; i < 5; ++i) clipboard_.Poll();
  EXPECT_EQ(clipboard_.ChangeCount(), settled);
  for (testing::ChildProcess& writer : writers) writer.Stop();
}

TEST_F(X11ClipboardTest, ASecretTextCarriesThePasswordManagerHintBesideItsText) {
  // Each row: a write, then what another application reads per target.
  struct Row {
    const char* name;
    bool secret;
    std::string hint;  // "<failed>" when the target is not offered
  };
  for (const Row& row : {Row{"plain text", false, "<failed>"}, Row{"password", true, "secret"}}) {
    SCOPED_TRACE(row.name);
    // The rows write different texts, "pwplain" and then "pwAb12", so a paste that still delivers
    // the first row's write fails in the second.
    const std::string text = std::string("pw") + (row.secret ? "Ab12" : "plain");
    ASSERT_TRUE(row.secret ? clipboard_.SetSecretText(text) : clipboard_.SetText(text)) << clipboard_.LastError();
    EXPECT_EQ(PasteWithXclip(), text);
    EXPECT_EQ(PasteWithXclip("text/plain;charset=utf-8"), text);
    EXPECT_EQ(PasteWithXclip("x-kde-passwordManagerHint"), row.hint);
    // The hint has to show up in the offered list as well as in the answer, because a clipboard
    // history may look only at TARGETS. For the plain row the name must be absent from that list.
    const std::string targets = PasteWithXclip("TARGETS");
    EXPECT_EQ(targets.find("x-kde-passwordManagerHint") != std::string::npos, row.secret) << targets;
    EXPECT_TRUE(clipboard_.HasText());
  }
}

TEST(FileUriListTest, ParsesLocalFileUris) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> paths;
  };
  // Escapes are decoded once: "b%25c" gives "b%c", and the new "%c" is not looked at again. An
  // escape cut short, as in "a%2", drops the whole entry instead of keeping the characters as they
  // are.
  const std::vector<Case> cases = {
      {"two lines with CRLF", "file:///a/b.txt\r\nfile:///c\r\n", {"/a/b.txt", "/c"}},
      {"escapes", "file:///tmp/a%20b%25c%C3%A5", {"/tmp/a b%c\xC3\xA5"}},
      {"localhost", "file://localhost/etc/hosts", {"/etc/hosts"}},
      {"comments and other schemes", "# a comment\nhttp://x/y\nfile://otherhost/z\nfile:///kept", {"/kept"}},
      {"encoded NUL", "file:///a%00b\nfile:///ok", {"/ok"}},
      {"truncated escape", "file:///a%2", {}},
      {"empty", "", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseFileUriList(c.text), c.paths) << c.name;
  // The percent sign itself has to be escaped, otherwise "b%c" would come back as a broken escape
  // and the path would be lost.
  EXPECT_EQ(FileUri("/tmp/a b%c"), "file:///tmp/a%20b%25c");
  // Only the round trip is checked for non-ASCII bytes and parentheses, so FileUri is free to
  // escape the parentheses or leave them.
  EXPECT_EQ(ParseFileUriList(FileUri("/x/\xC3\xA5 (1).txt")), std::vector<std::string>{"/x/\xC3\xA5 (1).txt"});
}

TEST(PasteCollisionNameTest, CountsBetweenStemAndExtension) {
  struct Case {
    const char* name;
    int n;
    const char* expected;
  };
  // The number goes before the last dot, so "archive.tar.gz" with 2 becomes "archive.tar (2).gz".
  // A leading dot starts no extension: ".profile" gets its number at the end. With 0 the name
  // stays unchanged.
  const std::vector<Case> cases = {
      {"report.pdf", 0, "report.pdf"}, {"report.pdf", 1, "report (1).pdf"}, {"notes", 1, "notes (1)"},
      {"archive.tar.gz", 2, "archive.tar (2).gz"}, {".profile", 3, ".profile (3)"},
  };
  for (const Case& c : cases) EXPECT_EQ(PasteCollisionName(c.name, c.n), c.expected) << c.name << " " << c.n;
}

TEST_F(X11ClipboardTest, FilesCopiedByAnotherApplicationAreListed) {
  testing::ChildProcess writer = CopyWithXclip("file:///srv/a%20b.txt\r\nfile:///srv/c\r\n", "text/uri-list");
  // xclip answers every target with its text: a read of the URI list that
  // times out on a busy machine falls back to the GNOME list, whose first
  // line is the verb, so the right answer may take a second read.
  const std::vector<std::string> expected = {"/srv/a b.txt", "/srv/c"};
  // Declared outside the lambda so that the failure message can tell how many files the last read
  // gave.
  std::optional<std::vector<std::string>> files;
  EXPECT_TRUE(PollUntil([&] {
    files = clipboard_.GetFiles(128);
    return files == expected;
  })) << (files ? files->size() : 0) << " files";
  // Two paths against a limit of 1 give nothing at all, not a shortened list.
  EXPECT_EQ(clipboard_.GetFiles(1), std::nullopt);  // more than the limit
  writer.Stop();
  // Text is no file list.
  testing::ChildProcess text = CopyWithXclip("just text");
  // Waiting for the text first proves that the new xclip owns the selection; otherwise GetFiles
  // could still be asking the previous one.
  ASSERT_TRUE(PollUntil([&] { return clipboard_.GetText() == "just text"; }));
  // An empty list and nullopt differ: the list was looked for and there is none, as opposed to one
  // that could not be read or was too long.
  EXPECT_EQ(clipboard_.GetFiles(128), std::vector<std::string>{});
  text.Stop();
}

namespace fs = std::filesystem;
using clipboard::ClipboardFilePromise;
using clipboard::OfferedFile;

// A file that is missing or cannot be opened reads as an empty string, so a comparison with
// non-empty content also proves that the file exists.
std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The stream closes when the function returns, so the content is complete for other readers and
// the close event for a watched folder is already raised.
void WriteAll(const fs::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// Adds a paste layer over the clipboard and a small home tree. A typical test publishes a promise,
// lets PasteInto copy the placeholder as a file manager would, hands over the received files with
// Fulfil, and polls until they appear in that folder.
class X11FilePasteTest : public X11ClipboardTest {
 protected:
  void SetUp() override {
    X11ClipboardTest::SetUp();
    // The process id keeps test runs side by side apart; what an earlier run with the same id left
    // behind is removed next.
    dir_ = fs::temp_directory_path() / ("bv_x11_paste_" + std::to_string(getpid()));
    fs::remove_all(dir_);
    for (const char* folder : {"home/Desktop", "home/Documents/deep", "tmp", "received"}) {
      fs::create_directories(dir_ / folder);
    }
    X11FilePaste::Options options;
    // Only "home" is watched. The placeholder's "tmp" and the "received" folder lie beside it, so
    // files written there are not mistaken for pastes.
    options.watch_roots = {(dir_ / "home").string()};
    options.temp_directory = (dir_ / "tmp").string();
    paste_ = std::make_unique<X11FilePaste>(clipboard_, options);
  }
  void TearDown() override {
    // The paste layer was built on clipboard_, so it goes while the base fixture still has that.
    // The folder is removed only after the workers have ended, so none of them writes into a tree
    // being deleted.
    paste_.reset();
    // Workers end once their promise is closed; their folders go with them.
    PollUntil([] { return X11FilePaste::RunningWorkers() == 0; });
    fs::remove_all(dir_);
    X11ClipboardTest::TearDown();
  }

  // A promise for `files` (name, content) whose request is counted and
  // answered with the received copies, as the clipboard receiver does.
  std::shared_ptr<ClipboardFilePromise> Promise(const std::vector<std::pair<std::string, std::string>>& files) {
    std::vector<OfferedFile> entries;
    auto received = std::make_shared<ClipboardFilePromise::Files>();
    // Each promise gets a numbered folder of its own, so two promises with equal file names do not
    // overwrite each other's content.
    received->staging_directory = (dir_ / "received" / std::to_string(++promises_)).string();
    fs::create_directories(received->staging_directory);
    for (const auto& [name, content] : files) {
      // The ids count from 1, because the size is taken before the entry is added: {"a.txt", "a"}
      // as the first file becomes id 1 with a size of 1 byte.
      entries.push_back({static_cast<uint32_t>(entries.size() + 1), name, content.size()});
      const fs::path path = fs::path(received->staging_directory) / name;
      WriteAll(path, content);
      received->paths.push_back(path.string());
    }
    auto promise = std::make_shared<ClipboardFilePromise>(entries);
    // Only the latest promise's files are kept, so Fulfil has to be called for the promise created
    // last.
    received_ = received;
    // The handler only counts. Nothing is delivered until the test decides, which lets it fulfil
    // the promise, close it, or inspect the wait in between.
    promise->SetRequestHandler([this] { ++requests_; });
    return promise;
  }
  void Fulfil(const std::shared_ptr<ClipboardFilePromise>& promise) {
    // The wait makes sure a paste has asked for the files before they are handed over. requests_
    // is not reset here, so a second call on a raised counter would not wait.
    ASSERT_TRUE(PollUntil([&] { paste_->Poll(); return requests_ > 0; }));
    promise->Fulfil(received_);
  }
  // What a file manager does: copies the file the clipboard names.
  bool PasteInto(const fs::path& folder) {
    const std::vector<std::string> files = ParseFileUriList(PasteWithXclip("text/uri-list"));
    // The clipboard names one file, the placeholder, however many files the promise holds. A
    // failed paste such as "<failed>" parses to no path and ends here too.
    if (files.size() != 1) return false;
    std::error_code error;
    // copy_file without options refuses an existing target, so pasting twice into one folder
    // returns false while the first copy is still there.
    fs::copy_file(files[0], folder / fs::path(files[0]).filename(), error);
    return !error;
  }
  // PollUntil alone drives only the clipboard; watching folders for pasted copies needs
  // paste_->Poll() as well, so it runs before each check.
  bool PollFor(const std::function<bool()>& done) {
    return PollUntil([&] {
      paste_->Poll();
      return done();
    });
  }
  void Reopen(X11FilePaste::Options options) {
    options.temp_directory = (dir_ / "tmp").string();
    // The old object goes before the new one is built. A plain assignment would construct the new
    // one first, and two would share the clipboard and the temporary folder for a moment.
    paste_.reset();
    paste_ = std::make_unique<X11FilePaste>(clipboard_, std::move(options));
  }

  fs::path dir_;
  std::unique_ptr<X11FilePaste> paste_;
  std::shared_ptr<ClipboardFilePromise::Files> received_;
  // Atomic, so the request handler may run on another thread than the one that polls.
  std::atomic<int> requests_{0};
  int promises_ = 0;
};

TEST_F(X11FilePasteTest, PublishedPromiseIsServedAsAFileListUntilSomethingElseIsCopied) {
  auto promise = Promise({{"a.txt", "a"}});
  int reason = -1;
  ASSERT_TRUE(paste_->Publish(promise, &reason));
  // `reason` starts at -1, so the 0 shows that Publish writes it on success too.
  EXPECT_EQ(reason, 0);
  EXPECT_GE(paste_->watch_count(), 4u);  // home, Desktop, Documents, deep
  const std::string uri = FileUri(paste_->placeholder_path());
  // The two formats end differently: the URI list closes its line with CRLF, while GNOME's list
  // begins with the verb and has no line end after the last URI.
  EXPECT_EQ(PasteWithXclip("text/uri-list"), uri + "\r\n");
  EXPECT_EQ(PasteWithXclip("x-special/gnome-copied-files"), "copy\n" + uri);
  // The placeholder holds its token and nothing else; its folder is private.
  const fs::path placeholder = paste_->placeholder_path();
  // rfind with position 0 is a prefix test: it can only match at the very start, and it returns 0
  // when it does.
  EXPECT_EQ(placeholder.filename().string().rfind(".brennvale-paste-", 0), 0u);
  // The name is the prefix plus the token, and the content is the token alone. A pasted copy can
  // thus be told by name and content together.
  EXPECT_EQ(".brennvale-paste-" + ReadAll(placeholder), placeholder.filename().string());
  struct stat info {};
  ASSERT_EQ(stat(placeholder.parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_TRUE(paste_->IsShown(promise));

  testing::ChildProcess other = CopyWithXclip("copied elsewhere");
  // No paste_->Poll() runs in this wait, so IsShown has to follow the clipboard's owner by itself.
  ASSERT_TRUE(PollUntil([&] { return !paste_->IsShown(promise); }));
  // Withdrawing now leaves the other application's copy alone.
  paste_->Withdraw();
  EXPECT_FALSE(promise->IsOpen());
  EXPECT_FALSE(fs::exists(placeholder.parent_path()));
  EXPECT_TRUE(PollUntil([&] { return clipboard_.GetText() == "copied elsewhere"; }));
  other.Stop();

  // A publish without entries fails with a reason.
  reason = 0;
  EXPECT_FALSE(paste_->Publish(std::make_shared<ClipboardFilePromise>(std::vector<OfferedFile>{}), &reason));
  EXPECT_EQ(reason, 3);
}

TEST_F(X11FilePasteTest, APastedPlaceholderBecomesTheFilesWithFreeNames) {
  auto promise = Promise({{"report.pdf", "pdf bytes"}, {"notes", "some notes"}});
  ASSERT_TRUE(paste_->Publish(promise, nullptr));
  const fs::path desktop = dir_ / "home" / "Desktop";
  // Both promised names are taken beforehand, so each received file has to find a free name and
  // neither older file may be overwritten.
  WriteAll(desktop / "report.pdf", "older report");
  WriteAll(desktop / "notes", "older notes");
  ASSERT_TRUE(PasteInto(desktop));
  Fulfil(promise);
  // "notes" is the second entry and the files arrive in order, so once "notes (1)" exists the
  // report is there as well.
  ASSERT_TRUE(PollFor([&] { return fs::exists(desktop / "notes (1)"); }));
  EXPECT_EQ(ReadAll(desktop / "report (1).pdf"), "pdf bytes");
  EXPECT_EQ(ReadAll(desktop / "notes (1)"), "some notes");
  EXPECT_EQ(ReadAll(desktop / "report.pdf"), "older report");
  // The pasted copy of the placeholder is gone; nothing else was left.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(desktop)) names.push_back(entry.path().filename().string());
  // A directory iterator has no fixed order, hence the sort. The space sorts before the dot, which
  // puts "report (1).pdf" ahead of "report.pdf".
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"notes", "notes (1)", "report (1).pdf", "report.pdf"}));

  // A second paste, deeper down, gets the same files without a new request.
  const fs::path deep = dir_ / "home" / "Documents" / "deep";
  ASSERT_TRUE(PasteInto(deep));
  // This folder has no files of these names, so both keep their own; the wait is again for the
  // last entry.
  ASSERT_TRUE(PollFor([&] { return fs::exists(deep / "notes"); }));
  EXPECT_EQ(ReadAll(deep / "report.pdf"), "pdf bytes");
  // The counter stays at 1 after two pastes: the files already received serve the second one.
  EXPECT_EQ(requests_.load(), 1);
  EXPECT_FALSE(promise->HasFailed());
}

TEST_F(X11FilePasteTest, FilesThatAreNoCopyOfThePlaceholderAreLeftAlone) {
  auto promise = Promise({{"a.txt", "a"}});
  ASSERT_TRUE(paste_->Publish(promise, nullptr));
  const fs::path desktop = dir_ / "home" / "Desktop";
  const std::string name = fs::path(paste_->placeholder_path()).filename().string();
  const std::string token = ReadAll(paste_->placeholder_path());
  WriteAll(desktop / name, std::string(token.size(), 'x'));  // right name and size, other content
  // Read through the link, the content is the right token, so a check that follows links would
  // wrongly take it for a copy.
  fs::create_symlink(paste_->placeholder_path(), desktop / (name + "-link"));
  // Only root may give a file to another user, so this part, and its check further down, is left
  // out in an ordinary run.
  if (geteuid() == 0) {
    // A copy that belongs to another user.
    WriteAll(desktop / (name + "-other"), token);
    ASSERT_EQ(chown((desktop / (name + "-other")).c_str(), 65534, 65534), 0);
  }
  // The reverse of the first case: the right content under a foreign name, which alone must not
  // make it a copy.
  WriteAll(dir_ / "home" / "unrelated.txt", ReadAll(paste_->placeholder_path()));
  // The control: a real copy, made afterwards, is taken.
  const fs::path documents = dir_ / "home" / "Documents";
  ASSERT_TRUE(PasteInto(documents));
  Fulfil(promise);
  // This copy was made after the others, so when its file has arrived the earlier ones have had
  // their turn. The checks that nothing happened to them therefore need no fixed waiting time.
  ASSERT_TRUE(PollFor([&] { return fs::exists(documents / "a.txt"); }));
  EXPECT_TRUE(fs::exists(desktop / name));
  EXPECT_TRUE(fs::is_symlink(desktop / (name + "-link")));
  if (geteuid() == 0) {
    EXPECT_TRUE(fs::exists(desktop / (name + "-other")));
  }
  EXPECT_FALSE(fs::exists(desktop / "a.txt"));
  EXPECT_EQ(requests_.load(), 1);
}

TEST_F(X11FilePasteTest, AClosedPromiseEndsTheWaitingPasteWithoutFiles) {
  auto promise = Promise({{"a.txt", "a"}});
  ASSERT_TRUE(paste_->Publish(promise, nullptr));
  const fs::path desktop = dir_ / "home" / "Desktop";
  ASSERT_TRUE(PasteInto(desktop));
  // The request has gone out but is never answered, so the paste is really waiting for its files
  // when the promise closes.
  ASSERT_TRUE(PollFor([&] { return requests_ > 0; }));
  promise->Close();  // the transfer failed or the offer was withdrawn
  ASSERT_TRUE(PollUntil([] { return X11FilePaste::RunningWorkers() == 0; }));
  EXPECT_TRUE(fs::is_empty(desktop));  // the pasted copy went, no file came
  // A later paste of a closed promise is left where it is: its event is
  // already queued when the copy is closed, and one poll reads it.
  const fs::path late = desktop / fs::path(paste_->placeholder_path()).filename();
  WriteAll(late, ReadAll(paste_->placeholder_path()));
  paste_->Poll();
  EXPECT_TRUE(fs::exists(late));
  EXPECT_EQ(X11FilePaste::RunningWorkers(), 0);
  EXPECT_EQ(requests_.load(), 1);
}

TEST_F(X11FilePasteTest, AFailedCopyKeepsTheFilesBeforeItAndFailsThePromise) {
  auto promise = Promise({{"one.txt", "1"}, {"two.txt", "2"}, {"three.txt", "3"}});
  ASSERT_TRUE(paste_->Publish(promise, nullptr));
  // Index 1 is "two.txt". Removing the staged file leaves the promise intact but makes the copy
  // into the folder fail halfway.
  fs::remove(received_->paths[1]);  // the second received file cannot be read
  const fs::path desktop = dir_ / "home" / "Desktop";
  ASSERT_TRUE(PasteInto(desktop));
  Fulfil(promise);
  ASSERT_TRUE(PollFor([&] { return promise->HasFailed(); }));
  // The folder is inspected only after the worker has ended; before that it might still be
  // cleaning up.
  ASSERT_TRUE(PollUntil([] { return X11FilePaste::RunningWorkers() == 0; }));
  EXPECT_EQ(ReadAll(desktop / "one.txt"), "1");
  EXPECT_FALSE(fs::exists(desktop / "two.txt"));
  // "three.txt" could have been copied, but the work stops at the first failure, while "one.txt"
  // before it stays.
  EXPECT_FALSE(fs::exists(desktop / "three.txt"));
  EXPECT_FALSE(promise->IsOpen());
  // No partly received file may remain under its temporary name; npos means the name does not
  // start with that prefix.
  for (const auto& entry : fs::directory_iterator(desktop)) {
    EXPECT_EQ(entry.path().filename().string().rfind(".brennvale-receiving-", 0), std::string::npos);
  }
}

TEST_F(X11FilePasteTest, PastesAreSeenDeepInEveryRootAndInFoldersMadeLater) {
  const fs::path home = dir_ / "home";
  const fs::path media = dir_ / "media" / "usb";
  fs::create_directories(home / "a" / "b" / "c");
  fs::create_directories(media);
  X11FilePaste::Options options;
  options.watch_roots = {home.string(), (dir_ / "media").string()};
  // The roots are given at construction, so the second root needs a new paste layer. The folders
  // above exist by then and belong to the tree it has to find.
  Reopen(options);
  auto promise = Promise({{"a.txt", "a"}});
  ASSERT_TRUE(paste_->Publish(promise, nullptr));
  // Folders made at once below a new folder are watched with it.
  const size_t before = paste_->watch_count();
  const fs::path later = home / "later" / "x" / "y";
  fs::create_directories(later);
  // Three more watches: "later", "x" and "y". The inner two may exist before "later" is watched
  // and then raise no event of their own, so the new folder's contents have to be searched as
  // well.
  ASSERT_TRUE(PollFor([&] { return paste_->watch_count() == before + 3; }));

  const std::vector<fs::path> targets = {home / "a" / "b" / "c", media, later};
  // All three copies are made before the files are handed over, so one answer has to serve several
  // waiting pastes, and the counter at the end must still be 1.
  for (const fs::path& target : targets) ASSERT_TRUE(PasteInto(target)) << target;
  Fulfil(promise);
  for (const fs::path& target : targets) {
    ASSERT_TRUE(PollFor([&] { return fs::exists(target / "a.txt"); })) << target;
    EXPECT_EQ(ReadAll(target / "a.txt"), "a");
    // The pasted copy went; only the received file is left.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(target)) names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"a.txt"}) << target;
  }
  EXPECT_EQ(requests_.load(), 1);
}

TEST_F(X11FilePasteTest, ACopyNoWatchSawIsRemovedWhenTheOfferEnds) {
  struct Case {
    const char* what;
    size_t max_watches;
    int max_depth;
    const char* folder;  // below home
  };
  // Each row hides a folder for one reason. With a depth of 1, "Documents" is still watched but
  // "Documents/deep" is not; with one watch, home itself takes it and "Desktop" goes without. The
  // 0 in the first two rows does not mean "no watches", as the paste into home is seen there too.
  const Case cases[] = {
      {"a hidden folder", 0, 8, ".hidden"},
      {"below the depth", 0, 1, "Documents/deep"},
      {"past a full watch set", 1, 8, "Desktop"},
  };
  const fs::path home = dir_ / "home";
  fs::create_directories(home / ".hidden");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    X11FilePaste::Options options;
    options.watch_roots = {home.string()};
    options.max_watches = c.max_watches;
    options.max_depth = c.max_depth;
    Reopen(options);
    // Fulfil waits for a count above 0, so a count left from the previous row would let it answer
    // before this row's paste has asked.
    requests_ = 0;
    auto promise = Promise({{"a.txt", "a"}});
    ASSERT_TRUE(paste_->Publish(promise, nullptr));
    const std::string name = fs::path(paste_->placeholder_path()).filename().string();
    const fs::path unseen = home / c.folder;
    ASSERT_TRUE(PasteInto(unseen));
    // It has a copy's name with a number added but not the token as content, so the cleanup has to
    // read a file before removing it.
    WriteAll(unseen / (name + " (2)"), "not the token");
    // Once the paste into the watched home folder is done, the unseen one
    // would have been handled too had a watch seen it.
    ASSERT_TRUE(PasteInto(home));
    Fulfil(promise);
    ASSERT_TRUE(PollFor([&] { return fs::exists(home / "a.txt"); }));
    EXPECT_TRUE(fs::exists(unseen / name));
    EXPECT_FALSE(fs::exists(unseen / "a.txt"));

    // The check follows at once without polling, so Withdraw has to find and remove the unseen
    // copy before it returns.
    paste_->Withdraw();
    EXPECT_FALSE(fs::exists(unseen / name));
    EXPECT_TRUE(fs::exists(unseen / (name + " (2)")));  // no copy of the placeholder
    ASSERT_TRUE(PollUntil([] { return X11FilePaste::RunningWorkers() == 0; }));
    // A leftover "a.txt" would satisfy the next row's wait before its own file had arrived.
    fs::remove(home / "a.txt");
    fs::remove(unseen / (name + " (2)"));
  }
}

TEST(X11FilePasteDefaultsTest, WatchTheUserFoldersHomeMediaAndTmpWithHalfTheInotifyLimit) {
  const fs::path dir = fs::temp_directory_path() / ("bv_x11_roots_" + std::to_string(getpid()));
  fs::create_directories(dir);
  // One line per rule: $HOME is replaced, an absolute path is taken as it is, a relative one is
  // dropped, and so is a key that is no XDG folder.
  WriteAll(dir / "user-dirs.dirs",
           "# written by xdg-user-dirs-update\n"
           "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
           "XDG_MUSIC_DIR=\"/srv/music\"\n"
           "XDG_TEMPLATES_DIR=\"relative\"\n"
           "OTHER=\"/elsewhere\"\n");
  const std::vector<std::pair<std::string, std::string>> env = {
      {"HOME", "/home/someone"}, {"XDG_CONFIG_HOME", dir.string()}, {"USER", "someone"}};
  std::vector<std::optional<std::string>> saved;
  // The optional keeps an unset variable apart from an empty one, so that each is put back exactly
  // as it was, by setenv or unsetenv.
  for (const auto& [key, value] : env) {
    const char* old = getenv(key.c_str());
    saved.push_back(old ? std::optional<std::string>(old) : std::nullopt);
    setenv(key.c_str(), value.c_str(), 1);
  }
  const std::vector<std::string> roots = X11FilePaste::DefaultWatchRoots();
  for (size_t i = 0; i < env.size(); ++i) {
    if (saved[i]) {
      setenv(env[i].first.c_str(), saved[i]->c_str(), 1);
    } else {
      unsetenv(env[i].first.c_str());
    }
  }
  fs::remove_all(dir);
  // The order is part of the check: the configured folders come first, then home, then the media
  // folders and /tmp. The home folder here is made up, so roots are listed without having to
  // exist.
  EXPECT_EQ(roots, (std::vector<std::string>{"/home/someone/Desktop", "/srv/music", "/home/someone",
                                             "/media/someone", "/run/media/someone", "/mnt", "/tmp"}));

  std::ifstream in("/proc/sys/fs/inotify/max_user_watches");
  size_t limit = 0;
  ASSERT_TRUE(in >> limit);
  // Half the system's limit, but at most 2048: a limit of 1000 gives 500, and one of 8192 gives
  // 2048 instead of 4096.
  EXPECT_EQ(X11FilePaste::DefaultMaxWatches(), std::min<size_t>(2048, limit / 2));
}

}  // namespace
}  // namespace brennvale

// ------------------------------------------------ owners of the test's own

namespace brennvale {
namespace {

// Owns CLIPBOARD on a connection of its own and serves `text`, one request
// at a time as small owners do: while a pieced transfer runs it answers
// nothing else.
class TextOwner {
 public:
  struct Options {
    bool answer_everything = false;  // any target gets the text
    size_t piece_bytes = 0;          // pieced (INCR) above this size; 0 never
    size_t stall_after_pieces = 0;   // stop sending after this many; 0 never
    std::vector<std::string> extra_targets;  // offered beside UTF8_STRING
  };

  TextOwner(std::string text, Options options) : text_(std::move(text)), options_(std::move(options)) {
    // The null name means $DISPLAY, which the fixture has pointed at its own server. Without a
    // connection no thread starts and owns() stays false, so each test asserts owns() first.
    display_ = XOpenDisplay(nullptr);
    if (!display_) return;
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
    clipboard_ = XInternAtom(display_, "CLIPBOARD", False);
    XSetSelectionOwner(display_, clipboard_, window_, CurrentTime);
    XSync(display_, False);
    owns_ = XGetSelectionOwner(display_, clipboard_) == window_;
    // Started last: from here on only the thread uses the connection until the destructor has
    // joined it, and all members it reads are set.
    thread_ = std::thread([this] { Run(); });
  }
  ~TextOwner() {
    // Run looks at stop_ at least every 50 ms while idle. The join has to come before the
    // connection closes, since the thread still uses it; closing it then also gives up the
    // selection.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (display_) XCloseDisplay(display_);
  }

  bool owns() const { return owns_; }
  // Targets asked for, in order.
  std::vector<std::string> asked() {
    // Returns a copy under the lock, as the thread may add a request at the same time.
    std::lock_guard lock(mutex_);
    return asked_;
  }
  int finished_transfers() const { return finished_; }
  bool in_transfer() const { return in_transfer_; }

 private:
  void Run() {
    const Atom targets = XInternAtom(display_, "TARGETS", False);
    const Atom utf8 = XInternAtom(display_, "UTF8_STRING", False);
    const Atom incr = XInternAtom(display_, "INCR", False);
    // These four carry one pieced transfer across the turns of the loop, as each piece is sent in
    // answer to a separate event.
    size_t sent = 0;
    size_t pieces = 0;
    Window requestor = None;
    Atom property = None;
    while (!stop_) {
      // Xlib may already hold events it has read from the socket. Polling the descriptor without
      // asking XPending first could then sleep although there is work to do.
      if (XPending(display_) == 0) {
        // Until the server writes, or a while to look at stop_ again.
        pollfd fd{ConnectionNumber(display_), POLLIN, 0};
        poll(&fd, 1, 50);
        continue;
      }
      XEvent event;
      XNextEvent(display_, &event);
      // A request that arrives during a transfer is taken off the queue and gets no answer, so its
      // sender runs into its timeout. A reader that abandons a transfer halfway is noticed that
      // way.
      if (event.type == SelectionRequest && !in_transfer_) {
        const XSelectionRequestEvent& request = event.xselectionrequest;
        char* name = XGetAtomName(display_, request.target);
        {
          std::lock_guard lock(mutex_);
          asked_.emplace_back(name ? name : "");
        }
        const std::string target_name = name ? name : "";
        if (name) XFree(name);
        XSelectionEvent reply{};
        reply.type = SelectionNotify;
        reply.requestor = request.requestor;
        reply.selection = request.selection;
        reply.target = request.target;
        reply.time = request.time;
        // Echoing the property says that the data is there; it is set to None below to refuse a
        // target.
        reply.property = request.property;
        const bool offered = request.target == utf8 || std::find(options_.extra_targets.begin(),
                                                                  options_.extra_targets.end(),
                                                                  target_name) != options_.extra_targets.end();
        if (request.target == targets) {
          std::vector<Atom> list = {targets, utf8};
          // Format 32 data is handed to Xlib as an array of longs, which Atom matches, even where
          // a long has 64 bits.
          for (const std::string& extra : options_.extra_targets) list.push_back(XInternAtom(display_, extra.c_str(), False));
          XChangeProperty(display_, request.requestor, request.property, XA_ATOM, 32, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(list.data()), static_cast<int>(list.size()));
        } else if (!offered && !options_.answer_everything) {
          reply.property = None;
        } else if (options_.piece_bytes != 0 && text_.size() > options_.piece_bytes) {
          requestor = request.requestor;
          property = request.property;
          sent = 0;
          pieces = 0;
          in_transfer_ = true;
          // The requestor's window belongs to another client, so its property events have to be
          // selected here, before the reply goes out. Otherwise the deletion that asks for the
          // first piece could be missed and the transfer would hang.
          XSelectInput(display_, requestor, PropertyChangeMask);
          const long size = static_cast<long>(text_.size());
          XChangeProperty(display_, requestor, property, incr, 32, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(&size), 1);
        } else {
          XChangeProperty(display_, request.requestor, request.property, utf8, 8, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(text_.data()), static_cast<int>(text_.size()));
        }
        // The notification follows the property change, because the requestor reads the property
        // as soon as it is told.
        XSendEvent(display_, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
        XFlush(display_);
      } else if (event.type == PropertyNotify && in_transfer_ && event.xproperty.window == requestor &&
                 event.xproperty.atom == property && event.xproperty.state == PropertyDelete) {
        // The requestor took the last piece (or the INCR notice): the next.
        if (options_.stall_after_pieces != 0 && pieces == options_.stall_after_pieces) continue;
        // After the last byte n becomes 0, and the empty property written then is the end mark. 5
        // MiB in pieces of 256 KiB take 20 full pieces and one empty one.
        const size_t n = std::min(options_.piece_bytes, text_.size() - sent);
        XChangeProperty(display_, requestor, property, utf8, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(text_.data() + sent), static_cast<int>(n));
        XFlush(display_);
        if (n == 0) {
          in_transfer_ = false;
          XSelectInput(display_, requestor, NoEventMask);
          ++finished_;
        }
        sent += n;
        // Counted after sending, so a stall limit of 3 lets three pieces through and ignores the
        // deletion after the third. in_transfer_ then stays true and later requests go unanswered.
        ++pieces;
      }
    }
  }

  std::string text_;
  Options options_;
  Display* display_ = nullptr;
  Window window_ = None;
  Atom clipboard_ = None;
  // A plain bool is enough, as it is written in the constructor before the thread starts.
  bool owns_ = false;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> in_transfer_{false};
  std::atomic<int> finished_{0};
  std::mutex mutex_;
  std::vector<std::string> asked_;
};

TextOwner::Options Serving(bool answer_everything, size_t piece_bytes, size_t stall_after_pieces = 0,
                           std::vector<std::string> extra_targets = {}) {
  TextOwner::Options options;
  options.answer_everything = answer_everything;
  options.piece_bytes = piece_bytes;
  options.stall_after_pieces = stall_after_pieces;
  options.extra_targets = std::move(extra_targets);
  return options;
}

// Mostly "x" with a changing letter every 4093 bytes: "a" at 0, "l" at 4093, "w" at 8186. A
// comparison then notices swapped pieces, which text of one letter would hide.
std::string BigText(size_t bytes) {
  std::string text(bytes, 'x');
  for (size_t i = 0; i < bytes; i += 4093) text[i] = static_cast<char>('a' + i % 26);
  return text;
}

TEST_F(X11ClipboardTest, AnotherOwnersTextIsReadWholeAndOnlyOfferedTargetsAreAsked) {
  // Each row: an owner and what a file check, then a text read, must see.
  struct Row {
    const char* name;
    size_t bytes;
    TextOwner::Options options;
  };
  // The last owner would answer a request for a file list with its 5 MiB of text, so only asking
  // for TARGETS first keeps the file check from fetching it.
  const std::vector<Row> rows = {
      {"offers only text", 100 * 1024, Serving(false, 0)},
      {"serves pieces", 5 * 1024 * 1024, Serving(false, 256 * 1024)},
      {"answers everything with text",
       5 * 1024 * 1024,
       Serving(true, 256 * 1024)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string text = BigText(row.bytes);
    TextOwner owner(text, row.options);
    ASSERT_TRUE(owner.owns());
    EXPECT_EQ(clipboard_.GetFiles(128), std::vector<std::string>{});
    EXPECT_TRUE(clipboard_.HasText());
    std::optional<std::string> got = clipboard_.GetText();
    ASSERT_TRUE(got.has_value()) << clipboard_.LastError();
    EXPECT_EQ(got->size(), text.size());
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of text.
    EXPECT_TRUE(*got == text);
    // Only what it offers, the text once.
    const std::vector<std::string> asked = owner.asked();
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "UTF8_STRING"), 1);
    // Apart from the TARGETS requests exactly one is left, the text: two TARGETS and one
    // UTF8_STRING satisfy 2 + 1 = 3.
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "TARGETS") + 1, static_cast<long>(asked.size()));
    // Nobody is left waiting on us.
    EXPECT_FALSE(owner.in_transfer());
    EXPECT_EQ(owner.finished_transfers(), row.options.piece_bytes != 0 ? 1 : 0);
  }
}

TEST_F(X11ClipboardTest, PiecedTransfersAreBoundedInTimeAndSize) {
  {
    SCOPED_TRACE("an owner that stops sending");
    // The owner sends three pieces of 64 KiB, 192 KiB of the 1 MiB, and then falls silent while
    // its connection stays open, so only a time limit can end the read.
    TextOwner owner(BigText(1024 * 1024), Serving(false, 64 * 1024, 3));
    ASSERT_TRUE(owner.owns());
    const auto start = Clock::now();
    EXPECT_EQ(clipboard_.GetText(), std::nullopt);
    // Well above the 5 s of kTransferWait, so a busy machine does not fail the test, yet a read
    // without a limit does.
    EXPECT_LT(Clock::now() - start, 15s);
    EXPECT_NE(clipboard_.LastError().find("stalled"), std::string::npos) << clipboard_.LastError();
  }
  {
    SCOPED_TRACE("a file list beyond the limit");
    std::string list;
    while (list.size() <= 5 * 1024 * 1024) list += "file:///srv/" + std::to_string(list.size()) + "\r\n";
    TextOwner owner(list, Serving(false, 256 * 1024, 0, {"text/uri-list"}));
    ASSERT_TRUE(owner.owns());
    // The limit of 1048576 paths is far more than the roughly 250000 lines of this list. The
    // refusal therefore comes from kMaxListBytes, 4 MiB against a list of over 5 MiB.
    EXPECT_EQ(clipboard_.GetFiles(1u << 20), std::nullopt);
    // The rest was still taken off, so the owner finished and answers again.
    EXPECT_EQ(owner.finished_transfers(), 1);
    EXPECT_FALSE(owner.in_transfer());
    EXPECT_TRUE(clipboard_.HasText());
  }
}

TEST_F(X11ClipboardTest, FiveMebibytesCopiedWithXclipAreReadAfterTheFileCheck) {
  const std::string text = BigText(5 * 1024 * 1024);
  testing::ChildProcess writer = CopyWithXclip(text);
  // The counter starts at 1, so a higher value means that xclip has taken the selection; before
  // that the file check would find no owner to ask.
  ASSERT_TRUE(PollUntil([&] { return clipboard_.ChangeCount() > 1; }));
  std::optional<std::vector<std::string>> files;
  // nullopt means the read failed, so it is tried again; an empty list is a valid answer and ends
  // the wait.
  ASSERT_TRUE(PollUntil([&] { return (files = clipboard_.GetFiles(128)).has_value(); }));
  EXPECT_EQ(*files, std::vector<std::string>{});
  EXPECT_TRUE(clipboard_.HasText());
  // A single attempt with no retry: the file check before it must not have left xclip busy with an
  // unfinished transfer.
  std::optional<std::string> got = clipboard_.GetText();
  ASSERT_TRUE(got.has_value()) << clipboard_.LastError();
  EXPECT_EQ(got->size(), text.size());
  EXPECT_TRUE(*got == text);
  writer.Stop();
}

}  // namespace
}  // namespace brennvale
