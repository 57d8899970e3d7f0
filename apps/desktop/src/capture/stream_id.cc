/*
 * Builds and checks the one-based stream names of displays, and picks the name for a frame by
 * trying several sources in turn.
 */
#include "capture/stream_id.h"

#include <charconv>

namespace brennvale {

namespace {
constexpr std::string_view kPrefix = "Display";
}

bool IsDisplayStreamId(std::string_view text, uint32_t count) {
  if (text.size() <= kPrefix.size() || text.substr(0, kPrefix.size()) != kPrefix) return false;
  const std::string_view digits = text.substr(kPrefix.size());
  // A count has at most 10 digits (4294967295), so longer input can't match and the number can't
  // overflow uint64_t.
  if (digits.front() == '0' || digits.size() > 10) return false;
  uint64_t number = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  // Trailing characters fail here: "Display2x" stops before the x.
  if (error != std::errc() || end != digits.data() + digits.size()) return false;
  return number >= 1 && number <= count;
}

std::string DisplayStreamId(int index) { return std::string(kPrefix) + std::to_string(index + 1); }

std::string ResolveStreamId(const char* reported, uint32_t count, int preferred, std::string_view last) {
  const std::string_view reported_text = reported ? std::string_view(reported) : std::string_view();
  if (IsDisplayStreamId(reported_text, count)) return std::string(reported_text);
  // preferred is a zero-based index: 1 of 2 displays gives Display2.
  if (preferred >= 0 && static_cast<uint32_t>(preferred) < count) return DisplayStreamId(preferred);
  if (IsDisplayStreamId(last, count)) return std::string(last);
  if (count == 1) return DisplayStreamId(0);
  return {};
}

}  // namespace brennvale
