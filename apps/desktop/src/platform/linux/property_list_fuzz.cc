// Any bytes in a LaunchAgent file: parsing never crashes, and what parses
// serialises to a document that parses to the same text again.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/linux/property_list.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto parsed = brennvale::platform::ParsePropertyList(text);
  if (!parsed) return 0;
  const std::string once = brennvale::platform::SerializePropertyList(*parsed);
  auto again = brennvale::platform::ParsePropertyList(once);
  if (!again || brennvale::platform::SerializePropertyList(*again) != once) std::abort();
  return 0;
}
