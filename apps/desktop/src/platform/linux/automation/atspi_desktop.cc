#include "platform/linux/automation/atspi_desktop.h"

#include <atspi/atspi.h>
#include <gio/gdesktopappinfo.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "logging/app_logger.h"
#include "platform/linux/automation/file_manager_folder.h"
#include "platform/linux/screen_capturer/x11_connection.h"

// Last: Xlib's macros clash with names above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

extern char** environ;

namespace brennvale {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr size_t kTextLimit = 256;
constexpr size_t kMaxWindows = 128;

// Whether the process may read the accessibility tree now; shared by the
// backend and the callables of the elements it listed.
using Availability = std::shared_ptr<const std::function<bool()>>;

struct ObjectUnref {
  void operator()(void* object) const {
    if (object != nullptr) g_object_unref(object);
  }
};
using Accessible = std::shared_ptr<AtspiAccessible>;
template <typename T>
using Owned = std::unique_ptr<T, ObjectUnref>;

// A snapshot's elements go with the snapshot, on the main thread, maybe while
// the drop-folder lookup holds libatspi.
Accessible Own(AtspiAccessible* object) { return Accessible(object, AtspiRelease); }

// A walk's time, how long a request waits for libatspi while the
// drop-folder lookup holds it, and how long an activation waits for the
// window manager.
struct Budget {
  std::chrono::milliseconds walk;
  std::chrono::milliseconds lock_wait;
  std::chrono::milliseconds activate_wait;
};

struct ErrorHolder {
  GError* error = nullptr;
  ~ErrorHolder() {
    if (error != nullptr) g_error_free(error);
  }
  GError** out() {
    if (error != nullptr) {
      g_error_free(error);
      error = nullptr;
    }
    return &error;
  }
  bool failed() const { return error != nullptr; }
};

std::string TakeString(gchar* text) {
  if (text == nullptr) return {};
  std::string copy = CleanUiText(text, kTextLimit);
  g_free(text);
  return copy;
}

std::string Name(AtspiAccessible* object) {
  ErrorHolder e;
  return TakeString(atspi_accessible_get_name(object, e.out()));
}

std::string RoleName(AtspiAccessible* object) {
  ErrorHolder e;
  return TakeString(atspi_accessible_get_role_name(object, e.out()));
}

bool IsSecure(AtspiAccessible* object) {
  ErrorHolder e;
  return atspi_accessible_get_role(object, e.out()) == ATSPI_ROLE_PASSWORD_TEXT;
}

bool HasState(AtspiAccessible* object, AtspiStateType state) {
  Owned<AtspiStateSet> set(atspi_accessible_get_state_set(object));
  return set && atspi_state_set_contains(set.get(), state);
}

int64_t ProcessId(AtspiAccessible* object) {
  ErrorHolder e;
  const guint pid = atspi_accessible_get_process_id(object, e.out());
  return e.failed() ? 0 : int64_t(pid);
}

std::vector<Accessible> Children(AtspiAccessible* object, int limit = -1) {
  std::vector<Accessible> children;
  ErrorHolder e;
  const int count = atspi_accessible_get_child_count(object, e.out());
  if (e.failed() || count <= 0) return children;
  const int n = limit < 0 ? count : std::min(count, limit);
  for (int i = 0; i < n; ++i) {
    AtspiAccessible* child = atspi_accessible_get_child_at_index(object, i, e.out());
    if (child != nullptr && !e.failed()) children.push_back(Own(child));
  }
  return children;
}

// The element's text, when it has a text interface.
std::string TextValue(AtspiAccessible* object) {
  Owned<AtspiText> text(atspi_accessible_get_text_iface(object));
  if (!text) return {};
  ErrorHolder e;
  const gint count = atspi_text_get_character_count(text.get(), e.out());
  if (e.failed() || count <= 0) return {};
  return TakeString(atspi_text_get_text(text.get(), 0, std::min<gint>(count, gint(kTextLimit)), e.out()));
}

// The element's place on the screen.
std::optional<ScreenRect> Extents(AtspiAccessible* object) {
  Owned<AtspiComponent> component(atspi_accessible_get_component_iface(object));
  if (!component) return std::nullopt;
  ErrorHolder e;
  AtspiRect* rect = atspi_component_get_extents(component.get(), ATSPI_COORD_TYPE_SCREEN, e.out());
  std::optional<ScreenRect> extents;
  if (rect != nullptr && !e.failed()) extents = ScreenRect{rect->x, rect->y, rect->width, rect->height};
  if (rect != nullptr) g_free(rect);
  return extents;
}

std::optional<json> Bounds(AtspiAccessible* object) {
  const std::optional<ScreenRect> rect = Extents(object);
  if (!rect) return std::nullopt;
  return json{{"x", double(rect->x)}, {"y", double(rect->y)}, {"width", double(rect->width)},
              {"height", double(rect->height)}};
}

[[noreturn]] void Fail(const char* code) { throw std::runtime_error(code); }

// A request that cannot have libatspi soon answers at once; the controller may ask again.
void RequireHeld(const AtspiLock& lock) {
  if (!lock.owns()) Fail("BUSY");
}

// The accessibility bus is there and answers. Every AT-SPI call after it
// waits at most `call_timeout`, until the request lets libatspi go.
bool BusAnswers(std::chrono::milliseconds call_timeout) {
  if (!AtspiStarted()) return false;
  SetAtspiTimeout(call_timeout, call_timeout * 10);
  Accessible desktop = Own(atspi_get_desktop(0));
  if (!desktop) return false;
  ErrorHolder e;
  atspi_accessible_get_child_count(desktop.get(), e.out());
  return !e.failed();
}

void RequireAccess(const Availability& available) {
  if (!(*available)()) Fail("ACCESSIBILITY_PERMISSION_REQUIRED");
}

bool IsStale(AtspiAccessible* object) {
  ErrorHolder e;
  const AtspiRole role = atspi_accessible_get_role(object, e.out());
  return e.failed() || role == ATSPI_ROLE_INVALID || HasState(object, ATSPI_STATE_DEFUNCT);
}

// What picks an accessible window's top-level X window out of the window
// manager's clients: its process, its title and its place on the screen.
struct TopLevel {
  int64_t pid = 0;
  std::string name;
  std::optional<ScreenRect> extents;
};

// A 32-bit property as longs, as Xlib hands them out; empty when it is not there.
std::vector<unsigned long> Property32(Display* d, Window w, Atom name, Atom type, long count) {
  Atom actual = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<unsigned long> values;
  if (XGetWindowProperty(d, w, name, 0, count, False, type, &actual, &format, &items, &after, &data) == Success &&
      data != nullptr && actual == type && format == 32) {
    const auto* longs = reinterpret_cast<const unsigned long*>(data);
    values.assign(longs, longs + items);
  }
  if (data != nullptr) XFree(data);
  return values;
}

std::string WindowTitle(Display* d, Window w) {
  Atom actual = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  std::string title;
  const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  if (XGetWindowProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False), 0, long(kTextLimit), False, utf8, &actual,
                         &format, &items, &after, &data) == Success &&
      data != nullptr && actual == utf8 && format == 8) {
    title.assign(reinterpret_cast<const char*>(data), items);
  }
  if (data != nullptr) XFree(data);
  if (title.empty()) {
    char* name = nullptr;
    if (XFetchName(d, w, &name) && name != nullptr) title = name;
    if (name != nullptr) XFree(name);
  }
  return CleanUiText(title, kTextLimit);
}

