#pragma once

// Extended regular expressions (POSIX, as "grep -E" reads them) for tests
// that pick values out of log lines and session descriptions. Not
// std::regex: g++ 12 reports its pattern compiler as reading uninitialised
// memory in every program built with AddressSanitizer. "\d" and "\S" are
// written [0-9] and [^[:space:]] here; "^" and "$" are the text's ends.
// CountOf counts a literal piece of text, such as a log line.

#include <regex.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace brennvale::testing {

class TextPattern {
 public:
  struct Match {
    size_t begin = 0, end = 0;  // of the whole match
    std::vector<std::optional<std::string>> groups;  // [0] is the whole match
    std::string operator[](size_t i) const { return matched(i) ? *groups[i] : std::string(); }
    bool matched(size_t i) const { return i < groups.size() && groups[i].has_value(); }
  };

  explicit TextPattern(const std::string& pattern) {
    if (regcomp(&compiled_, pattern.c_str(), REG_EXTENDED) != 0) {
      throw std::invalid_argument("not an extended regular expression: " + pattern);
    }
  }
  ~TextPattern() { regfree(&compiled_); }
  TextPattern(const TextPattern&) = delete;
  TextPattern& operator=(const TextPattern&) = delete;

  // The first match at or after `from`.
  std::optional<Match> Search(const std::string& text, size_t from = 0) const {
    std::vector<regmatch_t> found(compiled_.re_nsub + 1);
    if (from > text.size() ||
        regexec(&compiled_, text.c_str() + from, found.size(), found.data(), from == 0 ? 0 : REG_NOTBOL) != 0) {
      return std::nullopt;
    }
    Match match;
    match.begin = from + size_t(found[0].rm_so);
    match.end = from + size_t(found[0].rm_eo);
    for (const regmatch_t& group : found) {
      if (group.rm_so < 0) {
        match.groups.emplace_back();
      } else {
        match.groups.emplace_back(text.substr(from + size_t(group.rm_so), size_t(group.rm_eo - group.rm_so)));
      }
    }
    return match;
  }
  bool Found(const std::string& text) const { return Search(text).has_value(); }

  // The whole text matches: the leftmost match is the longest one, so it
  // covers the text whenever any match does.
  std::optional<Match> Whole(const std::string& text) const {
    std::optional<Match> match = Search(text);
    if (match && (match->begin != 0 || match->end != text.size())) match.reset();
    return match;
  }
  bool Matches(const std::string& text) const { return Whole(text).has_value(); }

  // Every match replaced by `with`, taken literally.
  std::string ReplaceAll(const std::string& text, const std::string& with) const {
    std::string out;
    size_t at = 0;
    while (std::optional<Match> match = Search(text, at)) {
      out.append(text, at, match->begin - at).append(with);
      if (match->end == match->begin) {
        if (match->end == text.size()) return out;
        out += text[match->end];
        at = match->end + 1;
      } else {
        at = match->end;
      }
    }
    return out.append(text, at, std::string::npos);
  }

 private:
  regex_t compiled_;
};

// How often `what` appears in the text, taken literally (matches do not overlap).
inline size_t CountOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  if (what.empty()) return n;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

}  // namespace brennvale::testing
