#pragma once

// The platform's means of keeping the machine awake and its displays lit
// while the desktop is shared. Each Create returns a non-zero id, or 0 and
// a failure code through `error`; Release takes such an id.

#include <cstdint>

namespace brennvale {

class PowerAssertions {
 public:
  virtual ~PowerAssertions() = default;
  virtual uint32_t PreventSystemIdleSleep(int& error) = 0;
  virtual uint32_t PreventDisplayIdleSleep(int& error) = 0;
  // Also lights a display that has gone dark.
  virtual uint32_t DeclareUserActivity(int& error) = 0;
  virtual void Release(uint32_t id) = 0;
};

}  // namespace brennvale
