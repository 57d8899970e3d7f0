#pragma once

// When a finished session's memory is handed back: once per idle spell, a
// quiet moment after the last session, controller or clean-up went, so the
// windows and the media library's threads have let go of what they held.
// The pixel buffers given to the UI stay until the script engine collects
// them, and freed blocks stay in the allocator's arenas until trimmed; an
// idle program otherwise kept a session's worth of both. The start-up's own
// garbage (the markup's compilation leaves some 40 MB of freed blocks) goes
// the same way a quiet moment after the start, unless a session came first.

#include <chrono>
#include <functional>

namespace brennvale {

class IdleMemoryRelease {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kQuiet{2};

  enum class Why { kNone, kStartUp, kSessionsEnded };

  // One tick; `busy` whether anything of a session is still there. Not
  // kNone on the one tick at which the memory is to be released.
  Why Due(bool busy, Clock::time_point now);

 private:
  Why armed_ = Why::kStartUp;  // what the next release gives back
  Clock::time_point idle_since_{};
};

// Collects the UI's garbage (when `collect` is set) and trims the allocator.
void ReleaseIdleMemory(IdleMemoryRelease::Why why, const std::function<void()>& collect);

}  // namespace brennvale
