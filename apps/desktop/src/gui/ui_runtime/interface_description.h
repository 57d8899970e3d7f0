#pragma once

// A component's interface as names and value kinds (the kinds are the UI
// runtime's own numbering: 0 void, 1 number, 2 string, 3 bool, 4 model,
// 5 struct, 6 brush, 7 image).

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace brennvale::ui {

struct ScopeDescription {
  std::vector<std::pair<std::string, int>> properties;
  std::vector<std::string> callbacks;
  std::vector<std::string> functions;
  bool operator==(const ScopeDescription&) const = default;
};

struct InterfaceDescription {
  std::string file;
  ScopeDescription component;
  std::map<std::string, ScopeDescription> globals;
};

}  // namespace brennvale::ui
