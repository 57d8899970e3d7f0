/*
 * Runs tables of candidates through ValidateRemoteCandidate, first with mixed ufrags and then with
 * a non-empty ufrag in every row, and checks TrimWhitespace by itself. Rows on both sides of the
 * size limits pin down where refusal begins.
 */
#include "common/remote_candidate.h"

#include <gtest/gtest.h>

#include <string>

namespace sorvane {
namespace {

// Exactly eight fields, the fewest the check accepts. Dropping "host" gives the seven field row,
// and adding one bare word gives an extension without a value.
constexpr const char* kHost = "candidate:1 1 udp 2130706431 192.0.2.1 50000 typ host";

struct Row {
  const char* name;
  std::string candidate;
  std::string ufrag;
  bool accepted;
  std::string line;
  std::string out_ufrag;
};

TEST(ValidateRemoteCandidateTest, Table) {
  const std::string host = kHost;
  // The 4097 row is padded with spaces that trimming would remove, so its refusal shows that the
  // limit applies to the raw input. The NUL row passes its length of 12 explicitly, because
  // building the string from the literal alone would stop before the NUL.
  const Row rows[] = {
      {"plain host", host, "", true, "a=" + host, ""},
      {"with prefix", "a=" + host, "abc", true, "a=" + host, "abc"},
      {"surrounding blanks", "  \t" + host + "\r\n", "", true, "a=" + host, ""},
      {"end marker", "a=end-of-candidates", "f", true, "", "f"},
      {"bare end marker", "end-of-candidates", "", true, "", ""},
      {"empty is end marker", " \r\n", "", true, "", ""},
      {"seven fields", "candidate:1 1 udp 2130706431 192.0.2.1 50000 typ", "", false, "", ""},
      {"extension without value", host + " generation", "", false, "", ""},
      {"extensions", host + " generation 0 ufrag Ab12", "", true, "a=" + host + " generation 0 ufrag Ab12",
       "Ab12"},
      {"ufrag matches", host + " ufrag Ab12", "Ab12", true, "a=" + host + " ufrag Ab12", "Ab12"},
      {"ufrag differs", host + " ufrag Ab12", "Zz", false, "", ""},
      {"ufrag extension too long", host + " ufrag " + std::string(257, 'u'), "", false, "", ""},
      {"not a candidate", "a=foo:1 1 udp 1 192.0.2.1 1 typ host", "", false, "", ""},
      {"inner CRLF", host + "\r\n" + host, "", false, "", ""},
      {"NUL in candidate", std::string("candidate:1\0", 12), "", false, "", ""},
      {"ufrag with space", host, "a b", false, "", ""},
      {"ufrag of 257", host, std::string(257, 'u'), false, "", ""},
      {"candidate of 4097", host + std::string(4097 - host.size(), ' '), "", false, "", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const CandidateCheck check = ValidateRemoteCandidate(row.candidate, row.ufrag);
    ASSERT_EQ(check.accepted, row.accepted);
    // A refused row ends here, so its line and out_ufrag columns are never compared.
    if (!row.accepted) continue;
    EXPECT_EQ(check.line, row.line);
    EXPECT_EQ(check.ufrag, row.out_ufrag);
  }
}

TEST(ValidateRemoteCandidateTest, GivenFragmentTable) {
  const std::string good = "candidate:1 1 UDP 2013266431 127.0.0.1 5000 typ host";
  // Hides the outer Row inside this test. It needs no output ufrag column, since an accepted row
  // must hand back the ufrag it was given.
  struct Row {
    const char* name;
    std::string candidate;
    std::string ufrag;
    bool present;
    std::string expected;
  };
  // The two padded rows sit on either side of the limit: 4096 bytes are accepted and trimmed back
  // to the bare candidate, 4097 are refused.
  const Row rows[] = {
      {"plain", good, "uf", true, "a=" + good},
      {"with a=", "a=" + good, "uf", true, "a=" + good},
      {"end of candidates", "end-of-candidates", "uf", true, ""},
      {"a=end of candidates", "a=end-of-candidates", "uf", true, ""},
      {"empty", "", "uf", true, ""},
      {"too long", good + std::string(4097 - good.size(), ' '), "uf", false, ""},
      {"exactly 4096, trimmed", good + std::string(4096 - good.size(), ' '), "uf", true, "a=" + good},
      {"long ufrag", good, std::string(257, 'u'), false, ""},
      {"nul in line", good + std::string(1, '\0'), "uf", false, ""},
      {"blank in ufrag", good, "u f", false, ""},
      {"trailing crlf trimmed", good + "\r\n", "uf", true, "a=" + good},
      {"not a candidate", "cand:1 1 UDP 1 1.2.3.4 5 typ host", "uf", false, ""},
      {"seven fields", "candidate:1 1 UDP 1 1.2.3.4 5 typ", "uf", false, ""},
      {"ufrag matches", good + " generation 0 ufrag uf", "uf", true, "a=" + good + " generation 0 ufrag uf"},
      {"ufrag conflicts", good + " generation 0 ufrag other", "uf", false, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const CandidateCheck check = ValidateRemoteCandidate(row.candidate, row.ufrag);
    ASSERT_EQ(check.accepted, row.present);
    if (row.present) {
      // The end marker rows expect an empty line here, yet still carry the ufrag.
      EXPECT_EQ(check.line, row.expected);
      EXPECT_EQ(check.ufrag, row.ufrag);
    }
  }
}

TEST(TrimWhitespaceTest, Table) {
  // Only the ends are cut; the blank between the letters stays.
  EXPECT_EQ(TrimWhitespace(" \t a b \r\n"), "a b");
  EXPECT_EQ(TrimWhitespace(" \t\r\n"), "");
  EXPECT_EQ(TrimWhitespace(""), "");
  EXPECT_EQ(TrimWhitespace("x"), "x");
  // The trailing characters come in a different order from the leading ones, so trimming must
  // treat them as a set and not as a fixed sequence.
  EXPECT_EQ(TrimWhitespace(" \t\r\nab c\n\r "), "ab c");
}

}  // namespace
}  // namespace sorvane