// A window manager runs (its check window is there and names itself) and
// says it activates windows on request. A manager that ended may leave its
// properties on the root behind.
bool WindowManagerActivates(Display* d, Window root, Atom active) {
  const Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
  const std::vector<unsigned long> window = Property32(d, root, check, XA_WINDOW, 1);
  if (window.size() != 1 || window[0] == 0) return false;
  if (Property32(d, Window(window[0]), check, XA_WINDOW, 1) != window) return false;
  const std::vector<unsigned long> supported =
      Property32(d, root, XInternAtom(d, "_NET_SUPPORTED", False), XA_ATOM, 4096);
  return std::find(supported.begin(), supported.end(), active) != supported.end();
}

// How far apart two places are, edge by edge.
int64_t EdgeDistance(const ScreenRect& a, const ScreenRect& b) {
  return std::abs(int64_t(a.x) - b.x) + std::abs(int64_t(a.y) - b.y) +
         std::abs(int64_t(a.x) + a.width - b.x - b.width) + std::abs(int64_t(a.y) + a.height - b.y - b.height);
}

// Whether a client window and an accessible window's place are the same
// window: the accessible place may take in the manager's frame.
bool SamePlace(const ScreenRect& client, const ScreenRect& extents) {
  constexpr int kFrameSlack = 64;
  return std::abs(client.x - extents.x) <= kFrameSlack && std::abs(client.y - extents.y) <= kFrameSlack &&
         std::abs(client.x + client.width - extents.x - extents.width) <= kFrameSlack &&
         std::abs(client.y + client.height - extents.y - extents.height) <= kFrameSlack;
}

