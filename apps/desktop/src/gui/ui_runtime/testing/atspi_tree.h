#pragma once

// A window's accessibility tree as an assistive technology reads it over
// AT-SPI, for tests of our windows in this process or in the built program.
// The caller runs a session bus; the accessibility bus is activated on it.

#include <atspi/atspi.h>
#include <sys/types.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

namespace brennvale::ui::testing {

// Sets a boolean of the accessibility bus launcher's status object
// ("IsEnabled", "ScreenReaderEnabled") on the bus at `address`. The toolkit
// registers its windows only while a screen reader is said to run. An
// error text, empty on success.
std::string SetAccessibilityStatus(const std::string& address, const char* property, bool value);

// One element as AT-SPI reports it.
struct AtspiNode {
  std::string role;
  std::string name;
  std::string description;
  std::set<AtspiStateType> states;
  int actions = 0;
  std::shared_ptr<AtspiAccessible> object;
  // Where it is on the screen; all 0 when it reports no place.
  int x = 0, y = 0, width = 0, height = 0;
  bool Has(AtspiStateType s) const { return states.count(s) > 0; }
  bool Checked() const { return Has(ATSPI_STATE_CHECKED) || Has(ATSPI_STATE_PRESSED); }
};

struct AtspiTree {
  const AtspiNode* Find(const std::string& role, const std::string& name) const;
  // The first element of any role named `name`.
  const AtspiNode* FindName(const std::string& name) const;
  std::string Dump() const;
  std::vector<AtspiNode> nodes;
};

// The tree of process `pid`'s window titled `title` (every window of the
// process when empty), read afresh with no cached values. Windows of
// earlier tests may linger on the bus under other titles.
AtspiTree ReadAtspiWindowTree(pid_t pid, const std::string& title);

}  // namespace brennvale::ui::testing
