#pragma once

// The host a browser's tests control: the built program in an installation
// box, signed in to the private signalling server with a stored ID and
// password, its display made the test's DISPLAY.

#include <stdlib.h>

#include <chrono>
#include <string>

#include "tests/program/testing/installation_box.h"
#include "tests/program/testing/private_signalling.h"
#include "tests/program/testing/program_session.h"

namespace brennvale::testing {

// Empty once the host is logged in; `options` gives the box's instance,
// screen and extras, the rest is filled in here.
inline std::string StartHostInBox(ProgramSession& host, InstallationBox& box, PrivateSignalling& signalling,
                                  const std::string& id, const std::string& password,
                                  InstallationBox::Options options) {
  if (std::string error = host.WriteConfig(signalling.server->LocalhostUrl()); !error.empty()) return error;
  options.home = host.home().string();
  options.program = BRENNVALE_EXE;
  options.identity = id + "@" + password;
  options.shared.push_back(signalling.pki->dir());  // the trust store the test installed
  if (std::string error = box.Start(options); !error.empty()) return error;
  host.AdoptProgram(box.program_pid(), [&box] { return box.ProgramExitStatus(); });
  setenv("DISPLAY", box.display().c_str(), 1);
  const bool in = host.WaitWhileTicking([&] {
    return signalling.server->Output().find("User " + id + " logged in") != std::string::npos ||
           !host.Ended().empty();
  }, std::chrono::seconds(60));
  if (!host.Ended().empty()) return "the host ended: " + host.Ended() + "\n" + host.Err() + host.Log();
  return in ? std::string() : "the host did not log in\n" + host.Log() + host.Err() + signalling.server->Output();
}

}  // namespace brennvale::testing