// The managed client window of the target: one of its process (or, when
// the process names none, one naming no process), of its title, else at its
// place; the nearest to its place among several. None when there is none.
Window FindClient(Display* d, Window root, const TopLevel& target) {
  const std::vector<unsigned long> clients =
      Property32(d, root, XInternAtom(d, "_NET_CLIENT_LIST", False), XA_WINDOW, 4096);
  const Atom pid_atom = XInternAtom(d, "_NET_WM_PID", False);
  struct Candidate {
    Window window;
    bool titled;
    std::optional<ScreenRect> place;
  };
  std::vector<Candidate> own, unnamed;
  for (const unsigned long client : clients) {
    const Window w = Window(client);
    const std::vector<unsigned long> pid = Property32(d, w, pid_atom, XA_CARDINAL, 1);
    if (!pid.empty() && int64_t(pid[0]) != target.pid) continue;
    XWindowAttributes attributes;
    int x = 0, y = 0;
    Window child = None;
    std::optional<ScreenRect> place;
    if (XGetWindowAttributes(d, w, &attributes) && XTranslateCoordinates(d, w, root, 0, 0, &x, &y, &child)) {
      place = ScreenRect{x, y, attributes.width, attributes.height};
    }
    const bool titled = !target.name.empty() && WindowTitle(d, w) == target.name;
    (pid.empty() ? unnamed : own).push_back({w, titled, place});
  }
  const std::vector<Candidate>& candidates = own.empty() ? unnamed : own;
  const bool any_titled =
      std::any_of(candidates.begin(), candidates.end(), [](const Candidate& c) { return c.titled; });
  Window best = None;
  int64_t best_distance = INT64_MAX;
  for (const Candidate& c : candidates) {
    if (any_titled && !c.titled) continue;
    const bool placed = c.place && target.extents;
    if (!any_titled && !(placed && SamePlace(*c.place, *target.extents))) continue;
    const int64_t distance = placed ? EdgeDistance(*c.place, *target.extents) : INT64_MAX - 1;
    if (best == None || distance < best_distance) {
      best = c.window;
      best_distance = distance;
    }
  }
  return best;
}

Window ActiveWindow(Display* d, Window root, Atom active) {
  const std::vector<unsigned long> window = Property32(d, root, active, XA_WINDOW, 1);
  return window.size() == 1 ? Window(window[0]) : None;
}

