/*
 * Runs one file dialog request at a time, from the call through a posted task and a panel to a
 * single completion. The active request serves as the token: a task or panel answer that no longer
 * matches it is dropped. Open panels go back into a cache after use, which a delayed pre-warm can
 * also fill. The panels at the end each run a zenity process, read its output on a thread and post
 * the result back to the main loop.
 */
#include "platform/linux/window/file_dialogs.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace brennvale {

bool IsValidUtf8(const std::string& text) {
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(text[i]);
    size_t len = 0;
    uint32_t cp = 0;
    if (c < 0x80) { ++i; continue; }
    if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; }
    else return false;
    // A sequence cut off by the end of the text is invalid: E6 96 asks for three bytes and has
    // two.
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Smallest code point for each length, which rejects overlong forms: C0 AF decodes to 0x2F,
    // below the 0x80 needed for two bytes. The test below also refuses surrogates and values past
    // 0x10FFFF.
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

FileDialogs::FileDialogs(MainLoop& loop, FileDialogRunner& runner) : loop_(loop), runner_(runner) {}

FileDialogs::~FileDialogs() {
  *alive_ = false;
  // A request still open is answered with the empty path from inside the destructor, so whatever
  // its completion captures must outlive this object.
  CancelFileDialogs();
}

void FileDialogs::ShowOpenFileDialog(const std::string& title, Completion completion) {
  Request(std::make_shared<FileDialogRequest>(FileDialogRequest{title, std::move(completion), "", false, false, ""}));
}

void FileDialogs::ShowSaveFileDialog(const std::string& title, const std::string& default_name,
                                     Completion completion) {
  Request(std::make_shared<FileDialogRequest>(
      FileDialogRequest{title, std::move(completion), default_name, true, false, ""}));
}

void FileDialogs::ShowFolderDialog(const std::string& title, const std::string& start_folder,
                                   Completion completion) {
  Request(std::make_shared<FileDialogRequest>(
      FileDialogRequest{title, std::move(completion), "", false, true, start_folder}));
}

void FileDialogs::Request(std::shared_ptr<FileDialogRequest> request) {
  if (active_request_) {
    // The earlier dialog stays.
    if (request->completion) request->completion("");
    return;
  }
  // Set before the task is posted, so a second request made before the panel appears already finds
  // this one active.
  active_request_ = request;
  std::weak_ptr<bool> alive = alive_;
  loop_.Post([this, alive, request] {
    if (alive.lock()) ShowPanel(request);
  });
}

void FileDialogs::ShowPanel(const std::shared_ptr<FileDialogRequest>& request) {
  // The request was cancelled, and perhaps replaced, before the loop reached this task.
  if (active_request_ != request) return;
  FileDialogPanel::Options options;
  if (request->directory) {
    active_panel_ = runner_.CreatePanel();
    options.title = IsValidUtf8(request->title) ? request->title : "";
    options.directory = true;
    if (IsValidUtf8(request->start_folder)) options.start_folder = request->start_folder;
  } else if (request->save) {
    active_panel_ = runner_.CreatePanel();
    options.title = request->title;
    options.default_name = request->default_name;
    options.save = true;
    options.zip_only = true;
  } else {
    // Moving the cached panel out leaves the cache empty while the panel is shown.
    active_panel_ = cached_open_panel_ ? std::move(cached_open_panel_) : runner_.CreatePanel();
    options.title = IsValidUtf8(request->title) ? request->title : "";
    options.message = options.title;
  }
  // With no panel the request still has to be answered, or it would block every later one.
  if (!active_panel_) {
    Complete(request, nullptr, false, "");
    return;
  }
  FileDialogPanel* panel = active_panel_.get();
  std::weak_ptr<bool> alive = alive_;
  panel->Begin(options, [this, alive, request, panel](bool ok, std::string path) {
    if (alive.lock()) Complete(request, panel, ok, std::move(path));
  });
}

void FileDialogs::Complete(const std::shared_ptr<FileDialogRequest>& request, FileDialogPanel* panel, bool ok,
                           std::string path) {
  // Drops a late or repeated answer, since the request is no longer active after the first one or
  // after a cancel.
  if (active_request_ != request) return;
  if (!ok) path.clear();
  std::unique_ptr<FileDialogPanel> finished = std::move(active_panel_);
  if (finished && finished.get() == panel && !request->save && !request->directory)
    cached_open_panel_ = std::move(finished);
  // State is cleared before the completion runs, so the completion may itself ask for the next
  // dialog.
  active_request_.reset();
  Completion completion = std::move(request->completion);
  if (completion) completion(path);
}

void FileDialogs::PrewarmOpenPanel() {
  StopPrewarm();
  std::weak_ptr<bool> alive = alive_;
  prewarm_timer_ = loop_.StartTimer(std::chrono::seconds(1), [this, alive] {
    if (!alive.lock()) return;
    // Ends the timer at its first tick and sets prewarm_timer_ to 0, which wanted() relies on.
    StopPrewarm();
    const auto wanted = [&] { return prewarm_timer_ == 0 && !active_request_ && !cached_open_panel_; };
    if (!wanted()) return;
    auto panel = runner_.CreatePanel();
    // Asked again because a request or another pre-warm may have come in while the panel was made;
    // an unwanted panel is simply destroyed.
    if (wanted()) cached_open_panel_ = std::move(panel);
  });
}

