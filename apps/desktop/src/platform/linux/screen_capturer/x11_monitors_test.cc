// gtest first: Xlib's macros (None, Bool) break its headers.
#include <gtest/gtest.h>

#include "platform/linux/screen_capturer/x11_monitors.h"

#include <array>

#include "platform/linux/screen_capturer/testing/x11_test_support.h"
#include "platform/linux/screen_capturer/x11_connection.h"

namespace brennvale {
namespace {

std::array<uint8_t, 128> Edid(const std::string& name_descriptor_text, uint8_t tag = 0xFC) {
  std::array<uint8_t, 128> edid{0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x10, 0xAC, 0x34, 0x12, 0x01};
  uint8_t* d = edid.data() + 54 + 36;  // third descriptor
  d[3] = tag;
  for (size_t i = 0; i < 13; ++i) d[5 + i] = i < name_descriptor_text.size() ? name_descriptor_text[i] : ' ';
  return edid;
}

TEST(X11MonitorsTest, ParsesTheEdidMonitorName) {
  const struct {
    const char* name;
    std::array<uint8_t, 128> edid;
    std::optional<std::string> expected;
  } rows[] = {
      {"name ends with a line feed", Edid("DELL U2720Q\n"), "DELL U2720Q"},
      {"name fills the field", Edid("ABCDEFGHIJKLM"), "ABCDEFGHIJKLM"},
      {"trailing blanks go", Edid("Panel   \n"), "Panel"},
      {"control bytes are replaced", Edid("A\x01" "B\n"), "A?B"},
      {"serial descriptor is not a name", Edid("12345\n", 0xFF), std::nullopt},
      {"empty name", Edid("\n"), std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(ParseEdidMonitorName(row.edid), row.expected) << row.name;
  auto broken = Edid("X\n");
  broken[0] = 1;
  EXPECT_EQ(ParseEdidMonitorName(broken), std::nullopt);
  EXPECT_EQ(ParseEdidMonitorName(std::span<const uint8_t>(broken).first(100)), std::nullopt);
}

TEST(X11MonitorsTest, StableDisplayIds) {
  const auto edid = Edid("Panel\n");
  auto other_serial = edid;
  other_serial[12] = 2;
  EXPECT_EQ(StableDisplayId(edid, "HDMI-1", "HDMI-1"), StableDisplayId(edid, "HDMI-1", "renamed"));
  EXPECT_NE(StableDisplayId(edid, "HDMI-1", "m"), StableDisplayId(other_serial, "HDMI-1", "m"));
  EXPECT_NE(StableDisplayId(edid, "HDMI-1", "m"), StableDisplayId(edid, "HDMI-2", "m"));
  EXPECT_NE(StableDisplayId({}, {}, "left"), StableDisplayId({}, {}, "right"));
  EXPECT_NE(StableDisplayId({}, {}, ""), 0u);
}

TEST(X11MonitorsTest, EnumeratesMonitorsWithNamesAndKeepsIdsAcrossARestart) {
  auto server = testing::RestartableXvfb::Start(1280, 360);
  ASSERT_TRUE(server);
  auto enumerate = [&] {
    auto connection = X11Connection::Open(server->display_name());
    EXPECT_TRUE(connection);
    return connection ? EnumerateX11Monitors(connection->display()).value_or(std::vector<X11Monitor>{})
                      : std::vector<X11Monitor>{};
  };

  // The screen's one output, named by its EDID once it has one.
  std::vector<X11Monitor> monitors = enumerate();
  ASSERT_EQ(monitors.size(), 1u);
  EXPECT_EQ(X11MonitorName(monitors[0]), "screen");
  EXPECT_EQ(monitors[0].width, 1280);
  {
    testing::RandrMonitors randr(server->display_name());
    ASSERT_TRUE(randr.SetOutputEdid("Brennvale LCD", 7));
    monitors = enumerate();
    ASSERT_EQ(monitors.size(), 1u);
    EXPECT_EQ(X11MonitorName(monitors[0]), "Brennvale LCD");
  }

  const auto set_two = [&](testing::RandrMonitors& randr) {
    ASSERT_TRUE(randr.Set("left", 0, 0, 640, 360, true, true));
    ASSERT_TRUE(randr.Set("right", 640, 0, 640, 360));
  };
  std::vector<X11Monitor> before;
  {
    testing::RandrMonitors randr(server->display_name());
    set_two(randr);
    before = enumerate();
  }
  ASSERT_EQ(before.size(), 2u);
  std::vector<std::string> names;
  for (const auto& m : before) names.push_back(m.monitor_name);
  EXPECT_EQ(names, (std::vector<std::string>{"left", "right"}));
  // The monitor with the screen's output is named by that output's EDID.
  EXPECT_EQ(X11MonitorName(before[0]), "Brennvale LCD");
  EXPECT_EQ(X11MonitorName(before[1]), "right");
  EXPECT_TRUE(before[0].primary);

  ASSERT_TRUE(server->Restart());
  testing::RandrMonitors randr(server->display_name());
  ASSERT_TRUE(randr.SetOutputEdid("Brennvale LCD", 7));
  set_two(randr);
  std::vector<X11Monitor> after = enumerate();
  ASSERT_EQ(after.size(), 2u);
  for (const X11Monitor& monitor : after) {
    const auto same = std::find_if(before.begin(), before.end(),
                                   [&](const X11Monitor& m) { return m.monitor_name == monitor.monitor_name; });
    ASSERT_NE(same, before.end());
    EXPECT_EQ(same->display_id, monitor.display_id) << monitor.monitor_name;
  }
}

}  // namespace
}  // namespace brennvale
