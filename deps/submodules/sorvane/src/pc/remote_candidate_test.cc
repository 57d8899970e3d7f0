/*
 * Table tests for the candidate check and the trimming helper. Each row feeds one candidate and
 * ufrag pair to ValidateRemoteCandidate and compares the verdict, plus the normalised line and
 * ufrag for accepted rows. The expected lines carry a single "a=" prefix whether or not the input
 * had one.
 */
#include "pc/remote_candidate.h"

#include <gtest/gtest.h>

namespace sorvane {
namespace {

constexpr const char* kHost = "candidate:1 1 udp 2130706431 192.0.2.1 50000 typ host";

struct Row {
  const char* name;
  std::string candidate;
  std::string ufrag;
  bool accepted;
  std::string line;
  // Not always the ufrag passed in: with an empty argument it comes from the candidate's own
  // extension, so "ufrag Ab12" yields "Ab12".
  std::string out_ufrag;
};

TEST(ValidateRemoteCandidateTest, Table) {
  const std::string host = kHost;
  // The 4097-character row is kHost padded with trailing spaces. Trimmed, it would equal the
  // accepted plain host, so its rejection pins the length check to the untrimmed text.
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
    // A wrong verdict ends the whole table here, and SCOPED_TRACE names the row.
    ASSERT_EQ(check.accepted, row.accepted);
    if (!row.accepted) continue;
    EXPECT_EQ(check.line, row.line);
    EXPECT_EQ(check.ufrag, row.out_ufrag);
  }
}

TEST(TrimWhitespaceTest, Table) {
  EXPECT_EQ(TrimWhitespace(" \t a b \r\n"), "a b");
  EXPECT_EQ(TrimWhitespace(" \t\r\n"), "");
  EXPECT_EQ(TrimWhitespace(""), "");
  EXPECT_EQ(TrimWhitespace("x"), "x");
}

}  // namespace
}  // namespace sorvane
