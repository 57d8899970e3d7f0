#pragma once

// The paste of received clipboard files on X11. Publishing a promise puts a
// placeholder file on the CLIPBOARD (as text/uri-list and GNOME's copied
// files) and watches a bounded set of folders with inotify: the home folder
// and the XDG user folders, the user's mounted media and /tmp, each some
// levels deep. When a file manager pastes the placeholder, its copy shows up
// in one of them: the copy is deleted, the promise is requested and waited
// for on a worker of its own, and the received files are copied into that
// folder under their own names, or "stem (n).ext" when a name is taken. A
// copy made where no watch reached is removed when the offer ends, from the
// folders the walk found but could not watch. Publish, Withdraw, IsShown and
// Poll run on the main thread.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "clipboard/clipboard_file_promise.h"

namespace brennvale {

class X11Clipboard;

// "stem (n).ext" for n of 1 and up; the name itself for 0.
std::string PasteCollisionName(const std::string& name, int n);

class X11FilePaste {
 public:
  static constexpr int kMaxWorkers = 16;
  static constexpr int kMaxCollisionNumber = 9999;
  // Folders kept for the sweep at the end of an offer.
  static constexpr size_t kMaxSweptFolders = 1024;

  struct Options {
    // The folders watched with their subfolders; empty is DefaultWatchRoots().
    std::vector<std::string> watch_roots;
    size_t max_watches = 0;  // 0 is DefaultMaxWatches()
    int max_depth = 6;       // levels of subfolders below a root
    // Where the placeholder's folder is made; empty is the system's.
    std::string temp_directory;
  };

  // The XDG user folders, the home folder, /media/$USER, /run/media/$USER,
  // /mnt and /tmp, in that order.
  static std::vector<std::string> DefaultWatchRoots();
  // Half the user's inotify limit, at most 2048, so other programs keep theirs
  // and the walk on the main thread stays short.
  static size_t DefaultMaxWatches();

  X11FilePaste(X11Clipboard& clipboard, Options options);
  ~X11FilePaste();
  X11FilePaste(const X11FilePaste&) = delete;
  X11FilePaste& operator=(const X11FilePaste&) = delete;

  // Sets the reason to 3 at once and to 0 on success.
  bool Publish(std::shared_ptr<clipboard::ClipboardFilePromise> promise, int* reason);
  // Clears the clipboard when nothing was copied since, then forgets the
  // promise (closing it).
  void Withdraw();
  bool IsShown(const std::shared_ptr<clipboard::ClipboardFilePromise>& promise);
  // Reads the watch events and starts the pastes they show.
  void Poll();

  // The placeholder of the current publish; empty without one.
  std::string placeholder_path() const;
  size_t watch_count() const;
  // Paste workers still running for any publish.
  static int RunningWorkers();

 private:
  struct Installed;
  X11Clipboard& clipboard_;
  const Options options_;
  std::unique_ptr<Installed> installed_;
};

}  // namespace brennvale
