#pragma once

// What this side last set on one window's properties. The UI toolkit walks
// the window's whole property list on every set, so a status refreshed on
// every tick is set again only when it changed. Only for properties the
// markup never assigns itself (else the window's value and the one kept
// here part): those are set on every tick.

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace brennvale {

class SentProperties {
 public:
  using Value = std::variant<bool, int32_t, std::string, std::vector<std::string>>;

  // True, and `value` kept, when it differs from what was last sent under
  // `key` (the property's name).
  bool Changed(const std::string& key, Value value) {
    auto [it, inserted] = sent_.try_emplace(key, value);
    if (inserted) return true;
    if (it->second == value) return false;
    it->second = std::move(value);
    return true;
  }

 private:
  std::unordered_map<std::string, Value> sent_;
};

}  // namespace brennvale
