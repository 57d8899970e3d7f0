// Drives every address parser and the join-failure classifier with the same
// input; the first byte splits it for the pair test.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "common/direct_address.h"
#include "common/join_failure.h"
#include "common/signal_server_url.h"
#include "rtc/sorvane.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);

  SorvaneSignalServerAddress address;
  if (SorvaneParseSignalServerAddress(text, size, &address) == 0) {
    if (strnlen(address.host, sizeof(address.host)) == sizeof(address.host)) __builtin_trap();
    if (address.path[0] != '\0' && address.path[0] != '/') __builtin_trap();
    // A parsed address parses again to the same parts.
    const std::string again = std::string(address.host) + address.path;
    const sorvane::SignalServerUrl url = sorvane::ParseSignalServerUrl(again);
    if (!url.valid || url.host != address.host) __builtin_trap();
  }

  char proxy[272];
  if (SorvaneNormalizeSignalingProxy(text, size, proxy, sizeof(proxy)) == 0 && proxy[0] != '\0') {
    // The normal form is a fixed point.
    char twice[272];
    if (SorvaneNormalizeSignalingProxy(proxy, strlen(proxy), twice, sizeof(twice)) != 0 ||
        strcmp(proxy, twice) != 0) {
      __builtin_trap();
    }
  }

  char direct[160];
  if (SorvaneNormalizeDirectAddress(text, size, direct, sizeof(direct)) == 0) {
    char twice[160];
    if (SorvaneNormalizeDirectAddress(direct, strlen(direct), twice, sizeof(twice)) != 0 ||
        strcmp(direct, twice) != 0) {
      __builtin_trap();
    }
  }
  sorvane::ParseDirectAddress(text, size, false);

  if (size > 0) {
    const size_t split = data[0] % size;
    SorvaneIsDirectAddressPair(text + 1, split, text + 1 + split, size - 1 - split);
  }

  const sorvane::JoinFailure failure = sorvane::ParseJoinFailure(text, size);
  if (static_cast<uint8_t>(failure.code) > 7 || failure.retry_after_s < 0) __builtin_trap();
  return 0;
}
