// Parses arbitrary text as SDP: it must either refuse it or render a
// description that reads back to the same text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "datachannel/description.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  try {
    rtc::Description description(text);
    std::string once = description.generateSdp();
    rtc::Description again(once);
    if (again.generateSdp() != once) __builtin_trap();
    for (int i = 0; i < again.mediaCount(); ++i) (void)again.media(i);
    (void)rtc::impl::DeriveAnswer(again, {});
  } catch (const std::invalid_argument&) {
  }
  return 0;
}