// Asks the window manager to activate the target's window, as a pager
// would, and answers once the manager reports it active.
json ActivateTopLevel(const TopLevel& target, std::chrono::milliseconds wait) {
  const std::unique_ptr<X11Connection> connection = X11Connection::Open();
  if (!connection) {
    BV_LOG_WARN("Window activation failed: no X display");
    Fail("UI_ACTION_FAILED");
  }
  Display* d = connection->display();
  const Window root = DefaultRootWindow(d);
  const Atom active = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
  Window client = None;
  {
    // Another client may destroy the windows looked at.
    const X11ErrorTrap trap(*connection);
    if (!WindowManagerActivates(d, root, active)) {
      BV_LOG_WARN("Window activation failed: no window manager that activates windows");
      Fail("UI_ACTION_FAILED");
    }
    client = FindClient(d, root, target);
  }
  if (client == None) {
    BV_LOG_WARN("Window activation failed: no managed window of process {} named \"{}\"", target.pid, target.name);
    Fail("UI_ACTION_FAILED");
  }
  // Before the request: the change may follow at once.
  XSelectInput(d, root, PropertyChangeMask);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = client;
  event.xclient.message_type = active;
  event.xclient.format = 32;
  event.xclient.data.l[0] = 2;  // a pager's request, which managers do not refuse as focus stealing
  event.xclient.data.l[1] = CurrentTime;
  event.xclient.data.l[2] = None;
  XSendEvent(d, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
  XFlush(d);
  const auto deadline = Clock::now() + wait;
  while (connection->alive()) {
    while (XPending(d) > 0) XNextEvent(d, &event);
    if (ActiveWindow(d, root, active) == client) return json{{"accepted", true}};
    // A change noticed while the property was read is looked at first.
    if (XEventsQueued(d, QueuedAlready) > 0) continue;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    poll(&p, 1, int(left.count()) + 1);
  }
  BV_LOG_WARN("Window activation failed: the window manager did not activate window {:#x} of process {}", client,
              target.pid);
  Fail("UI_ACTION_FAILED");
}

bool IsTopLevelRole(AtspiRole role) {
  return role == ATSPI_ROLE_FRAME || role == ATSPI_ROLE_WINDOW || role == ATSPI_ROLE_DIALOG ||
         role == ATSPI_ROLE_ALERT;
}

// The X window to activate for an accessible window; none for any other
// element, which activation only focuses.
std::optional<TopLevel> TopLevelToActivate(const Availability& available, const Accessible& element) {
  RequireAccess(available);
  AtspiAccessible* object = element.get();
  if (IsStale(object)) Fail("STALE_ELEMENT");
  ErrorHolder e;
  if (!IsTopLevelRole(atspi_accessible_get_role(object, e.out())) || e.failed()) return std::nullopt;
  return TopLevel{ProcessId(object), Name(object), Extents(object)};
}

json PerformElementAction(const Availability& available, const Accessible& element, const std::string& operation,
                          const std::string& value) {
  // Before the element is read: without the bus it would look stale.
  RequireAccess(available);
  AtspiAccessible* object = element.get();
  if (IsStale(object)) Fail("STALE_ELEMENT");
  // Checked on the live element too: the role may have changed since.
  if (IsSecure(object)) Fail("SECURE_ELEMENT");
  ErrorHolder e;
  bool ok = false;
  if (operation == "press") {
    Owned<AtspiAction> action(atspi_accessible_get_action_iface(object));
    if (!action) Fail("UI_ACTION_FAILED");
    const gint n = atspi_action_get_n_actions(action.get(), e.out());
    gint chosen = n > 0 ? 0 : -1;
    for (const char* wanted : {"click", "press", "activate"}) {
      bool found = false;
      for (gint i = 0; i < n && !found; ++i) {
        gchar* name = atspi_action_get_action_name(action.get(), i, e.out());
        if (name != nullptr && std::string(name) == wanted) {
          chosen = i;
          found = true;
        }
        g_free(name);
      }
      if (found) break;
    }
    if (chosen < 0) Fail("UI_ACTION_FAILED");
    ok = atspi_action_do_action(action.get(), chosen, e.out()) && !e.failed();
  } else if (operation == "focus" || operation == "activate") {
    Owned<AtspiComponent> component(atspi_accessible_get_component_iface(object));
    if (!component) Fail("UI_ACTION_FAILED");
    ok = atspi_component_grab_focus(component.get(), e.out()) && !e.failed();
  } else if (operation == "set_value") {
    if (!g_utf8_validate(value.data(), gssize(value.size()), nullptr)) throw std::invalid_argument("INVALID_ARGUMENT");
    Owned<AtspiEditableText> editable(atspi_accessible_get_editable_text_iface(object));
    if (!editable) Fail("UI_ACTION_FAILED");
    ok = atspi_editable_text_set_text_contents(editable.get(), value.c_str(), e.out()) && !e.failed();
  } else {
    Fail("UI_ACTION_FAILED");
  }
  if (ok) return json{{"accepted", true}};
  if (IsStale(object)) Fail("STALE_ELEMENT");
  Fail("UI_ACTION_FAILED");
}

DesktopSnapshot Walk(const Availability& available, const Accessible& start, int max_nodes, int max_depth,
                     const Budget& budget);

// The walk below an element listed earlier: access may have gone since.
DesktopSnapshot Tree(const Availability& available, const Accessible& start, int max_nodes, int max_depth,
                     const Budget& budget) {
  RequireAccess(available);
  return Walk(available, start, max_nodes, max_depth, budget);
}

DesktopElement MakeElement(const Availability& available, const Accessible& element, json description,
                           const Budget& budget) {
  DesktopElement result;
  result.description = std::move(description);
  result.perform = [available, element, budget](const std::string& operation, const std::string& value) {
    std::optional<TopLevel> window;
    {
      const AtspiLock lock(Clock::now() + budget.lock_wait);
      RequireHeld(lock);
      if (operation == "activate") window = TopLevelToActivate(available, element);
      if (!window) return PerformElementAction(available, element, operation, value);
    }
    // Without libatspi held: the drop-folder lookup need not wait for the window manager.
    return ActivateTopLevel(*window, budget.activate_wait);
  };
  result.expand = [available, element, budget](int max_nodes, int max_depth) {
    const AtspiLock lock(Clock::now() + budget.lock_wait);
    RequireHeld(lock);
    return Tree(available, element, max_nodes, max_depth, budget);
  };
  return result;
}

DesktopSnapshot Walk(const Availability& available, const Accessible& start, int max_nodes, int max_depth,
                     const Budget& budget) {
  struct Entry {
    Accessible element;
    int depth;
    int parent;
  };
  DesktopSnapshot snapshot;
  std::deque<Entry> queue;
  queue.push_back({start, 0, -1});
  const auto deadline = Clock::now() + budget.walk;
  while (!queue.empty()) {
    if (snapshot.elements.size() >= size_t(max_nodes) || Clock::now() >= deadline) break;
    Entry entry = std::move(queue.front());
    queue.pop_front();
    AtspiAccessible* object = entry.element.get();
    const std::string role = RoleName(object);
    if (role.empty()) continue;
    const bool secure = IsSecure(object);
    json description = {{"role", role}, {"name", Name(object)}, {"parent", entry.parent}, {"secure", secure}};
    if (!secure) description["value"] = TextValue(object);
    if (auto bounds = Bounds(object)) description["bounds"] = *bounds;
    snapshot.elements.push_back(MakeElement(available, entry.element, std::move(description), budget));
    const int index = int(snapshot.elements.size()) - 1;
    ErrorHolder e;
    const int count = atspi_accessible_get_child_count(object, e.out());
    if (e.failed() || count < 1) continue;
    if (entry.depth >= max_depth) {
      snapshot.truncated = true;
      continue;
    }
    const int remaining = std::max(0, max_nodes - int(snapshot.elements.size()) - int(queue.size()));
    if (count > remaining) snapshot.truncated = true;
    if (remaining < 1) continue;
    for (Accessible& child : Children(object, std::min(count, remaining))) {
      queue.push_back({std::move(child), entry.depth + 1, index});
    }
  }
  if (!queue.empty()) snapshot.truncated = true;
  return snapshot;
}

std::vector<Accessible> Applications() {
  Accessible desktop = Own(atspi_get_desktop(0));
  if (!desktop) return {};
  return Children(desktop.get());
}

// An address xdg-open can be given: one that parses, names a host, and holds
// neither blanks nor control bytes (a browser command line made from it by
// xdg-open would split there) nor the characters an address never holds.
bool IsAddress(const std::string& url) {
  for (const char c : url) {
    const auto byte = uint8_t(c);
    if (byte <= 0x20 || byte == 0x7F || std::string_view("\"<>\\^`{|}").find(c) != std::string_view::npos) return false;
  }
  GUri* uri = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (uri == nullptr) return false;
  const char* host = g_uri_get_host(uri);
  const bool named = host != nullptr && host[0] != '\0';
  g_uri_unref(uri);
  return named;
}

bool HasActiveWindow(AtspiAccessible* application) {
  for (const Accessible& window : Children(application)) {
    if (HasState(window.get(), ATSPI_STATE_ACTIVE)) return true;
  }
  return false;
}

}  // namespace

