// The Larvion workspace file: what a load keeps of each version and shape,
// the stream-settings rules, and what a save writes back.

#include "recent_connections/larvion_workspace.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "recent_connections/thumbnail.h"
#include "shell/testing/temp_dir.h"

namespace brennvale {
namespace {

using nlohmann::json;

class LarvionWorkspaceTest : public ::testing::Test {
 protected:
  std::filesystem::path Write(const std::string& text) {
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << text;
    return path_;
  }
  std::string Read() {
    std::ifstream in(path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  testing::TempDir dir_{"bv-larvion"};
  std::filesystem::path path_ = dir_.Path() / "larvion.json";
  const std::string lan_key_ = Thumbnail::LanEndpointKey("192.168.1.20", 52888);
};

TEST_F(LarvionWorkspaceTest, AMissingFileIsNoErrorAndMalformedOnesChangeNothing) {
  LarvionWorkspace workspace;
  AddLarvionMember(workspace, "111111111", "");
  EXPECT_TRUE(LoadLarvionWorkspace(workspace, path_));
  EXPECT_EQ(workspace.members.size(), 1u);
  for (const char* text : {R"({"version":3,"members":[]})", R"({"members":[]})", R"({"version":1,"members":{}})",
                           R"({"version":2,"members":[]})", R"({"version":1,"members":[{"id":5}]})",
                           R"({"version":1,"members":[{"id":"123456789","group":1}]})",
                           R"({"version":2,"members":[],"wall_ids":[7]})", "{\"version\":1 /* c */,\"members\":[]}",
                           "not json"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(LoadLarvionWorkspace(workspace, Write(text)));
    ASSERT_EQ(workspace.members.size(), 1u);
    EXPECT_EQ(workspace.members[0].device_key, "111111111");
    EXPECT_EQ(Read(), text) << "never overwritten by a load";
  }
}

TEST_F(LarvionWorkspaceTest, VersionOneWallsOnlyDeviceIds) {
  LarvionWorkspace workspace;
  workspace.page_index = 3;
  const json file = {{"version", 1},
                     {"lan_endpoints", {"192.168.1.20", "not an address!"}},
                     {"members", {{{"id", "123456789"}, {"group", "A"}}, {{"id", lan_key_}}, {{"id", "12"}}}},
                     {"device_order", {"123456789", "bogus", "123456789", lan_key_}}};
  ASSERT_TRUE(LoadLarvionWorkspace(workspace, Write(file.dump())));
  EXPECT_EQ(workspace.wall, std::set<std::string>{"123456789"});
  ASSERT_EQ(workspace.members.size(), 2u);
  EXPECT_EQ(workspace.groups, std::vector<std::string>{"A"});
  EXPECT_EQ(workspace.lan_endpoints.at(lan_key_), "192.168.1.20:52888");
  EXPECT_EQ(workspace.lan_endpoints.size(), 1u);
  EXPECT_EQ(workspace.display_order, (std::vector<std::string>{"123456789", lan_key_}));
  EXPECT_EQ(workspace.page_index, 3) << "not part of the file";
}

TEST_F(LarvionWorkspaceTest, StreamSettingsRules) {
  struct Case {
    json value;
    LarvionStreamSettings expected;
  };
  const std::vector<Case> cases = {
      {{{"resolution", 2}, {"frame_rate", 8}}, {2, 15, 20}},
      {{{"resolution", 2}, {"frame_rate", 1}, {"bandwidth_mbps", 50}}, {2, 15, 50}},
      {{{"resolution", 9}, {"frame_rate", 30}}, {0, 0, 20}},
      {{{"resolution", 1}, {"frame_rate", 25}}, {0, 0, 20}},
      {{{"resolution", 1}, {"frame_rate", 30.0}}, {0, 0, 20}},
      {{{"resolution", 7}, {"frame_rate", 160}, {"bandwidth_mbps", 7}}, {7, 160, 20}},
      {{{"resolution", 3}, {"frame_rate", 60}, {"bandwidth_mbps", "5"}}, {3, 60, 20}},
      {"fast", {0, 0, 20}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.dump());
    LarvionWorkspace workspace;
    const json file = {{"version", 2}, {"members", json::array()}, {"wall_ids", json::array()}, {"stream_settings", c.value}};
    ASSERT_TRUE(LoadLarvionWorkspace(workspace, Write(file.dump())));
    EXPECT_EQ(workspace.stream_settings, c.expected);
  }
}

TEST(LarvionStreamSettingsTest, ReaderReplacesWhatItCannotUse) {
  struct Case {
    json value;
    LarvionStreamSettings expected;
  };
  const std::vector<Case> cases = {
      {{{"resolution", 3}, {"frame_rate", 60}}, {3, 60, 20}},
      {{{"resolution", 3}, {"frame_rate", 8}, {"bandwidth_mbps", 50}}, {3, 15, 50}},
      {{{"resolution", 0}, {"frame_rate", 0}}, {0, 0, 20}},
      {{{"resolution", 8}, {"frame_rate", 60}}, {0, 0, 20}},
      {{{"resolution", -1}, {"frame_rate", 60}}, {0, 0, 20}},
      {{{"resolution", 2}, {"frame_rate", 161}}, {0, 0, 20}},
      {{{"resolution", 2.0}, {"frame_rate", 60}}, {0, 0, 20}},
      {{{"resolution", "2"}, {"frame_rate", 60}}, {0, 0, 20}},
      {{{"resolution", 1}, {"frame_rate", 30}, {"bandwidth_mbps", 50.0}}, {1, 30, 20}},
      {{{"resolution", 1}, {"frame_rate", 30}, {"bandwidth_mbps", 4294967298ULL}}, {1, 30, 20}},
      {{{"resolution", 1}, {"frame_rate", 30}, {"bandwidth_mbps", 18446744073709551615ULL}}, {1, 30, 20}},
      {{{"frame_rate", 30}}, {0, 0, 20}},
      {json::object(), {0, 0, 20}},
      {json::array({3, 60}), {0, 0, 20}},
      {nullptr, {0, 0, 20}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(LarvionStreamSettings::FromJson(c.value), c.expected);
  }
  EXPECT_EQ(LarvionStreamSettings{}.ToJson().dump(), R"({"bandwidth_mbps":20,"frame_rate":0,"resolution":0})");
  for (int resolution = 0; resolution <= 7; ++resolution) {
    for (int rate : {0, 15, 30, 60, 120, 144, 160}) {
      for (int bandwidth : {2, 5, 10, 20, 50, 100}) {
        const LarvionStreamSettings settings{resolution, rate, bandwidth};
        ASSERT_EQ(LarvionStreamSettings::FromJson(settings.ToJson()), settings) << settings.ToJson().dump();
      }
    }
  }
}

TEST(LarvionMembersTest, AddingSaysWhetherAnEntryWasAdded) {
  const std::string lan = "lan-" + std::string(64, 'a');
  struct Case {
    std::string key, group;
    bool added;
  };
  LarvionWorkspace workspace;
  for (const Case& c : {Case{"123456789", "Office", true}, Case{"123456789", "Office", false},
                        Case{"123456789", "", true}, Case{lan, "", true}, Case{"12345678", "", false},
                        Case{"12345678a", "", false}, Case{"lan-" + std::string(64, 'A'), "", false}}) {
    SCOPED_TRACE(c.key + " / " + c.group);
    const size_t before = workspace.members.size();
    EXPECT_EQ(AddLarvionMember(workspace, c.key, c.group), c.added);
    EXPECT_EQ(workspace.members.size(), before + (c.added ? 1 : 0));
  }
}

TEST(LarvionMembersTest, MovingADevicesEntriesToTheEndKeepsBothOrders) {
  LarvionWorkspace workspace;
  workspace.members = {{"111111111", "x"}, {"222222222", "y"}, {"333333333", "z"}, {"222222222", "w"}};
  MoveDeviceEntriesToEnd(workspace, "222222222");
  EXPECT_EQ(workspace.members, (std::vector<LarvionMember>{
                                   {"111111111", "x"}, {"333333333", "z"}, {"222222222", "y"}, {"222222222", "w"}}));
  const std::vector<LarvionMember> before = workspace.members;
  MoveDeviceEntriesToEnd(workspace, "444444444");
  EXPECT_EQ(workspace.members, before);
}

TEST_F(LarvionWorkspaceTest, SavesWhatReloadsAndOnlyTheWallsEndpoints) {
  LarvionWorkspace workspace;
  ClearStringSet(workspace.selection);
  EXPECT_TRUE(SaveLarvionWorkspace(workspace, path_));
  EXPECT_EQ(json::parse(Read()), json::parse(R"({"device_order":[],"members":[],"stream_settings":)"
                                              R"({"bandwidth_mbps":20,"frame_rate":0,"resolution":0},)"
                                              R"("version":2,"wall_ids":[]})"));

  const std::string wall_lan = RegisterLanEndpoint(workspace, "192.168.1.20");
  const std::string off_wall_lan = RegisterLanEndpoint(workspace, "192.168.1.30:6000");
  EXPECT_THROW(RegisterLanEndpoint(workspace, "::::"), std::runtime_error);
  AddLarvionMember(workspace, "123456789", "Büro");
  AddLarvionMember(workspace, "123456789", "Büro");  // present: ignored
  AddLarvionMember(workspace, wall_lan, "");
  AddLarvionMember(workspace, off_wall_lan, "");
  workspace.wall = {"123456789", wall_lan};
  workspace.display_order = {wall_lan, "123456789"};
  workspace.stream_settings = {4, 60, 50};
  ASSERT_TRUE(SaveLarvionWorkspace(workspace, path_));
  const std::string text = Read();
  EXPECT_NE(text.find("Büro"), std::string::npos) << "UTF-8 unescaped";
  EXPECT_NE(text.find("\n  \"device_order\""), std::string::npos) << "two-space indent";
  EXPECT_EQ(json::parse(text)["lan_endpoints"], json::array({"192.168.1.20:52888"}));

  // Edited, saved and committed; the LAN device off the wall lost its address.
  LarvionWorkspace live;
  LarvionWorkspace copy = live;
  ASSERT_TRUE(LoadLarvionWorkspace(copy, path_));
  CommitLarvionWorkspace(live, copy);
  EXPECT_TRUE(copy.members.empty());
  EXPECT_EQ(live.members.size(), 3u);
  EXPECT_EQ(live.wall, workspace.wall);
  EXPECT_EQ(live.display_order, workspace.display_order);
  EXPECT_EQ(live.stream_settings, workspace.stream_settings);
  EXPECT_EQ(live.lan_endpoints.count(off_wall_lan), 0u);
  // So a later wall entry for it is dropped.
  json file = json::parse(text);
  file["wall_ids"].push_back(off_wall_lan);
  ASSERT_TRUE(LoadLarvionWorkspace(live, Write(file.dump())));
  EXPECT_EQ(live.wall.count(off_wall_lan), 0u);
  EXPECT_EQ(live.wall.size(), 2u);
}

}  // namespace
}  // namespace brennvale
