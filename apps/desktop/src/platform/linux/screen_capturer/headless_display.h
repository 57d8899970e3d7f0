#pragma once

// A display to capture when no monitor is attached: on X11 a RandR 1.5
// logical monitor named "Tolvaren Virtual Display". A name tells RandR
// monitors apart and the server refuses a second monitor of one name, so a
// display made while an older one still waits out its time is "Tolvaren
// Virtual Display 2" (or 3, ...); every such name lists as the first one,
// and each monitor is deleted by its own name only. With no active monitor
// it covers the screen; otherwise it takes 1920x1080 of screen space that
// no monitor shows, right of the others, growing the screen when the
// server allows it. A server that can do neither gets no display, since a
// second name for pixels a monitor already shows would be no display of
// its own. X keeps no refresh rate for a logical monitor, so the rate the
// capture asks of it lives here.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "capture/headless_display_control.h"

namespace brennvale {

class X11Connection;

inline constexpr char kVirtualDisplayName[] = "Tolvaren Virtual Display";

// The name of a display id when it is our headless display, else empty.
std::string VirtualDisplayName(uint32_t display_id);

// Whether a RandR monitor name is one of those our displays take.
bool IsVirtualDisplayMonitorName(std::string_view monitor_name);

class HeadlessDisplay : public HeadlessDisplayControl {
 public:
  using NowFn = std::function<int64_t()>;  // steady clock, ns
  // An empty display name means $DISPLAY.
  explicit HeadlessDisplay(std::string display_name = {}, NowFn now = {});
  ~HeadlessDisplay() override;

  void Update(bool enabled, bool streaming, int frame_rate) override;
  void UpdateNow(bool enabled, bool streaming, int frame_rate) override;
  void Release() override;

  bool held() const { return display_ != nullptr; }
  // Why the last creation failed; empty after a success.
  const std::string& last_failure() const { return last_failure_; }
  int refresh_hz() const { return refresh_hz_; }
  // Connections of released displays that may go only 2.5 s after creation.
  size_t retiring() const { return retiring_.size(); }

 private:
  struct Held;
  bool Online();
  std::unique_ptr<Held> Create(std::string& failure);
  bool Retiring(const std::string& monitor_name) const;
  void ReleaseRetired();

  const std::string display_name_;
  NowFn now_;
  std::unique_ptr<Held> display_;
  int64_t next_check_ns_ = 0;
  int64_t release_not_before_ns_ = 0;
  int refresh_hz_ = 0;
  std::string last_failure_;
  bool failure_logged_ = false;  // until a success or the setting goes off
  std::vector<std::pair<int64_t, std::unique_ptr<Held>>> retiring_;  // release time, display
};

}  // namespace brennvale
