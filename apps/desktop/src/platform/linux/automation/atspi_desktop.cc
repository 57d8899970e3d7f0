#include "platform/linux/automation/atspi_desktop.h"

#include <atspi/atspi.h>
#include <gio/gdesktopappinfo.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "logging/app_logger.h"
#include "platform/linux/automation/file_manager_folder.h"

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

// A walk's time, and how long a request waits for libatspi while the
// drop-folder lookup holds it.
struct Budget {
  std::chrono::milliseconds walk;
  std::chrono::milliseconds lock_wait;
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

std::optional<json> Bounds(AtspiAccessible* object) {
  Owned<AtspiComponent> component(atspi_accessible_get_component_iface(object));
  if (!component) return std::nullopt;
  ErrorHolder e;
  AtspiRect* rect = atspi_component_get_extents(component.get(), ATSPI_COORD_TYPE_SCREEN, e.out());
  if (rect == nullptr || e.failed()) {
    if (rect != nullptr) g_free(rect);
    return std::nullopt;
  }
  json bounds = {{"x", double(rect->x)}, {"y", double(rect->y)}, {"width", double(rect->width)},
                 {"height", double(rect->height)}};
  g_free(rect);
  return bounds;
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
    const AtspiLock lock(Clock::now() + budget.lock_wait);
    RequireHeld(lock);
    return PerformElementAction(available, element, operation, value);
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
  const Budget budget{walk_budget_, lock_wait_};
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
      return Walk(available_, application, max_nodes, max_depth, Budget{walk_budget_, lock_wait_});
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
