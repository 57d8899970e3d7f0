#pragma once

// The scaled pointer's window, window system and host in memory: a picture
// of 800 x 450 at (100, 50) under a title bar of 32, a control bar over its
// top 40 units; what the pointer does is recorded in order.

#include <cstdio>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gui/stream/view/scaled_pointer.h"

namespace brennvale::app::testing {

class RecordingScaledPointerPort : public ScaledPointerPort {
 public:
  std::optional<ui::StreamRect> VideoRect() override {
    if (!picture) return std::nullopt;
    return ui::StreamRect{100, 50, 800, 450};
  }
  float AreaWidth() override { return 1000; }
  float AreaHeight() override { return 550; }
  float TopOffset() override { return 32; }
  bool OverOverlay(float, float y) override { return y < 90; }
  bool NativeFullscreen() override { return fullscreen; }
  float ScaleFactor() override { return 1; }
  bool SetCapture(bool on) override {
    calls.push_back(on ? "capture on" : "capture off");
    if (on && !capture_allowed) return false;
    captured = on;
    return true;
  }
  std::optional<std::pair<double, double>> TakeMotion() override {
    if (!captured || !motion_readable) return std::nullopt;
    if (motions.empty()) return std::make_pair(0.0, 0.0);
    const auto m = motions.front();
    motions.pop_front();
    return m;
  }
  std::vector<CapturedPointerButton> TakeButtons() override { return std::exchange(buttons, {}); }
  bool WarpPointer(float x, float y, bool outside) override {
    calls.push_back(std::string(outside ? "warp outside " : "warp inside ") + Point(x, y));
    return outside ? outside_warps : true;
  }
  void SetScaledPointerActive(bool on) override { active = on; }
  void SetVirtualPointer(float x, float y) override {
    virtual_x = x;
    if (x >= 0) virtual_y = y;
  }
  void ClearPointerState() override { calls.push_back("clear pointer state"); }
  void SendMove() override { calls.push_back("move " + Point(virtual_x, virtual_y)); }
  void SendButton(const CapturedPointerButton& b) override {
    calls.push_back("button " + std::to_string(b.button) + (b.pressed ? " down" : " up"));
  }
  void ReleaseHeldInputs() override { calls.push_back("release held inputs"); }

  static std::string Point(float x, float y) {
    char text[64];
    std::snprintf(text, sizeof(text), "%.8g,%.8g", double(x), double(y));
    return text;
  }

  bool picture = true, fullscreen = false, capture_allowed = true, motion_readable = true, outside_warps = true;
  bool captured = false, active = false;
  float virtual_x = -1, virtual_y = 0;
  std::deque<std::pair<double, double>> motions;
  std::vector<CapturedPointerButton> buttons;
  std::vector<std::string> calls;
};

}  // namespace brennvale::app::testing
