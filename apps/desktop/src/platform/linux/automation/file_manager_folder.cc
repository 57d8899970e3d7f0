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
#include <vector>

namespace brennvale {
namespace {

using Clock = std::chrono::steady_clock;

// Enough for any path the kernel takes.
constexpr int kPathLimit = 4096;
// Elements looked at in one frame: a file manager's bar sits near the top of
// its tree, the file views (not walked into) hold the many.
constexpr size_t kElementLimit = 4000;
// Levels from the frame down to the element under the point.
constexpr size_t kDepthLimit = 32;
// Children looked through for the one under the point, and cells of a row.
constexpr int kChildLimit = 64;
constexpr int kColumnLimit = 16;

// libatspi's own time-outs until one is set: it has no way to read them
// back. Guarded by AtspiMutex().
int call_timeout_ms = 800;
int startup_timeout_ms = 15000;

// References let go while another thread held libatspi.
std::mutex pending_mutex;
std::vector<void*> pending;  // guarded by pending_mutex

// With AtspiMutex() held.
void DropPending() {
  std::vector<void*> objects;
  {
    std::lock_guard lock(pending_mutex);
    objects.swap(pending);
  }
  for (void* object : objects) g_object_unref(object);
}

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

bool Holds(AtspiAccessible* object, int x, int y) {
  ScreenRect rect;
  bool failed = false;
  return Extents(object, &rect, &failed) && rect.Contains(x, y);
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

// An entry's file name: GTK 2's icon views leave the name empty and show it
// as the entry's text.
std::string EntryName(AtspiAccessible* object) {
  Error e;
  gchar* name = atspi_accessible_get_name(object, e.out());
  std::string copy = name != nullptr && !e.failed() ? name : "";
  g_free(name);
  return copy.empty() ? Text(object) : copy;
}

// The views a file manager lists a folder's files in.
bool IsFileView(AtspiRole role) {
  return role == ATSPI_ROLE_TABLE || role == ATSPI_ROLE_TREE_TABLE || role == ATSPI_ROLE_TREE ||
         role == ATSPI_ROLE_LIST || role == ATSPI_ROLE_LAYERED_PANE;
}

// One file's entry, or a part of it, in such a view.
bool IsFileEntry(AtspiRole role) {
  return role == ATSPI_ROLE_TABLE_CELL || role == ATSPI_ROLE_LIST_ITEM || role == ATSPI_ROLE_TREE_ITEM ||
         role == ATSPI_ROLE_ICON;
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
    if (IsFileView(role) || IsFileEntry(role)) continue;
    const int count = ChildCount(element.get());
    for (int i = 0; i < count; ++i) {
      if (Owned<AtspiAccessible> child = Child(element.get(), i)) queue.push_back(std::move(child));
    }
  }
  return *why = "no folder path in the window", std::string();
}

// The child of `object` under the point. Its own answer comes first; GTK 2
// gives none in a notebook, whose page tab has the size of its tab and not of
// its page, so then the children holding the point are looked for, and the
// pages of page tabs.
Owned<AtspiAccessible> ChildAt(AtspiAccessible* object, int x, int y, Clock::time_point deadline) {
  Owned<AtspiComponent> component(atspi_accessible_get_component_iface(object));
  if (component) {
    Error e;
    Owned<AtspiAccessible> hit(
        atspi_component_get_accessible_at_point(component.get(), x, y, ATSPI_COORD_TYPE_SCREEN, e.out()));
    if (hit && !e.failed() && hit.get() != object) return hit;
  }
  const int count = std::min(ChildCount(object), kChildLimit);
  for (int i = 0; i < count && Clock::now() < deadline; ++i) {
    Owned<AtspiAccessible> child = Child(object, i);
    if (!child) continue;
    if (Holds(child.get(), x, y)) return child;
    if (Role(child.get()) != ATSPI_ROLE_PAGE_TAB) continue;
    const int pages = std::min(ChildCount(child.get()), kChildLimit);
    for (int j = 0; j < pages; ++j) {
      Owned<AtspiAccessible> page = Child(child.get(), j);
      if (page && Holds(page.get(), x, y)) return page;
    }
  }
  return nullptr;
}

// The frame and what lies under the point in it, from the frame down.
std::vector<Owned<AtspiAccessible>> PathAt(AtspiAccessible* frame, int x, int y, Clock::time_point deadline) {
  std::vector<Owned<AtspiAccessible>> path;
  path.emplace_back(static_cast<AtspiAccessible*>(g_object_ref(frame)));
  while (path.size() < kDepthLimit && Clock::now() < deadline) {
    Owned<AtspiAccessible> next = ChildAt(path.back().get(), x, y, deadline);
    if (!next) break;
    // libatspi hands out one object per element, so an answer that loops shows as a repeat.
    const auto same = [&](const Owned<AtspiAccessible>& seen) { return seen.get() == next.get(); };
    if (std::any_of(path.begin(), path.end(), same)) break;
    path.push_back(std::move(next));
  }
  return path;
}

// A name that stays inside the folder it is joined to.
bool IsFileName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// The names under the point from the entry `path[entry]` down, deepest first,
// then those of its row's cells when the view is a table (the name column of
// a detailed list, wherever the point is in the row). A cell showing an icon
// and a name holds them as cells of its own.
std::vector<std::string> EntryNames(AtspiAccessible* view, const std::vector<Owned<AtspiAccessible>>& path,
                                    size_t entry) {
  std::vector<std::string> names;
  for (size_t i = path.size(); i-- > entry;) {
    if (IsFileEntry(Role(path[i].get()))) names.push_back(EntryName(path[i].get()));
  }
  AtspiAccessible* cell = path[entry].get();
  if (Role(cell) != ATSPI_ROLE_TABLE_CELL) return names;
  Owned<AtspiTable> table(atspi_accessible_get_table_iface(view));
  if (!table) return names;
  Error e;
  const int index = atspi_accessible_get_index_in_parent(cell, e.out());
  if (e.failed() || index < 0) return names;
  const int row = atspi_table_get_row_at_index(table.get(), index, e.out());
  if (e.failed() || row < 0) return names;
  const int columns = atspi_table_get_n_columns(table.get(), e.out());
  if (e.failed()) return names;
  for (int column = 0; column < std::min(columns, kColumnLimit); ++column) {
    Owned<AtspiAccessible> part(atspi_table_get_accessible_at(table.get(), row, column, e.out()));
    if (!part || e.failed()) continue;
    if (std::string name = EntryName(part.get()); !name.empty()) {
      names.push_back(std::move(name));
      continue;
    }
    const int parts = std::min(ChildCount(part.get()), kColumnLimit);
    for (int i = 0; i < parts; ++i) {
      if (Owned<AtspiAccessible> inner = Child(part.get(), i)) names.push_back(EntryName(inner.get()));
    }
  }
  return names;
}

// A drop onto an entry of the shown folder: the first name that is a file of
// the folder decides, a sub-folder taking the drop itself and a file leaving
// it to the folder; a name of no file (a size, a date) says nothing.
std::string EntryFolder(const std::string& folder, const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    if (!IsFileName(name)) continue;
    const std::filesystem::path path = std::filesystem::path(folder) / name;
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::status(path, error);
    if (error || !std::filesystem::exists(status)) continue;
    return std::filesystem::is_directory(status) ? path.string() : folder;
  }
  return folder;
}

// The drop folder at the point of the frame: the shown folder over its file
// view, an entry's sub-folder over that entry, none over a tool bar or a menu
// bar (a location bar is often one) or anything else outside the view.
std::string FolderAtPoint(AtspiAccessible* frame, int x, int y, Clock::time_point deadline, std::string* why) {
  const std::vector<Owned<AtspiAccessible>> path = PathAt(frame, x, y, deadline);
  // From the element under the point up to the frame.
  for (size_t i = path.size() - 1; i > 0; --i) {
    const AtspiRole role = Role(path[i].get());
    if (role == ATSPI_ROLE_TOOL_BAR || role == ATSPI_ROLE_MENU_BAR) {
      return *why = "the point is on a tool bar or menu bar", std::string();
    }
    if (!IsFileView(role)) continue;
    const std::string folder = FolderIn(frame, deadline, why);
    if (folder.empty() || i + 1 == path.size()) return folder;
    return EntryFolder(folder, EntryNames(path[i].get(), path, i + 1));
  }
  if (Clock::now() >= deadline) return *why = "the file manager did not answer in time", std::string();
  return *why = "the point is outside the window's file view", std::string();
}

std::string Lookup(int64_t pid, int x, int y, const ScreenRect& window, std::chrono::milliseconds limit,
                   std::string* why) {
  const Clock::time_point deadline = Clock::now() + limit;
  // Before any libatspi object: they all go while it is held.
  AtspiLock lock(deadline);
  if (!lock.owns()) return *why = "the desktop automation kept the accessibility bus busy", std::string();
  if (!AtspiStarted()) return *why = "no accessibility bus", std::string();
  // Each call waits at most this long, so the worker ends soon after the deadline.
  const std::chrono::milliseconds call(std::max<int64_t>(limit.count() / 2, 100));
  SetAtspiTimeout(call, call);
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
      return FolderAtPoint(frame.get(), x, y, deadline, why);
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

// One worker at a time: one that outlived its wait may still hold libatspi.
std::atomic<bool> looking{false};

}  // namespace

std::recursive_timed_mutex& AtspiMutex() {
  static std::recursive_timed_mutex mutex;
  return mutex;
}

AtspiLock::AtspiLock(std::chrono::steady_clock::time_point deadline) : owns_(AtspiMutex().try_lock_until(deadline)) {
  if (!owns_) return;
  call_ms_ = call_timeout_ms;
  startup_ms_ = startup_timeout_ms;
}

AtspiLock::~AtspiLock() {
  if (!owns_) return;
  if (call_timeout_ms != call_ms_ || startup_timeout_ms != startup_ms_) {
    SetAtspiTimeout(std::chrono::milliseconds(call_ms_), std::chrono::milliseconds(startup_ms_));
  }
  DropPending();
  AtspiMutex().unlock();
}

void SetAtspiTimeout(std::chrono::milliseconds call, std::chrono::milliseconds startup) {
  call_timeout_ms = int(call.count());
  startup_timeout_ms = int(startup.count());
  atspi_set_timeout(call_timeout_ms, startup_timeout_ms);
}

void AtspiRelease(void* object) {
  if (object == nullptr) return;
  std::recursive_timed_mutex& mutex = AtspiMutex();
  if (mutex.try_lock()) {
    g_object_unref(object);
    DropPending();
    mutex.unlock();
    return;
  }
  std::lock_guard lock(pending_mutex);
  pending.push_back(object);
}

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
