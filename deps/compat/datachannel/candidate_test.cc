/*
 * Exercises Candidate through its public interface: reading a line into fields, writing it back,
 * refusing malformed lines, and swapping the address. The first two tests run tables, with the
 * line itself as the trace so that a failure names its row. The last test takes one object through
 * mid hint, address change and resolve in that order, because each check relies on the state left
 * by the steps before it.
 */
#include "datachannel/candidate.h"

#include <gtest/gtest.h>

namespace rtc {
namespace {

TEST(CandidateTest, ParsesAndRendersTheCandidateGrammar) {
  struct Case {
    const char* line;
    Candidate::Type type;
    Candidate::TransportType transport;
    const char* address;
    uint16_t port;
    Candidate::Family family;
    const char* rendered;  // nullptr: the line itself without "a="
  };
  // Rows whose input has an "a=" prefix or a trailing CRLF need their own rendering, because
  // neither is written back.
  const Case cases[] = {
      {"candidate:1 1 UDP 2122260223 192.168.1.5 54321 typ host", Candidate::Type::Host,
       Candidate::TransportType::Udp, "192.168.1.5", 54321, Candidate::Family::Ipv4, nullptr},
      {"a=candidate:842163049 1 udp 1677729535 203.0.113.9 61000 typ srflx raddr 10.0.0.2 rport 61000 generation 0 "
       "network-cost 999",
       Candidate::Type::ServerReflexive, Candidate::TransportType::Udp, "203.0.113.9", 61000, Candidate::Family::Ipv4,
       "candidate:842163049 1 udp 1677729535 203.0.113.9 61000 typ srflx raddr 10.0.0.2 rport 61000 generation 0 "
       "network-cost 999"},
      {"candidate:3 1 UDP 41885439 198.51.100.1 3478 typ relay raddr 0.0.0.0 rport 0\r\n", Candidate::Type::Relayed,
       Candidate::TransportType::Udp, "198.51.100.1", 3478, Candidate::Family::Ipv4,
       "candidate:3 1 UDP 41885439 198.51.100.1 3478 typ relay raddr 0.0.0.0 rport 0"},
      {"candidate:4 1 TCP 1518280447 ::1 9 typ host tcptype active", Candidate::Type::Host,
       Candidate::TransportType::TcpActive, "::1", 9, Candidate::Family::Ipv6, nullptr},
      {"candidate:5 1 tcp 1518280447 10.1.1.1 4443 typ host tcptype passive", Candidate::Type::Host,
       Candidate::TransportType::TcpPassive, "10.1.1.1", 4443, Candidate::Family::Ipv4, nullptr},
      {"candidate:6 1 udp 2113937151 6b1e7c3a-1f2d.local 50000 typ host", Candidate::Type::Host,
       Candidate::TransportType::Udp, "6b1e7c3a-1f2d.local", 50000, Candidate::Family::Unresolved, nullptr},
      {"candidate:7 1 udp 1 10.0.0.1 1 typ prflx", Candidate::Type::PeerReflexive, Candidate::TransportType::Udp,
       "10.0.0.1", 1, Candidate::Family::Ipv4, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Candidate candidate(c.line, "video-0");
    EXPECT_EQ(candidate.type(), c.type);
    EXPECT_EQ(candidate.transportType(), c.transport);
    EXPECT_EQ(candidate.address(), c.address);
    EXPECT_EQ(candidate.port(), c.port);
    EXPECT_EQ(candidate.family(), c.family);
    EXPECT_EQ(candidate.mid(), "video-0");
    // The transport token must come back as it was written: "UDP" and "udp" both read as Udp, yet
    // each renders in its own case.
    EXPECT_EQ(candidate.candidate(), c.rendered ? std::string(c.rendered) : std::string(c.line));
    // The reparsed candidate has an empty mid and the original has "video-0", so this holds only
    // while equality leaves the mid out.
    EXPECT_EQ(Candidate(candidate.candidate()), candidate);
  }
}

TEST(CandidateTest, RejectsMalformedLines) {
  const char* cases[] = {
      "",
      "candidate:",
      "candidate:1 1 UDP 2122260223 192.168.1.5 54321 host",        // no "typ"
      "candidate:1 1 UDP 2122260223 192.168.1.5 99999 typ host",    // port out of range
      "candidate:1 0 UDP 2122260223 192.168.1.5 5000 typ host",     // component 0
      "candidate:1 1 UDP 99999999999 192.168.1.5 5000 typ host",    // priority over 32 bits
      "candidate:f$ 1 UDP 1 192.168.1.5 5000 typ host",             // foundation outside ice-char
      "candidate:1 1 UDP 1 192.168.1.5 5000 typ srflx raddr",       // extension without value
      "candidate:1 1 UDP 1 192.168.1.5 5000 typ relay rport 70000 raddr 1.2.3.4",
  };
  for (const char* line : cases) {
    SCOPED_TRACE(line);
    // The braces matter: as a statement, Candidate(line) would declare a variable named line and
    // parse nothing.
    EXPECT_THROW(Candidate{line}, std::invalid_argument);
  }
}

TEST(CandidateTest, MidHintAndAddressChange) {
  Candidate candidate("candidate:1 1 UDP 5 host.invalid 4000 typ host");
  EXPECT_FALSE(candidate.isResolved());
  // The address is a name, so Simple mode has to refuse it, and the test needs no resolver.
  EXPECT_FALSE(candidate.resolve(Candidate::ResolveMode::Simple));
  candidate.hintMid("0");
  candidate.hintMid("1");  // only the first hint counts
  EXPECT_EQ(candidate.mid(), "0");
  candidate.changeAddress("127.0.0.1", 4001);
  // The default mode is Simple, which is enough for a numeric address.
  EXPECT_TRUE(candidate.resolve());
  EXPECT_EQ(candidate.candidate(), "candidate:1 1 UDP 5 127.0.0.1 4001 typ host");
}

}  // namespace
}  // namespace rtc