// The loop keeps no timer of a pre-warm that is no longer wanted.
void FileDialogs::StopPrewarm() {
  if (prewarm_timer_ != 0) loop_.StopTimer(std::exchange(prewarm_timer_, 0));
}

void FileDialogs::CancelFileDialogs() {
  cached_open_panel_.reset();
  StopPrewarm();
  // The request is taken away before the panel is cancelled, so an answer the panel still gives
  // fails the check in Complete. The completion runs last, once, with all state cleared.
  std::shared_ptr<FileDialogRequest> request = std::move(active_request_);
  active_request_.reset();
  if (!request) return;
  if (std::unique_ptr<FileDialogPanel> panel = std::move(active_panel_)) panel->Cancel();
  Completion completion = std::move(request->completion);
  if (completion) completion("");
}

namespace {

// One zenity process: its answer is read on a thread of its own and handed
// to the main loop; Cancel and the destructor end the process.
class ZenityPanel : public FileDialogPanel {
 public:
  ZenityPanel(MainLoop& loop, std::string program) : loop_(loop), program_(std::move(program)) {}
  ~ZenityPanel() override {
    // The reader thread uses this object, so it must have ended before the members go. The join
    // waits until zenity has closed its output and exited.
    Cancel();
    if (reader_.joinable()) reader_.join();
  }

  void Begin(const Options& options, std::function<void(bool, std::string)> done) override {
    // A reused panel still holds its finished reader thread; assigning a new thread over a
    // joinable one would terminate the program.
    if (reader_.joinable()) {
      Cancel();
      reader_.join();
    }
    std::vector<std::string> args = {program_, "--file-selection", "--title=" + options.title};
    if (options.save) {
      args.push_back("--save");
      args.push_back("--confirm-overwrite");
      if (!options.default_name.empty()) args.push_back("--filename=" + options.default_name);
    }
    if (options.zip_only) args.push_back("--file-filter=ZIP archive | *.zip");
    if (options.directory) {
      args.push_back("--directory");
      // zenity opens in the folder a trailing slash names.
      if (!options.start_folder.empty())
        args.push_back("--filename=" + options.start_folder + (options.start_folder.back() == '/' ? "" : "/"));
    }
    int fds[2];
    // Close-on-exec keeps the pipe out of other child processes, where an open write end would
    // delay end of file. The dup2 onto standard output below clears the flag for zenity's copy.
    if (pipe2(fds, O_CLOEXEC) != 0) {
      // Failures are posted too, so the callback does not run inside Begin.
      loop_.Post([done] { done(false, ""); });
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    // These pointers refer to the strings in args, which must stay unchanged until the spawn
    // returns.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, program_.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write end must go, or the reader would never see end of file.
    close(fds[1]);
    if (rc != 0) {
      close(fds[0]);
      loop_.Post([done] { done(false, ""); });
      return;
    }
    {
      // Set before the reader starts, since the reader resets pid_ to 0 when the process has
      // ended.
      std::lock_guard lock(mutex_);
      pid_ = pid;
      cancelled_ = false;
    }
    reader_ = std::thread([this, fd = fds[0], pid, done = std::move(done)] {
      std::string out;
      char buf[4096];
      ssize_t n;
      while ((n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0) out.append(buf, size_t(n));
      }
      close(fd);
      int status = 0;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      bool cancelled;
      {
        // Clearing pid_ and reading cancelled_ under one lock means a Cancel either comes first
        // and suppresses the answer, or comes later and does nothing.
        std::lock_guard lock(mutex_);
        pid_ = 0;
        cancelled = cancelled_;
      }
      if (cancelled) return;
      while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
      // OK needs a normal exit with status 0 and a path; "/home/u/a.txt\n" has already lost its
      // newline here.
      const bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && !out.empty();
      loop_.Post([done, ok, out] { done(ok, ok ? out : ""); });
    });
  }

  void Cancel() override {
    std::lock_guard lock(mutex_);
    // Without this check kill would get 0, which signals the caller's whole process group.
    if (pid_ == 0) return;
    cancelled_ = true;
    kill(pid_, SIGTERM);
  }

 private:
  MainLoop& loop_;
  std::string program_;
  std::mutex mutex_;
  pid_t pid_ = 0;          // guarded by mutex_
  bool cancelled_ = false;  // guarded by mutex_
  std::thread reader_;
};

}  // namespace

ZenityFileDialogRunner::ZenityFileDialogRunner(MainLoop& loop, std::string program)
    : loop_(loop), program_(std::move(program)) {}

std::unique_ptr<FileDialogPanel> ZenityFileDialogRunner::CreatePanel() {
  // No process starts until Begin, so a cached or pre-warmed panel costs only this object.
  return std::make_unique<ZenityPanel>(loop_, program_);
}

}  // namespace brennvale
