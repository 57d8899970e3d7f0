#pragma once

// The stream window's texts (the StreamStrings global every window
// carries) in a language, and the translate-to-text helper of the stream
// window code. Main thread only.

#include <cstdint>
#include <string>
#include <string_view>

#include "gui/ui_runtime/component_backend.h"

namespace brennvale {

// Rewrites the 71 stream texts of one window: a main window, a stream
// window or a display window (they differ only in their backend).
void ApplyStreamStrings(ui::ComponentBackend& window, int32_t language);

// A Chinese source text in the configured language.
std::string TranslateToSharedString(std::string_view source, int32_t language);

}  // namespace brennvale
