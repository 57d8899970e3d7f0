#pragma once

namespace brennvale {

// The privacy display guard process ("--mac-privacy-display-guard"), on the
// socket its parent left at descriptor 3: 1 when it cannot set itself up,
// 0 otherwise.
int RunPrivacyDisplayGuard();

}  // namespace brennvale
