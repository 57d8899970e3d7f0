#pragma once

// For the tests of a window root's watched properties: the root's out
// properties as its markup declares them, and the program's own binding of
// the reports with each one also noted.

#include <cctype>
#include <fstream>
#include <set>
#include <string>

#include "gui/ui_runtime/component_backend.h"

namespace brennvale::ui::testing {

// The root's out properties, read from the markup's own text: an out
// property is the markup's to set.
inline std::set<std::string> OutPropertiesOf(const char* markup) {
  std::ifstream in(markup);
  std::set<std::string> out;
  const std::string head = "    out property <";
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(head, 0) != 0) continue;
    const size_t close = line.find("> ", head.size());
    if (close == std::string::npos) continue;
    const size_t start = close + 2;
    size_t end = start;
    while (end < line.size() && (std::isalnum(static_cast<unsigned char>(line[end])) || line[end] == '_')) ++end;
    out.insert(line.substr(start, end - start));
  }
  return out;
}

// Binds `window`'s reports as the program does (`watch`), and notes each
// reported name in `reported`.
template <typename Window, typename Watch>
void WatchAndNoteReports(Window& window, Watch watch, std::set<std::string>& reported) {
  watch(window);
  ComponentBackend& backend = window.backend();
  window.on_property_changed([&reported, &backend](const SharedString& name) {
    reported.insert(name);
    backend.PropertyChanged(name);
  });
}

}  // namespace brennvale::ui::testing
