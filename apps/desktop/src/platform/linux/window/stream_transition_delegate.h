#pragma once

// Entering and leaving fullscreen for one stream window: the transition
// state the stream window controller reads, the immersive presentation
// (panels hidden rather than auto-hidden while a fullscreen stream window
// is key), minimising from fullscreen, the fn+F shortcut, the activation
// order, the last file drop, and the custom enter/exit animations with
// their video inset. Main thread only; the window system reaches the
// delegate through the window layer (`TransitionWindow`).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "gui/main_loop/main_loop.h"

namespace brennvale {

struct WindowRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool empty() const { return width <= 0 || height <= 0; }
  bool operator==(const WindowRect&) const = default;
};

// Presentation options (bits as the desktop's panel flags).
inline constexpr uint64_t kAutoHideDock = 1;
inline constexpr uint64_t kHideDock = 2;
inline constexpr uint64_t kAutoHideMenuBar = 4;
inline constexpr uint64_t kHideMenuBar = 8;
inline constexpr uint64_t kFullScreenOption = 0x400;
inline constexpr uint64_t kAutoHideToolbar = 0x800;
// Collection behaviour bits.
inline constexpr uint64_t kFullScreenPrimary = 0x80;
inline constexpr uint64_t kFullScreenAllowsTiling = 0x800;
inline constexpr uint64_t kFullScreenDisallowsTiling = 0x1000;

uint64_t ImmersiveOptions(uint64_t options);

// The application's presentation options, as the window system holds them.
class PresentationHost {
 public:
  virtual ~PresentationHost() = default;
  virtual uint64_t Options() = 0;
  virtual void SetOptions(uint64_t options) = 0;
};

class TransitionWindow;

// Shared by every delegate and the hub window's fill-screen mode.
struct FullscreenPresentationState {
  bool hub_fill_screen = false;
  bool have_saved_options = false;
  uint64_t saved_options = 0;
  int32_t holder_count = 0;
  uint64_t activation_counter = 0;
  bool immersive_enabled = true;

  uint64_t SavedPresentationOptions(PresentationHost& host);
  void ApplyPresentationOptions(PresentationHost& host, uint64_t options);
  // key: the key window (null when none); window: the one asking (may be null).
  void RefreshPresentationOptions(PresentationHost& host, TransitionWindow* key, TransitionWindow* window);
};

// What the delegate needs of its window.
class TransitionWindow {
 public:
  virtual ~TransitionWindow() = default;
  virtual WindowRect Frame() = 0;
  virtual void SetFrame(const WindowRect& frame, bool display) = 0;
  virtual WindowRect ScreenFrame() = 0;  // of the screen the window is on
  virtual bool HasFullscreenStyle() = 0;
  virtual void AddFullscreenStyle() = 0;
  virtual double TitleStripHeight() = 0;  // the caption above the content
  virtual bool IsKey() = 0;
  virtual bool IsVisible() = 0;
  virtual bool IsMinimized() = 0;
  virtual void Minimize() = 0;
  // nullopt: the window has no minimise button.
  virtual std::optional<bool> MinimizeButtonEnabled() = 0;
  virtual void ToggleFullscreen() = 0;
  virtual uint64_t CollectionBehaviour() = 0;
  virtual void SetCollectionBehaviour(uint64_t behaviour) = 0;
  virtual bool ReducedMotion() = 0;
};

class StreamTransitionDelegate {
 public:
  // transition_changed(true) when a transition starts, (false) when it ends;
  // shortcut: fn+F was pressed, true when taken.
  using TransitionChanged = std::function<bool(bool)>;
  using ShortcutHandler = std::function<bool()>;
  using Uptime = std::function<std::chrono::milliseconds()>;

  StreamTransitionDelegate(TransitionWindow& window, FullscreenPresentationState& shared, PresentationHost& host,
                           MainLoop& loop, Uptime uptime, ShortcutHandler shortcut);
  ~StreamTransitionDelegate();
  StreamTransitionDelegate(const StreamTransitionDelegate&) = delete;
  StreamTransitionDelegate& operator=(const StreamTransitionDelegate&) = delete;

  void set_transition_changed(TransitionChanged changed) { transition_changed_ = std::move(changed); }
  // The key window of the application, for the presentation refresh.
  void set_key_window(std::function<TransitionWindow*()> key_window) { key_window_ = std::move(key_window); }

