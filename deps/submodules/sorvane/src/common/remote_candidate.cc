/*
 * Reduces a signalled candidate to one "a=candidate:" line and the ufrag it belongs to, or refuses
 * it. Size, NUL and ufrag checks run on the raw input; the marker, prefix and field checks then
 * run on the trimmed text. A refusal returns the untouched default result, so its line and ufrag
 * are empty.
 */
#include "common/remote_candidate.h"

#include <sstream>
#include <vector>

namespace sorvane {
namespace {

bool IsTrimmed(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool HasNul(const std::string& s) { return s.find('\0') != std::string::npos; }

bool HasBlank(const std::string& s) { return s.find_first_of(" \t\r\n") != std::string::npos; }

}  // namespace

std::string TrimWhitespace(std::string_view text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && IsTrimmed(text[begin])) ++begin;
  while (end > begin && IsTrimmed(text[end - 1])) --end;
  return std::string(text.substr(begin, end - begin));
}

CandidateCheck ValidateRemoteCandidate(const std::string& candidate, const std::string& ufrag) {
  CandidateCheck result;
  if (candidate.size() > kMaxRemoteCandidateBytes || ufrag.size() > kMaxRemoteUfragBytes ||
      HasNul(candidate) || HasNul(ufrag) || HasBlank(ufrag)) {
    return result;
  }
  std::string text = TrimWhitespace(candidate);
  if (text.empty() || text == "a=end-of-candidates" || text == "end-of-candidates") {
    result.accepted = true;
    result.ufrag = ufrag;
    return result;
  }
  // Trimming has already taken a trailing CRLF, so a pair found here lies inside the text and
  // would split the resulting line in two.
  if (text.find("\r\n") != std::string::npos) return result;
  if (text.rfind("a=", 0) == 0) text.erase(0, 2);
  if (text.rfind("candidate:", 0) != 0) return result;

  std::vector<std::string> fields;
  std::istringstream in(text);
  for (std::string field; in >> field;) fields.push_back(field);
  if (fields.size() < 8) return result;
  std::string fragment = ufrag;
  // The first eight fields are only counted. From index 8 on come name and value pairs, so nine
  // fields leave a name without its value and are refused.
  for (size_t i = 8; i < fields.size(); i += 2) {
    if (i + 1 >= fields.size()) return result;
    if (fields[i] != "ufrag") continue;
    const std::string& value = fields[i + 1];
    if (value.size() > kMaxRemoteUfragBytes) return result;
    // A given ufrag must match; without one, the last ufrag extension supplies it.
    if (!ufrag.empty() && value != ufrag) return result;
    fragment = value;
  }
  result.accepted = true;
  result.line = "a=" + text;
  result.ufrag = fragment;
  return result;
}

}  // namespace sorvane
