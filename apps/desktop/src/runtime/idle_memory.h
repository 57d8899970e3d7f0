#pragma once

// When a finished session's memory is handed back: once per idle spell, a
// quiet moment after the last session, controller or clean-up went, so the
// windows and the media library's threads have let go of what they held.
// The pixel buffers given to the UI stay until the script engine collects
// them, and freed blocks stay in the allocator's arenas until trimmed; an
// idle program otherwise kept a session's worth of both. The start-up's own
// garbage (the markup's compilation leaves some 40 MB of freed blocks) goes
// the same way a quiet moment after the start. When a session came first,
// its freed blocks are trimmed once the session has settled: a host that
// takes a connection right after its start would keep them for the whole
// session otherwise. The UI's collection then waits for the session's end,
// since it also lets go of the markup the session's windows may need again.
// A program whose windows are all hidden (its main window closed into the
// status item or minimised, as a host waits most of the day) gives back the
// same a quiet moment after they went: what the windows had drawn, and the
// markup compiled for windows since closed.

#include <chrono>
#include <functional>

namespace brennvale {

class IdleMemoryRelease {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kQuiet{2};
  // How long a session that came before the start-up's release runs before
  // that release is made during it: its connection and first pictures are
  // long done by then.
  static constexpr std::chrono::seconds kSessionSettled{10};

  enum class Why { kNone, kStartUp, kStartUpDuringSession, kSessionsEnded, kWindowsHidden };

  // One tick; `busy` whether anything of a session is still there, `hidden`
  // whether none of the program's windows is on the screen. Not kNone on the
  // one tick at which the memory is to be released.
  Why Due(bool busy, Clock::time_point now, bool hidden = false);

 private:
  Why DueAfterSessions(bool busy, Clock::time_point now);

  Why armed_ = Why::kNone;  // kSessionsEnded once a session was there
  bool start_up_pending_ = true;
  Clock::time_point idle_since_{}, busy_since_{};
  // Once per hiding: a release while the windows stay hidden is not made again.
  bool hidden_released_ = false;
  Clock::time_point hidden_since_{};
};

// Collects the UI's garbage (when `collect` is set; not during a session)
// and trims the allocator.
void ReleaseIdleMemory(IdleMemoryRelease::Why why, const std::function<void()>& collect);

}  // namespace brennvale
