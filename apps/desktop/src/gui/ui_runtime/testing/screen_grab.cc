/*
 * Drives and inspects the X display for window tests: input goes out through xdotool processes,
 * while focus, close requests and screen grabs use short-lived Xlib connections of their own.
 * Keyboard input first focuses the window under the pointer, so the pointer must already be over
 * the target. A grab becomes a tightly packed RGBA image, which the colour, text and probe checks
 * then read through PixelAt without touching the display again.
 */
#include "gui/ui_runtime/testing/screen_grab.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <spawn.h>
#include <sys/wait.h>

#include <stb_image_write.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

extern char** environ;

namespace brennvale::ui::testing {
// Runs the command under `timeout` and waits for it, so a stuck xdotool can't hang the test. The
// arguments are a copy because argv points into their characters; the prefix must be inserted
// before those pointers are taken, as inserting moves the strings.
bool RunXdotool(std::vector<std::string> args) {
  args.insert(args.begin(), {"timeout", "5", "xdotool"});
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "timeout", nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  // When the time runs out `timeout` exits with a nonzero status, so this one check covers expiry,
  // xdotool's own failure and death by a signal.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool ClickAt(int x, int y) {
  return RunXdotool({"mousemove", std::to_string(x), std::to_string(y), "click", "1"});
}

// Without a window manager nothing gives the window the keyboard focus;
// focus the window under the pointer first.
bool FocusWindowUnderPointer() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  Window root = DefaultRootWindow(display), child = 0, unused = 0;
  int rx, ry, wx, wy;
  unsigned int mask;
  XQueryPointer(display, root, &unused, &child, &rx, &ry, &wx, &wy, &mask);
  // `child` is the top-level window under the pointer, or 0 over the bare root, where the focus is
  // left alone.
  if (child != 0) XSetInputFocus(display, child, RevertToParent, CurrentTime);
  // Waits until the server has handled the focus request, so that keys sent next by a separate
  // xdotool process reach this window.
  XSync(display, False);
  XCloseDisplay(display);
  return child != 0;
}

// Walks from the focused window up through its parents until it meets `window` or the root, so
// focus on a nested child counts as well.
bool HoldsKeyboardFocus(unsigned long window) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  // A window that goes away while the walk asks after it ends the walk, not
  // the test (Xlib's own handler would exit).
  const XErrorHandler before = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(display, &focus, &revert);
  const Window root = DefaultRootWindow(display);
  bool held = false;
  // None and PointerRoot are special focus values, not windows, and have no parents to ask for.
  while (focus != 0 && focus != PointerRoot && focus != root) {
    if (focus == window) {
      held = true;
      break;
    }
    Window unused = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, focus, &unused, &parent, &children, &count)) break;
    if (children) XFree(children);
    focus = parent;
  }
  // Errors arrive asynchronously; syncing first delivers any still pending to the quiet handler.
  // The handler is shared by the whole process, so the previous one must then be put back.
  XSync(display, False);
  XSetErrorHandler(before);
  XCloseDisplay(display);
  return held;
}

bool TypeText(const std::string& text) {
  return FocusWindowUnderPointer() && RunXdotool({"type", "--delay", "1", text});
}

bool PressKey(const std::string& key) {
  return FocusWindowUnderPointer() && RunXdotool({"key", key});
}

std::string WindowIconReport(const std::string& title) {
  // An icon's data begins with its width and height, which the format prints as $0 and $1.
  // Standard error is merged in so that xprop's complaints reach the report too.
  const std::string command =
      "env -u LD_PRELOAD xprop -name '" + title + "' -f _NET_WM_ICON 32c ' = $0 x $1' _NET_WM_ICON 2>&1";
  std::string report;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char chunk[4096];
    while (size_t n = fread(chunk, 1, sizeof chunk, pipe)) report.append(chunk, n);
    pclose(pipe);
  }
  return report;
}

bool SendCloseRequest(unsigned long window) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the server delivers the message to the client that created the
  // window. True means only that the request was sent; the program may still decline to close.
  const bool sent = XSendEvent(display, window, False, NoEventMask, &event) != 0;
  XCloseDisplay(display);
  return sent;
}

// The area must lie within the root window: XGetImage raises an X error for one reaching beyond
// it, and Xlib's default handler ends the process.
Image GrabScreen(int width, int height) {
  Image out;
  Display* display = XOpenDisplay(nullptr);
  if (!display) return out;
  XImage* image = XGetImage(display, DefaultRootWindow(display), 0, 0, width, height, AllPlanes, ZPixmap);
  if (image) {
    out.width = width;
    out.height = height;
    out.rgba.resize(size_t(width) * height * 4);
    // A 24-bit screen's usual layout is read straight from its rows: a
    // call per pixel made each grab of a whole screen cost tens of ms.
    const bool plain = image->bits_per_pixel == 32 && image->byte_order == LSBFirst &&
                       image->red_mask == 0xff0000 && image->green_mask == 0xff00 && image->blue_mask == 0xff;
    for (int y = 0; y < height; ++y) {
      // X may pad its rows, so the source advances by bytes_per_line while the output rows are
      // exactly width * 4 bytes apart.
      const auto* row = reinterpret_cast<const uint8_t*>(image->data) + size_t(y) * image->bytes_per_line;
      uint8_t* d = &out.rgba[size_t(y) * width * 4];
      for (int x = 0; x < width; ++x, d += 4) {
        if (plain) {
          // In little-endian order the pixel 0x2563EB lies in memory as EB 63 25 and a padding
          // byte, so the channels are swapped to give 25 63 EB.
          d[0] = row[x * 4 + 2];
          d[1] = row[x * 4 + 1];
          d[2] = row[x * 4];
        } else {
          const unsigned long p = XGetPixel(image, x, y);
          d[0] = (p >> 16) & 0xFF;
          d[1] = (p >> 8) & 0xFF;
          d[2] = p & 0xFF;
        }
        d[3] = 0xFF;
      }
    }
    XDestroyImage(image);
  }
  XCloseDisplay(display);
  return out;
}

