// Arbitrary text through the SDP probes. Besides not crashing, the answers
// must not depend on whether lines end in "\n" or "\r\n".

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "transport/sdp_capability_probes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool rs_fec = sorvane::SdpHasRsFec(text);
  const bool opus_fec = sorvane::SdpHasOpusInbandFec(text);
  if (text.find('\r') != std::string_view::npos) return 0;
  std::string crlf;
  crlf.reserve(size * 2);
  for (char c : text) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  if (sorvane::SdpHasRsFec(crlf) != rs_fec) __builtin_trap();
  if (sorvane::SdpHasOpusInbandFec(crlf) != opus_fec) __builtin_trap();
  return 0;
}
