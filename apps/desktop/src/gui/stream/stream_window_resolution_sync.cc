#include "gui/stream/stream_window_resolution_sync.h"

#include <mutex>

#include "gui/stream/statistics_format.h"
#include "i18n/translation.h"
#include "runtime/remote_session.h"

namespace brennvale {

StreamResolutionInputs ReadStreamResolutions(gui_detail::RemoteSession& session, int32_t shown_display,
                                             uint64_t now_ms) {
  StreamResolutionInputs in;
  std::lock_guard lock(session.display_lock);
  if (session.resolution_pending && now_ms > session.resolution_sent_at &&
      now_ms - session.resolution_sent_at > kResolutionAnswerMs) {
    session.resolution_pending = false;
    session.resolution_failed = true;
  }
  in.pending = session.resolution_pending;
  in.failed = session.resolution_failed;
  for (const DisplayResolutionEntry& e : session.display_resolutions) {
    if (e.display_id != shown_display) continue;
    in.listed = true;
    in.display_key = e.display_key;
    for (const DisplaySize& size : e.modes) {
      if (size.width == e.width && size.height == e.height) in.current = int32_t(in.sizes.size());
      in.sizes.emplace_back(uint32_t(size.width), uint32_t(size.height));
    }
    break;
  }
  return in;
}

void SyncStreamWindowResolutions(ui::StreamWindow& window, const StreamResolutionInputs& in, bool connected,
                                 bool view_only, int32_t language) {
  std::vector<ui::SharedString> labels;
  labels.reserve(in.sizes.size());
  for (const auto& [width, height] : in.sizes) labels.emplace_back(FormatResolution(width, height));
  // A new model each time would rebuild the open list's rows.
  if (window.get_resolution_model() != labels) window.set_resolution_model(labels);
  const bool available = connected && !in.sizes.empty();
  window.set_resolution_available(available);
  window.set_resolution_menu_enabled(available && !view_only && !in.pending);
  window.set_resolution_index(in.current);
  window.set_resolution_error_text(in.failed ? LocalizeText("video_settings_failed", language) : "");
}

}  // namespace brennvale
