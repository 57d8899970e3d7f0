#pragma once

// The application and platform as the keyboard target sees them: key
// window and activity set by the test, every call recorded.

#include <map>
#include <string>
#include <vector>

#include "gui/stream/keyboard_focus_target.h"

namespace brennvale::testing {

class RecordingKeyboardFocusHost : public KeyboardFocusHost {
 public:
  bool ApplicationActive() override { return active; }
  bool IsKeyWindow(NativeView view) override { return view == key_window; }
  bool PointerInKeyWindow(NativeView view) override { return view == key_window && pointer_inside; }
  void SetKeyboardCaptureTarget(std::function<bool()> p) override {
    predicate = std::move(p);
    calls.push_back("capture target");
  }
  void StopKeyboardCapturer() override { calls.push_back("stop capturer"); }
  void ReleaseStreamInput(bool reset) override { calls.push_back(reset ? "release input, reset" : "release input"); }
  void ClearCommittedText() override { calls.push_back("clear text"); }
  void UpdateKeyGrab() override { calls.push_back("key grab"); }
  void SetFocusedSession(const std::string& id) override {
    focused_session = id;
    for (auto& [name, s] : sessions) s->focused = name == id;
  }
  void OfferLocalClipboard() override { calls.push_back("clipboard"); }
  bool SelectInputDisplay(FocusSession& s, int32_t display) override {
    selections.push_back(display);
    if (!selection_sends) return false;
    s.input_display_selection = display;
    return true;
  }
  void ClearGalleryFocus() override { calls.push_back("gallery cleared"); }
  FocusSession* FindRemoteSession(const std::string& id) override {
    auto it = sessions.find(id);
    return it == sessions.end() ? nullptr : it->second;
  }

  bool active = true;
  NativeView key_window = 0;
  bool pointer_inside = true;
  bool selection_sends = true;
  std::function<bool()> predicate;
  std::vector<std::string> calls;
  std::vector<int32_t> selections;
  std::string focused_session;
  std::map<std::string, FocusSession*> sessions;
};

}  // namespace brennvale::testing
