// The main windows' geometry on every gallery synchronisation: following
// the windows, restoring a recorded geometry, and the gallery's full-screen
// transition with its captured member's cursor.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>

#include "config_center/config_center.h"
#include "gui/application/gui_application.h"
#include "gui/application/main_window_control.h"
#include "gui/application/ui_state.h"
#include "gui/gallery/hub_fullscreen.h"
#include "gui/stream/remote_cursor_presentation.h"
#include "gui/window_geometry/window_geometry.h"
#include "logging/app_logger.h"
#include "runtime/remote_session.h"

namespace brennvale {

namespace {

// The restore is reported late once, after this many synchronisations.
constexpr int32_t kRestoreDelayedTicks = 120;

// The steady clock is used because a request and its later steps are timed against each other, and
// a change of the system time must not stretch or cut the interval.
int64_t SteadyNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Physical pixels rounded to whole numbers, so that two readings of an unchanged window compare
// equal and a size change can be found with a plain comparison.
PixelPair NativeSize(const ui::WindowHandle& handle) {
  const ui::WindowGeometry g = handle.physical_size();
  return {static_cast<int32_t>(std::lround(g.width)), static_cast<int32_t>(std::lround(g.height))};
}

// Gives StepFullscreenTransition its view of the gallery window and of the native switch. It only
// holds references and is built on the stack for one pass, so it must not be kept beyond the call
// it is passed to.
class GalleryTransitionWindow : public HubTransitionWindow {
 public:
  GalleryTransitionWindow(ui::MainWindow& hub, HubFullscreenSwitch& native) : hub_(hub), native_(native) {}
  // The qualified name is needed because this member hides the free function of the same name.
  PixelPair NativeSize() override { return brennvale::NativeSize(hub_.window()); }
  float Scale() override { return hub_.window().scale_factor(); }
  float ContentWidth() override { return hub_.get_window_width(); }
  float ContentHeight() override { return hub_.get_window_height(); }
  bool NativeFullscreen() override { return native_.IsFullscreen(); }
  bool NativeMaximized() override { return native_.IsMaximized(); }
  bool Switch(bool on) override { return native_.Switch(on); }
  void ShowFullscreen(bool on) override { hub_.set_larvion_fullscreen(on); }
  // The input shield covers the window while it switches.
  void ShowTransition(bool on) override {
    hub_.set_larvion_fullscreen_transition(on);
    hub_.set_larvion_window_transition_active(on);
  }

