// The application as far as the privacy tests need it: run with the guard
// option it is the display guard; run with "hold cover" or "hold display_off"
// it turns the privacy screen on, acknowledges the covers the way the
// capture would, prints "ready <guard pid>" and holds the screen until it is
// killed or the screen breaks, which it reports ("privacy broke: <why>",
// then "recovered <1|0>") before it exits 0. Logs go to $BV_PRIVACY_LOG_DIR.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "capture/privacy_cover_snapshot.h"
#include "logging/app_logger.h"
#include "platform/linux/privacy/display_guard_process.h"
#include "platform/linux/privacy/x11_privacy_backend.h"

int main(int argc, char** argv) {
  const char* logs = std::getenv("BV_PRIVACY_LOG_DIR");
  const bool guard = argc == 2 && std::strcmp(argv[1], brennvale::kDisplayGuardOption) == 0;
  brennvale::InitLogger(logs ? logs : "/tmp", guard ? "brennvale-display-guard" : "privacy-test-host");
  if (guard) return brennvale::RunX11DisplayGuard();
  // As in the program's own process (Node ignores it): a write to the X
  // connection the guard had the server close must fail, not end the host.
  std::signal(SIGPIPE, SIG_IGN);
  if (argc != 3 || std::strcmp(argv[1], "hold") != 0) return 2;

  brennvale::X11PrivacyBackend backend({});
  brennvale::PrivacyScreenText text;
  text.display_off = std::strcmp(argv[2], "display_off") == 0;
  std::string error;
  if (!backend.Enable(true, text, error)) {
    std::fprintf(stderr, "enable failed: %s\n", error.c_str());
    return 1;
  }
  for (int polls = 0;; ++polls) {
    const brennvale::PrivacyCoverSnapshot snapshot = brennvale::GetPrivacyCoverSnapshot();
    brennvale::MarkPrivacyCoverRevisionApplied(snapshot.revision);
    const brennvale::PrivacyPollResult result = backend.Poll();
    if (!result.message.empty()) {
      std::fprintf(stderr, "privacy broke: %s\n", result.message.c_str());
      return 1;
    }
    if (result.ready) break;
    if (polls > 400) return 1;
    backend.Wait(25);
  }
  std::printf("ready %d\n", static_cast<int>(backend.guard_pid()));
  std::fflush(stdout);
  for (;;) {
    const brennvale::PrivacyPollResult result = backend.Poll();
    if (!result.message.empty()) {
      // As the privacy controller does: the screen ends and says why. The
      // process lives on, also when its X connection was taken from it.
      std::printf("privacy broke: %s\n", result.message.c_str());
      backend.Recover();
      std::printf("recovered %d\n", backend.IsRecovered() ? 1 : 0);
      std::fflush(stdout);
      return 0;
    }
    backend.Wait(25);
  }
}
