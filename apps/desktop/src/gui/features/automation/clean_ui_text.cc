#include <string>

#include "gui/features/automation/desktop_snapshot.h"
#include "trust/json_safe_text.h"

namespace brennvale {

// One cleaning for every text read from the accessibility layer, so an
// ill-formed sequence becomes a single U+FFFD wherever it appears.
std::string CleanUiText(const std::string& text, size_t limit) { return JsonSafeText(text, limit); }

}  // namespace brennvale
