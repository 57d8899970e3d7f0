#pragma once

#include <cstdint>

#include "gui/stream/stream_window_resolution_sync.h"
#include "gui/stream/view/stream_view.h"

namespace brennvale::app {

// The shown display's sizes for the resolution chooser; the view keeps the
// list so that a pick indexes what the window shows. now in SDL ticks.
StreamResolutionInputs ReadStreamViewResolutions(StreamView& view, int32_t shown_display, uint64_t now_ms);

}  // namespace brennvale::app
