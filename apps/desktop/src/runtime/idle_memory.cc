#include "runtime/idle_memory.h"

#include <malloc.h>

#include "logging/app_logger.h"

namespace brennvale {

IdleMemoryRelease::Why IdleMemoryRelease::Due(bool busy, Clock::time_point now) {
  if (busy) {
    armed_ = Why::kSessionsEnded;
    idle_since_ = {};
    return Why::kNone;
  }
  if (armed_ == Why::kNone) return Why::kNone;
  if (idle_since_ == Clock::time_point{}) {
    idle_since_ = now;
    return Why::kNone;
  }
  if (now - idle_since_ < kQuiet) return Why::kNone;
  const Why why = armed_;
  armed_ = Why::kNone;
  idle_since_ = {};
  return why;
}

void ReleaseIdleMemory(IdleMemoryRelease::Why why, const std::function<void()>& collect) {
  if (why == IdleMemoryRelease::Why::kNone) return;
  // The collection first: what it frees is then trimmed too.
  if (collect) collect();
  malloc_trim(0);
  if (why == IdleMemoryRelease::Why::kStartUp) {
    BV_LOG_INFO("Memory of the start-up given back");
  } else {
    BV_LOG_INFO("Memory of the ended sessions given back");
  }
}

}  // namespace brennvale
