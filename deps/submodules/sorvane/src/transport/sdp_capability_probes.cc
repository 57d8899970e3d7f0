/*
 * Answers two questions about an SDP text by walking its lines in place, without copying. AnyLine
 * does the splitting and hands each line to a callback, which can end the walk early by returning
 * true. Lines keep their "\r", so each probe deals with it in its own way.
 */
#include "transport/sdp_capability_probes.h"

namespace sorvane {
namespace {

constexpr std::string_view kRsFecAttribute = "a=x-sorvane-fec:rs-v1 122";
constexpr std::string_view kVideoLinePrefix = "m=video ";
constexpr std::string_view kOpusFmtpPrefix = "a=fmtp:111 ";
constexpr std::string_view kFecPayloadType = "122";
constexpr std::string_view kInbandFec = "useinbandfec=1";

// Calls `visit` with each "\n"-separated line until it returns true.
template <typename Visit>
bool AnyLine(std::string_view text, Visit visit) {
  size_t start = 0;
  for (;;) {
    const size_t end = text.find('\n', start);
    const std::string_view line = text.substr(start, end == std::string_view::npos ? text.npos : end - start);
    if (visit(line)) return true;
    // Checked after the visit, so a last line without "\n" is seen too. Text ending in "\n" gives
    // one more, empty line, as does empty text.
    if (end == std::string_view::npos) return false;
    start = end + 1;
  }
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// True when a token after media, port and protocol is the FEC payload type.
bool VideoLineListsFec(std::string_view line) {
  int index = 0;
  size_t pos = 0;
  while (pos < line.size()) {
    while (pos < line.size() && IsSpace(line[pos])) ++pos;
    if (pos >= line.size()) break;
    size_t end = pos;
    while (end < line.size() && !IsSpace(line[end])) ++end;
    // Tokens 0 to 2 are media, port and protocol, so a port of 122 does not count. Whole tokens
    // are compared, which keeps 1220 from matching.
    if (index >= 3 && line.substr(pos, end - pos) == kFecPayloadType) return true;
    ++index;
    pos = end;
  }
  return false;
}

}  // namespace

bool SdpHasRsFec(std::string_view sdp) {
  bool attribute = false;
  bool payload = false;
  AnyLine(sdp, [&](std::string_view line) {
    // Takes off one "\r" at most; any other extra character makes the exact comparison below fail.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line == kRsFecAttribute) attribute = true;
    if (line.substr(0, kVideoLinePrefix.size()) == kVideoLinePrefix && VideoLineListsFec(line)) payload = true;
    return false;  // every line is examined
  });
  return attribute && payload;
}

bool SdpHasOpusInbandFec(std::string_view sdp) {
  return AnyLine(sdp, [](std::string_view line) {
    if (line.substr(0, kOpusFmtpPrefix.size()) != kOpusFmtpPrefix) return false;
    std::string_view rest = line.substr(kOpusFmtpPrefix.size());
    for (;;) {
      const size_t semicolon = rest.find(';');
      // Without a semicolon the count is npos and the piece is all that is left.
      const std::string_view piece = Trim(rest.substr(0, semicolon));
      if (!piece.empty() && piece == kInbandFec) return true;
      if (semicolon == std::string_view::npos) return false;
      rest.remove_prefix(semicolon + 1);
    }
  });
}

}  // namespace sorvane
