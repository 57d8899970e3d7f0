/*
 * Turns a screen point into the folder that a drop there should land in, with an empty string
 * meaning none. DesktopPointAt asks the X server what lies under the point. A desktop hit leads to
 * the user's configured desktop folder, while a window hit passes the window's process and
 * rectangle to FileManagerFolderAt, whose answer must then pass DropFolderProblem. Nothing is
 * cached: each call opens its own X connection and reads the user-dirs file again when it needs
 * it.
 */
#include "platform/linux/automation/drop_folder.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "logging/app_logger.h"
#include "platform/linux/screen_capturer/x11_connection.h"

// Last: Xlib's macros clash with names above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace brennvale {
namespace {

namespace fs = std::filesystem;

// A HOME that is unset or relative is passed over for the password database; the result is empty
// when neither gives a directory.
std::string HomeDirectory() {
  if (const char* home = getenv("HOME"); home && home[0] == '/') return home;
  if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_dir) return entry->pw_dir;
  return {};
}

// The text inside the quotes, with the shell's backslash escapes undone.
std::optional<std::string> Unquote(std::string_view value) {
  if (value.size() < 2 || value.front() != '"') return std::nullopt;
  std::string out;
  for (size_t i = 1; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '"') {
      for (size_t j = i + 1; j < value.size(); ++j) {
        if (value[j] != ' ' && value[j] != '\t') return std::nullopt;  // text after the closing quote
      }
      return out;
    }
    if (c == '\\' && i + 1 < value.size()) {
      // The escaped character is consumed here, so an escaped quote is copied as text and does not
      // end the value: "a\"b" gives a"b.
      out.push_back(value[++i]);
      continue;
    }
    out.push_back(c);
  }
  return std::nullopt;  // no closing quote
}

// Reads at most the first 16 atoms of the property; a wanted atom further along is not found.
bool AtomProperty(Display* d, Window w, Atom name, Atom wanted) {
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  bool found = false;
  if (XGetWindowProperty(d, w, name, 0, 16, False, XA_ATOM, &type, &format, &items, &after, &data) == Success &&
      data && format == 32) {
    // Xlib hands back format 32 items as an array of long, 64 bits wide on LP64 systems, so
    // stepping through them as 32-bit integers would misread the list.
    const long* atoms = reinterpret_cast<const long*>(data);
    for (unsigned long i = 0; i < items; ++i) found = found || Atom(atoms[i]) == wanted;
  }
  if (data) XFree(data);
  return found;
}

// The top-level window or, under a reparenting window manager, its client
// one level down is a desktop window (a file manager drawing the desktop).
bool IsDesktopWindow(Display* d, Window w) {
  const Atom type = XInternAtom(d, "_NET_WM_WINDOW_TYPE", True);
  const Atom desktop = XInternAtom(d, "_NET_WM_WINDOW_TYPE_DESKTOP", True);
  // With only_if_exists set, None means that no client has ever interned the name, so no window
  // can carry that type.
  if (type == None || desktop == None) return false;
  if (AtomProperty(d, w, type, desktop)) return true;
  Window root = None, parent = None, *children = nullptr;
  unsigned int count = 0;
  bool found = false;
  if (XQueryTree(d, w, &root, &parent, &children, &count)) {
    for (unsigned int i = 0; i < count && !found; ++i) found = AtomProperty(d, children[i], type, desktop);
  }
  if (children) XFree(children);
  return found;
}

// The window's _NET_WM_PID, 0 when it has none.
int64_t WindowPid(Display* d, Window w) {
  const Atom name = XInternAtom(d, "_NET_WM_PID", True);
  if (name == None) return 0;
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  int64_t pid = 0;
  if (XGetWindowProperty(d, w, name, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after, &data) == Success &&
      data && format == 32 && items == 1) {
    pid = int64_t(*reinterpret_cast<const unsigned long*>(data));
  }
  if (data) XFree(data);
  return pid;
}

