#include "platform/linux/clipboard/x11_clipboard.h"

#include <SDL3/SDL.h>

#include <algorithm>
#include <chrono>
#include <cstring>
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
  // Pieced (INCR) answers are announced as property changes.
  XSelectInput(display, requestor_, PropertyChangeMask);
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
  // Whoever started SDL's video pumps its events once a tick; a second pump
  // costs as much as the first.
  if (started_video_) SDL_PumpEvents();
  if (!display_) return changes;
  Display* display = AsDisplay(display_);
  while (connection_->Pending() > 0) {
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

namespace {

// UTF-8 text targets, preferred first.
constexpr const char* kUtf8Targets[] = {"UTF8_STRING", "text/plain;charset=utf-8"};
constexpr const char* kOtherTextTargets[] = {"text/plain", "STRING", "TEXT"};

bool Offers(const std::vector<std::string>& targets, std::string_view target) {
  return std::find(targets.begin(), targets.end(), target) != targets.end();
}

}  // namespace

bool X11Clipboard::HasText() {
  if (ForeignOwner() == None) return SDL_HasClipboardText();
  const std::vector<std::string> targets = OwnerTargets();
  // An owner without TARGETS is left to SDL's own probing.
  if (targets.empty()) return SDL_HasClipboardText();
  for (const char* type : kUtf8Targets)
    if (Offers(targets, type)) return true;
  for (const char* type : kOtherTextTargets)
    if (Offers(targets, type)) return true;
  return false;
}

std::optional<std::string> X11Clipboard::GetText() {
  if (ForeignOwner() != None) {
    const std::vector<std::string> targets = OwnerTargets();
    for (const char* type : kUtf8Targets) {
      if (!Offers(targets, type)) continue;
      std::optional<Reply> reply = Convert(type, kMaxTextBytes);
      if (!reply) return std::nullopt;
      if (reply->format != 8) {
        SDL_SetError("the clipboard owner sent text in %d-bit items", reply->format);
        return std::nullopt;
      }
      return std::move(reply->bytes);
    }
    // Only Latin-1 or unnamed encodings: SDL converts those.
  }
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

unsigned long X11Clipboard::ForeignOwner() {
  if (!display_ || requestor_ == 0) return None;
  const Window owner = XGetSelectionOwner(AsDisplay(display_), clipboard_atom_);
  // Asking our own window would wait on SDL to answer.
  if (owner == None || (own_owner_ != 0 && owner == own_owner_)) return None;
  return owner;
}

namespace {

// Waits for an event of `type` on `window` that `match` accepts, dropping
// the others of that type; false at `deadline`.
template <typename Match>
bool WaitForEvent(Display* display, Window window, int type, std::chrono::steady_clock::time_point deadline,
                  XEvent* event, Match match) {
  while (std::chrono::steady_clock::now() < deadline) {
    SDL_PumpEvents();  // SDL's window may be asked for something meanwhile
    if (XCheckTypedWindowEvent(display, window, type, event)) {
      if (match(*event)) return true;
      continue;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

size_t ItemBytes(int format) { return format == 32 ? sizeof(long) : format == 16 ? sizeof(short) : 1; }

}  // namespace

bool X11Clipboard::ReadProperty(unsigned long property, Reply* reply, size_t max_bytes) {
  // Read in slices, then delete it: for a pieced answer the delete asks
  // the owner for the next piece.
  Display* display = AsDisplay(display_);
  reply->type = None;
  reply->format = 0;
  reply->bytes.clear();
  long offset = 0;
  bool ok = true;
  while (true) {
    Atom type = None;
    int format = 0;
    unsigned long items = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    const int status = XGetWindowProperty(display, requestor_, property, offset, kMaxPropertyLongs, False,
                                          AnyPropertyType, &type, &format, &items, &after, &data);
    if (status != Success) {
      if (data) XFree(data);
      ok = false;
      break;
    }
    reply->type = type;
    reply->format = format;
    const size_t bytes = items * ItemBytes(format);
    if (reply->bytes.size() + bytes > max_bytes) ok = false;
    if (ok && data && bytes > 0) reply->bytes.append(reinterpret_cast<const char*>(data), bytes);
    if (data) XFree(data);
    if (after == 0 || type == None || !ok) break;
    // Offsets count 32-bit units whatever the format.
    offset += static_cast<long>(items * static_cast<unsigned long>(format) / 32);
  }
  XDeleteProperty(display, requestor_, property);
  XFlush(display);
  return ok;
}

std::optional<X11Clipboard::Reply> X11Clipboard::Convert(const char* target_name, size_t max_bytes) {
  if (ForeignOwner() == None) return std::nullopt;
  Display* display = AsDisplay(display_);
  const Atom target = XInternAtom(display, target_name, False);
  const Atom property = XInternAtom(display, "BRENNVALE_CLIPBOARD_DATA", False);
  const Atom incr = XInternAtom(display, "INCR", False);
  XDeleteProperty(display, requestor_, property);
  XConvertSelection(display, clipboard_atom_, target, property, requestor_, CurrentTime);
  XFlush(display);
  XEvent event;
  const auto answered = [&](const XEvent& e) {
    return e.xselection.selection == clipboard_atom_ && e.xselection.target == target;
  };
  if (!WaitForEvent(display, requestor_, SelectionNotify, std::chrono::steady_clock::now() + kConvertWait, &event,
                    answered)) {
    SDL_SetError("the clipboard owner did not answer for %s", target_name);
    return std::nullopt;
  }
  if (event.xselection.property == None) {
    SDL_SetError("the clipboard owner has no %s", target_name);
    return std::nullopt;
  }
  // Changes seen so far are our own deletes and the answer's own write.
  XEvent stale;
  while (XCheckTypedWindowEvent(display, requestor_, PropertyNotify, &stale)) {
  }
  Reply reply;
  if (!ReadProperty(property, &reply, max_bytes)) {
    SDL_SetError("the clipboard data for %s is too large", target_name);
    return std::nullopt;
  }
  if (reply.type != incr) return reply;

  // Pieced: each new value is a piece, an empty one ends it. Our delete
  // above asked for the first. A piece beyond `max_bytes` is still taken
  // off (and dropped) so the owner is not left waiting for us.
  Reply whole;
  bool fits = true;
  const auto transfer_deadline = std::chrono::steady_clock::now() + kTransferWait;
  const auto new_value = [&](const XEvent& e) {
    return e.xproperty.atom == property && e.xproperty.state == PropertyNewValue;
  };
  while (true) {
    const auto piece_deadline = std::min(transfer_deadline, std::chrono::steady_clock::now() + kConvertWait);
    if (!WaitForEvent(display, requestor_, PropertyNotify, piece_deadline, &event, new_value)) {
      SDL_SetError("the clipboard owner stalled sending %s", target_name);
      return std::nullopt;
    }
    Reply piece;
    const bool piece_fits = ReadProperty(property, &piece, max_bytes - std::min(max_bytes, whole.bytes.size()));
    if (piece.type == None) continue;  // gone again before we read it
    if (piece.bytes.empty() && piece_fits) break;
    if (!piece_fits) {
      fits = false;
      whole.bytes.clear();
      continue;
    }
    if (!fits) continue;
    whole.type = piece.type;
    whole.format = piece.format;
    whole.bytes += piece.bytes;
  }
  if (!fits) {
    SDL_SetError("the clipboard data for %s is too large", target_name);
    return std::nullopt;
  }
  return whole;
}

std::vector<std::string> X11Clipboard::OwnerTargets() {
  std::vector<std::string> names;
  std::optional<Reply> reply = Convert("TARGETS", 64 * 1024);
  if (!reply || reply->format != 32) return names;
  const size_t count = reply->bytes.size() / sizeof(long);
  std::vector<Atom> atoms(count);
  for (size_t i = 0; i < count; ++i) {
    long value = 0;
    std::memcpy(&value, reply->bytes.data() + i * sizeof(long), sizeof(long));
    atoms[i] = static_cast<Atom>(value);
  }
  Display* display = AsDisplay(display_);
  for (const Atom atom : atoms) {
    if (atom == None) continue;
    char* name = XGetAtomName(display, atom);
    if (!name) continue;
    names.emplace_back(name);
    XFree(name);
  }
  return names;
}

std::optional<std::string> X11Clipboard::GetData(const char* mime_type) {
  // Only what the owner offers is asked for: some owners answer any target
  // with their text, which may be large.
  if (ForeignOwner() == None || !Offers(OwnerTargets(), mime_type)) return std::nullopt;
  std::optional<Reply> reply = Convert(mime_type, kMaxListBytes);
  if (!reply || reply->format != 8) return std::nullopt;
  return std::move(reply->bytes);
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
  std::vector<std::string> paths;
  const std::vector<std::string> targets = ForeignOwner() != None ? OwnerTargets() : std::vector<std::string>{};
  // An offered list that cannot be read is tried again later, never taken
  // for no files.
  const auto read = [&](const char* type, std::string* out) {
    std::optional<Reply> reply = Convert(type, kMaxListBytes);
    if (!reply || reply->format != 8) return false;
    *out = std::move(reply->bytes);
    return true;
  };
  std::string list;
  if (Offers(targets, "text/uri-list")) {
    if (!read("text/uri-list", &list)) return std::nullopt;
    paths = ParseFileUriList(list);
  } else if (Offers(targets, "x-special/gnome-copied-files")) {
    if (!read("x-special/gnome-copied-files", &list)) return std::nullopt;
    // "copy" or "cut" on the first line, then the URIs.
    const size_t first = list.find('\n');
    if (first != std::string::npos) paths = ParseFileUriList(std::string_view(list).substr(first + 1));
  }
  if (paths.size() > limit) return std::nullopt;
  return paths;
}

std::string X11Clipboard::LastError() const { return SDL_GetError(); }

}  // namespace brennvale
