#pragma once

namespace brennvale {

// The privacy display guard process ("--mac-privacy-display-guard"): 0 after
// a normal run, 1 on failure.
int RunPrivacyDisplayGuard();

}  // namespace brennvale
