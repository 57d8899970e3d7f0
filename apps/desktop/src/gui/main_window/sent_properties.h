#pragma once

// What this side last set on one window's properties. The UI toolkit walks
// the window's whole property list on every set, so a status refreshed on
// every tick is set again only when it changed. Only for properties the
// markup never assigns itself (else the window's value and the one kept
// here part): those are set on every tick. An unchanged value is told
// without building a key or a copy of it.

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "gui/ui_runtime/property_table.h"

namespace brennvale {

class SentProperties {
 public:
  using Value = std::variant<bool, int32_t, std::string, std::vector<std::string>>;

  // True, and `value` kept, when it differs from what was last sent under
  // `key` (the property's name).
  template <typename T>
  bool Changed(std::string_view key, const T& value) {
    if (Value* held = sent_.Find({}, key)) {
      if (Holds(*held, value)) return false;
      *held = Make(value);
      return true;
    }
    sent_.Put({}, key, Make(value));
    return true;
  }

 private:
  template <typename T>
  static bool Holds(const Value& held, const T& value) {
    if constexpr (std::is_same_v<T, bool>) {
      const bool* b = std::get_if<bool>(&held);
      return b && *b == value;
    } else if constexpr (std::is_integral_v<T> || std::is_enum_v<T>) {
      const int32_t* i = std::get_if<int32_t>(&held);
      return i && *i == static_cast<int32_t>(value);
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
      const std::string* s = std::get_if<std::string>(&held);
      return s && *s == std::string_view(value);
    } else {
      const std::vector<std::string>* list = std::get_if<std::vector<std::string>>(&held);
      return list && *list == value;
    }
  }

  template <typename T>
  static Value Make(const T& value) {
    if constexpr (std::is_same_v<T, bool>) {
      return Value(value);
    } else if constexpr (std::is_integral_v<T> || std::is_enum_v<T>) {
      return Value(static_cast<int32_t>(value));
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
      return Value(std::string(std::string_view(value)));
    } else {
      return Value(std::vector<std::string>(value));
    }
  }

  ui::PropertyTable<Value> sent_;
};

}  // namespace brennvale
