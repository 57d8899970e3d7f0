/*
 * Decides, tick by tick, when an idle program's memory is given back, and gives it back. Due()
 * puts the rule for hidden windows on top of DueAfterSessions(), which follows the sessions and
 * the start-up; a timer at the zero time point is one not yet started. Due() clears its state as
 * it reports a reason, so the caller must pass that reason to ReleaseIdleMemory() at once: the
 * next tick no longer reports it.
 */
#include "runtime/idle_memory.h"

#include <malloc.h>

#include "logging/app_logger.h"

namespace brennvale {

IdleMemoryRelease::Why IdleMemoryRelease::Due(bool busy, Clock::time_point now, bool hidden) {
  const Why why = DueAfterSessions(busy, now);
  if (busy || !hidden) {
    hidden_released_ = false;
    hidden_since_ = {};
    return why;
  }
  // Any release made while hidden covers the hiding's too.
  if (why != Why::kNone || hidden_released_) {
    hidden_released_ = true;
    return why;
  }
  // The first hidden tick only starts the timer: hidden at 5000 ms, the release is due from 7000
  // ms on.
  if (hidden_since_ == Clock::time_point{}) {
    hidden_since_ = now;
    return Why::kNone;
  }
  if (now - hidden_since_ < kQuiet) return Why::kNone;
  hidden_released_ = true;
  return Why::kWindowsHidden;
}

IdleMemoryRelease::Why IdleMemoryRelease::DueAfterSessions(bool busy, Clock::time_point now) {
  if (busy) {
    armed_ = Why::kSessionsEnded;
    idle_since_ = {};
    if (!start_up_pending_) return Why::kNone;
    if (busy_since_ == Clock::time_point{}) {
      busy_since_ = now;
      return Why::kNone;
    }
    if (now - busy_since_ < kSessionSettled) return Why::kNone;
    start_up_pending_ = false;
    busy_since_ = {};
    return Why::kStartUpDuringSession;
  }
  // A pause starts the settling anew: busy again at 9500 ms, the start-up's release waits until
  // 19500 ms, however long the session before the pause ran.
  busy_since_ = {};
  if (armed_ == Why::kNone && !start_up_pending_) return Why::kNone;
  if (idle_since_ == Clock::time_point{}) {
    idle_since_ = now;
    return Why::kNone;
  }
  if (now - idle_since_ < kQuiet) return Why::kNone;
  // After a session, its release covers the start-up's too.
  const Why why = armed_ == Why::kSessionsEnded ? armed_ : Why::kStartUp;
  armed_ = Why::kNone;
  start_up_pending_ = false;
  idle_since_ = {};
  return why;
}

void ReleaseIdleMemory(IdleMemoryRelease::Why why, const std::function<void()>& collect) {
  if (why == IdleMemoryRelease::Why::kNone) return;
  // The collection first: what it frees is then trimmed too.
  if (collect && why != IdleMemoryRelease::Why::kStartUpDuringSession) collect();
  malloc_trim(0);
  if (why == IdleMemoryRelease::Why::kStartUp || why == IdleMemoryRelease::Why::kStartUpDuringSession) {
    BV_LOG_INFO("Memory of the start-up given back");
  } else if (why == IdleMemoryRelease::Why::kWindowsHidden) {
    BV_LOG_INFO("Memory of the hidden windows given back");
  } else {
    BV_LOG_INFO("Memory of the ended sessions given back");
  }
}

}  // namespace brennvale
