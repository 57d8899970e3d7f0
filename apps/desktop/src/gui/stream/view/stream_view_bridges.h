#pragma once

// The stream window's input and session callbacks, and the small callables
// a view hands to code outside the UI's callbacks (the data thread, the
// native window's full-screen transitions). Each callable captures only
// what it needs, never keeps a window alive and re-checks its target when
// it runs. Main thread unless noted.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "gui/stream/view/stream_view.h"
#include "gui/stream/view/stream_view_host.h"

namespace brennvale::app {

// Binds the pointer, wheel, key and focus callbacks and the close,
// disconnect, view-only and statistics controls of the view's window, and
// its other controls (BindStreamWindowActions).
void BindStreamCallbacks(StreamView& view, StreamViewHost& host);

// The five conditions under which the window's input reaches the host:
// the stream window's (display -1) or a display window's.
bool StreamInputFocused(StreamView& view, StreamViewHost& host, int32_t display = -1);

// Handlers, also reached through the window's callbacks.
void OnStreamPointerEvent(StreamView& view, StreamViewHost& host, int32_t button, int32_t kind, float x, float y);
void OnStreamScrollEvent(StreamView& view, StreamViewHost& host, float dx, float dy, float x, float y);
void OnStreamKeyEvent(StreamView& view, StreamViewHost& host, const std::string& text, bool pressed, bool flag_one,
                      bool ignored, bool shift, bool flag_two);
void OnStreamViewOnlyToggled(StreamView& view, StreamViewHost& host);
// The window closed by the window system (disconnect_requested): a session
// the gallery also shows gives up the keyboard and the microphone and keeps
// running without its window; any other session ends.
void OnStreamWindowCloseRequest(StreamView& view, StreamViewHost& host);
// "Disconnect" confirmed in the window (close_requested): the session ends,
// also one the gallery shows. Nothing for a view whose session was replaced.
void OnDisconnectSession(StreamView& view, StreamViewHost& host);

// Called on the data thread when the current cursor's image arrived: posts
// the cursor pass for the view that still shows this window.
std::function<void()> CursorImageBridge(StreamViewHost& host, const StreamView& view);
// The native transition's start (true) and end (false); answers whether the
// native video is attached.
std::function<bool(bool)> FullscreenTransitionBridge(StreamViewHost& host, StreamView& view);
// The handlers of the detached window of `display`, which the caller has
// entered in the view's display windows: its focus, and its pointer, wheel
// and key input, sent while that window holds the keyboard and the session
// may be controlled.
void BindDisplayWindowCallbacks(StreamView& view, StreamViewHost& host, uint32_t display);
void OnDisplayPointerEvent(StreamView& view, StreamViewHost& host, int32_t display, int32_t button, int32_t kind,
                           float x, float y, bool shift);
void OnDisplayScrollEvent(StreamView& view, StreamViewHost& host, int32_t display, float dx, float dy, float x,
                          float y, bool shift);
void OnDisplayKeyEvent(StreamView& view, StreamViewHost& host, int32_t display, const std::string& text, bool pressed,
                       bool flag_one, bool ignored, bool shift, bool flag_two);

}  // namespace brennvale::app