// The client window of a top-level one: itself when it names a process,
// else (a window manager's frame) the first child one level down that does.
Window ClientWindow(Display* d, Window top, int64_t* pid) {
  // The pid is written on every path. It stays 0, with the top-level window returned, when neither
  // that window nor a direct child names a process.
  if ((*pid = WindowPid(d, top)) != 0) return top;
  Window root = None, parent = None, *children = nullptr;
  unsigned int count = 0;
  Window client = top;
  if (XQueryTree(d, top, &root, &parent, &children, &count)) {
    // XQueryTree lists children from bottom to top, so counting down tries the topmost first. The
    // test comes before the decrement: a count of 3 visits 2, 1, 0, and a count of 0 visits
    // nothing without wrapping the unsigned index.
    for (unsigned int i = count; i-- > 0;) {
      if (const int64_t found = WindowPid(d, children[i]); found != 0) {
        *pid = found;
        client = children[i];
        break;
      }
    }
  }
  if (children) XFree(children);
  return client;
}

ScreenRect RootRect(Display* d, Window root, Window w) {
  XWindowAttributes attributes;
  int x = 0, y = 0;
  Window child = None;
  // The position in the attributes is relative to the parent, which may be a window manager's
  // frame, so the origin is translated to root coordinates instead. A failure of either call gives
  // an empty rectangle.
  if (!XGetWindowAttributes(d, w, &attributes) || !XTranslateCoordinates(d, w, root, 0, 0, &x, &y, &child)) return {};
  return ScreenRect{x, y, attributes.width, attributes.height};
}

}  // namespace

// The last well-formed assignment wins, as when a shell reads the file; a malformed line is
// skipped and leaves an earlier value in place.
std::optional<std::string> ParseDesktopDir(std::string_view text, const std::string& home) {
  std::optional<std::string> found;
  std::istringstream lines{std::string(text)};
  for (std::string line; std::getline(lines, line);) {
    size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#') continue;
    std::string_view rest = std::string_view(line).substr(start);
    constexpr std::string_view kKey = "XDG_DESKTOP_DIR";
    if (rest.substr(0, kKey.size()) != kKey) continue;
    rest.remove_prefix(kKey.size());
    // When only blanks remain, find_first_not_of returns npos, and the min turns that into
    // removing all that is left; remove_prefix beyond the size would be undefined.
    rest.remove_prefix(std::min(rest.find_first_not_of(" \t"), rest.size()));
    if (rest.empty() || rest.front() != '=') continue;
    rest.remove_prefix(1);
    rest.remove_prefix(std::min(rest.find_first_not_of(" \t"), rest.size()));
    const std::optional<std::string> value = Unquote(rest);
    if (!value) continue;
    // The name must end after $HOME, so "$HOMES/x" is refused. With home /home/u, "$HOME/Desk/"
    // becomes /home/u/Desk, and "$HOME" alone gives the home directory itself.
    if (value->rfind("$HOME", 0) == 0 && (value->size() == 5 || (*value)[5] == '/')) {
      if (home.empty()) continue;
      std::string path = home + value->substr(5);
      while (path.size() > 1 && path.back() == '/') path.pop_back();
      found = path;
    } else if (!value->empty() && value->front() == '/') {
      found = *value;
    }
    // Anything else is not a form the file allows.
  }
  return found;
}

std::string DesktopDirectory() {
  const std::string home = HomeDirectory();
  std::string config;
  if (const char* xdg = getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/') {
    config = xdg;
  } else if (!home.empty()) {
    config = home + "/.config";
  }
  if (!config.empty()) {
    std::ifstream in(config + "/user-dirs.dirs");
    std::stringstream text;
    text << in.rdbuf();
    // A missing or unreadable file leaves the text empty, which parses to nothing and falls
    // through to the default below.
    if (std::optional<std::string> dir = ParseDesktopDir(text.str(), home)) return *dir;
  }
  return home.empty() ? std::string() : home + "/Desktop";
}

DesktopPointKind DesktopPointKindAt(int x, int y) { return DesktopPointAt(x, y).kind; }