AtspiDesktopBackend::AtspiDesktopBackend() : AtspiDesktopBackend(Options{}) {}

AtspiDesktopBackend::AtspiDesktopBackend(Options options)
    : walk_budget_(options.walk_budget),
      lock_wait_(options.lock_wait),
      opener_wait_(options.opener_wait),
      activate_wait_(options.activate_wait),
      available_(std::make_shared<std::function<bool()>>(
          [call_timeout = options.call_timeout, permitted = std::move(options.permitted)] {
            return BusAnswers(call_timeout) && (!permitted || permitted());
          })) {}

bool AtspiDesktopBackend::Available() const { return (*available_)(); }

json AtspiDesktopBackend::DesktopCapabilities() {
  const AtspiLock lock(Clock::now() + lock_wait_);
  RequireHeld(lock);
  const bool available = Available();
  return {{"available", true}, {"backend", "linux-atspi"}, {"accessibility_permission", available},
          {"windows", available}, {"tree", available},   {"launch", true},
          {"open_url", true}};
}

DesktopSnapshot AtspiDesktopBackend::DesktopWindows() {
  // Before any libatspi object: they all go while it is held.
  const AtspiLock lock(Clock::now() + lock_wait_);
  RequireHeld(lock);
  if (!Available()) Fail("ACCESSIBILITY_PERMISSION_REQUIRED");
  const Budget budget{walk_budget_, lock_wait_, activate_wait_};
  const auto deadline = Clock::now() + walk_budget_;
  DesktopSnapshot snapshot;
  const std::vector<Accessible> applications = Applications();
  int64_t frontmost = 0;
  for (const Accessible& application : applications) {
    if (HasActiveWindow(application.get())) {
      frontmost = ProcessId(application.get());
      break;
    }
  }
  for (const Accessible& application : applications) {
    if (Clock::now() >= deadline) {
      snapshot.truncated = true;
      break;
    }
    const int64_t pid = ProcessId(application.get());
    const std::string name = CleanUiText(Name(application.get()), kTextLimit);
    const bool front = pid != 0 && pid == frontmost;
    for (const Accessible& window : Children(application.get())) {
      if (snapshot.elements.size() >= kMaxWindows) break;
      if (Clock::now() >= deadline) {
        snapshot.truncated = true;
        break;
      }
      json description = {{"role", "window"},
                          {"name", Name(window.get())},
                          {"application", name},
                          {"pid", pid},
                          {"foreground", front && HasState(window.get(), ATSPI_STATE_ACTIVE)},
                          {"foreground_application", front}};
      snapshot.elements.push_back(MakeElement(available_, window, std::move(description), budget));
    }
    if (snapshot.elements.size() >= kMaxWindows) {
      snapshot.truncated = true;
      break;
    }
  }
  // The bus may have gone while the list was gathered: what it holds is then not to be trusted.
  if (!Available()) Fail("ACCESSIBILITY_PERMISSION_REQUIRED");
  return snapshot;
}

