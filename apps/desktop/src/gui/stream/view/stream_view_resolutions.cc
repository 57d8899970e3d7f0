#include "gui/stream/view/stream_view_resolutions.h"

#include <algorithm>

namespace brennvale::app {

StreamResolutionInputs ReadStreamViewResolutions(StreamView& view, int32_t shown_display, uint64_t now_ms) {
  StreamResolutionInputs in = ReadStreamResolutions(view.session(), shown_display, now_ms);
  view.display_index = uint32_t(std::max(shown_display, 0));
  view.display_entry.key = in.display_key;
  view.display_entry.resolutions = in.sizes;
  return in;
}

}  // namespace brennvale::app
