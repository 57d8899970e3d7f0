#include "gui/main_loop/headless_main_loop.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <stdexcept>

#include "logging/app_logger.h"

namespace brennvale {
namespace {

// Written by the signal handler: the byte is the signal number.
std::atomic<int> g_signal_fd{-1};
struct sigaction g_old_int {};
struct sigaction g_old_term {};

void OnSignal(int signo) {
  const int saved = errno;
  const int fd = g_signal_fd.load();
  if (fd >= 0) {
    const unsigned char byte = static_cast<unsigned char>(signo);
    (void)!::write(fd, &byte, 1);
  }
  errno = saved;
}

// Exceptions from callbacks must not unwind through the loop.
void Guarded(const char* what, const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    BV_LOG_ERROR("Main loop {} threw: {}", what, e.what());
  } catch (...) {
    BV_LOG_ERROR("Main loop {} threw an unknown exception", what);
  }
}

}  // namespace

HeadlessMainLoop::HeadlessMainLoop() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("Cannot create main loop wake pipe");
  wake_read_.Reset(fds[0]);
  wake_write_.Reset(fds[1]);
}

HeadlessMainLoop::~HeadlessMainLoop() {
  if (handles_signals_) {
    ::sigaction(SIGINT, &g_old_int, nullptr);
    ::sigaction(SIGTERM, &g_old_term, nullptr);
    g_signal_fd.store(-1);
  }
}

void HeadlessMainLoop::HandleTerminationSignals(std::function<void(int)> on_signal) {
  on_signal_ = std::move(on_signal);
  g_signal_fd.store(wake_write_.Get());
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, &g_old_int);
  ::sigaction(SIGTERM, &action, &g_old_term);
  handles_signals_ = true;
}

void HeadlessMainLoop::Run() {
  quit_ = false;
  while (!quit_) {
    pollfd p{wake_read_.Get(), POLLIN, 0};
    const int rc = ::poll(&p, 1, MillisecondsUntilNextTimer());
    if (rc > 0) ReadWakeups();
    if (quit_) break;
    RunPosted();
    if (quit_) break;
    RunDueTimers();
  }
}

void HeadlessMainLoop::Quit() { quit_ = true; }

MainLoop::TimerId HeadlessMainLoop::StartTimer(std::chrono::milliseconds interval, std::function<void()> callback) {
  const TimerId id = next_timer_++;
  timers_[id] = Timer{interval, Clock::now() + interval, std::move(callback)};
  return id;
}

void HeadlessMainLoop::RestartTimer(TimerId id, std::chrono::milliseconds interval) {
  auto it = timers_.find(id);
  if (it == timers_.end()) return;
  it->second.interval = interval;
  it->second.due = Clock::now() + interval;
}

void HeadlessMainLoop::StopTimer(TimerId id) { timers_.erase(id); }

void HeadlessMainLoop::Post(std::function<void()> closure) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    posted_.push_back(std::move(closure));
  }
  const unsigned char byte = 0;
  (void)!::write(wake_write_.Get(), &byte, 1);  // a full pipe already wakes the loop
}

void HeadlessMainLoop::ReadWakeups() {
  unsigned char buffer[64];
  for (;;) {
    const ssize_t n = ::read(wake_read_.Get(), buffer, sizeof(buffer));
    if (n <= 0) return;
    for (ssize_t i = 0; i < n; ++i) {
      if (buffer[i] != 0 && on_signal_) {
        const int signo = buffer[i];
        Guarded("signal handler", [this, signo] { on_signal_(signo); });
      }
    }
  }
}

void HeadlessMainLoop::RunPosted() {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    batch.swap(posted_);
  }
  for (auto& closure : batch) Guarded("posted closure", closure);
}

void HeadlessMainLoop::RunDueTimers() {
  const auto now = Clock::now();
  std::vector<TimerId> due;
  for (const auto& [id, timer] : timers_)
    if (timer.due <= now) due.push_back(id);
  for (TimerId id : due) {
    auto it = timers_.find(id);
    if (it == timers_.end()) continue;  // stopped by an earlier callback
    it->second.due = now + it->second.interval;
    auto callback = it->second.callback;  // the callback may stop its own timer
    Guarded("timer", callback);
    if (quit_) return;
  }
}

int HeadlessMainLoop::MillisecondsUntilNextTimer() const {
  if (timers_.empty()) return -1;
  auto next = Clock::time_point::max();
  for (const auto& [id, timer] : timers_) next = std::min(next, timer.due);
  const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now());
  return wait.count() < 0 ? 0 : static_cast<int>(wait.count());
}

}  // namespace brennvale