DesktopSnapshot AtspiDesktopBackend::DesktopTree(int64_t pid, int max_nodes, int max_depth) {
  const AtspiLock lock(Clock::now() + lock_wait_);
  RequireHeld(lock);
  if (!Available()) Fail("ACCESSIBILITY_PERMISSION_REQUIRED");
  const std::vector<Accessible> applications = Applications();
  if (pid == 0) {
    for (const Accessible& application : applications) {
      if (HasActiveWindow(application.get())) {
        pid = ProcessId(application.get());
        break;
      }
    }
    if (pid <= 0) Fail("APPLICATION_UNAVAILABLE");
  }
  for (const Accessible& application : applications) {
    if (ProcessId(application.get()) == pid) {
      return Walk(available_, application, max_nodes, max_depth, Budget{walk_budget_, lock_wait_, activate_wait_});
    }
  }
  return DesktopSnapshot{};  // no such process
}

json AtspiDesktopBackend::LaunchApplication(const std::string& application) {
  GDesktopAppInfo* info = nullptr;
  if (application.front() == '/') {
    std::string lower = application;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    if (lower.size() > 8 && lower.compare(lower.size() - 8, 8, ".desktop") == 0) {
      info = g_desktop_app_info_new_from_filename(application.c_str());
    }
  } else {
    std::string id = application;
    if (id.size() < 8 || id.compare(id.size() - 8, 8, ".desktop") != 0) id += ".desktop";
    info = g_desktop_app_info_new(id.c_str());
  }
  if (info == nullptr) Fail("APPLICATION_UNAVAILABLE");
  Owned<GDesktopAppInfo> holder(info);
  ErrorHolder e;
  if (!g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, e.out())) {
    BV_LOG_WARN("Application launch failed: {}", e.error != nullptr ? e.error->message : "unknown");
    Fail("APPLICATION_UNAVAILABLE");
  }
  return {{"accepted", true}, {"state", "requested"}};
}

