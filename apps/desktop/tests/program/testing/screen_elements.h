#pragma once

// What a screen reader sees of an installation's windows, with each
// element's place on the screen (atspi_labels.py --extents run in the box).

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "gui/ui_runtime/testing/pointer_moves.h"
#include "tests/program/testing/installation_box.h"
#include "tests/program/testing/shown_windows.h"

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

// Shows the element named `name` of a scrolling page of `box`, turning the
// wheel over the page until it lies inside `main`; false when it never
// does. One reading a turn: a row scrolled out of the page's view is not
// on the screen at all, so there is nothing to wait for before turning
// again. `session` ticks while it waits (a ProgramSession).
template <typename Session>
bool ScrollToScreenElement(Session& session, InstallationBox& box, const std::string& labels_script,
                           const ShownWindow& main, const std::string& name, ScreenElement* found) {
  return session.WaitWhileTicking([&] {
    ScreenElement seen;
    for (const ScreenElement& e : ScreenElementsOf(box, labels_script)) {
      if (e.name == name) seen = e;
    }
    if (seen.width > 0 && seen.y >= main.y + 60 && seen.y + seen.height <= main.y + main.height - 8) {
      *found = seen;
      return true;
    }
    const int down = seen.width > 0 && seen.y < main.y + 60 ? -3 : 3;
    ui::testing::TurnWheel(main.x + main.width / 2 + 120, main.y + main.height / 2, down);
    return false;
  }, std::chrono::seconds(30));
}

}  // namespace brennvale::testing
