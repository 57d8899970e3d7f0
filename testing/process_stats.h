#pragma once

// What /proc says about another process: its resident memory and the CPU
// time it has used, and a sampler that keeps the highest resident size seen
// while it runs (the kernel's own high-water mark also counts the start-up).

#include <sys/types.h>
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace brennvale::testing {

// Resident set size in KiB; -1 when it cannot be read.
inline long ResidentKib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    long kib = 0;
    if (std::sscanf(line.c_str(), "VmRSS: %ld kB", &kib) == 1) return kib;
  }
  return -1;
}

// User plus system CPU seconds the process has used; -1 when unreadable.
inline double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t paren = text.rfind(')');
  if (paren == std::string::npos) return -1;
  std::istringstream fields(text.substr(paren + 2));
  std::string skip;
  // Fields 3..13 come before utime (14) and stime (15).
  for (int i = 3; i <= 13; ++i) fields >> skip;
  unsigned long long utime = 0, stime = 0;
  if (!(fields >> utime >> stime)) return -1;
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Share of one core the process used over `window` (1.0 is one full core).
inline double CpuShareOver(pid_t pid, std::chrono::milliseconds window) {
  const double before = CpuSeconds(pid);
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(window);
  const double after = CpuSeconds(pid);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return before < 0 || after < 0 ? -1 : (after - before) / wall;
}

// The IDs of this process's threads.
inline std::set<pid_t> OwnThreads() {
  std::set<pid_t> threads;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(dir)) {
      if (const pid_t tid = std::atoi(entry->d_name); tid > 0) threads.insert(tid);
    }
    closedir(dir);
  }
  return threads;
}

// How often a thread of this process slept and was woken again (its
// voluntary context switches); -1 once it is gone.
inline long long ThreadWakeups(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    long long count = 0;
    if (std::sscanf(line.c_str(), "voluntary_ctxt_switches: %lld", &count) == 1) return count;
  }
  return -1;
}

// The threads this process has now that were not among `before`.
inline std::vector<pid_t> ThreadsSince(const std::set<pid_t>& before) {
  std::vector<pid_t> threads;
  for (pid_t tid : OwnThreads()) {
    if (!before.count(tid)) threads.push_back(tid);
  }
  return threads;
}

// The wake-ups of `threads` so far, summed; a thread that is gone adds none.
inline long long WakeupsOf(const std::vector<pid_t>& threads) {
  long long sum = 0;
  for (pid_t tid : threads) sum += std::max(ThreadWakeups(tid), 0ll);
  return sum;
}

// The wake-ups of `threads` once they have been still for `still`, so that
// their start's own few (later on a busy machine) are not counted among
// the idle ones; where they never were within `limit`, the count then.
inline long long WakeupsOnceStill(const std::vector<pid_t>& threads,
                                  std::chrono::milliseconds still = std::chrono::milliseconds(300),
                                  std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  long long count = WakeupsOf(threads);
  auto since = std::chrono::steady_clock::now();
  const auto end = since + limit;
  for (auto now = since; now - since < still && now < end; now = std::chrono::steady_clock::now()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (const long long seen = WakeupsOf(threads); seen != count) {
      count = seen;
      since = std::chrono::steady_clock::now();
    }
  }
  return count;
}

// Samples the resident size every `period` until destroyed; peak_kib() is
// the highest seen (and at least the size at the start).
class ResidentPeak {
 public:
  explicit ResidentPeak(pid_t pid, std::chrono::milliseconds period = std::chrono::milliseconds(20))
      : pid_(pid), start_kib_(ResidentKib(pid)), peak_kib_(start_kib_) {
    thread_ = std::thread([this, period] {
      while (!stop_) {
        const long kib = ResidentKib(pid_);
        long seen = peak_kib_.load();
        while (kib > seen && !peak_kib_.compare_exchange_weak(seen, kib)) {
        }
        std::this_thread::sleep_for(period);
      }
    });
  }
  ~ResidentPeak() { Stop(); }
  ResidentPeak(const ResidentPeak&) = delete;
  ResidentPeak& operator=(const ResidentPeak&) = delete;

  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  long start_kib() const { return start_kib_; }
  long peak_kib() const { return std::max(peak_kib_.load(), ResidentKib(pid_)); }
  // How far above its start it went, in MiB.
  double GrowthMib() const { return static_cast<double>(peak_kib() - start_kib_) / 1024.0; }

 private:
  const pid_t pid_;
  const long start_kib_;
  std::atomic<long> peak_kib_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace brennvale::testing
