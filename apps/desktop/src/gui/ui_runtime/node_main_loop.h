#pragma once

// The main loop of the GUI process hosted in Node: the headless loop's
// timers and cross-thread posting, plus a pump that lets the UI toolkit
// process its window events every few milliseconds. The toolkit's own loop
// polls at 16 ms, too slow for forwarding remote input.

#include <chrono>
#include <functional>
#include <memory>

#include "gui/main_loop/headless_main_loop.h"
#include "gui/main_loop/main_loop.h"

namespace brennvale::ui {

class NodeMainLoop : public MainLoop {
 public:
  static constexpr std::chrono::milliseconds kPumpInterval{2};
  // With no stream window open: a frame's time, as the toolkit's own loop
  // takes them; waking every 2 ms for nothing was most of an idle
  // program's time.
  static constexpr std::chrono::milliseconds kIdlePumpInterval{16};
  // How often a change of the system's reduced-motion setting is picked up.
  static constexpr std::chrono::milliseconds kMotionWatchInterval{250};

  // process_events runs the toolkit's pending events once and returns false
  // when the toolkit asked to exit.
  explicit NodeMainLoop(std::function<bool()> process_events);
  ~NodeMainLoop() override;

  void Run() override;
  void Quit() override;
  TimerId StartTimer(std::chrono::milliseconds interval, std::function<void()> callback) override;
  void RestartTimer(TimerId id, std::chrono::milliseconds interval) override;
  void StopTimer(TimerId id) override;
  void Post(std::function<void()> closure) override;
  void HandleTerminationSignals(std::function<void(int)> on_signal) override;
  void SetFastUiEvents(bool fast) override;

 private:
  std::function<bool()> process_events_;
  HeadlessMainLoop loop_;
  TimerId pump_ = 0;
  bool fast_pump_ = true;
  TimerId motion_watch_ = 0;
};

}  // namespace brennvale::ui
