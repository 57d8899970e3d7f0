#pragma once

// What the main windows show of a self-update: the updater's state (1
// preparing, 2 waiting for the helper, 4 failed, anything else idle), its
// progress and error text, and whether the package held can be tried again.

#include <cstdint>
#include <string>

namespace brennvale {

struct UpdatePresentation {
  bool retry_available = false;
  bool in_progress = false;
  bool failed = false;
  std::string status_text;

  bool operator==(const UpdatePresentation&) const = default;
};

UpdatePresentation PresentUpdate(int32_t state, int32_t progress, bool retry_available, const std::string& error,
                                 int32_t language);

}  // namespace brennvale
