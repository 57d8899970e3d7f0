#include "platform/linux/clipboard/x11_clipboard.h"

#include <SDL3/SDL.h>

#include <chrono>
#include <thread>

// Last: Xlib's macros clash with names above.
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

#include "platform/linux/screen_capturer/x11_connection.h"

namespace brennvale {
namespace {

Display* AsDisplay(void* display) { return static_cast<Display*>(display); }

}  // namespace

X11Clipboard::X11Clipboard() = default;

X11Clipboard::~X11Clipboard() {
  if (connection_ && connection_->alive() && requestor_ != 0) XDestroyWindow(AsDisplay(display_), requestor_);
  connection_.reset();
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
  std::unique_ptr<X11Connection> connection = X11Connection::Open();
  if (!connection) return fail("cannot open the X display");
  Display* display = connection->display();
  int error_base = 0;
  if (!XFixesQueryExtension(display, &event_base_, &error_base)) return fail("the X server has no XFixes");
  root_ = DefaultRootWindow(display);
  clipboard_atom_ = XInternAtom(display, "CLIPBOARD", False);
  // An unmapped window of our own receives the data we ask owners for.
  requestor_ = XCreateSimpleWindow(display, root_, 0, 0, 1, 1, 0, 0, 0);
  XFixesSelectSelectionInput(display, root_, clipboard_atom_,
                             XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                 XFixesSelectionClientCloseNotifyMask);
  XFlush(display);
  connection_ = std::move(connection);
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
  const unsigned long before = CurrentOwner();
  if (!SDL_SetClipboardText(text.c_str())) return false;
  ++write_serial_;
  if (!text.empty()) RememberOwner(before);
  return true;
}

bool X11Clipboard::SetSecretText(const std::string& text) {
  // The text targets SDL serves for its own text, and the hint.
  std::map<std::string, std::string> contents;
  for (const char* type : {"UTF8_STRING", "text/plain;charset=utf-8", "text/plain", "TEXT", "STRING"})
    contents[type] = text;
  contents["x-kde-passwordManagerHint"] = "secret";
  return SetData(std::move(contents)) != 0;
}

unsigned long X11Clipboard::CurrentOwner() {
  return display_ ? XGetSelectionOwner(AsDisplay(display_), clipboard_atom_) : None;
}

void X11Clipboard::RememberOwner(unsigned long before) {
  // SDL's window is the owner once the server has its claim; its notify is
  // our own change. SDL talks to the server on a connection of its own, so
  // the claim may still be on its way: wait (briefly) until the owner moved
  // away from another client's window.
  if (!display_) return;
  const bool ours_before = own_owner_ != 0 && before == own_owner_;
  const auto deadline = std::chrono::steady_clock::now() + kOwnerWait;
  while (true) {
    SDL_PumpEvents();
    const Window owner = CurrentOwner();
    if (owner != None && (owner != before || ours_before)) {
      own_owner_ = owner;
      return;
    }
    if (std::chrono::steady_clock::now() >= deadline) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

namespace {

struct ServedData {
  std::map<std::string, std::string> contents;
  std::vector<std::string> types;
};

const void* ServeData(void* userdata, const char* mime_type, size_t* size) {
  auto* served = static_cast<ServedData*>(userdata);
  *size = 0;
  if (!mime_type) return nullptr;
  auto it = served->contents.find(mime_type);
  if (it == served->contents.end()) return nullptr;
  *size = it->second.size();
  return it->second.data();
}

void ReleaseData(void* userdata) { delete static_cast<ServedData*>(userdata); }

int FromHex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

uint64_t X11Clipboard::SetData(std::map<std::string, std::string> contents) {
  auto served = std::make_unique<ServedData>();
  served->contents = std::move(contents);
  std::vector<const char*> types;
  for (const auto& [type, bytes] : served->contents) types.push_back(type.c_str());
  if (types.empty()) return 0;
  // SDL owns the copy from here and releases it through ReleaseData.
  ServedData* userdata = served.release();
  const unsigned long before = CurrentOwner();
  if (!SDL_SetClipboardData(ServeData, ReleaseData, userdata, types.data(), types.size())) return 0;
  ++write_serial_;
  RememberOwner(before);
  return write_serial_;
}

void X11Clipboard::ClearData(uint64_t serial) {
  if (serial != 0 && StillOwns(serial)) SDL_ClearClipboardData();
}

bool X11Clipboard::StillOwns(uint64_t serial) {
  if (!display_ || serial == 0 || serial != write_serial_ || own_owner_ == 0) return false;
  return XGetSelectionOwner(AsDisplay(display_), clipboard_atom_) == own_owner_;
}

std::optional<std::string> X11Clipboard::GetData(const char* mime_type) {
  // Asked of the owner directly on our own connection: SDL's view of what
  // the clipboard offers may lag behind a new owner.
  if (!display_ || requestor_ == 0) return std::nullopt;
  Display* display = AsDisplay(display_);
  // Our own window serves only what we wrote, never another's file list; and
  // asking it would wait on SDL to answer.
  const Window owner = XGetSelectionOwner(display, clipboard_atom_);
  if (owner == None || (own_owner_ != 0 && owner == own_owner_)) return std::nullopt;
  const Atom target = XInternAtom(display, mime_type, False);
  const Atom property = XInternAtom(display, "BRENNVALE_CLIPBOARD_DATA", False);
  XDeleteProperty(display, requestor_, property);
  XConvertSelection(display, clipboard_atom_, target, property, requestor_, CurrentTime);
  XFlush(display);
  const auto deadline = std::chrono::steady_clock::now() + kConvertWait;
  while (std::chrono::steady_clock::now() < deadline) {
    SDL_PumpEvents();  // the owner may be SDL's own window
    XEvent event;
    if (!XCheckTypedWindowEvent(display, requestor_, SelectionNotify, &event)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    if (event.xselection.selection != clipboard_atom_ || event.xselection.target != target) continue;
    if (event.xselection.property == None) return std::nullopt;  // the owner has no such data
    Atom type = None;
    int format = 0;
    unsigned long items = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    const int status = XGetWindowProperty(display, requestor_, property, 0, kMaxPropertyLongs, True,
                                          AnyPropertyType, &type, &format, &items, &after, &data);
    std::optional<std::string> out;
    // Incremental transfers and cut-off data are not file lists we take.
    if (status == Success && data && format == 8 && after == 0 && type != XInternAtom(display, "INCR", False)) {
      out = std::string(reinterpret_cast<const char*>(data), items);
    }
    if (data) XFree(data);
    return out;
  }
  return std::nullopt;
}

std::vector<std::string> ParseFileUriList(std::string_view text) {
  std::vector<std::string> paths;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    std::string_view rest;
    if (line.rfind("file:///", 0) == 0) {
      rest = line.substr(7);
    } else if (line.rfind("file://localhost/", 0) == 0) {
      rest = line.substr(16);
    } else {
      continue;  // not a local file
    }
    std::string path;
    bool ok = true;
    for (size_t i = 0; i < rest.size() && ok; ++i) {
      if (rest[i] != '%') {
        path.push_back(rest[i]);
        continue;
      }
      const int high = i + 2 < rest.size() ? FromHex(rest[i + 1]) : -1;
      const int low = i + 2 < rest.size() ? FromHex(rest[i + 2]) : -1;
      ok = high >= 0 && low >= 0 && (high != 0 || low != 0);
      if (ok) path.push_back(static_cast<char>(high << 4 | low));
      i += 2;
    }
    if (ok) paths.push_back(std::move(path));
  }
  return paths;
}

std::string FileUri(const std::string& path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string uri = "file://";
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
        std::string_view("/-._~").find(c) != std::string_view::npos) {
      uri.push_back(c);
    } else {
      uri += '%';
      uri += kHex[byte >> 4];
      uri += kHex[byte & 15];
    }
  }
  return uri;
}

std::optional<std::vector<std::string>> X11Clipboard::GetFiles(size_t limit) {
  std::optional<std::string> list = GetData("text/uri-list");
  std::vector<std::string> paths;
  if (list) {
    paths = ParseFileUriList(*list);
  } else if (std::optional<std::string> gnome = GetData("x-special/gnome-copied-files")) {
    // "copy" or "cut" on the first line, then the URIs.
    const size_t first = gnome->find('\n');
    if (first != std::string::npos) paths = ParseFileUriList(std::string_view(*gnome).substr(first + 1));
  }
  if (paths.size() > limit) return std::nullopt;
  return paths;
}

std::string X11Clipboard::LastError() const { return SDL_GetError(); }

}  // namespace brennvale
