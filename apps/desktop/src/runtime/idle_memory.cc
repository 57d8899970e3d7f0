#include "runtime/idle_memory.h"

#include <malloc.h>

#include "logging/app_logger.h"

namespace brennvale {

bool IdleMemoryRelease::Due(bool busy, Clock::time_point now) {
  if (busy) {
    armed_ = true;
    idle_since_ = {};
    return false;
  }
  if (!armed_) return false;
  if (idle_since_ == Clock::time_point{}) {
    idle_since_ = now;
    return false;
  }
  if (now - idle_since_ < kQuiet) return false;
  armed_ = false;
  idle_since_ = {};
  return true;
}

void ReleaseIdleMemory(const std::function<void()>& collect) {
  // The collection first: what it frees is then trimmed too.
  if (collect) collect();
  malloc_trim(0);
  BV_LOG_INFO("Memory of the ended sessions given back");
}

}  // namespace brennvale
