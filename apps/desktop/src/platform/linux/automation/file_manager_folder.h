#pragma once

// The folder a file manager's window shows, read through AT-SPI: the
// application whose process owns the X window under a point, its frame
// around that point, and in that frame the shown editable text field whose
// text is an absolute path to an existing folder (pcmanfm's location entry
// holds the full path of the folder it shows).

#include <chrono>
#include <cstdint>
#include <string>

namespace brennvale {

// A rectangle in the root window's pixels.
struct ScreenRect {
  int x = 0, y = 0, width = 0, height = 0;
  bool Contains(int px, int py) const { return px >= x && py >= y && px < x + width && py < y + height; }
};

// libatspi set up once for the process: after a failed first set-up it
// answers "already done" with no bus, so every user asks here.
bool AtspiStarted();

// The folder's path as the window shows it, or empty with `why` set. The
// accessibility bus is asked on a worker of its own: the caller waits no
// longer than `limit`, whether or not the bus or the application answers.
std::string FileManagerFolderAt(int64_t pid, int x, int y, const ScreenRect& window, std::chrono::milliseconds limit,
                                std::string* why);

}  // namespace brennvale
