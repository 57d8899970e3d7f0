#include "common/direct_address.h"

#include <gtest/gtest.h>
#include <net/if.h>

#include <string>
#include <typeinfo>

namespace sorvane {
namespace {

struct AddressRow {
  std::string input;
  bool zone_required;
  bool valid;
  std::string canonical;
};

TEST(DirectAddressTest, ParseAndFormatTable) {
  const AddressRow rows[] = {
      {"192.168.1.10", true, true, "192.168.1.10"},
      {"10.0.0.1", true, true, "10.0.0.1"},
      {"223.255.255.255", true, true, "223.255.255.255"},
      {"192.168.001.010", true, false, ""},
      {"192.168.1", true, false, ""},
      {"127.0.0.1", true, false, ""},
      {"0.1.2.3", true, false, ""},
      {"224.0.0.1", true, false, ""},
      {"255.255.255.255", true, false, ""},
      {"192.168.1.10%4", true, false, ""},
      {"fe80::1", true, false, ""},
      {"fe80::1", false, true, "fe80::1"},
      {"fe80::1%4", true, true, "fe80::1%4"},
      {"FE80::0001%4", true, true, "fe80::1%4"},
      {"febf::1%4", true, true, "febf::1%4"},
      {"fec0::1", true, true, "fec0::1"},
      {"fe80::1%lo", true, true, "fe80::1%1"},
      {"fe80::1%no-such-if", true, false, ""},
      {"fe80::1%0", true, false, ""},
      {"fe80::1%4x", true, false, ""},
      {"fe80::1%", true, false, ""},
      {"fe80::1%4%4", true, false, ""},
      {"fe80::1%99999999999", true, false, ""},
      {"2001:db8::1", true, true, "2001:db8::1"},
      {"2001:DB8:0:0:0:0:0:1", true, true, "2001:db8::1"},
      {"2001:db8:0:1:0:0:0:1", true, true, "2001:db8:0:1::1"},
      {"2001:db8::1%4", true, false, ""},
      {"2001:db8::1%4", false, false, ""},
      {"::1", true, false, ""},
      {"::", true, false, ""},
      {"ff02::1", true, false, ""},
      {"::ffff:1.2.3.4", true, false, ""},
      {"::1.2.3.4", true, false, ""},
      {"", true, false, ""},
      {"host.example", true, false, ""},
      {"192.168.1.10 ", true, false, ""},
      {"[2001:db8::1]", true, false, ""},
      {std::string(129, '1'), true, false, ""},
  };
  for (const AddressRow& row : rows) {
    SCOPED_TRACE("input: " + row.input + (row.zone_required ? " (zone required)" : ""));
    const DirectAddress address = ParseDirectAddress(row.input, row.zone_required);
    EXPECT_EQ(address.valid, row.valid);
    if (row.valid) {
      EXPECT_EQ(FormatDirectAddress(address), row.canonical);
    }
  }
}

TEST(DirectAddressTest, KindsAndZone) {
  const DirectAddress v4 = ParseDirectAddress("192.168.1.10", true);
  EXPECT_EQ(v4.kind, DirectAddressKind::kIpv4);
  EXPECT_EQ(v4.bytes[0], 192);
  EXPECT_EQ(v4.bytes[3], 10);
  const DirectAddress v6 = ParseDirectAddress("fe80::1%7", true);
  EXPECT_EQ(v6.kind, DirectAddressKind::kIpv6);
  EXPECT_EQ(v6.zone, 7u);
  EXPECT_TRUE(v6.IsLinkLocal());
}

TEST(DirectAddressTest, FormatRefusesUnknownKind) {
  DirectAddress address;
  address.kind = static_cast<DirectAddressKind>(5);
  EXPECT_THROW(FormatDirectAddress(address), std::bad_cast);
}

struct PairRow {
  std::string first;
  std::string second;
  bool pair;
};

TEST(DirectAddressTest, PairTable) {
  const PairRow rows[] = {
      {"192.168.1.2", "192.168.1.3", true},
      {"192.168.1.2", "10.1.1.1", true},
      {"192.168.1.2", "2001:db8::1", false},
      {"2001:db8::1", "192.168.1.2", false},
      {"fe80::1%4", "fe80::2%4", true},
      {"fe80::1%4", "fe80::2%5", false},
      {"fe80::1%4", "2001:db8::1", false},
      {"2001:db8::1", "2001:db8::2", true},
      {"fe80::1", "fe80::2", false},
      {"192.168.1.2", "127.0.0.1", false},
      {"", "192.168.1.2", false},
  };
  for (const PairRow& row : rows) {
    SCOPED_TRACE(row.first + " / " + row.second);
    EXPECT_EQ(IsDirectAddressPair(row.first.data(), row.first.size(), row.second.data(),
                                  row.second.size()),
              row.pair);
  }
}

TEST(DirectAddressTest, NullTextIsRefused) {
  EXPECT_FALSE(ParseDirectAddress(nullptr, 3, true).valid);
  EXPECT_FALSE(IsDirectAddressPair(nullptr, 0, "10.0.0.1", 8));
}

}  // namespace
}  // namespace sorvane
