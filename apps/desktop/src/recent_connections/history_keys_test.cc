#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lan/endpoints.h"
#include "recent_connections/thumbnail.h"

namespace brennvale {
namespace {

using T = Thumbnail;

TEST(HistoryKeys, HashIsLowerHexSha256) {
  EXPECT_EQ(T::HashHistoryKey("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(T::HashHistoryKey(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(HistoryKeys, LanEndpointKeyJoinsAddressAndDecimalPort) {
  EXPECT_EQ(T::LanEndpointKey("10.0.0.2", 52888), "lan-" + T::HashHistoryKey("lan_endpoint/10.0.0.2/52888"));
  EXPECT_NE(T::LanEndpointKey("10.0.0.2", 1), T::LanEndpointKey("10.0.0.2", 52888));
  EXPECT_TRUE(T::IsLanRecordKey(T::LanEndpointKey("fe80::1%4", 7)));
}

TEST(HistoryKeys, PeerHistoryKeyTable) {
  const std::string hashed = "peer-" + T::HashHistoryKey("C-12345678").substr(0, 12);
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"C-123456789@relay.example", "123456789"},
      {"C-123456789", "123456789"},
      {"C-12345678", hashed},
      {"web-123456789", "web-123456789"},
      {"cli-123456789@x", "cli-123456789"},
      {"123456789", "123456789"},
      {"", ""},
      {"@123456789", ""},
      {"someone", "peer-" + T::HashHistoryKey("someone").substr(0, 12)},
  };
  for (const auto& [input, expected] : rows) EXPECT_EQ(T::PeerHistoryKey(input), expected) << input;
}

TEST(HistoryKeys, ControllerHistoryKeyTable) {
  struct Row {
    std::string id;
    bool is_lan;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"peer-ABCDEF012345", false, ""},
      {"peer-abcdef012345", false, "incoming-" + T::HashHistoryKey("cloud_controller/peer-abcdef012345")},
      {"peer-abcdef01234", false, ""},
      {"123456789", false, "incoming-" + T::HashHistoryKey("cloud_controller/123456789")},
      {"web-123456789", false, "incoming-" + T::HashHistoryKey("cloud_controller/web-123456789")},
      {"C-123456789", false, ""},
      {"10.0.0.2", true, "incoming-" + T::HashHistoryKey("lan_controller/10.0.0.2")},
      {"server.lan", true, ""},
      {"", true, ""},
      {"", false, ""},
  };
  for (const Row& row : rows) {
    const std::string key = T::ControllerHistoryKey(row.id, row.is_lan);
    EXPECT_EQ(key, row.expected) << row.id;
    if (!key.empty()) { EXPECT_TRUE(T::IsIncomingRecordKey(key)) << row.id; }
  }
}

TEST(HistoryKeys, LanControllerMustBeInNormalForm) {
  int exercised = 0;
  for (const std::string address : {"FD00::5", "fd00:0:0::5", "::FFFF:192.168.0.3", "fe80::1%en0", "010.0.0.2"}) {
    if (!lan::IsValidAddress(address) || lan::NormalizeEndpoint(address) == address) continue;
    ++exercised;
    EXPECT_EQ(T::ControllerHistoryKey(address, true), "") << address;
    EXPECT_FALSE(T::ControllerHistoryKey(lan::NormalizeEndpoint(address), true).empty()) << address;
  }
  EXPECT_GT(exercised, 0);
}

TEST(HistoryKeys, PredicateTable) {
  const std::string hex(64, 'a');
  const std::string upper = std::string(63, 'a') + "A";
  struct Row {
    std::string text;
    bool device, direct, lan, incoming;
  };
  const std::vector<Row> rows = {
      {"123456789", true, true, false, false},
      {"12345678", false, false, false, false},
      {"1234567890", false, false, false, false},
      {"12345678a", false, false, false, false},
      {"cli-123456789", false, true, false, false},
      {"web-123456789", false, true, false, false},
      {"cli-12345678", false, false, false, false},
      {"abc-123456789", false, false, false, false},
      {"lan-" + hex, false, false, true, false},
      {"lan-" + upper, false, false, false, false},
      {"lan-" + hex.substr(1), false, false, false, false},
      {"incoming-" + hex, false, false, false, true},
      {"incoming-" + upper, false, false, false, false},
      {"incoming-" + hex + "0", false, false, false, false},
      {"", false, false, false, false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(T::IsDeviceId(row.text), row.device) << row.text;
    EXPECT_EQ(T::IsDirectUserId(row.text), row.direct) << row.text;
    EXPECT_EQ(T::IsLanRecordKey(row.text), row.lan) << row.text;
    EXPECT_EQ(T::IsIncomingRecordKey(row.text), row.incoming) << row.text;
  }
}

TEST(HistoryKeys, LegacyNames) {
  const std::vector<std::pair<std::string, bool>> rows = {
      {"123456789Nhost", true}, {"123456789Y", true},  {"123456789N", true},
      {"123456789", false},     {"12345678YN", false}, {"123456789.json", false},
  };
  for (const auto& [name, expected] : rows) EXPECT_EQ(T::IsLegacyName(name), expected) << name;
}

}  // namespace
}  // namespace brennvale
