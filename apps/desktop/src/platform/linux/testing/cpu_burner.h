#pragma once

// Keeps every CPU of this process's set but one busy at normal priority, as
// other work on a person's machine does: one busy loop pinned to each, in a
// session of their own (so in a scheduling group of their own, as another
// application's would be, rather than in the test's).

#include <sched.h>
#include <signal.h>

#include <string>

#include "testing/desktop_services.h"

namespace brennvale::testing {

class CpuBurner {
 public:
  // False when the loops could not be started (a single CPU needs none).
  bool Start() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return false;
    std::string cpus;
    bool spared = false;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (!CPU_ISSET(cpu, &set)) continue;
      if (!spared) {
        spared = true;
        continue;
      }
      cpus += ' ';
      cpus += std::to_string(cpu);
      ++count_;
    }
    if (count_ == 0) return true;
    return loops_.Start(
        {"setsid", "sh", "-c", "for c in" + cpus + "; do taskset -c $c sh -c 'while :; do :; done' & done; wait"});
  }
  int Cpus() const { return count_; }
  void Stop() {
    // setsid made the shell the leader of the loops' process group.
    if (loops_.Running()) ::kill(-loops_.pid(), SIGKILL);
    loops_.Stop();
  }
  ~CpuBurner() { Stop(); }

 private:
  ChildProcess loops_;
  int count_ = 0;
};

}  // namespace brennvale::testing