DesktopPoint DesktopPointAt(int x, int y) {
  const std::unique_ptr<X11Connection> connection = X11Connection::Open();
  if (!connection) return {};
  Display* d = connection->display();
  const int screen = DefaultScreen(d);
  // Points outside the default screen are refused here, because the translation below would report
  // no child for them, just as it does for bare desktop.
  if (x < 0 || y < 0 || x >= DisplayWidth(d, screen) || y >= DisplayHeight(d, screen)) return {};
  const Window root = RootWindow(d, screen);
  int rx = 0, ry = 0;
  Window child = None;
  // Source and destination are both the root, so the coordinates do not change; the call is made
  // for child, the mapped top-level window containing the point, or None over the bare root.
  if (!XTranslateCoordinates(d, root, root, x, y, &rx, &ry, &child)) return {};
  DesktopPoint point;
  if (child == None || IsDesktopWindow(d, child)) {
    point.kind = DesktopPointKind::kDesktop;
  } else {
    point.kind = DesktopPointKind::kWindow;
    point.window = RootRect(d, root, ClientWindow(d, child, &point.pid));
  }
  // A window can close between the requests above, so after an X error the partly filled point is
  // dropped for a default one.
  return connection->TakeError() == 0 ? point : DesktopPoint{};
}

// Returns the reason the folder cannot be used, worded for the log, or an empty string when it
// can.
std::string DropFolderProblem(const std::string& path) {
  if (path.empty() || path.front() != '/') return "not an absolute path";
  struct stat info;
  // lstat looks at the last path component itself, where stat would follow a link and hide it from
  // the next check.
  if (lstat(path.c_str(), &info) != 0) return std::strerror(errno);
  if (S_ISLNK(info.st_mode)) return "a link";
  if (!S_ISDIR(info.st_mode)) return "not a folder";
  char* resolved = realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::strerror(errno);
  const std::string real = resolved;
  free(resolved);
  std::string normal = fs::path(path).lexically_normal().string();
  while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  // Catches links in the parent directories, which lstat followed: if /a links to /b, then /a/sub
  // resolves to /b/sub and is refused. Comparing with the normalized path keeps "..", doubled
  // slashes or a trailing slash from counting as a difference.
  if (real != normal) return "reached through a link (it is " + real + ")";
  // Creating an entry in a directory takes search permission as well as write permission.
  if (access(path.c_str(), W_OK | X_OK) != 0) return std::string("not writable: ") + std::strerror(errno);
  return {};
}

std::string DropFolderFor(DesktopPointKind kind, const std::string& desktop) {
  if (kind != DesktopPointKind::kDesktop || desktop.empty()) return {};
  std::error_code error;
  // The error_code overload reports a missing or unreachable folder as false instead of throwing.
  return fs::is_directory(desktop, error) ? desktop : std::string();
}

std::string FinderDropDirectoryAt(int x, int y) {
  const DesktopPoint point = DesktopPointAt(x, y);
  // Any kind other than a window goes through DropFolderFor, which gives a folder for the desktop
  // alone.
  if (point.kind != DesktopPointKind::kWindow) {
    const std::string folder = DropFolderFor(point.kind, DesktopDirectory());
    if (folder.empty()) BV_LOG_INFO("No drop folder at {},{}", x, y);
    return folder;
  }
  if (point.pid == 0) {
    BV_LOG_INFO("No drop folder at {},{}: the window there names no process", x, y);
    return {};
  }
  // The drop waits for the file manager no longer than this.
  constexpr std::chrono::milliseconds kLookupLimit{1500};
  std::string why;
  const std::string folder = FileManagerFolderAt(point.pid, x, y, point.window, kLookupLimit, &why);
  if (folder.empty()) {
    BV_LOG_INFO("No drop folder at {},{} in the window of process {}: {}", x, y, point.pid, why);
    return {};
  }
  // The lookup's answer comes from what another process displays, so the folder is checked on disk
  // before it is returned.
  if (std::string problem = DropFolderProblem(folder); !problem.empty()) {
    BV_LOG_INFO("No drop folder at {},{}: the file manager shows {}, {}", x, y, folder, problem);
    return {};
  }
  BV_LOG_INFO("Drop folder at {},{}: {} (the file manager's window of process {})", x, y, folder, point.pid);
  return folder;
}

}  // namespace brennvale