  bool transitioning() const { return transitioning_; }
  bool animating_video() const { return animating_video_; }
  uint64_t activation_order() const { return activation_order_; }
  bool fullscreen_key_down() const { return owned_key_.has_value(); }
  bool immersive_fullscreen() const { return immersive_for_entry_.value_or(false); }
  bool minimized_from_fullscreen() const { return minimized_from_fullscreen_; }
  bool holds_presentation() const { return holds_presentation_; }
  void RecordFileDrop(double x, double y) { file_drop_ = {x, y}; }
  std::optional<std::pair<double, double>> file_drop_location() const { return file_drop_; }

  // Window notifications.
  void RecordActivation();
  void ResetFullscreenKey();
  void WillToggleFullscreen(bool entering);
  void DidToggleFullscreen(bool entered);
  void DidFailToEnterFullscreen();
  void DidFailToExitFullscreen();
  void DidDeminiaturize();
  void PrepareForClose();
  uint64_t WillUseFullscreenPresentationOptions(uint64_t proposed);

  void UpdateFullscreenTiling();
  void MinimizeFullscreenWindow();

  // A key event seen before the window handles it; true when swallowed.
  struct KeyEvent {
    bool down = true;
    bool autorepeat = false;
    uint16_t key_code = 0;
    bool shift = false, control = false, alt = false, super = false, function = false;
    bool is_f_key = false;  // the key gives "f" in the current layout
    bool synthetic = false;  // posted by the application itself
  };
  bool HandleKeyEvent(const KeyEvent& event);

  // Animations. `EnterAnimationWindows` is always custom; the exit is
  // custom only on the screen the window entered from.
  bool UsesCustomExit();
  void StartEnterAnimation(std::chrono::milliseconds duration);
  void StartExitAnimation(std::chrono::milliseconds duration);
  // Advances the running frame animation to `now` (uptime).
  void AnimationTick();
  bool animation_running() const { return animation_.has_value(); }
  // How far the video must be shifted for a content size, in points.
  double VideoInsetForContentSize(double width, double height);

  // The caption snapshot shown in the content during an animation.
  struct TitleOverlay {
    bool exiting = false;
    double height = 0;
    double alpha_from = 1, alpha_to = 0;
    std::chrono::milliseconds fade{0};
    double cap_left = 0, cap_right = 0;  // stretch insets; 0: not stretched
  };
  const std::optional<TitleOverlay>& title_overlay() const { return title_overlay_; }
  // The overlay's alpha at `now`, once its fade is done: removed on entry.
  std::optional<double> TitleAlpha();
  WindowRect windowed_frame() const { return windowed_frame_; }
  WindowRect fullscreen_frame() const { return fullscreen_frame_; }

 private:
  struct FrameAnimation {
    WindowRect from, to;
    std::chrono::milliseconds start, duration;
    bool display;
  };
  bool ImmersiveForFullscreenEntry();
  void ReleaseFullscreenPresentation();
  void FinishTransition();
  void MiniaturizeWhenReady(std::chrono::milliseconds deadline);
  void PostAfter(std::chrono::milliseconds delay, std::function<void()> f);
  void AnimateWindowFrame(const WindowRect& start, const WindowRect& target, std::chrono::milliseconds duration);
  void ShowTitleInContent(bool exiting, std::chrono::milliseconds duration);
  TransitionWindow* KeyWindow() { return key_window_ ? key_window_() : nullptr; }

  TransitionWindow& window_;
  FullscreenPresentationState& shared_;
  PresentationHost& host_;
  MainLoop& loop_;
  Uptime uptime_;
  ShortcutHandler shortcut_;
  TransitionChanged transition_changed_;
  std::function<TransitionWindow*()> key_window_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

  WindowRect windowed_frame_;
  WindowRect windowed_screen_frame_;
  WindowRect fullscreen_frame_;
  double title_height_ = 0;
  bool have_title_snapshot_ = false;
  std::optional<TitleOverlay> title_overlay_;
  std::chrono::milliseconds title_overlay_start_{0};
  bool minimized_from_fullscreen_ = false;
  bool holds_presentation_ = false;
  bool closing_ = false;
  std::optional<bool> immersive_for_entry_;
  std::optional<uint64_t> saved_tiling_;
  std::optional<uint16_t> owned_key_;
  bool transitioning_ = false;
  bool animating_video_ = false;
  // The window shows native video: frame animations do not redraw it.
  bool native_video_ = false;
  uint64_t activation_order_ = 0;
  std::optional<std::pair<double, double>> file_drop_;
  std::optional<FrameAnimation> animation_;
};

// The ease-in-ease-out timing curve (control points 0.42, 0 and 0.58, 1).
double EaseInEaseOut(double t);

}  // namespace brennvale
