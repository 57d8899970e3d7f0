// Dial targets, ports and address texts as a user types or a peer announces
// them: parsing never crashes, and what it accepts is canonical.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "lan/endpoints.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  using namespace brennvale::lan;
  try {
    const DialEndpoint endpoint = ParseDialEndpoint(text, kDefaultLanPort);
    if (endpoint.port < 1 || endpoint.port > 65535) std::abort();
    if (endpoint.kind == DialEndpoint::Kind::Address) {
      if (NormalizeEndpoint(endpoint.host) != endpoint.host) std::abort();
      // A formatted endpoint parses back to itself.
      const DialEndpoint again = ParseDialEndpoint(FormatEndpoint(endpoint.host, endpoint.port), 1);
      if (again.host != endpoint.host || again.port != endpoint.port) std::abort();
    } else {
      if (!IsValidHostName(endpoint.host)) std::abort();
      for (char c : endpoint.host) {
        if (c >= 'A' && c <= 'Z') std::abort();
      }
    }
  } catch (const std::runtime_error&) {
  }
  try {
    const int32_t port = ParsePort(text);
    if (port < 1 || port > 65535) std::abort();
  } catch (const std::runtime_error&) {
  }
  IsPrivateNetworkAddress(text);
  IsValidFingerprint(text);
  IsValidAddress(text);
  return 0;
}
