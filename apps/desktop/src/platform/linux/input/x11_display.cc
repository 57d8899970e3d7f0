#include "platform/linux/input/x11_display.h"

#include <chrono>
#include <deque>
#include <mutex>

namespace brennvale::x11 {
namespace {

using Clock = std::chrono::steady_clock;

struct Note {
  int keycode;
  bool is_down;
  Clock::time_point at;
};

std::mutex g_notes_mutex;
std::deque<Note> g_notes;
int g_hooked_captures = 0;  // guarded by g_notes_mutex

constexpr auto kNoteLifetime = std::chrono::seconds(2);
constexpr size_t kMaxNotes = 1024;

}  // namespace

UniqueDisplay OpenDisplay(const char* name) { return UniqueDisplay(X11Connection::Open(name ? name : "")); }

void CaptureHooked(bool hooked) {
  std::lock_guard lock(g_notes_mutex);
  g_hooked_captures += hooked ? 1 : -1;
  if (g_hooked_captures <= 0) {
    g_hooked_captures = 0;
    g_notes.clear();
  }
}

void NoteInjectedKey(int keycode, bool is_down) {
  std::lock_guard lock(g_notes_mutex);
  if (g_hooked_captures == 0) return;
  const auto now = Clock::now();
  while (!g_notes.empty() && (now - g_notes.front().at > kNoteLifetime || g_notes.size() >= kMaxNotes)) {
    g_notes.pop_front();
  }
  g_notes.push_back({keycode, is_down, now});
}

bool TakeInjectedKey(int keycode, bool is_down) {
  std::lock_guard lock(g_notes_mutex);
  const auto now = Clock::now();
  for (auto it = g_notes.begin(); it != g_notes.end(); ++it) {
    if (now - it->at > kNoteLifetime) continue;
    if (it->keycode == keycode && it->is_down == is_down) {
      g_notes.erase(it);
      return true;
    }
  }
  return false;
}

}  // namespace brennvale::x11
