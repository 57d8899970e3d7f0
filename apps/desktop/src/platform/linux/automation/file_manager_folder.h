#pragma once

// The folder a file manager's window shows, read through AT-SPI: the
// application whose process owns the X window under a point, its frame
// around that point, and in that frame the shown editable text field whose
// text is an absolute path to an existing folder (pcmanfm's location entry
// holds the full path of the folder it shows). What lies under the point
// narrows it: an entry of the file view that names a sub-folder gives that
// sub-folder, a tool bar or anything outside the file view gives none.
//
// Also the one way into libatspi for the whole process: its bus connection,
// its caches and its call time-out are process-wide and not safe to use from
// two threads, and the desktop automation (main thread) and the drop-folder
// lookup (its own worker) both use it.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

namespace brennvale {

// A rectangle in the root window's pixels.
struct ScreenRect {
  int x = 0, y = 0, width = 0, height = 0;
  bool Contains(int px, int py) const { return px >= x && py >= y && px < x + width && py < y + height; }
};

// Held by every use of libatspi. Recursive, so that a release on the
// holding thread goes at once.
std::recursive_timed_mutex& AtspiMutex();

// Holds AtspiMutex from construction, waiting until `deadline` at most, to
// destruction. On release it puts back the call time-out it found and drops
// the references others let go of meanwhile.
class AtspiLock {
 public:
  explicit AtspiLock(std::chrono::steady_clock::time_point deadline);
  ~AtspiLock();
  AtspiLock(const AtspiLock&) = delete;
  AtspiLock& operator=(const AtspiLock&) = delete;

  bool owns() const { return owns_; }

 private:
  bool owns_ = false;
  int call_ms_ = 0;
  int startup_ms_ = 0;
};

// libatspi's time-out for each call, and for a call to an application that
// is still starting. Only with AtspiMutex held: the holder's AtspiLock puts
// the earlier one back.
void SetAtspiTimeout(std::chrono::milliseconds call, std::chrono::milliseconds startup);

// Drops a reference to a libatspi object without waiting: at once when this
// thread can hold AtspiMutex now, else the holder drops it on release.
void AtspiRelease(void* object);

// libatspi set up once for the process: after a failed first set-up it
// answers "already done" with no bus, so every user asks here, with
// AtspiMutex held.
bool AtspiStarted();

// The folder's path as the window shows it at the point, or empty with `why`
// set. The accessibility bus is asked on a worker of its own: the caller
// waits no longer than `limit`, whether or not the bus, the application or
// the desktop automation holding libatspi answers.
std::string FileManagerFolderAt(int64_t pid, int x, int y, const ScreenRect& window, std::chrono::milliseconds limit,
                                std::string* why);

}  // namespace brennvale
