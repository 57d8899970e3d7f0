#include "gui/stream/display_window_sync.h"

#include <algorithm>

#include "i18n/translation.h"
#include "remote_action/remote_action.h"
#include "runtime/remote_session.h"

namespace brennvale {

namespace {

constexpr std::chrono::seconds kNoFrameNotice{4};
constexpr std::chrono::milliseconds kRequestRetry{250};

void SetCursorView(DisplayWindowEntry& e, NativeView target, NativeStreamCursors* cursors) {
  if (e.cursor_view == target) return;
  if (e.cursor_view && cursors) cursors->RemoveNativeStreamCursor(e.cursor_view);
  e.window->set_native_cursor_image_shown(false);
  e.window->set_native_cursor_hidden(false);
  e.cursor_view = target;
}

int32_t ShownDisplay(const DisplayWindowsInputs& in) {
  return in.shown_display >= 0 && size_t(in.shown_display) < in.display_count ? in.shown_display : 0;
}

}  // namespace

std::string DisplaySelectionRequest(const std::vector<int32_t>& displays) {
  RemoteAction action;
  action.SetType(RemoteActionType::DisplayWindows);
  action.displays = displays;
  std::sort(action.displays.begin(), action.displays.end());
  action.separate_cursor = true;
  return SerializeRemoteAction(action);
}

DisplayWindowsInputs ReadDisplayWindowsInputs(gui_detail::RemoteSession& session, bool stream_window_restored,
                                              int32_t language) {
  DisplayWindowsInputs in;
  in.supports_display_windows = session.supports_display_windows.load();
  in.supports_display_input = session.supports_display_input.load();
  in.closing = session.closing.load();
  in.connected = session.connected.load();
  in.display_set_changed = session.display_windows_reset.exchange(false);
  {
    std::lock_guard lock(session.host_info_lock);
    in.display_count = session.remote_displays.size();
  }
  in.shown_display = session.selected_display.load();
  in.has_peer = session.peer.load() != nullptr;
  in.view_only = session.view_only.load();
  in.stream_window_restored = stream_window_restored;
  in.language = language;
  return in;
}

bool SelectInputDisplay(DisplaySwitchSequencer& sequencer, SorvanePeer* peer, InputDisplaySelector& selector,
                        int32_t display) {
  if (!peer || display < 0 || !sequencer.SelectDisplay(peer, display)) return false;
  sequencer.Flush(peer);
  selector.Select(display);
  selector.queued.clear();  // sent already
  return true;
}

DisplayWindowsContext BindDisplayWindowsContext(gui_detail::RemoteSession& session, SessionTextSend send,
                                                std::function<bool(DisplayWindowEntry&)> attach,
                                                std::function<void()> release_keyboard_target,
                                                NativeStreamCursors* native_cursors) {
  DisplayWindowsContext c;
  c.ensure_attached = std::move(attach);
  c.close_window = [](DisplayWindowEntry& e) {
    if (e.window) e.window->window().hide();
  };
  c.release_keyboard_target = std::move(release_keyboard_target);
  c.drop_frame_holder = [&session](int32_t display) { session.display_frames.Remove(display); };
  c.clear_frame_holders = [&session] { session.display_frames.Clear(); };
  c.flush_selection = [&session](const std::vector<int32_t>& queued) {
    SorvanePeer* peer = session.peer.load();
    if (!peer) return;
    for (const int32_t display : queued) session.sequencer.SelectDisplay(peer, display);
    session.sequencer.Flush(peer);
  };
  c.reset_selection = [&session] { session.sequencer.Reset(); };
  c.selection_acknowledged = [&session] { return session.sequencer.pending() == 0; };
  c.send_request = [&session, send = std::move(send)](const std::vector<int32_t>& displays) {
    return send && send(DisplaySelectionRequest(displays), session.control_label);
  };
  c.native_cursors = native_cursors;
  return c;
}

bool BeginDisplayWindowsPass(bool have_windows, DisplayRequests& requests, const DisplayWindowsInputs& in,
                             const DisplayWindowsContext& c) {
  const bool enabled = in.supports_display_windows && !in.closing && in.connected;
  InputDisplaySelector& selector = requests.selector;
  if (selector.selection >= 0 && (!enabled || in.supports_display_input || in.display_set_changed)) {
    selector.Reset();
    if (c.reset_selection) c.reset_selection();
  }
  if (in.display_set_changed) {
    requests.requested_displays.clear();
    if (!have_windows && c.clear_frame_holders) c.clear_frame_holders();
  }
  return have_windows || !requests.requested_displays.empty() || selector.selection >= 0;
}

bool KeepDisplayWindow(int32_t d, DisplayWindowEntry& e, const DisplayWindowsInputs& in,
                       const DisplayWindowsContext& c, std::chrono::steady_clock::time_point now,
                       std::vector<int32_t>& wanted) {
  const bool enabled = in.supports_display_windows && !in.closing && in.connected;
  const int32_t shown = ShownDisplay(in);
  const bool keep = enabled && d >= 0 && size_t(d) < in.display_count && d != shown && e.window &&
                    e.window->window().is_visible();
  const bool target = in.keyboard_target_here && in.keyboard_target_display == d;
  if (!keep) {
    if (target && c.release_keyboard_target) c.release_keyboard_target();
    if (e.frame) e.frame->accepting = false;
    if (e.window) SetCursorView(e, 0, c.native_cursors);
    if (c.close_window) c.close_window(e);
    if (c.drop_frame_holder) c.drop_frame_holder(d);
    return false;
  }
  const bool minimised = e.window->window().is_minimized();
  const bool was_active = e.frame ? e.frame->accepting.exchange(!minimised) : true;
  if (!minimised) {
    const bool attached = c.ensure_attached && c.ensure_attached(e);
    if ((attached || !was_active) && e.frame) e.frame->MarkFrameReady();
  }
  // Input goes through while the session may be controlled and a picture
  // shows (a presented frame gives the window its size).
  e.window->set_input_active(in.control && !in.view_only && e.window->get_status_text().empty() &&
                             e.window->get_remote_frame_width() > 0);
  e.window->set_window_active(target);
  SetCursorView(e, minimised ? 0 : e.native_view, c.native_cursors);
  if (minimised) return true;
  wanted.push_back(d);
  if (e.frame) {
    std::unique_lock lock(e.frame->mutex, std::try_to_lock);
    if (lock.owns_lock() && now - e.frame->last_frame_time > kNoFrameNotice)
      e.window->set_status_text(LocalizeText("receiving_screen", in.language));
  }
  return true;
}

void FinishDisplayWindowsPass(bool have_windows, std::vector<int32_t> wanted, DisplayRequests& requests,
                              const DisplayWindowsInputs& in, const DisplayWindowsContext& c,
                              std::chrono::steady_clock::time_point now) {
  const bool enabled = in.supports_display_windows && !in.closing && in.connected;
  const int32_t shown = ShownDisplay(in);
  InputDisplaySelector& selector = requests.selector;
  if (selector.selection >= 0 && in.has_peer) {
    const bool own = in.keyboard_target_here && !in.gallery_focus && in.keyboard_target_display >= 0 && in.control &&
                     !in.view_only;
    selector.Select(own ? in.keyboard_target_display : shown);
    if (!in.control || in.view_only) selector.queued.clear();
    if (c.flush_selection) c.flush_selection(selector.queued);
    selector.queued.clear();
    if (!have_windows && (!c.selection_acknowledged || c.selection_acknowledged())) {
      selector.Reset();
      if (c.reset_selection) c.reset_selection();
    }
  }

  if (!in.supports_display_input && !wanted.empty() && in.stream_window_restored && size_t(shown) < in.display_count &&
      shown <= 31) {
    wanted.insert(std::upper_bound(wanted.begin(), wanted.end(), shown), shown);
  }

  if (!enabled) {
    requests.requested_displays.clear();
    if (c.clear_frame_holders) c.clear_frame_holders();
    return;
  }
  if (wanted == requests.requested_displays || !in.has_peer || now < requests.next_display_request) return;
  if (c.send_request && c.send_request(wanted)) {
    requests.requested_displays = wanted;
  } else {
    requests.next_display_request = now + kRequestRetry;
  }
}

}  // namespace brennvale
