/*
 * Builds the GUI's loop from a headless loop plus two timers started in the constructor. The pump
 * timer calls process_events_ and turns a false answer into Quit; the other delivers system motion
 * changes. The remaining calls are forwarded to the inner loop, so callers' timers and posted
 * closures run on the same loop as the pump.
 */
#include "gui/ui_runtime/node_main_loop.h"

#include <exception>
#include <utility>

#include "gui/ui_runtime/motion_preference.h"
#include "logging/app_logger.h"
#include "platform/linux/screen_capturer/x11_display_watch.h"

namespace brennvale::ui {

NodeMainLoop::NodeMainLoop(std::function<bool()> process_events) : process_events_(std::move(process_events)) {
  pump_ = loop_.StartTimer(kPumpInterval, [this] {
    // The toolkit ends the process on a display that went away: it is
    // not asked for events from one.
    if (ProgramDisplayGone()) return;
    bool keep_running = true;
    try {
      // A throw leaves keep_running true, so a failed turn is logged and the pump tries again at
      // its next tick.
      keep_running = process_events_();
    } catch (const std::exception& e) {
      BV_LOG_ERROR("UI event processing failed: {}", e.what());
    }
    if (!keep_running) loop_.Quit();
  });
  motion_watch_ = loop_.StartTimer(kMotionWatchInterval, [] { DeliverSystemMotionChanges(); });
}

NodeMainLoop::~NodeMainLoop() = default;

void NodeMainLoop::Run() { loop_.Run(); }
void NodeMainLoop::Quit() { loop_.Quit(); }

MainLoop::TimerId NodeMainLoop::StartTimer(std::chrono::milliseconds interval, std::function<void()> callback) {
  return loop_.StartTimer(interval, std::move(callback));
}

void NodeMainLoop::RestartTimer(TimerId id, std::chrono::milliseconds interval) {
  // The pump's id is ignored here and in StopTimer; its period changes only through
  // SetFastUiEvents, for example from 2 ms to 16 ms.
  if (id != pump_) loop_.RestartTimer(id, interval);
}

void NodeMainLoop::StopTimer(TimerId id) {
  if (id != pump_) loop_.StopTimer(id);
}

void NodeMainLoop::Post(std::function<void()> closure) { loop_.Post(std::move(closure)); }

void NodeMainLoop::SetFastUiEvents(bool fast) {
  if (fast == fast_pump_) return;
  fast_pump_ = fast;
  loop_.RestartTimer(pump_, fast ? kPumpInterval : kIdlePumpInterval);
}

void NodeMainLoop::HandleTerminationSignals(std::function<void(int)> on_signal) {
  loop_.HandleTerminationSignals(std::move(on_signal));
}

}  // namespace brennvale::ui
