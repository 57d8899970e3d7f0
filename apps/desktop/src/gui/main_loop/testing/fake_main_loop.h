#pragma once

// A main loop driven by the test: Run fires the earliest timer on a virtual
// clock until Quit, or gives up after a bounded number of steps.

#include <chrono>
#include <deque>
#include <functional>
#include <map>

#include "gui/main_loop/main_loop.h"

namespace brennvale::testing {

class FakeMainLoop : public MainLoop {
 public:
  struct TimerState {
    std::chrono::milliseconds interval;
    std::chrono::milliseconds due;
    std::function<void()> callback;
  };

  void Run() override {
    quit_ = false;
    for (int step = 0; step < max_steps && !quit_; ++step) {
      while (!posted.empty()) {
        auto f = std::move(posted.front());
        posted.pop_front();
        f();
      }
      if (before_step) before_step(step);
      if (timers.empty()) return;
      auto next = timers.begin();
      for (auto it = timers.begin(); it != timers.end(); ++it)
        if (it->second.due < next->second.due) next = it;
      now = next->second.due;
      next->second.due = now + next->second.interval;
      auto callback = next->second.callback;
      callback();
    }
  }
  void Quit() override { quit_ = true; }
  TimerId StartTimer(std::chrono::milliseconds interval, std::function<void()> callback) override {
    timers[next_id] = {interval, now + interval, std::move(callback)};
    return next_id++;
  }
  void RestartTimer(TimerId id, std::chrono::milliseconds interval) override {
    ++restarts;
    timers[id].interval = interval;
    timers[id].due = now + interval;
  }
  void StopTimer(TimerId id) override { timers.erase(id); }
  void Post(std::function<void()> closure) override { posted.push_back(std::move(closure)); }

  std::map<TimerId, TimerState> timers;
  std::deque<std::function<void()>> posted;
  std::chrono::milliseconds now{0};
  TimerId next_id = 1;
  int restarts = 0;
  int max_steps = 1000;
  std::function<void(int)> before_step;

 private:
  bool quit_ = false;
};

}  // namespace brennvale::testing
