#include "platform/linux/clipboard/x11_file_paste.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "base/unique_fd.h"
#include "logging/app_logger.h"
#include "platform/linux/clipboard/x11_clipboard.h"

namespace brennvale {
namespace fs = std::filesystem;
using clipboard::ClipboardFilePromise;

namespace {

constexpr char kPlaceholderPrefix[] = ".brennvale-paste-";
constexpr char kReceivingPrefix[] = ".brennvale-receiving-";
constexpr size_t kMaxTokenRead = 128;
constexpr uint32_t kFileEvents = IN_CLOSE_WRITE | IN_MOVED_TO;
constexpr uint32_t kFolderEvents = IN_CREATE | IN_MOVED_TO;
constexpr size_t kWatchCeiling = 2048;
constexpr size_t kWatchFallback = 2048;

std::atomic<int> running_workers{0};
std::atomic<bool> full_logged{false};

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

// A regular file of ours in `directory`, not the placeholder itself, holding
// exactly the token: what a file manager makes when it pastes the placeholder.
bool IsPlaceholderCopy(int directory, const std::string& name, const PasteState& state) {
  UniqueFd file(::openat(directory, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  struct stat info {};
  if (file.Get() < 0 || ::fstat(file.Get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid() ||
      (info.st_dev == state.placeholder_device && info.st_ino == state.placeholder_inode) ||
      static_cast<size_t>(info.st_size) != state.token.size()) {
    return false;
  }
  char content[kMaxTokenRead];
  const ssize_t got = ::read(file.Get(), content, sizeof content);
  return got >= 0 && std::string(content, static_cast<size_t>(got)) == state.token;
}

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
  struct Folder {
    std::string path;
    int depth = 0;
    dev_t device = 0;
    ino_t inode = 0;
  };
  enum class Added { kWatched, kKnown, kFull, kFailed };

  std::shared_ptr<PasteState> state;
  int inotify = -1;
  int staging_watch = -1;  // reads of the placeholder only
  size_t max_watches = 0;
  int max_depth = 0;
  std::map<int, Folder> watches;  // descriptor -> folder
  // Folders walked, so one reached by two roots or paths is watched once.
  std::set<std::pair<dev_t, ino_t>> seen;
  // Folders found but not watched (hidden, too deep, or the set was full).
  std::vector<std::string> unwatched;
  // Something read the placeholder or events were lost: a copy may sit where
  // no watch saw it.
  bool maybe_unseen = false;
  uint64_t serial = 0;

  ~Installed() {
    if (state) state->promise->Close();
    if (inotify >= 0) {
      if (state) {
        DrainEvents();
        if (maybe_unseen) Sweep();
      }
      ::close(inotify);
    }
  }

  void Unwatched(std::string folder) {
    if (unwatched.size() < kMaxSweptFolders) unwatched.push_back(std::move(folder));
  }

  Added Watch(const std::string& folder, int depth) {
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return Added::kFailed;
    if (seen.count({info.st_dev, info.st_ino}) != 0) return Added::kKnown;
    int wd = -1;
    if (watches.size() < max_watches) {
      wd = inotify_add_watch(inotify, folder.c_str(), kFileEvents | kFolderEvents | IN_ONLYDIR);
      if (wd < 0 && errno != ENOSPC) return Added::kFailed;
    }
    if (wd < 0) {
      if (!full_logged.exchange(true)) {
        BV_LOG_INFO("Clipboard paste watches are full at {} folders; pastes further away are not seen",
                    watches.size());
      }
      return Added::kFull;
    }
    seen.insert({info.st_dev, info.st_ino});
    watches[wd] = {folder, depth, info.st_dev, info.st_ino};
    return Added::kWatched;
  }

  // Breadth first below each root, not following links. Hidden folders and
  // those below the depth are not watched (hidden ones are mostly caches).
  void WatchTree(std::deque<std::pair<std::string, int>> queue) {
    while (!queue.empty()) {
      auto [folder, depth] = std::move(queue.front());
      queue.pop_front();
      const Added added = Watch(folder, depth);
      if (added == Added::kFull) Unwatched(folder);
      if (added != Added::kWatched) continue;
      std::error_code error;
      for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        std::error_code ignored;
        if (it->is_symlink(ignored) || !it->is_directory(ignored)) continue;
        const std::string name = it->path().filename().string();
        if (name.empty() || name[0] == '.' || depth >= max_depth) {
          Unwatched(it->path().string());
        } else {
          queue.emplace_back(it->path().string(), depth + 1);
        }
      }
    }
  }

  // Events not polled before the offer ended: copies they report were never
  // handled, and a read of the placeholder may have been the start of one.
  void DrainEvents() {
    alignas(inotify_event) char buffer[16384];
    ssize_t n = 0;
    while ((n = ::read(inotify, buffer, sizeof buffer)) > 0) {
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        if ((event->mask & IN_Q_OVERFLOW) != 0) maybe_unseen = true;
        if (event->len == 0) continue;
        const std::string name = event->name;
        if (name.rfind(state->placeholder_name, 0) != 0) continue;
        maybe_unseen = true;
        const auto watch = watches.find(event->wd);
        if (watch != watches.end()) Unwatched(watch->second.path);
      }
    }
  }

  // Removes copies of the placeholder from the folders no watch covered.
  void Sweep() {
    for (const std::string& folder : unwatched) {
      DIR* listing = ::opendir(folder.c_str());
      if (!listing) continue;
      std::vector<std::string> copies;
      while (const dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (name.rfind(state->placeholder_name, 0) == 0 && IsPlaceholderCopy(::dirfd(listing), name, *state)) {
          copies.push_back(name);
        }
      }
      for (const std::string& name : copies) ::unlinkat(::dirfd(listing), name.c_str(), 0);
      ::closedir(listing);
    }
  }
};

X11FilePaste::X11FilePaste(X11Clipboard& clipboard, Options options)
    : clipboard_(clipboard), options_(std::move(options)) {}

X11FilePaste::~X11FilePaste() { Withdraw(); }

int X11FilePaste::RunningWorkers() { return running_workers.load(); }

std::vector<std::string> X11FilePaste::DefaultWatchRoots() {
  std::vector<std::string> roots;
  const char* home_env = getenv("HOME");
  const std::string home = home_env ? home_env : "";
  if (!home.empty()) {
    // The user's own folders first: they are where pastes mostly go, even
    // when they live outside the home folder.
    const char* config = getenv("XDG_CONFIG_HOME");
    std::ifstream dirs((config && *config ? fs::path(config) : fs::path(home) / ".config") / "user-dirs.dirs");
    for (std::string line; std::getline(dirs, line);) {
      const size_t equals = line.find('=');
      if (equals == std::string::npos) continue;
      const std::string key = line.substr(0, equals);
      std::string value = line.substr(equals + 1);
      if (key.size() <= 8 || key.rfind("XDG_", 0) != 0 || key.compare(key.size() - 4, 4, "_DIR") != 0) continue;
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      if (value.rfind("$HOME", 0) == 0) value = home + value.substr(5);
      if (!value.empty() && value[0] == '/') roots.push_back(value);
    }
    roots.push_back(home);
  }
  const char* user_env = getenv("USER");
  std::string user = user_env ? user_env : "";
  if (user.empty()) {
    passwd entry {};
    passwd* found = nullptr;
    char buffer[4096];
    if (getpwuid_r(::geteuid(), &entry, buffer, sizeof buffer, &found) == 0 && found) user = found->pw_name;
  }
  if (!user.empty()) {
    roots.push_back("/media/" + user);
    roots.push_back("/run/media/" + user);
  }
  roots.push_back("/mnt");
  roots.push_back("/tmp");
  return roots;
}

size_t X11FilePaste::DefaultMaxWatches() {
  std::ifstream in("/proc/sys/fs/inotify/max_user_watches");
  long long limit = 0;
  if (!(in >> limit) || limit < 2) return kWatchFallback;
  return std::min(kWatchCeiling, static_cast<size_t>(limit / 2));
}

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
  installed->max_watches = options_.max_watches > 0 ? options_.max_watches : DefaultMaxWatches();
  installed->max_depth = options_.max_depth;
  installed->inotify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (installed->inotify < 0) return false;
  // The placeholder's own folder tells when something reads the placeholder;
  // without that every offer ends with a sweep.
  installed->staging_watch = inotify_add_watch(installed->inotify, folder.c_str(), IN_OPEN | IN_ONLYDIR);
  installed->maybe_unseen = installed->staging_watch < 0;
  struct stat staging {};
  if (::stat(folder.c_str(), &staging) == 0) installed->seen.insert({staging.st_dev, staging.st_ino});
  std::deque<std::pair<std::string, int>> roots;
  for (const std::string& root : options_.watch_roots.empty() ? DefaultWatchRoots() : options_.watch_roots) {
    roots.emplace_back(root, 0);
  }
  installed->WatchTree(std::move(roots));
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
      if ((event->mask & IN_Q_OVERFLOW) != 0) installed.maybe_unseen = true;
      const PasteState& state = *installed.state;
      if (event->wd == installed.staging_watch) {
        if ((event->mask & IN_OPEN) != 0 && event->len != 0 && state.placeholder_name == event->name) {
          installed.maybe_unseen = true;
        }
        continue;
      }
      const auto watch = installed.watches.find(event->wd);
      if (watch == installed.watches.end()) continue;
      if ((event->mask & IN_IGNORED) != 0) {
        // The folder went away; its slot is free for another.
        installed.seen.erase({watch->second.device, watch->second.inode});
        installed.watches.erase(watch);
        continue;
      }
      if (event->len == 0) continue;
      const std::string name = event->name;
      const std::string folder = watch->second.path;
      const int depth = watch->second.depth;
      if ((event->mask & IN_ISDIR) != 0) {
        if ((event->mask & kFolderEvents) == 0) continue;
        // A new folder is walked too, so folders made inside it before its
        // watch came are not missed.
        const std::string path = (fs::path(folder) / name).string();
        if (name[0] == '.' || depth >= options_.max_depth) {
          installed.Unwatched(path);
        } else {
          installed.WatchTree({{path, depth + 1}});
        }
        continue;
      }
      if ((event->mask & kFileEvents) == 0) continue;
      if (name.rfind(state.placeholder_name, 0) != 0 || !state.promise->IsOpen()) continue;
      UniqueFd directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (directory.Get() < 0) continue;
      if (!IsPlaceholderCopy(directory.Get(), name, state) || ::unlinkat(directory.Get(), name.c_str(), 0) != 0) {
        continue;
      }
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
