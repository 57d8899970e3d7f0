#include "platform/linux/privacy/privacy_display_guard.h"

#include "platform/linux/privacy/display_guard_process.h"

namespace brennvale {

int RunPrivacyDisplayGuard() { return RunX11DisplayGuard(); }

}  // namespace brennvale
