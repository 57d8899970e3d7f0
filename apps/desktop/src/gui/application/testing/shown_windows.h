#pragma once

// A program's visible top-level windows on the display DISPLAY names, with
// their geometry, as xdotool reports them.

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
  // -1 where xdotool gave no value.
  int x = -1, y = -1, width = -1, height = -1;
};

inline std::vector<ShownWindow> ShownWindowsOf(pid_t pid) {
  using namespace std::chrono_literals;
  std::string ids;
  RunCommand({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(pid), "--name", "."}, &ids, 10s);
  std::vector<ShownWindow> out;
  std::istringstream in(ids);
  for (std::string id; in >> id;) {
    std::string text;
    RunCommand({"xdotool", "getwindowgeometry", "--shell", id}, &text, 10s);
    const auto field = [&](const std::string& key) {
      const size_t at = text.find("\n" + key + "=");
      return at == std::string::npos ? -1 : std::atoi(text.c_str() + at + key.size() + 2);
    };
    out.push_back({id, field("X"), field("Y"), field("WIDTH"), field("HEIGHT")});
  }
  return out;
}

}  // namespace brennvale::testing
