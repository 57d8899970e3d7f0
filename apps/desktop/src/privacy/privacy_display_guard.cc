#include "privacy/privacy_display_guard.h"

#include "logging/app_logger.h"

namespace brennvale {

int RunPrivacyDisplayGuard() {
  // There is no virtual-display backend on this platform yet, so the guard
  // cannot isolate the desktop; the privacy controller sees the failure.
  BV_LOG_ERROR("Privacy display guard is not available: no virtual display backend");
  return 1;
}

}  // namespace brennvale
