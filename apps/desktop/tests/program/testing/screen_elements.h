#pragma once

// What a screen reader sees of an installation's windows, with each
// element's place on the screen (atspi_labels.py --extents run in the box).

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "tests/program/testing/installation_box.h"

namespace brennvale::testing {

struct ScreenElement {
  std::string role, name;
  int x = -1, y = -1, width = 0, height = 0;
  int cx() const { return x + width / 2; }
  int cy() const { return y + height / 2; }
};

// Only elements that take room on the screen.
inline std::vector<ScreenElement> ScreenElementsOf(InstallationBox& box, const std::string& labels_script) {
  std::vector<ScreenElement> elements;
  for (const std::string& line : box.Run("/usr/bin/python3 " + labels_script + " --extents").lines) {
    std::vector<std::string> fields;
    std::istringstream in(line);
    for (std::string field; std::getline(in, field, '\t');) fields.push_back(field);
    if (fields.size() != 6) continue;
    ScreenElement e{fields[0], fields[1]};
    e.x = std::atoi(fields[2].c_str());
    e.y = std::atoi(fields[3].c_str());
    e.width = std::atoi(fields[4].c_str());
    e.height = std::atoi(fields[5].c_str());
    if (e.width > 0 && e.height > 0) elements.push_back(e);
  }
  return elements;
}

// Lines of "role<TAB>name @x,y wxh", for a failure message.
inline std::string ScreenElementsText(const std::vector<ScreenElement>& elements) {
  std::string text;
  for (const ScreenElement& e : elements)
    text += e.role + "\t" + e.name + " @" + std::to_string(e.x) + "," + std::to_string(e.y) + " " +
            std::to_string(e.width) + "x" + std::to_string(e.height) + "\n";
  return text;
}

// The first element of `role` (any when empty) named `name`.
inline bool FindScreenElement(const std::vector<ScreenElement>& elements, const std::string& role,
                              const std::string& name, ScreenElement* found) {
  for (const ScreenElement& e : elements) {
    if (e.name == name && (role.empty() || e.role == role)) {
      *found = e;
      return true;
    }
  }
  return false;
}

}  // namespace brennvale::testing