json AtspiDesktopBackend::OpenUrl(const std::string& url) {
  if (!IsAddress(url)) Fail("UI_ACTION_FAILED");
  // No shell: the address is one argument of xdg-open.
  std::string program = "xdg-open";
  char* argv[] = {program.data(), const_cast<char*>(url.c_str()), nullptr};
  pid_t pid = -1;
  if (posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ) != 0) Fail("UI_ACTION_FAILED");
  struct Exit {
    std::mutex mutex;
    std::condition_variable done;
    bool ended = false;
    bool failed = false;
  };
  auto outcome = std::make_shared<Exit>();
  // The reaper outlives the wait when xdg-open stays with the browser.
  std::thread([pid, outcome] {
    int status = 0;
    pid_t reaped = -1;
    do {
      reaped = waitpid(pid, &status, 0);
    } while (reaped < 0 && errno == EINTR);
    std::lock_guard lock(outcome->mutex);
    outcome->ended = true;
    outcome->failed = reaped == pid && !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    outcome->done.notify_all();
  }).detach();
  std::unique_lock lock(outcome->mutex);
  if (outcome->done.wait_for(lock, opener_wait_, [&] { return outcome->ended; }) && outcome->failed) {
    Fail("UI_ACTION_FAILED");
  }
  return {{"accepted", true}};
}

}  // namespace brennvale
