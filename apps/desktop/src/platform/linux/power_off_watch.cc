#include "platform/linux/power_off_watch.h"

#include <signal.h>

#include <csignal>

namespace brennvale::platform {
namespace {

volatile std::sig_atomic_t g_power_off = 0;
struct sigaction g_previous {};

void OnTerminate(int) { g_power_off = 1; }

}  // namespace

PowerOffWatch::PowerOffWatch() {
  struct sigaction action {};
  action.sa_handler = OnTerminate;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // interrupt waits so the daemon sees the flag at once
  registered_ = ::sigaction(SIGTERM, &action, &g_previous) == 0;
}

PowerOffWatch::~PowerOffWatch() {
  if (registered_) ::sigaction(SIGTERM, &g_previous, nullptr);
}

bool PowerOffWatch::ShouldContinue() const { return registered_ && g_power_off == 0; }

void PowerOffWatch::Announce() { g_power_off = 1; }

}  // namespace brennvale::platform
