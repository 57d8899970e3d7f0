#include "ice/ice_server_resolver.h"

#include <gtest/gtest.h>

#include "common/testing/log_capture.h"

namespace sorvane {
namespace {

using Addresses = std::vector<std::string>;

TEST(TurnServerResolverTest, LiteralsAndEmptyNeedNoLookup) {
  EXPECT_EQ(ResolveTurnServerAddresses(""), Addresses{});
  EXPECT_EQ(ResolveTurnServerAddresses("192.0.2.7"), Addresses{"192.0.2.7"});
  EXPECT_EQ(ResolveTurnServerAddresses("2001:db8::7"), Addresses{"2001:db8::7"});
}

TEST(TurnServerResolverTest, AFailedLookupIsLoggedAndGivesNothing) {
  LogCapture log;
  EXPECT_EQ(ResolveTurnServerAddresses("turn.example.invalid"), Addresses{});
  EXPECT_TRUE(log.WaitFor("Failed to resolve TURN server [turn.example.invalid]"));
}

}  // namespace
}  // namespace sorvane
