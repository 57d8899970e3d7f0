#pragma once

// What the host box's probe client received, read from the box's lines
// (installation_box.cc): "input <what> <detail> <x> <y> <received>".

#include <cstdio>
#include <string>
#include <vector>

namespace brennvale::testing {

struct ProbeInput {
  std::string what;  // motion, press, release, key_down, key_up
  unsigned long detail = 0;  // the button, or the key's keysym
  int x = 0, y = 0;
};

// The inputs among `lines`, from the `from`th line on.
inline std::vector<ProbeInput> ProbeInputs(const std::vector<std::string>& lines, size_t from = 0) {
  std::vector<ProbeInput> inputs;
  for (size_t i = from; i < lines.size(); ++i) {
    char what[16] = {};
    ProbeInput input;
    if (std::sscanf(lines[i].c_str(), "input %15s %lu %d %d", what, &input.detail, &input.x, &input.y) != 4) continue;
    input.what = what;
    inputs.push_back(input);
  }
  return inputs;
}

// The characters of the printable keys pressed, in order.
inline std::string ProbeText(const std::vector<ProbeInput>& inputs) {
  std::string text;
  for (const ProbeInput& input : inputs) {
    if (input.what == "key_down" && input.detail >= 0x20 && input.detail <= 0x7e) text += char(input.detail);
  }
  return text;
}

// As many key releases as presses: no key left down and none repeated (a
// repeat is a press without a release).
inline bool ProbeKeysReleased(const std::vector<ProbeInput>& inputs) {
  int down = 0, up = 0;
  for (const ProbeInput& input : inputs) {
    down += input.what == "key_down";
    up += input.what == "key_up";
  }
  return down == up;
}

}  // namespace brennvale::testing
