// Every control message a peer sends is read by ParseRemoteAction; whatever
// it accepts must write back and read again to the same text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "remote_action/remote_action.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brennvale;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  RemoteAction action;
  if (!ParseRemoteAction(action, text)) return 0;
  const std::string written = SerializeRemoteAction(action);
  if (written.empty()) return 0;
  RemoteAction again;
  if (!ParseRemoteAction(again, written)) std::abort();
  if (SerializeRemoteAction(again) != written) std::abort();
  return 0;
}
