#pragma once

// The stream window's controls: the unlock prompt, the game mouse and the
// native pointer hooks, the device's clipboard switch, the pointer
// sensitivity and the Control/Command swap, the remote update notice,
// minimising and fullscreen, the displays (switching and detaching), the
// remote privacy screen, live video settings, the remote resolution, audio,
// microphone and the file browser. Each handler checks its gates first and
// does nothing when one fails. Main thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "gui/stream/game_mouse_capture.h"
#include "gui/stream/view/stream_view.h"
#include "gui/stream/view/stream_view_host.h"

namespace brennvale::app {

// Longest unlock password sent; a longer one is ignored.
inline constexpr size_t kMaxUnlockPasswordBytes = 1024;
// Frame rates of the video settings' frame-rate index 0-4.
inline constexpr int32_t kVideoFrameRates[] = {30, 60, 120, 144, 160};
// A privacy command unanswered this long no longer blocks a relock.
inline constexpr uint64_t kPrivacyCommandStaleMs = 15000;
// A privacy status older than this is not used for a decision.
inline constexpr uint64_t kPrivacyStatusFreshMs = 5000;

// Binds the controls' callbacks and gives the window the stored clipboard,
// sensitivity and swap settings.
void BindStreamWindowActions(StreamView& view, StreamViewHost& host);

// A copy of the text whose bytes are overwritten when the last owner lets go.
std::shared_ptr<std::string> MakeUnlockSecret(const std::string& text);

void OnUnlockSubmitted(StreamView& view, StreamViewHost& host, const std::string& password, bool remember);
void OnToggleGameMouse(StreamView& view, StreamViewHost& host);
// Leaves game mouse mode, releasing a held capture.
void ReleaseGameMouse(StreamView& view, StreamViewHost& host);
void OnCapturePointer(StreamView& view, StreamViewHost& host, float x, float y);
// One pass of the game mouse: the release key, then the motion since the
// last pass, scaled by the sensitivity, to the host as relative moves, then
// the buttons and wheel steps the capture took, as relative input. False once it let go (also when the motion could not be read).
bool RunGameMouse(StreamView& view, StreamViewHost& host, GameMouseState& state, bool escape_requested,
                  float sensitivity_percent, const std::function<void(int32_t dx, int32_t dy)>& send_relative);
void OnPointerLockReset(StreamView& view);
void OnToggleDeviceClipboard(StreamView& view, StreamViewHost& host);
void OnSensitivityChanged(StreamView& view, StreamViewHost& host, int32_t mouse, int32_t wheel);
void OnSwapCtrlCmdChanged(StreamView& view, StreamViewHost& host, bool swap);
void OnRemoteUpdateDismissed(StreamView& view);
// Keeps the windowed size when the window is in a plain state.
void RememberWindowSize(StreamView& view);
void OnMinimizeRequested(StreamView& view, StreamViewHost& host);
void OnFullscreenToggled(StreamView& view, StreamViewHost& host);
// Shows another host display in the window; true when the switch went out.
bool SwitchStreamDisplay(StreamView& view, StreamViewHost& host, uint32_t display);
void OnSelectDisplay(StreamView& view, StreamViewHost& host, int32_t tab);
void OnOpenDisplayWindow(StreamView& view, StreamViewHost& host, int32_t tab);
// The privacy toggle (relock false) and the relock request (true).
void OnPrivacyCommand(StreamView& view, StreamViewHost& host, bool relock);
void OnPrivacyNoticeDismissed(StreamView& view);
void OnVideoSettingsChanged(StreamView& view, StreamViewHost& host, int32_t quality, int32_t frame_rate_index,
                            int32_t preference);
void OnResolutionSelected(StreamView& view, StreamViewHost& host, int32_t index);
void OnAudioToggled(StreamView& view, StreamViewHost& host);

}  // namespace brennvale::app
