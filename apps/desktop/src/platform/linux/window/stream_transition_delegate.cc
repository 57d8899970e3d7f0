/*
 * Steers a window into and out of fullscreen, along with the presentation options, title fade and
 * frame animation that go with it. Delegates share one state, which counts the fullscreen holders
 * and keeps the options to restore after the last one leaves. A transition opens with
 * WillToggleFullscreen, may start an enter or exit animation that AnimationTick advances, and
 * closes with a DidToggle or DidFail call. Minimizing from fullscreen spans two transitions: it
 * leaves fullscreen first, and enters it again when the window is restored.
 */
#include "platform/linux/window/stream_transition_delegate.h"

#include <algorithm>
#include <cmath>

namespace brennvale {

namespace {

using std::chrono::milliseconds;

constexpr uint64_t kFullscreenBits = 0x380;
constexpr uint64_t kTilingBits = kFullScreenAllowsTiling | kFullScreenDisallowsTiling;
// With a retry every 50 ms, the wait for the minimize button ends after about 40 tries.
constexpr milliseconds kMinimizeGiveUp{2000};
constexpr milliseconds kMinimizeRetry{50};

double Lerp(double a, double b, double t) { return a + (b - a) * t; }

}  // namespace

uint64_t ImmersiveOptions(uint64_t options) {
  // Bits 0 to 3 and bit 11 are cleared before the two hide options are set; other bits pass
  // through.
  return (options & ~uint64_t{0x80F}) | kHideDock | kHideMenuBar;
}

// The curve is a cubic Bézier with control points (0.42, 0) and (0.58, 1). Its x grows steadily
// with s, so halving the interval 40 times finds the s for a given t. For t = 0.5 that is s = 0.5,
// and the result is 0.5.
double EaseInEaseOut(double t) {
  if (t <= 0) return 0;
  if (t >= 1) return 1;
  // Solve x(s) = t for the curve's parameter, then return y(s).
  const auto bezier = [](double p1, double p2, double s) {
    const double u = 1 - s;
    return 3 * u * u * s * p1 + 3 * u * s * s * p2 + s * s * s;
  };
  double lo = 0, hi = 1, s = t;
  for (int i = 0; i < 40; ++i) {
    s = (lo + hi) / 2;
    if (bezier(0.42, 0.58, s) < t) lo = s; else hi = s;
  }
  return bezier(0.0, 1.0, s);
}

uint64_t FullscreenPresentationState::SavedPresentationOptions(PresentationHost& host) {
  // Only the first call reads the host. Later holders must get the options from before fullscreen,
  // not the immersive ones set since.
  if (have_saved_options) return saved_options;
  const uint64_t current = host.Options();
  // Options read while fullscreen is already on are not a state to return to, so 0 is saved
  // instead.
  saved_options = (current & kFullScreenOption) ? 0 : current;
  have_saved_options = true;
  return saved_options;
}

void FullscreenPresentationState::ApplyPresentationOptions(PresentationHost& host, uint64_t options) {
  options &= ~kFullScreenOption;
  if (options != host.Options()) host.SetOptions(options);
}

void FullscreenPresentationState::RefreshPresentationOptions(PresentationHost& host, TransitionWindow* key,
                                                             TransitionWindow* window) {
  if (key && key != window && key->HasFullscreenStyle()) {
    // Another fullscreen window is key: the system handles its panels.
    if (!hub_fill_screen && holder_count == 0 && have_saved_options) have_saved_options = false;
    return;
  }
  if (!have_saved_options) return;
  if (hub_fill_screen) {
    // Adds bit 0 unless bit 1 is saved, and bit 2 unless bit 3 is: saved 0 gives 5, saved 2 gives
    // 6, and saved 8 gives 9.
    ApplyPresentationOptions(host, saved_options | ((~(saved_options >> 1)) & 5));
    return;
  }
  // Only the flag is dropped; the value is still applied on the next line, and the next holder
  // reads the host afresh.
  if (holder_count == 0) have_saved_options = false;
  ApplyPresentationOptions(host, saved_options);
}

StreamTransitionDelegate::StreamTransitionDelegate(TransitionWindow& window, FullscreenPresentationState& shared,
                                                   PresentationHost& host, MainLoop& loop, Uptime uptime,
                                                   ShortcutHandler shortcut)
    : window_(window), shared_(shared), host_(host), loop_(loop), uptime_(std::move(uptime)),
      shortcut_(std::move(shortcut)) {
  window_.SetCollectionBehaviour((window_.CollectionBehaviour() & ~kFullscreenBits) | kFullScreenPrimary);
  UpdateFullscreenTiling();
}

StreamTransitionDelegate::~StreamTransitionDelegate() {
  *alive_ = false;
  ReleaseFullscreenPresentation();
}

void StreamTransitionDelegate::PostAfter(milliseconds delay, std::function<void()> f) {
  std::weak_ptr<bool> alive = alive_;
  // The callback needs the id that StartTimer returns only after the callback is built, hence the
  // shared slot. Stopping the timer before calling f makes it fire once.
  auto timer = std::make_shared<MainLoop::TimerId>(0);
  *timer = loop_.StartTimer(delay, [this, alive, timer, f = std::move(f)] {
    loop_.StopTimer(*timer);
    if (alive.lock()) f();
  });
}

bool StreamTransitionDelegate::ImmersiveForFullscreenEntry() {
  // The setting is fixed at the first question, so a change during fullscreen does not mix two
  // modes. ReleaseFullscreenPresentation lifts it.
  if (!immersive_for_entry_) immersive_for_entry_ = shared_.immersive_enabled;
  return *immersive_for_entry_;
}

uint64_t StreamTransitionDelegate::WillUseFullscreenPresentationOptions(uint64_t proposed) {
  if (!closing_ && ImmersiveForFullscreenEntry()) return ImmersiveOptions(proposed);
  return proposed;
}

void StreamTransitionDelegate::UpdateFullscreenTiling() {
  // While an entry has fixed its mode the tiling bits stay as they are; the release catches up
  // with a setting changed meanwhile.
  if (closing_ || immersive_for_entry_) return;
  const uint64_t b = window_.CollectionBehaviour();
  uint64_t bits = b & kTilingBits;
  if (shared_.immersive_enabled) {
    // Saved once, so a repeated call does not record the immersive bits as the window's own.
    if (!saved_tiling_) saved_tiling_ = bits;
    bits = kFullScreenDisallowsTiling;
  } else if (saved_tiling_) {
    bits = *saved_tiling_;
    saved_tiling_.reset();
  } else {
    return;
  }
  if (bits != (b & kTilingBits)) window_.SetCollectionBehaviour((b & ~kTilingBits) | bits);
}

void StreamTransitionDelegate::ReleaseFullscreenPresentation() {
  // Must come before the tiling update, which does nothing while this is set.
  immersive_for_entry_.reset();
  UpdateFullscreenTiling();
  if (!holds_presentation_) return;
  holds_presentation_ = false;
  // Lowered before the refresh, which restores and forgets the saved options when the count is 0.
  // The flag above ensures that each hold is given back once.
  --shared_.holder_count;
  shared_.RefreshPresentationOptions(host_, KeyWindow(), &window_);
}

void StreamTransitionDelegate::RecordActivation() {
  activation_order_ = ++shared_.activation_counter;
  if (!closing_ && !transitioning_ && holds_presentation_ && window_.HasFullscreenStyle() && immersive_fullscreen())
    shared_.ApplyPresentationOptions(host_, ImmersiveOptions(shared_.SavedPresentationOptions(host_)));
}

void StreamTransitionDelegate::ResetFullscreenKey() {
  owned_key_.reset();
  if (!transitioning_ && window_.HasFullscreenStyle())
    shared_.RefreshPresentationOptions(host_, KeyWindow(), &window_);
}

// Returns true when the event is used up here. A key whose press triggered the shortcut stays
// owned, so its repeats and its release are used up as well. A fresh press of an owned key is
// judged anew.
bool StreamTransitionDelegate::HandleKeyEvent(const KeyEvent& e) {
  if (!window_.IsKey() || e.synthetic) return false;
  if (owned_key_ && *owned_key_ == e.key_code) {
    if (e.down && e.autorepeat) return true;
    owned_key_.reset();
    if (!e.down) return true;
  }
  const bool function_alone = e.function && !e.shift && !e.control && !e.alt && !e.super;
  // The handler stands last, so it runs only for an unmodified function key's first press, and its
  // refusal lets the event through.
  if (e.down && !e.autorepeat && function_alone && e.is_f_key && shortcut_ && shortcut_()) {
    owned_key_ = e.key_code;
    return true;
  }
  return false;
}

void StreamTransitionDelegate::WillToggleFullscreen(bool entering) {
  if (transitioning_ || closing_) return;
  transitioning_ = true;
  if (entering && !holds_presentation_) {
    holds_presentation_ = true;
    ++shared_.holder_count;
    // The options are saved before the immersive ones replace them.
    const uint64_t saved = shared_.SavedPresentationOptions(host_);
    if (ImmersiveForFullscreenEntry()) shared_.ApplyPresentationOptions(host_, ImmersiveOptions(saved));
  }
  // A true answer makes AnimateWindowFrame set its frames without asking for display. With no
  // handler this is false.
  native_video_ = transition_changed_ && transition_changed_(true);
}

void StreamTransitionDelegate::FinishTransition() {
  animating_video_ = false;
  title_overlay_.reset();
  transitioning_ = false;
  native_video_ = false;
  if (transition_changed_) transition_changed_(false);
}

void StreamTransitionDelegate::DidToggleFullscreen(bool entered) {
  FinishTransition();
  if (entered) return;
  // An empty frame makes UsesCustomExit false until the next enter animation records one.
  windowed_frame_ = {};
  have_title_snapshot_ = false;
  ReleaseFullscreenPresentation();
  if (minimized_from_fullscreen_) {
    const milliseconds deadline = uptime_() + kMinimizeGiveUp;
    // Minimizing starts from a later turn of the loop, with the transition already marked as
    // finished.
    PostAfter(milliseconds(0), [this, deadline] { MiniaturizeWhenReady(deadline); });
  }
}

void StreamTransitionDelegate::DidFailToEnterFullscreen() {
  ReleaseFullscreenPresentation();
  windowed_frame_ = {};
  have_title_snapshot_ = false;
  FinishTransition();
}

void StreamTransitionDelegate::DidFailToExitFullscreen() {
  // The window is still fullscreen, so its hold and recorded frame are kept; only the planned
  // minimize is given up.
  minimized_from_fullscreen_ = false;
  FinishTransition();
}

void StreamTransitionDelegate::MinimizeFullscreenWindow() {
  if (transitioning_ || minimized_from_fullscreen_) return;
  // Stays set through the exit and while minimized, so that DidDeminiaturize knows to return to
  // fullscreen.
  minimized_from_fullscreen_ = true;
  window_.ToggleFullscreen();
}

void StreamTransitionDelegate::MiniaturizeWhenReady(milliseconds deadline) {
  if (!minimized_from_fullscreen_ || window_.IsMinimized()) return;
  if (!window_.IsVisible() || transitioning_ || window_.HasFullscreenStyle()) {
    minimized_from_fullscreen_ = false;
    return;
  }
  const std::optional<bool> button = window_.MinimizeButtonEnabled();
  // A window that reports no button is not waited for.
  if (!button || *button) {
    window_.Minimize();
    return;
  }
  if (uptime_() < deadline) {
    PostAfter(kMinimizeRetry, [this, deadline] { MiniaturizeWhenReady(deadline); });
  } else {
    minimized_from_fullscreen_ = false;
  }
}

void StreamTransitionDelegate::DidDeminiaturize() {
  if (!minimized_from_fullscreen_) return;
  // Cleared before the toggle, or the next exit from fullscreen would minimize the window again.
  minimized_from_fullscreen_ = false;
  window_.ToggleFullscreen();
}

void StreamTransitionDelegate::PrepareForClose() {
  // Set first, so the release below leaves the closing window's tiling bits alone but still gives
  // back the shared hold.
  closing_ = true;
  minimized_from_fullscreen_ = false;
  ReleaseFullscreenPresentation();
}

bool StreamTransitionDelegate::UsesCustomExit() {
  // The recorded frame is used only while the screen has the same frame as when it was recorded.
  return !windowed_frame_.empty() && windowed_screen_frame_ == window_.ScreenFrame();
}

void StreamTransitionDelegate::StartEnterAnimation(milliseconds d) {
  // The frames and the title strip are read before the fullscreen style is added, because the
  // style changes the window's frame, which is then read as the target.
  windowed_frame_ = window_.Frame();
  windowed_screen_frame_ = window_.ScreenFrame();
  if (window_.ReducedMotion()) d = milliseconds(0);
  const double strip = window_.TitleStripHeight();
  window_.AddFullscreenStyle();
  fullscreen_frame_ = window_.Frame();
  title_height_ = std::max(strip, 0.0);
  have_title_snapshot_ = d.count() > 0 && strip > 0 && windowed_frame_.width > 0;
  animating_video_ = d.count() > 0 && !(windowed_frame_ == fullscreen_frame_);
  if (animating_video_) ShowTitleInContent(false, d);
  AnimateWindowFrame(windowed_frame_, fullscreen_frame_, d);
}

void StreamTransitionDelegate::StartExitAnimation(milliseconds d) {
  const WindowRect current = window_.Frame();
  if (window_.ReducedMotion()) d = milliseconds(0);
  animating_video_ = d.count() > 0 && !(current == windowed_frame_);
  if (animating_video_) ShowTitleInContent(true, d);
  AnimateWindowFrame(current, windowed_frame_, d);
}

void StreamTransitionDelegate::ShowTitleInContent(bool exiting, milliseconds d) {
  if (d.count() <= 0 || !have_title_snapshot_) return;
  TitleOverlay o;
  o.exiting = exiting;
  o.height = title_height_;
  o.alpha_from = exiting ? 0 : 1;
  o.alpha_to = exiting ? 1 : 0;
  // On entry the title is gone after 40% of the animation, 200 ms of 500; on exit it fades in over
  // the whole time.
  o.fade = exiting ? d : milliseconds(int64_t(std::llround(double(d.count()) * 0.4)));
  const double width = windowed_frame_.width;
  if (width > title_height_ + 1) {
    // The two caps leave a column one unit wide between them: width 1000 and title height 28 give
    // 971 and 28.
    o.cap_left = width - title_height_ - 1;
    o.cap_right = title_height_;
  }
  title_overlay_ = o;
  title_overlay_start_ = uptime_();
}

std::optional<double> StreamTransitionDelegate::TitleAlpha() {
  if (!title_overlay_) return std::nullopt;
  const TitleOverlay& o = *title_overlay_;
  const double t = o.fade.count() > 0 ? double((uptime_() - title_overlay_start_).count()) / double(o.fade.count()) : 1;
  // An exit title stays at its final alpha until FinishTransition removes it.
  if (t >= 1 && !o.exiting) {
    title_overlay_.reset();  // the entry fade removes its view when done
    return std::nullopt;
  }
  return Lerp(o.alpha_from, o.alpha_to, EaseInEaseOut(t));
}

void StreamTransitionDelegate::AnimateWindowFrame(const WindowRect& start, const WindowRect& target, milliseconds d) {
  const bool display = !native_video_;
  animation_.reset();
  if (d.count() <= 0 || start == target) {
    if (!(window_.Frame() == target)) window_.SetFrame(target, true);
    return;
  }
  // On entry the window already has its fullscreen frame, so it is put back to the start without
  // being displayed.
  if (!(window_.Frame() == start)) window_.SetFrame(start, false);
  animation_ = FrameAnimation{start, target, uptime_(), d, display};
}

void StreamTransitionDelegate::AnimationTick() {
  if (!animation_) return;
  const FrameAnimation a = *animation_;
  // Capped at 1, so a late tick lands on the target frame and ends the animation.
  const double t = std::min(1.0, double((uptime_() - a.start).count()) / double(a.duration.count()));
  const double e = EaseInEaseOut(t);
  window_.SetFrame({Lerp(a.from.x, a.to.x, e), Lerp(a.from.y, a.to.y, e), Lerp(a.from.width, a.to.width, e),
                    Lerp(a.from.height, a.to.height, e)},
                   a.display);
  if (t >= 1) animation_.reset();
}

double StreamTransitionDelegate::VideoInsetForContentSize(double width, double height) {
  if (!animating_video_) return 0;
  const double dw = fullscreen_frame_.width - windowed_frame_.width;
  const double dh = fullscreen_frame_.height - windowed_frame_.height;
  if (dw == 0 && dh == 0) return 0;
  // Progress comes from the side that changes more, which cannot be 0 here. Going from 1280x752 to
  // 1920x1080, a width of 1600 gives 320 / 640 = 0.5.
  double p = std::abs(dw) >= std::abs(dh) ? (width - windowed_frame_.width) / dw
                                          : (window_.Frame().height - windowed_frame_.height) / dh;
  p = std::clamp(p, 0.0, 1.0);
  const double base = windowed_frame_.height - title_height_;
  // The expected content height grows from the frame without its title to the full height. With a
  // title of 32 in that example it is 720 + 0.5 * 360 = 900, so a content height of 916 gives an
  // inset of 16.
  const double expected = base + p * (fullscreen_frame_.height - base);
  // The bounds are in order because StartEnterAnimation keeps title_height_ from going below 0.
  return std::clamp(height - expected, -title_height_, title_height_);
}

}  // namespace brennvale