// Alpha is ignored, and an empty image gives 0, which tells a failed grab from a blank screen.
size_t DistinctColours(const Image& image) {
  std::set<uint32_t> colours;
  for (size_t i = 0; i + 2 < image.rgba.size(); i += 4) {
    colours.insert(uint32_t(image.rgba[i]) << 16 | uint32_t(image.rgba[i + 1]) << 8 | image.rgba[i + 2]);
  }
  return colours.size();
}

uint32_t PixelAt(const Image& image, int x, int y) {
  // Outside the image the result equals black, so a caller expecting black must check the bounds
  // itself, as MismatchedProbes does.
  if (x < 0 || y < 0 || uint32_t(x) >= image.width || uint32_t(y) >= image.height) return 0;
  const uint8_t* p = &image.rgba[(size_t(y) * image.width + x) * 4];
  return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
}

// With tolerance 2, 0x2765ED is near 0x2563EB, but 0x2863EB is not: its red differs by 3, and one
// channel is enough to fail.
bool Near(uint32_t pixel, uint32_t rgb, int tolerance) {
  for (int shift : {16, 8, 0}) {
    if (std::abs(int((pixel >> shift) & 0xFF) - int((rgb >> shift) & 0xFF)) > tolerance) return false;
  }
  return true;
}

std::string TextEndProblem(const Image& shot, int x0, int y0, int x1, int y1, uint32_t ground) {
  // The wide tolerance leaves out the faint blended edges of glyphs, which would otherwise shift
  // the measured rows and the last column.
  const auto ink = [&](int x, int y) { return !Near(PixelAt(shot, x, y), ground, 60); };
  int last = -1;
  for (int x = x0; x < x1; ++x)
    for (int y = y0; y < y1; ++y)
      if (ink(x, y)) last = x;
  if (last < 0) return "no text drawn";
  // The text's height over its last 40 columns, and the top of its last 3.
  int top = y1, bottom = y0, end_top = y1;
  for (int x = std::max(x0, last - 40); x <= last; ++x) {
    for (int y = y0; y < y1; ++y) {
      if (!ink(x, y)) continue;
      top = std::min(top, y);
      bottom = std::max(bottom, y);
      if (x >= last - 2) end_top = std::min(end_top, y);
    }
  }
  // With ink from row 10 to 22 the limit is 22 - 12 / 3 = 18. A last letter reaching up to row 14
  // passes; dots starting at row 21 lie wholly in the bottom third and are reported.
  if (end_top > bottom - (bottom - top) / 3) {
    return "it ends in an ellipsis at x " + std::to_string(last) + " (text rows " + std::to_string(top) + "-" +
           std::to_string(bottom) + ", its end from row " + std::to_string(end_top) + ")";
  }
  return "";
}

Box FindColour(const Image& shot, int x0, int y0, int x1, int y1, uint32_t rgb, int tolerance, int min_run) {
  Box b;
  for (int y = y0; y < y1; ++y) {
    int run = 0;
    for (int x = x0; x < x1; ++x) {
      run = Near(PixelAt(shot, x, y), rgb, tolerance) ? run + 1 : 0;
      if (run < min_run) continue;
      // The run is only accepted at its min_run-th pixel, so its start is worked out backwards: a
      // run of 6 reached at x 15 began at 15 - 6 + 1 = 10. Separate areas of the colour are joined
      // into one box.
      b.left = std::min(b.left, x - run + 1);
      b.right = std::max(b.right, x);
      b.top = std::min(b.top, y);
      b.bottom = std::max(b.bottom, y);
    }
  }
  return b;
}

std::string MismatchedProbes(const Image& image, const std::vector<PixelProbe>& probes) {
  std::string out;
  for (const PixelProbe& probe : probes) {
    const uint32_t got = PixelAt(image, probe.x, probe.y);
    // A negative coordinate turns into a huge unsigned value and fails too. Without this check a
    // probe off the image that expects black would match PixelAt's 0.
    bool close = uint32_t(probe.x) < image.width && uint32_t(probe.y) < image.height;
    for (int shift : {0, 8, 16}) {
      const int a = int(got >> shift & 0xFF), b = int(probe.rgb >> shift & 0xFF);
      if (std::abs(a - b) > probe.tolerance) close = false;
    }
    if (close) continue;
    char line[160];
    std::snprintf(line, sizeof(line), "%s at (%d, %d): #%06X, expected #%06X\n", probe.what, probe.x, probe.y,
                  unsigned(got), unsigned(probe.rgb));
    out += line;
  }
  return out;
}

bool WritePng(const Image& image, const std::string& path) {
  std::error_code ec;
  // The error code keeps this from throwing, also when the path has no folder part; a folder that
  // could not be made shows as a failed write below.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  return stbi_write_png(path.c_str(), static_cast<int>(image.width), static_cast<int>(image.height), 4,
                        image.rgba.data(), static_cast<int>(image.width * 4)) != 0;
}

}  // namespace brennvale::ui::testing
