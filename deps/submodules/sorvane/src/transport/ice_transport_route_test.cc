/*
 * Checks the route helpers without a network or a session: a table of address pairs for the
 * private test, libnice addresses built from text for the endpoint formatting, and enum values,
 * including ones outside the enum, for the names. Each test stands alone and shares no state with
 * the others.
 */
#include "transport/ice_transport_route.h"

#include <gtest/gtest.h>

#include <utility>

namespace sorvane {
namespace {

TEST(IceTransportRouteTest, PrivateAddressPairs) {
  struct Case {
    const char* a;
    const char* b;
    bool is_private;
  };
  const Case cases[] = {
      {"192.168.1.10", "192.168.1.20", true},
      {"10.0.0.1", "203.0.113.5", false},
      {"172.16.0.1", "172.31.255.255", true},
      {"172.32.0.1", "172.16.0.1", false},
      {"169.254.1.1", "127.0.0.1", true},
      {"010.0.0.1", "10.0.0.1", true},
      {"10.0.0.256", "10.0.0.1", false},
      {"10.0.0", "10.0.0.1", false},
      {"1.2.3.4.5", "10.0.0.1", false},
      {"[fe80::1%eth0]", "fe80::2", true},
      {"fd00::1", "fc12::5", true},
      {"::1", "::1", true},
      {"2001:db8:1:2::1", "2001:db8:1:2::99", true},
      {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
      {"::ffff:192.168.0.1", "::ffff:10.1.1.1", true},
      {"::ffff:8.8.8.8", "::ffff:10.1.1.1", false},
      {"fe80::1", "192.168.0.1", false},
      {"not an address", "10.0.0.1", false},
      {"", "", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsPrivateAddressPair(c.a, c.b), c.is_private) << c.a << " " << c.b;
}

TEST(IceTransportRouteTest, EndpointTexts) {
  NiceAddress v4;
  nice_address_init(&v4);
  ASSERT_TRUE(nice_address_set_from_string(&v4, "192.0.2.7"));
  nice_address_set_port(&v4, 5000);
  EXPECT_EQ(FormatCandidateEndpoint(v4), "192.0.2.7:5000");
  EXPECT_EQ(FormatCandidateAddress(v4), "192.0.2.7");
  NiceAddress v6;
  nice_address_init(&v6);
  ASSERT_TRUE(nice_address_set_from_string(&v6, "2001:db8::5"));
  nice_address_set_port(&v6, 443);
  EXPECT_EQ(FormatCandidateEndpoint(v6), "[2001:db8::5]:443");
  // An address that is initialised but never set has no family, so the formatter returns an empty
  // text before it looks at the port.
  NiceAddress invalid;
  nice_address_init(&invalid);
  EXPECT_EQ(FormatCandidateEndpoint(invalid), "");
}

TEST(IceTransportRouteTest, NamesAndRelayTransport) {
  EXPECT_STREQ(CandidateTypeName(NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE), "srflx");
  EXPECT_STREQ(CandidateTypeName(static_cast<NiceCandidateType>(42)), "unknown");
  EXPECT_STREQ(CandidateTransportName(NICE_CANDIDATE_TRANSPORT_TCP_SO), "tcp-so");
  const std::pair<NiceRelayType, const char*> relay_names[] = {
      {NICE_RELAY_TYPE_TURN_UDP, "UDP"}, {NICE_RELAY_TYPE_TURN_TCP, "TCP"}, {NICE_RELAY_TYPE_TURN_TLS, "TLS"}};
  for (const auto& [type, name] : relay_names) EXPECT_STREQ(RelayTransportName(type), name) << name;
  EXPECT_STREQ(RelayTransportName(static_cast<NiceRelayType>(3)), "");  // no such type
  // The library's own candidates: only a relayed one names a transport (the
  // TURN server's type is set when the relay is allocated, UDP before).
  NiceCandidate* host = nice_candidate_new(NICE_CANDIDATE_TYPE_HOST);
  // The candidate comes straight from the library with no relay allocated, so the expected "UDP"
  // is the library's initial value.
  NiceCandidate* relayed = nice_candidate_new(NICE_CANDIDATE_TYPE_RELAYED);
  EXPECT_EQ(LocalRelayTransport(*host), "");
  EXPECT_EQ(LocalRelayTransport(*relayed), "UDP");
  nice_candidate_free(host);
  nice_candidate_free(relayed);
}

}  // namespace
}  // namespace sorvane