 private:
  ui::MainWindow& hub_;
  HubFullscreenSwitch& native_;
};

}  // namespace

// Makes the switch on first use and keeps it in the UI state, trying X11 first and falling back to
// the toolkit when that yields nothing. It dereferences ui_state_ unchecked, so callers test it
// first. The callbacks hold a raw pointer to the gallery window, which therefore has to outlive
// the switch.
HubFullscreenSwitch& GuiApplication::LarvionFullscreenSwitch() {
  UiState& ui = *ui_state_;
  if (!ui.hub_fullscreen_switch) {
    ui::MainWindow* hub = ui.hub_window.get();
    auto window = [hub] { return hub->window(); };
    ui.hub_fullscreen_switch = MakeX11HubFullscreenSwitch([hub] { return std::string(hub->get_window_title_text()); },
                                                          window);
    if (!ui.hub_fullscreen_switch) ui.hub_fullscreen_switch = MakeToolkitHubFullscreenSwitch(window);
  }
  return *ui.hub_fullscreen_switch;
}

// One pass for one window, 0 being the main window and 1 the gallery. It starts a restore when the
// size does not match the content, or advances a restore already running, or records the geometry
// as the one to keep. Hidden and minimised windows are left alone, so their record stays as it
// was.
void GuiApplication::SyncWindowGeometry(int index) {
  if (!ui_state_ || (index != 0 && index != 1)) return;
  UiState& ui = *ui_state_;
  ui::MainWindow& window = index == 0 ? *ui.main_window : *ui.hub_window;
  const ui::WindowHandle handle = window.window();
  if (!handle.is_visible() || handle.is_minimized()) return;
  UiState::WindowPlacement& record = ui.window_geometry.windows[index];
  const ui::WindowGeometry g = handle.physical_geometry();
  const PixelPair size = NativeSize(handle);
  const PixelPair position(static_cast<int32_t>(g.x), static_cast<int32_t>(g.y));
  const float content_width = window.get_window_width();
  const float content_height = window.get_window_height();
  const float scale = handle.scale_factor();
  bool fullscreen = false, maximized = false;
  // Only the gallery has a native switch to ask; for the main window both flags stay false.
  if (index == 1) {
    HubFullscreenSwitch& native = LarvionFullscreenSwitch();
    fullscreen = native.IsFullscreen();
    maximized = native.IsMaximized();
  }
  const bool transition =
      index == 1 && ui.larvion_fullscreen_transition.state != FullscreenTransitionRecord::kIdle;
  const bool wall = index == 1;

  // Full screen, maximised and mid-transition windows are left out because their size is not
  // expected to follow the windowed one. A zero width or height is no usable size to judge by.
  if (!transition && !fullscreen && !maximized && record.state == UiState::WindowPlacement::kIdle &&
      size.first != 0 && size.second != 0 &&
      WindowSizeMismatch(index, size, content_width, content_height, scale)) {
    // The restore is to correct the size where the window stands now, so the present position
    // replaces the recorded one.
    record.position = position;
    // PlaceMainWindow applies these flags once the size is confirmed; left set, they would send a
    // window that is plainly windowed now into full screen or maximise it.
    if (wall) record.fullscreen = record.maximized = false;
    StartWindowRestore(record);
    const PixelPair restore = WindowRestoreSize(record, index, content_width, content_height, scale);
    BV_LOG_WARN("Larvion window size mismatch: wall={} client={}x{} scale={}; restoring={}x{}", wall, size.first,
                size.second, scale, restore.first, restore.second);
  }

  if (record.state != UiState::WindowPlacement::kIdle) {
    // The test is for equality while the counter goes on climbing, so the warning does not repeat
    // on every later pass.
    if (++record.restore_ticks == kRestoreDelayedTicks) {
      const PixelPair restore = WindowRestoreSize(record, index, content_width, content_height, scale);
      BV_LOG_WARN(
          "Larvion window restore delayed: wall={} client={}x{} target={}x{} scale={} fullscreen={} maximized={}",
          wall, size.first, size.second, restore.first, restore.second, scale, fullscreen, maximized);
    }
    // Placing takes several passes, and each one asks for the size again. Once PlaceMainWindow
    // leaves the pending state, the other branch checks the result.
    if (record.state == UiState::WindowPlacement::kPending) {
      handlers_->PlaceMainWindow(*this, false, index);
    } else if (VerifyWindowRestore(record, index, size, fullscreen, maximized)) {
      BV_LOG_INFO("Larvion window restored: {}; client={}x{} scale={} fullscreen={} maximized={}",
                  wall ? "wall" : "connection", size.first, size.second, scale, fullscreen, maximized);
    }
    // Sizes seen during a restore are intermediate, and recording them would overwrite the
    // geometry being restored.
    return;
  }
  if (!transition)
    RecordWindowGeometry(record, index, position, size, fullscreen, maximized, scale, content_height, content_width);
}

// Only notes the request, frees the capture and raises the input shield. The window itself is
// switched later, when SyncLarvionWindowState steps the transition. A refused request returns
// before any of that is touched.
void GuiApplication::ToggleLarvionFullscreen() {
  if (!ui_state_) return;
  UiState& ui = *ui_state_;
  if (!ui.hub_window->window().is_visible()) return;
  const bool native = LarvionFullscreenSwitch().IsFullscreen();
  if (!RequestFullscreenTransition(ui.larvion_fullscreen_transition, ui.window_geometry.windows[1], native,
                                   SteadyNanoseconds()))
    return;
  BV_LOG_INFO("Gallery full screen requested: {}", ui.larvion_fullscreen_transition.target);
  // The member holding the keyboard and mouse lets go first: its held keys
  // and buttons go up while its input still goes to it, and the window
  // changes under a free pointer.
  if (!ui.gallery_control_key.empty() && main_controller_) main_controller_->ReleaseHubCapture();
  ui.hub_window->set_larvion_fullscreen_transition(true);
  ui.hub_window->set_larvion_window_transition_active(true);
  if (main_controller_) main_controller_->InvalidateGallery();
}

// After a failed transition this tries again, unless the window has reached the target in the
// meantime, when only the failure is cleared. Without a failure it restarts the gallery's
// placement. A transition under way is left to finish.
void GuiApplication::RetryLarvionTransition() {
  if (!ui_state_) return;
  UiState& ui = *ui_state_;
  if (!ui.hub_window->window().is_visible()) return;
  FullscreenTransitionRecord& transition = ui.larvion_fullscreen_transition;
  if (transition.state != FullscreenTransitionRecord::kIdle) return;
  if (transition.failed) {
    BV_LOG_INFO("Gallery full screen retried: {}", transition.target);
    // With target true and the window still not in full screen, a new toggle is requested; with
    // both true there is nothing left to switch.
    if (LarvionFullscreenSwitch().IsFullscreen() != transition.target) {
      ToggleLarvionFullscreen();
      return;
    }
    transition.failed = false;  // it got there meanwhile
    ui.hub_window->set_larvion_transition_failed(false);
  } else {
    StartWindowRestore(ui.window_geometry.windows[1]);
  }
  if (main_controller_) main_controller_->InvalidateGallery();
}

// Runs on each synchronisation in a fixed order: settle a hidden gallery, notice a new size, adopt
// the native full-screen state, update the captured cursor, then step the transition. The wall is
// invalidated at most once, at the end, from the reasons gathered in rebuild.
void GuiApplication::SyncLarvionWindowState() {
  if (!ui_state_) return;
  UiState& ui = *ui_state_;
  ui::MainWindow& hub = *ui.hub_window;
  const ui::WindowHandle handle = hub.window();
  FullscreenTransitionRecord& transition = ui.larvion_fullscreen_transition;
  const auto release_capture = [this] {
    if (main_controller_) main_controller_->ReleaseHubCapture();
  };
  bool rebuild = false;

  // Hidden with nothing in flight, the gallery has nothing to follow: one
  // pass settles its inputs, and the next ticks return here.
  if (!handle.is_visible() && transition.state == FullscreenTransitionRecord::kIdle &&
      ui.gallery_control_key.empty()) {
    if (ui.hub_hidden_settled) return;
    ui.hub_hidden_settled = true;
  } else {
    ui.hub_hidden_settled = false;
  }

  // A new size lays the wall out again; it also ends a capture that no
  // transition explains.
  const PixelPair size = NativeSize(handle);
  // The first pass has no earlier size to compare with and so causes no rebuild.
  if (ui.hub_native_size && *ui.hub_native_size != size) {
    if (!ui.gallery_control_key.empty() && transition.state == FullscreenTransitionRecord::kIdle) release_capture();
    rebuild = true;
  }
  ui.hub_native_size = size;

  HubFullscreenSwitch& native = LarvionFullscreenSwitch();
  const bool shown = handle.is_visible() && !handle.is_minimized();
  // A window that is hidden or minimised cannot complete a transition. Dropping it here also takes
  // the pass into the branch below that lowers the shield.
  if (!shown) transition.state = FullscreenTransitionRecord::kIdle;
  // With no transition or placement running, a difference here was not made by either of them, so
  // the native state is taken over into the interface.
  if (handle.is_visible() && transition.state == FullscreenTransitionRecord::kIdle &&
      ui.window_geometry.windows[1].state == UiState::WindowPlacement::kIdle) {
    const bool current = native.IsFullscreen();
    if (current != hub.get_larvion_fullscreen()) {
      release_capture();
      hub.set_larvion_fullscreen(current);
    }
    // A late answer of the window manager ends the failure.
    if (transition.failed && current == transition.target) transition.failed = false;
  }

  // The captured member's cursor, drawn by the gallery.
  const ConfigCenter* config = Config();
  const bool use_remote_cursor = config && config->IsUseRemoteCursor();
  hub.set_larvion_use_remote_cursor(use_remote_cursor);
  bool hidden = false;
  int32_t shape = 0;
  // A capture lasts only while the gallery is shown and the member's session exists, is connected
  // and is not closing; otherwise it is released. Until a cursor state has arrived, the defaults
  // of visible and shape 0 stand.
  if (!ui.gallery_control_key.empty()) {
    const std::shared_ptr<gui_detail::RemoteSession> session = FindRemoteSession(ui.gallery_control_key);
    if (shown && session && !session->closing.load() && session->connected.load()) {
      if (use_remote_cursor) {
        const uint64_t now_ms = gui_detail::TickMilliseconds();
        RemoteCursorInputs inputs = ReadRemoteCursorInputs(*session, now_ms);
        if (inputs.state_received) {
          const RemoteCursorDecision decision = DecideRemoteCursor(inputs, true, now_ms);
          hidden = decision.hidden;
          if (!hidden) shape = decision.shape;
        }
      }
    } else {
      release_capture();
    }
  }
  hub.set_larvion_remote_cursor_hidden(hidden);
  hub.set_larvion_remote_cursor_shape(shape);

  if (shown || transition.state != FullscreenTransitionRecord::kIdle) {
    GalleryTransitionWindow window(hub, native);
    // The step must stay on the left of the or: with rebuild first, a pass that already needs a
    // rebuild would skip the transition step.
    rebuild = StepFullscreenTransition(transition, ui.window_geometry.windows[1], window, SteadyNanoseconds()) ||
              rebuild;
  } else {
    hub.set_larvion_fullscreen_transition(false);
    hub.set_larvion_window_transition_active(false);
  }
  // While a transition runs the wall is laid out again on every pass, as its size may still be
  // changing.
  if (transition.state != FullscreenTransitionRecord::kIdle) rebuild = true;
  hub.set_larvion_transition_failed(shown && transition.failed);
  if (rebuild && main_controller_) main_controller_->InvalidateGallery();
}

}  // namespace brennvale
