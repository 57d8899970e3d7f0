#include "platform/linux/automation/file_manager_folder.h"

#include <atspi/atspi.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

namespace brennvale {
namespace {

using Clock = std::chrono::steady_clock;

// Enough for any path the kernel takes.
constexpr int kPathLimit = 4096;
// Elements looked at in one frame: a file manager's bar sits near the top of
// its tree, the file views (not walked into) hold the many.
constexpr size_t kElementLimit = 4000;

struct Unref {
  void operator()(void* object) const {
    if (object != nullptr) g_object_unref(object);
  }
};
template <typename T>
using Owned = std::unique_ptr<T, Unref>;

struct Error {
  GError* error = nullptr;
  ~Error() { Clear(); }
  void Clear() {
    if (error != nullptr) g_error_free(error);
    error = nullptr;
  }
  GError** out() {
    Clear();
    return &error;
  }
  bool failed() const { return error != nullptr; }
};

int ChildCount(AtspiAccessible* object, bool* failed = nullptr) {
  Error e;
  const int count = atspi_accessible_get_child_count(object, e.out());
  if (failed != nullptr) *failed = e.failed();
  return e.failed() ? 0 : count;
}

Owned<AtspiAccessible> Child(AtspiAccessible* object, int index, bool* failed = nullptr) {
  Error e;
  Owned<AtspiAccessible> child(atspi_accessible_get_child_at_index(object, index, e.out()));
  if (failed != nullptr) *failed = *failed || e.failed();
  if (e.failed()) child.reset();
  return child;
}

AtspiRole Role(AtspiAccessible* object, bool* failed = nullptr) {
  Error e;
  const AtspiRole role = atspi_accessible_get_role(object, e.out());
  if (failed != nullptr) *failed = *failed || e.failed();
  return e.failed() ? ATSPI_ROLE_INVALID : role;
}

bool Has(AtspiAccessible* object, AtspiStateType state) {
  Owned<AtspiStateSet> set(atspi_accessible_get_state_set(object));
  return set && atspi_state_set_contains(set.get(), state);
}

bool Extents(AtspiAccessible* object, ScreenRect* rect, bool* failed) {
  Owned<AtspiComponent> component(atspi_accessible_get_component_iface(object));
  if (!component) return false;
  Error e;
  AtspiRect* r = atspi_component_get_extents(component.get(), ATSPI_COORD_TYPE_SCREEN, e.out());
  *failed = *failed || e.failed();
  const bool ok = r != nullptr && !e.failed();
  if (ok) *rect = ScreenRect{r->x, r->y, r->width, r->height};
  g_free(r);
  return ok;
}

std::string Text(AtspiAccessible* object) {
  Owned<AtspiText> text(atspi_accessible_get_text_iface(object));
  if (!text) return {};
  Error e;
  const int count = atspi_text_get_character_count(text.get(), e.out());
  if (e.failed() || count <= 0 || count > kPathLimit) return {};
  gchar* value = atspi_text_get_text(text.get(), 0, count, e.out());
  std::string copy = value != nullptr && !e.failed() ? value : "";
  g_free(value);
  return copy;
}

bool IsFileView(AtspiRole role) {
  return role == ATSPI_ROLE_TABLE || role == ATSPI_ROLE_TREE_TABLE || role == ATSPI_ROLE_TREE ||
         role == ATSPI_ROLE_LIST || role == ATSPI_ROLE_LAYERED_PANE || role == ATSPI_ROLE_TABLE_CELL;
}

int EdgeDistance(const ScreenRect& a, const ScreenRect& b) {
  return std::abs(a.x - b.x) + std::abs(a.y - b.y) + std::abs(a.x + a.width - b.x - b.width) +
         std::abs(a.y + a.height - b.y - b.height);
}

// The application's frame around the point that matches the X window best;
// `silent` tells a call to it failed (it did not answer in time).
Owned<AtspiAccessible> FrameAt(AtspiAccessible* application, int x, int y, const ScreenRect& window,
                               Clock::time_point deadline, bool* silent) {
  Owned<AtspiAccessible> best;
  int best_distance = 0;
  bool failed = false;
  const int count = ChildCount(application, &failed);
  *silent = failed;
  for (int i = 0; i < count && Clock::now() < deadline; ++i) {
    Owned<AtspiAccessible> frame = Child(application, i, silent);
    if (!frame) continue;
    const AtspiRole role = Role(frame.get(), silent);
    if (role != ATSPI_ROLE_FRAME && role != ATSPI_ROLE_WINDOW && role != ATSPI_ROLE_DIALOG) continue;
    ScreenRect rect;
    if (!Extents(frame.get(), &rect, silent) || !rect.Contains(x, y)) continue;
    const int distance = EdgeDistance(rect, window);
    if (!best || distance < best_distance) best = std::move(frame), best_distance = distance;
  }
  return best;
}

// Breadth first: the location bar comes before the panes' depths.
std::string FolderIn(AtspiAccessible* frame, Clock::time_point deadline, std::string* why) {
  std::deque<Owned<AtspiAccessible>> queue;
  queue.emplace_back(static_cast<AtspiAccessible*>(g_object_ref(frame)));
  for (size_t seen = 0; !queue.empty() && seen < kElementLimit; ++seen) {
    if (Clock::now() >= deadline) return *why = "the file manager did not answer in time", std::string();
    Owned<AtspiAccessible> element = std::move(queue.front());
    queue.pop_front();
    const AtspiRole role = Role(element.get());
    if ((role == ATSPI_ROLE_TEXT || role == ATSPI_ROLE_ENTRY) && Has(element.get(), ATSPI_STATE_EDITABLE) &&
        Has(element.get(), ATSPI_STATE_SHOWING)) {
      const std::string text = Text(element.get());
      std::error_code error;
      if (!text.empty() && text.front() == '/' && std::filesystem::is_directory(text, error)) return text;
    }
    if (IsFileView(role)) continue;
    const int count = ChildCount(element.get());
    for (int i = 0; i < count; ++i) {
      if (Owned<AtspiAccessible> child = Child(element.get(), i)) queue.push_back(std::move(child));
    }
  }
  return *why = "no folder path in the window", std::string();
}

std::string Lookup(int64_t pid, int x, int y, const ScreenRect& window, std::chrono::milliseconds limit,
                   std::string* why) {
  const Clock::time_point deadline = Clock::now() + limit;
  if (!AtspiStarted()) return *why = "no accessibility bus", std::string();
  // Each call waits at most this long, so the worker ends soon after the deadline.
  const int call_ms = int(std::max<int64_t>(limit.count() / 2, 100));
  atspi_set_timeout(call_ms, call_ms);
  Owned<AtspiAccessible> desktop(atspi_get_desktop(0));
  if (!desktop) return *why = "no accessibility desktop", std::string();
  const int count = ChildCount(desktop.get());
  for (int i = 0; i < count; ++i) {
    if (Clock::now() >= deadline) return *why = "the accessibility bus did not answer in time", std::string();
    Owned<AtspiAccessible> application = Child(desktop.get(), i);
    if (!application) continue;
    Error e;
    const guint owner = atspi_accessible_get_process_id(application.get(), e.out());
    if (e.failed() || int64_t(owner) != pid) continue;
    bool silent = false;
    if (Owned<AtspiAccessible> frame = FrameAt(application.get(), x, y, window, deadline, &silent)) {
      return FolderIn(frame.get(), deadline, why);
    }
    if (silent) return *why = "the application did not answer", std::string();
  }
  return *why = "no answering accessible window of process " + std::to_string(pid) + " at the point", std::string();
}

struct Answer {
  std::mutex mutex;
  std::condition_variable done;
  bool ready = false;
  std::string folder, why;
};

// One lookup at a time: libatspi keeps process-wide caches.
std::atomic<bool> looking{false};

}  // namespace

bool AtspiStarted() {
  static const bool started = [] {
    const int init = atspi_init();
    return init == 0 || init == 1;
  }();
  return started;
}

std::string FileManagerFolderAt(int64_t pid, int x, int y, const ScreenRect& window, std::chrono::milliseconds limit,
                                std::string* why) {
  if (looking.exchange(true)) return *why = "an earlier lookup still waits for the accessibility bus", std::string();
  auto answer = std::make_shared<Answer>();
  // A worker that outlives the wait ends on its own once its calls time out.
  std::thread([answer, pid, x, y, window, limit] {
    std::string why_not;
    std::string folder = Lookup(pid, x, y, window, limit, &why_not);
    looking = false;
    std::lock_guard lock(answer->mutex);
    answer->folder = std::move(folder);
    answer->why = std::move(why_not);
    answer->ready = true;
    answer->done.notify_all();
  }).detach();
  std::unique_lock lock(answer->mutex);
  if (!answer->done.wait_for(lock, limit + std::chrono::milliseconds(200), [&] { return answer->ready; })) {
    return *why = "the accessibility bus did not answer within " + std::to_string(limit.count()) + " ms", std::string();
  }
  *why = answer->why;
  return answer->folder;
}

}  // namespace brennvale
