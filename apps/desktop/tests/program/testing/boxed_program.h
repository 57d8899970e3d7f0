#pragma once

// The built program in an installation box of its own, pointed at the
// test's signalling server and shown in the given UI language, adopted by
// the session that drives it. The box takes its screen's size from the
// session, its home and program from here; `options` carries the rest.

#include <string>

#include "config_center/config_center.h"
#include "tests/program/testing/installation_box.h"
#include "tests/program/testing/program_session.h"

namespace brennvale::testing {

// Empty once the program runs in the box; else what failed.
inline std::string StartBoxedProgram(ProgramSession& session, InstallationBox& box, const std::string& server_url,
                                     int language, InstallationBox::Options options) {
  if (std::string error = session.WriteConfig(server_url); !error.empty()) return error;
  {
    ConfigCenter config(session.home() / ".cache" / "Tolvaren" / "config.ini");
    config.Load();
    if (config.SetLanguage(language) != 0) return "the UI language";
  }
  options.home = session.home().string();
  options.program = BRENNVALE_EXE;
  options.width = ProgramSession::kScreenWidth;
  options.height = ProgramSession::kScreenHeight;
  if (std::string error = box.Start(options); !error.empty()) return error;
  session.AdoptProgram(box.program_pid(), [&box] { return box.ProgramExitStatus(); });
  return {};
}

}  // namespace brennvale::testing
