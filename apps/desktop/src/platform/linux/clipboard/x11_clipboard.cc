#include "platform/linux/clipboard/x11_clipboard.h"

#include <SDL3/SDL.h>

// Last: Xlib's macros clash with names above.
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

namespace brennvale {
namespace {

Display* AsDisplay(void* display) { return static_cast<Display*>(display); }

}  // namespace

void X11Clipboard::DisplayCloser::operator()(void* display) const {
  if (display) XCloseDisplay(AsDisplay(display));
}

X11Clipboard::X11Clipboard() = default;

X11Clipboard::~X11Clipboard() {
  DisplayCloser{}(display_);
  display_ = nullptr;
  if (started_video_) SDL_QuitSubSystem(SDL_INIT_VIDEO);
}

bool X11Clipboard::Open(std::string* error) {
  if (display_) return true;
  const auto fail = [&](std::string why) {
    if (error) *error = std::move(why);
    return false;
  };
  if (!SDL_WasInit(SDL_INIT_VIDEO)) {
    SDL_SetHint(SDL_HINT_VIDEO_DRIVER, "x11");
    if (!SDL_InitSubSystem(SDL_INIT_VIDEO)) return fail(std::string("SDL video: ") + SDL_GetError());
    started_video_ = true;
  }
  Display* display = XOpenDisplay(nullptr);
  if (!display) return fail("cannot open the X display");
  int error_base = 0;
  if (!XFixesQueryExtension(display, &event_base_, &error_base)) {
    XCloseDisplay(display);
    return fail("the X server has no XFixes");
  }
  root_ = DefaultRootWindow(display);
  clipboard_atom_ = XInternAtom(display, "CLIPBOARD", False);
  XFixesSelectSelectionInput(display, root_, clipboard_atom_,
                             XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                 XFixesSelectionClientCloseNotifyMask);
  XFlush(display);
  display_ = display;
  return true;
}

X11Clipboard::Changes X11Clipboard::Poll() {
  Changes changes;
  SDL_PumpEvents();
  if (!display_) return changes;
  Display* display = AsDisplay(display_);
  while (XPending(display) > 0) {
    XEvent event;
    XNextEvent(display, &event);
    if (event.type != event_base_ + XFixesSelectionNotify) continue;
    const auto& notice = reinterpret_cast<const XFixesSelectionNotifyEvent&>(event);
    if (notice.selection != clipboard_atom_) continue;
    ++count_;
    const bool own = notice.subtype == XFixesSetSelectionOwnerNotify && own_owner_ != 0 && notice.owner == own_owner_;
    (own ? changes.own : changes.other) = true;
  }
  return changes;
}

bool X11Clipboard::HasText() { return SDL_HasClipboardText(); }

std::optional<std::string> X11Clipboard::GetText() {
  char* text = SDL_GetClipboardText();
  if (!text) return std::nullopt;
  std::string out(text);
  SDL_free(text);
  return out;
}

bool X11Clipboard::SetText(const std::string& text) {
  if (!SDL_SetClipboardText(text.c_str())) return false;
  // SDL's window is the owner now; its notify is our own change. Pumping
  // flushes SDL's claim, so our query sees SDL's window and no older owner.
  SDL_PumpEvents();
  if (display_ && !text.empty()) {
    Display* display = AsDisplay(display_);
    const Window owner = XGetSelectionOwner(display, clipboard_atom_);
    if (owner != None) own_owner_ = owner;
  }
  return true;
}

std::string X11Clipboard::LastError() const { return SDL_GetError(); }

}  // namespace brennvale
