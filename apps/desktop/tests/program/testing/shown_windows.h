#pragma once

// A program's visible top-level windows on the display DISPLAY names, with
// their geometry on the screen.

#include <sys/types.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "testing/desktop_services.h"

namespace brennvale::testing {

struct ShownWindow {
  std::string id;
  // -1 where none could be read.
  int x = -1, y = -1, width = -1, height = -1;
};

inline std::vector<ShownWindow> ShownWindowsOf(pid_t pid) {
  using namespace std::chrono_literals;
  std::string ids;
  RunCommand({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(pid), "--name", "."}, &ids, 10s);
  std::vector<ShownWindow> out;
  std::istringstream in(ids);
  for (std::string id; in >> id;) {
    // xwininfo's absolute place: xdotool's adds a window manager frame's
    // offset once more.
    std::string text;
    RunCommand({"xwininfo", "-id", id}, &text, 10s);
    const auto field = [&](const std::string& key) {
      const size_t at = text.find(key + ":");
      return at == std::string::npos ? -1 : std::atoi(text.c_str() + at + key.size() + 1);
    };
    out.push_back({id, field("Absolute upper-left X"), field("Absolute upper-left Y"), field("Width"), field("Height")});
  }
  return out;
}

}  // namespace brennvale::testing
