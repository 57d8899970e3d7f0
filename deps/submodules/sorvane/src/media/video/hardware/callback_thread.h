#pragma once

// The thread a session answers on: jobs run one after another in the order
// posted. Stop drops the jobs not yet started and waits for the running one,
// unless it is called from that job (then the thread ends after it, alone).

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace sorvane::vt {

class CallbackThread {
 public:
  CallbackThread();
  ~CallbackThread();
  CallbackThread(const CallbackThread&) = delete;
  CallbackThread& operator=(const CallbackThread&) = delete;

  // False once stopped.
  bool Post(std::function<void()> job);
  // Returns when every job posted so far has run; at once on this thread.
  void Drain();
  void Stop();
  bool OnThisThread() const;

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::function<void()>> jobs;
    bool running = false;
    bool stopped = false;
  };
  static void Run(std::shared_ptr<State> state);

  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace sorvane::vt
