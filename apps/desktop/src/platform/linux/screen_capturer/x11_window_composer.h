#pragma once

// The picture a screen area would show without some top-level windows. An
// X grab of the root always holds every mapped window, so while windows
// must stay out of the capture (the privacy covers) the picture is put
// together on the server instead: with the root's children redirected by
// Composite their contents stay readable while covered, and they are copied
// bottom to top over the root's background into an off-screen pixmap.
//
// The root's background cannot be read back through the protocol; a
// backdrop window of ours at the bottom of the stack, with the root's
// background (ParentRelative) and no input, shows the same pixels locally
// and holds them readable under the covers.
//
// The window list is kept from SubstructureNotify events of the root, and
// each listed window gets a damage object, so a frame costs one clear and a
// server-side copy per window, and changes under the covers are noticed.

#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>

#include <cstddef>
#include <map>
#include <vector>

namespace brennvale {

class X11Connection;

class X11WindowComposer {
 public:
  // The connection stays owned by the caller and must outlive the composer.
  explicit X11WindowComposer(X11Connection& connection);
  ~X11WindowComposer();
  X11WindowComposer(const X11WindowComposer&) = delete;
  X11WindowComposer& operator=(const X11WindowComposer&) = delete;

  // The server can keep window contents off screen (Composite 0.2).
  static bool Available(Display* display);
  // How many of `windows` are top-level windows (children of the root).
  static size_t CountTopLevelWindows(Display* display, const std::vector<Window>& windows);

  // Composes the root area at (x, y) of that size, leaving `excluded` out.
  bool Prepare(int x, int y, int width, int height, std::vector<Window> excluded);
  // Puts the picture together; the drawable to read it from at (0, 0).
  Drawable Compose();
  // True when the event changes the picture (a window mapped, moved,
  // restacked, gone, or drawn into).
  bool HandleEvent(const XEvent& event);
  // Damage of the listed windows, cleared so the next drawing reports again.
  void ClearDamage();
  Window backdrop() const { return backdrop_; }

 private:
  struct TopLevel {
    Window window = 0;
    int x = 0, y = 0;  // of the window's inside, in the composed area
    int width = 0, height = 0;
  };

  void RefreshTree();
  void Release();

  X11Connection& connection_;
  Display* display_;
  Window root_;
  int damage_event_base_ = 0;
  bool redirected_ = false;
  Window backdrop_ = 0;
  Pixmap picture_ = 0;
  GC gc_ = nullptr;
  int x_ = 0, y_ = 0, width_ = 0, height_ = 0;
  std::vector<Window> excluded_;
  bool tree_dirty_ = true;
  std::vector<TopLevel> windows_;  // bottom to top
  std::map<Window, Damage> damage_;
};

}  // namespace brennvale
