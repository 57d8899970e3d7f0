#include "platform/linux/clipboard/x11_file_paste.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <system_error>
#include <thread>
#include <utility>

#include "logging/app_logger.h"
#include "platform/linux/clipboard/x11_clipboard.h"
#include "shell/unique_fd.h"

namespace brennvale {
namespace fs = std::filesystem;
using clipboard::ClipboardFilePromise;

namespace {

constexpr char kPlaceholderPrefix[] = ".brennvale-paste-";
constexpr char kReceivingPrefix[] = ".brennvale-receiving-";
constexpr size_t kMaxTokenRead = 128;
constexpr uint32_t kFileEvents = IN_CLOSE_WRITE | IN_MOVED_TO;
constexpr uint32_t kFolderEvents = IN_CREATE | IN_MOVED_TO;

std::atomic<int> running_workers{0};

std::string NewUuid() {
  unsigned char bytes[16] = {};
  std::ifstream random("/dev/urandom", std::ios::binary);
  random.read(reinterpret_cast<char*>(bytes), sizeof bytes);
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 15];
  }
  return out;
}

bool CopyData(int in, int out) {
  char block[65536];
  while (true) {
    const ssize_t n = ::read(in, block, sizeof block);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, block + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      done += w;
    }
  }
}

// Moves `from` to `to` in one folder unless `to` exists; errno says why not.
bool RenameExclusive(int directory, const std::string& from, const std::string& to) {
  if (::renameat2(directory, from.c_str(), directory, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without the flag: a hard link refuses an existing name too.
  if (::linkat(directory, from.c_str(), directory, to.c_str(), 0) != 0) return false;
  ::unlinkat(directory, from.c_str(), 0);
  return true;
}

}  // namespace

std::string PasteCollisionName(const std::string& name, int n) {
  if (n == 0) return name;
  const fs::path path(name);
  return path.stem().string() + " (" + std::to_string(n) + ")" + path.extension().string();
}

// One publish: the promise, the placeholder and its private folder. The
// folder goes with the last holder (the slot or a paste worker).
struct PasteState {
  std::shared_ptr<ClipboardFilePromise> promise;
  std::string staging_directory;
  std::string placeholder_name;
  std::string token;
  dev_t placeholder_device = 0;
  ino_t placeholder_inode = 0;
  std::atomic<int> active_workers{0};

  ~PasteState() {
    if (staging_directory.empty()) return;
    std::error_code ignored;
    fs::remove_all(staging_directory, ignored);
  }
};

namespace {

// Copies every received file into the folder the placeholder was pasted in.
void RunPaste(std::shared_ptr<PasteState> state, int directory_fd, std::string uuid) {
  UniqueFd directory(directory_fd);
  const std::shared_ptr<const ClipboardFilePromise::Files> files = state->promise->Wait();
  const std::vector<clipboard::OfferedFile>& entries = state->promise->entries();
  for (size_t i = 0; files && i < files->paths.size() && i < entries.size(); ++i) {
    const std::string temporary = kReceivingPrefix + uuid + "-" + std::to_string(i);
    bool created = false;
    bool ok = false;
    {
      UniqueFd in(::open(files->paths[i].c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
      UniqueFd out(in.Get() < 0 ? -1
                          : ::openat(directory.Get(), temporary.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC,
                                     0600));
      created = out.Get() >= 0;
      ok = created && CopyData(in.Get(), out.Get()) && ::close(out.Release()) == 0;
    }
    if (ok) {
      ok = false;
      for (int n = 0; n <= X11FilePaste::kMaxCollisionNumber && !ok; ++n) {
        if (RenameExclusive(directory.Get(), temporary, PasteCollisionName(entries[i].name, n))) {
          ok = true;
        } else if (errno != EEXIST) {
          break;
        }
      }
    }
    if (!ok) {
      if (created) ::unlinkat(directory.Get(), temporary.c_str(), 0);
      state->promise->Fail();
      BV_LOG_WARN("Could not finish Finder clipboard file paste");
      break;
    }
  }
  state->active_workers.fetch_sub(1);
  running_workers.fetch_sub(1);
}

}  // namespace

// The installed promise: its state, the watch set and our clipboard write.
struct X11FilePaste::Installed {
  std::shared_ptr<PasteState> state;
  int inotify = -1;
  std::map<int, std::pair<std::string, int>> watches;  // descriptor -> folder, depth
  uint64_t serial = 0;

  ~Installed() {
    if (inotify >= 0) ::close(inotify);
    if (state) state->promise->Close();
  }

  void Watch(const std::string& folder, int depth, const Options& options) {
    if (watches.size() >= options.max_watches) return;
    const int wd = inotify_add_watch(inotify, folder.c_str(), kFileEvents | kFolderEvents | IN_ONLYDIR);
    if (wd >= 0) watches[wd] = {folder, depth};
  }

  // Breadth first below each root, skipping hidden folders and links.
  void WatchTree(const std::vector<std::string>& roots, const Options& options) {
    std::deque<std::pair<std::string, int>> queue;
    for (const std::string& root : roots) queue.emplace_back(root, 0);
    while (!queue.empty() && watches.size() < options.max_watches) {
      auto [folder, depth] = queue.front();
      queue.pop_front();
      Watch(folder, depth, options);
      if (depth >= options.max_depth) continue;
      std::error_code error;
      for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || name[0] == '.' || it->is_symlink(error) || !it->is_directory(error)) continue;
        queue.emplace_back(it->path().string(), depth + 1);
      }
    }
  }
};

X11FilePaste::X11FilePaste(X11Clipboard& clipboard, Options options)
    : clipboard_(clipboard), options_(std::move(options)) {}

X11FilePaste::~X11FilePaste() { Withdraw(); }

int X11FilePaste::RunningWorkers() { return running_workers.load(); }

std::string X11FilePaste::placeholder_path() const {
  if (!installed_) return {};
  return (fs::path(installed_->state->staging_directory) / installed_->state->placeholder_name).string();
}

size_t X11FilePaste::watch_count() const { return installed_ ? installed_->watches.size() : 0; }

bool X11FilePaste::Publish(std::shared_ptr<ClipboardFilePromise> promise, int* reason) {
  if (reason) *reason = 3;
  if (!promise || promise->entries().empty()) return false;
  Withdraw();
  auto state = std::make_shared<PasteState>();
  state->promise = promise;
  state->token = NewUuid();
  state->placeholder_name = kPlaceholderPrefix + state->token;
  std::error_code error;
  const fs::path base = options_.temp_directory.empty() ? fs::temp_directory_path(error) : fs::path(options_.temp_directory);
  if (error) return false;
  std::string folder = (base / "brennvale-paste-XXXXXX").string();
  if (!mkdtemp(folder.data())) return false;
  state->staging_directory = folder;
  const fs::path placeholder = fs::path(folder) / state->placeholder_name;
  {
    std::ofstream out(placeholder, std::ios::binary | std::ios::trunc);
    out << state->token;
    if (!out.flush()) return false;
  }
  struct stat info {};
  if (::stat(placeholder.c_str(), &info) != 0) return false;
  state->placeholder_device = info.st_dev;
  state->placeholder_inode = info.st_ino;

  auto installed = std::make_unique<Installed>();
  installed->state = state;  // from here a failure closes the promise
  installed->inotify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (installed->inotify < 0) return false;
  std::vector<std::string> roots = options_.watch_roots;
  if (roots.empty()) {
    if (const char* home = getenv("HOME"); home && *home) roots.push_back(home);
  }
  installed->WatchTree(roots, options_);
  if (installed->watches.empty()) return false;

  const std::string uri = FileUri(placeholder.string());
  installed->serial = clipboard_.SetData({{"text/uri-list", uri + "\r\n"},
                                          {"x-special/gnome-copied-files", "copy\n" + uri}});
  if (installed->serial == 0) return false;
  installed_ = std::move(installed);
  if (reason) *reason = 0;
  return true;
}

void X11FilePaste::Withdraw() {
  if (!installed_) return;
  clipboard_.ClearData(installed_->serial);
  installed_.reset();
}

bool X11FilePaste::IsShown(const std::shared_ptr<ClipboardFilePromise>& promise) {
  return installed_ && promise && installed_->state->promise == promise && clipboard_.StillOwns(installed_->serial);
}

void X11FilePaste::Poll() {
  if (!installed_) return;
  Installed& installed = *installed_;
  alignas(inotify_event) char buffer[16384];
  while (true) {
    const ssize_t n = ::read(installed.inotify, buffer, sizeof buffer);
    if (n <= 0) return;
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      const auto watch = installed.watches.find(event->wd);
      if (event->len == 0 || watch == installed.watches.end()) continue;
      const std::string name = event->name;
      const auto [folder, depth] = watch->second;
      if ((event->mask & IN_ISDIR) != 0) {
        // A new folder is watched too while the set has room.
        if ((event->mask & kFolderEvents) != 0 && name[0] != '.' && depth < options_.max_depth) {
          installed.Watch((fs::path(folder) / name).string(), depth + 1, options_);
        }
        continue;
      }
      if ((event->mask & kFileEvents) == 0) continue;
      const PasteState& state = *installed.state;
      if (name.rfind(state.placeholder_name, 0) != 0 || !state.promise->IsOpen()) continue;
      UniqueFd directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (directory.Get() < 0) continue;
      bool copy = false;
      {
        UniqueFd file(::openat(directory.Get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
        struct stat info {};
        if (file.Get() >= 0 && ::fstat(file.Get(), &info) == 0 && S_ISREG(info.st_mode) &&
            info.st_uid == ::geteuid() &&
            (info.st_dev != state.placeholder_device || info.st_ino != state.placeholder_inode) &&
            static_cast<size_t>(info.st_size) == state.token.size()) {
          char content[kMaxTokenRead];
          const ssize_t got = ::read(file.Get(), content, sizeof content);
          copy = got >= 0 && std::string(content, static_cast<size_t>(got)) == state.token;
        }
      }
      if (!copy || ::unlinkat(directory.Get(), name.c_str(), 0) != 0) continue;
      if (installed.state->active_workers.fetch_add(1) >= kMaxWorkers) {
        installed.state->active_workers.fetch_sub(1);
        continue;
      }
      running_workers.fetch_add(1);
      std::thread(RunPaste, installed.state, directory.Release(), NewUuid()).detach();
    }
  }
}

}  // namespace brennvale
