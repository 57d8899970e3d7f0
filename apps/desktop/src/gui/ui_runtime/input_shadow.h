#pragma once

// What a periodic sync last wrote to one window input, so that a tick in
// which the value did not change writes nothing and asks the window
// nothing. Only for inputs the markup never assigns itself: for those the
// window holds what was written last.

#include <optional>
#include <utility>

namespace brennvale::ui {

template <typename T>
class InputShadow {
 public:
  // True, and `value` kept, when it differs from the value last written
  // (or nothing was written yet).
  bool Changed(const T& value) {
    if (last_ && *last_ == value) return false;
    last_ = value;
    return true;
  }
  // Calls `write` with `value` only when it changed; returns whether it did.
  template <typename Writer>
  bool Write(const T& value, Writer&& write) {
    if (!Changed(value)) return false;
    std::forward<Writer>(write)(value);
    return true;
  }
  // The next value is written whatever it is: the window was written by
  // another path, or was made anew.
  void Forget() { last_.reset(); }

 private:
  std::optional<T> last_;
};

}  // namespace brennvale::ui
