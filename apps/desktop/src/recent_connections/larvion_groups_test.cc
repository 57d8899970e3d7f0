// The wall and device-group rules: group-name checks and their codes, and
// what each edit leaves in the members, groups, wall and selection.

#include "recent_connections/larvion_groups.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "i18n/language.h"
#include "recent_connections/thumbnail.h"

namespace brennvale {
namespace {

using Members = std::vector<LarvionMember>;
using Keys = std::vector<std::string>;

std::string Repeat(std::string_view piece, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += piece;
  return text;
}

LarvionWorkspace WithMembers(Members members) {
  LarvionWorkspace workspace;
  for (const LarvionMember& member : members) AddLarvionMember(workspace, member.device_key, member.group);
  return workspace;
}

TEST(LarvionGroupsTest, DeviceKeysHaveTwoExactForms) {
  EXPECT_TRUE(IsLarvionDeviceKey("123456789"));
  EXPECT_TRUE(IsLarvionDeviceKey("lan-" + Repeat("0a", 32)));
  for (const std::string& key : {std::string("12345678"), std::string("1234567890"), std::string("12345678a"),
                                 "lan-" + Repeat("0A", 32), "lan-" + Repeat("0a", 31), "LAN-" + Repeat("0a", 32)}) {
    EXPECT_FALSE(IsLarvionDeviceKey(key)) << key;
    LarvionWorkspace workspace;
    AddLarvionMember(workspace, key, "Office");
    EXPECT_TRUE(workspace.members.empty());
    EXPECT_TRUE(workspace.groups.empty());
  }
}

TEST(LarvionGroupsTest, NamesAreTrimmedThenCheckedInOrder) {
  struct Case {
    std::string name;
    int code;
  };
  const std::vector<Case> cases = {
      {"  Office  ", kGroupNameAccepted},
      {"Office\n", kGroupNameAccepted},
      {"\xE3\x80\x80Office\xC2\xA0", kGroupNameAccepted},  // ideographic and no-break spaces
      {"   ", kGroupNameEmpty},
      {"", kGroupNameEmpty},
      {"Of\tfice", kGroupNameEmpty},
      {"Of\x7F" "fice", kGroupNameEmpty},
      {Repeat("组", 64), kGroupNameAccepted},
      {Repeat("组", 65), kGroupNameTooLong},
      {Repeat("a", 64), kGroupNameAccepted},
      {Repeat("a", 65), kGroupNameTooLong},
      {"All devices", kGroupNameReserved},
      {" Ungrouped ", kGroupNameReserved},
      {"全部设备", kGroupNameReserved},
      {"未分组", kGroupNameReserved},
      {"all devices", kGroupNameAccepted},
      {"UNGROUPED", kGroupNameAccepted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ValidateDeviceGroupName(c.name, ReservedGroupNames(kLanguageSimplifiedChinese)), c.code);
  }
  EXPECT_EQ(TrimGroupName("  Office  "), "Office");
  EXPECT_EQ(Repeat("组", 65).size(), 195u);
  // Another UI language reserves its own texts of the two entries.
  const std::vector<std::string> german = ReservedGroupNames(kLanguageGerman);
  EXPECT_EQ(german, (std::vector<std::string>{"Alle Geräte", "Ohne Gruppe"}));
  EXPECT_EQ(ValidateDeviceGroupName("Ohne Gruppe", german), kGroupNameReserved);
  EXPECT_EQ(ValidateDeviceGroupName("Ohne Gruppe", ReservedGroupNames(kLanguageEnglish)), kGroupNameAccepted);
  EXPECT_FALSE(IsReservedDeviceGroupName("", {""}));
  EXPECT_STREQ(GroupNameMessage(kGroupNameTooLong), "分组名称过长");
  EXPECT_STREQ(GroupNameMessage(kGroupNameTaken), "分组名称已存在");
  EXPECT_STREQ(GroupNameMessage(9), "保存失败，请重试");
}

TEST(LarvionGroupsTest, AssignmentAndRenameChecks) {
  LarvionWorkspace workspace = WithMembers({{"111111111", "A"}, {"222222222", "B"}, {"333333333", " C "}});
  std::string name = " C ";
  EXPECT_EQ(CheckGroupForAssignment(workspace, name, {}), kGroupNameAccepted);
  EXPECT_EQ(name, " C ") << "an existing group stays as typed";
  name = "  A  ";
  EXPECT_EQ(CheckGroupForAssignment(workspace, name, {}), kGroupNameAccepted);
  EXPECT_EQ(name, "A");
  name = "  New  ";
  EXPECT_EQ(CheckGroupForAssignment(workspace, name, {}), kGroupNameAccepted);
  EXPECT_EQ(name, "New");
  name = " Ungrouped ";
  EXPECT_EQ(CheckGroupForAssignment(workspace, name, {}), kGroupNameReserved);
  name.clear();
  EXPECT_EQ(CheckGroupForAssignment(workspace, name, {}), kGroupNameAccepted);

  EXPECT_EQ(CheckGroupRename(workspace, "A", " A ", {}), kGroupNameAccepted);
  EXPECT_EQ(CheckGroupRename(workspace, "A", "B", {}), kGroupNameTaken);
  EXPECT_EQ(CheckGroupRename(workspace, "Gone", "D", {}), kGroupNameGone);
  EXPECT_EQ(CheckGroupRename(workspace, "", "D", {}), kGroupNameGone);
  EXPECT_EQ(CheckGroupRename(workspace, "A", Repeat("x", 65), {}), kGroupNameTooLong);
  EXPECT_TRUE(RenameGroup(workspace, "A", " A "));
  EXPECT_EQ(workspace.groups, (Keys{"A", "B", " C "}));
  EXPECT_FALSE(RenameGroup(workspace, "A", "全部设备"));
}

TEST(LarvionGroupsTest, RenameTakesTheTrimmedNameInPlace) {
  LarvionWorkspace workspace = WithMembers({{"111111111", "A"}, {"111111111", "B"}, {"222222222", "A"}});
  ASSERT_TRUE(RenameGroup(workspace, "A", "  Z  "));
  EXPECT_EQ(workspace.groups, (Keys{"Z", "B"}));
  EXPECT_EQ(workspace.members, (Members{{"111111111", "Z"}, {"111111111", "B"}, {"222222222", "Z"}}));
}

TEST(LarvionGroupsTest, SetDeviceGroupsLeavesExactlyTheChosenGroups) {
  struct Case {
    const char* name;
    Keys chosen;
    Members members;
    Keys groups;
  };
  const std::vector<Case> cases = {
      {"duplicates and blanks", {"A", "A", ""}, {{"111111111", "A"}, {"222222222", "B"}}, {"B", "A"}},
      {"none", {}, {{"111111111", ""}, {"222222222", "B"}}, {"B"}},
      {"only a blank", {""}, {{"111111111", ""}, {"222222222", "B"}}, {"B"}},
      {"two new", {"C", "B"}, {{"111111111", "C"}, {"111111111", "B"}, {"222222222", "B"}}, {"B", "C"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LarvionWorkspace workspace = WithMembers({{"111111111", "X"}, {"222222222", "B"}, {"111111111", "Y"}});
    ASSERT_TRUE(SetDeviceGroups(workspace, "111111111", c.chosen));
    EXPECT_EQ(workspace.members, c.members);
    EXPECT_EQ(workspace.groups, c.groups) << "X and Y lost their last entries";
  }
  LarvionWorkspace workspace;
  EXPECT_FALSE(SetDeviceGroups(workspace, "12345", {"A"}));
  ASSERT_TRUE(SetDeviceGroups(workspace, "333333333", {"A"}));
  EXPECT_EQ(workspace.members, (Members{{"333333333", "A"}}));
  EXPECT_TRUE(workspace.wall.empty());
}

TEST(LarvionGroupsTest, DeleteKeepsEachDevicesFirstPlace) {
  struct Case {
    const char* name;
    Members before;
    Members after;
  };
  const std::vector<Case> cases = {
      {"X then A", {{"111111111", "X"}, {"111111111", "A"}}, {{"111111111", ""}, {"111111111", "A"}}},
      {"A then X", {{"111111111", "A"}, {"111111111", "X"}}, {{"111111111", "A"}}},
      {"X alone", {{"111111111", "X"}}, {{"111111111", ""}}},
      {"ungrouped and X",
       {{"111111111", "X"}, {"222222222", "X"}, {"111111111", ""}},
       {{"111111111", ""}, {"222222222", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LarvionWorkspace workspace = WithMembers(c.before);
    workspace.wall = {"111111111"};
    ASSERT_TRUE(DeleteGroup(workspace, "X"));
    EXPECT_EQ(workspace.members, c.after);
    EXPECT_EQ(std::count(workspace.groups.begin(), workspace.groups.end(), "X"), 0);
    EXPECT_EQ(workspace.wall, std::set<std::string>{"111111111"});
  }
  LarvionWorkspace workspace = WithMembers({{"111111111", "A"}});
  EXPECT_FALSE(DeleteGroup(workspace, "Nope"));
  EXPECT_FALSE(DeleteGroup(workspace, ""));
  EXPECT_EQ(workspace.members, (Members{{"111111111", "A"}}));
}

TEST(LarvionGroupsTest, WallPlacementRemovalAndItsLanEndpoints) {
  LarvionWorkspace workspace = WithMembers({{"111111111", "A"}, {"222222222", ""}, {"111111111", "C"}});
  // Already a member: only placed, its entries last.
  EXPECT_TRUE(AddToWall(workspace, "111111111", ""));
  EXPECT_EQ(workspace.members, (Members{{"222222222", ""}, {"111111111", "A"}, {"111111111", "C"}}));
  EXPECT_FALSE(AddToWall(workspace, "111111111", "")) << "nothing new";
  EXPECT_TRUE(AddToWall(workspace, "111111111", "B"));
  EXPECT_EQ(workspace.members.back(), (LarvionMember{"111111111", "B"}));
  EXPECT_EQ(workspace.groups, (Keys{"A", "C", "B"}));
  EXPECT_FALSE(AddToWall(workspace, "111111111", "B"));

  const std::string lan = RegisterLanEndpoint(workspace, "10.0.0.7:6000");
  EXPECT_FALSE(AddToWall(workspace, Thumbnail::LanEndpointKey("10.0.0.8", 6000), "")) << "unknown address";
  EXPECT_TRUE(AddToWall(workspace, lan, "A"));
  workspace.display_order = {lan, "111111111", lan};
  workspace.selection = {lan, "111111111"};

  // In a group: out of it, still on the wall.
  RemoveFromGroupOrWall(workspace, "111111111", "A");
  EXPECT_TRUE(workspace.wall.count("111111111"));
  EXPECT_EQ(workspace.selection, std::set<std::string>{lan});
  EXPECT_EQ(WallMemberIds(workspace, "A"), Keys{lan});
  // The all-devices view: off the wall and its endpoint gone, entries kept.
  RemoveFromGroupOrWall(workspace, lan, "");
  EXPECT_FALSE(workspace.wall.count(lan));
  EXPECT_FALSE(workspace.lan_endpoints.count(lan));
  EXPECT_EQ(workspace.display_order, Keys{"111111111"});
  EXPECT_TRUE(workspace.selection.empty());
  EXPECT_EQ(workspace.members.back(), (LarvionMember{lan, "A"}));
  EXPECT_FALSE(AddToWall(workspace, lan, "")) << "until its address is registered again";
  RegisterLanEndpoint(workspace, "10.0.0.7:6000");
  EXPECT_TRUE(AddToWall(workspace, lan, ""));
  EXPECT_EQ(WallMemberIds(workspace, "A"), Keys{lan}) << "its groups come back";
}

TEST(LarvionGroupsTest, WallListFollowsTheDisplayOrderThenTheMembers) {
  LarvionWorkspace workspace = WithMembers(
      {{"111111111", "A"}, {"222222222", "B"}, {"333333333", "A"}, {"111111111", "B"}, {"444444444", "A"}});
  workspace.wall = {"111111111", "222222222", "333333333"};
  EXPECT_EQ(WallMemberIds(workspace, ""), (Keys{"111111111", "222222222", "333333333"}));
  EXPECT_EQ(WallMemberIds(workspace, "B"), (Keys{"222222222", "111111111"}));
  workspace.display_order = {"333333333", "999999999", "111111111"};
  EXPECT_EQ(WallMemberIds(workspace, ""), (Keys{"333333333", "111111111", "222222222"}));
  EXPECT_EQ(OrderByDeviceOrder(workspace, {"222222222", "555555555", "111111111"}),
            (Keys{"111111111", "222222222", "555555555"}));
  workspace.display_order.clear();
  EXPECT_EQ(OrderByDeviceOrder(workspace, {"222222222", "111111111"}), (Keys{"222222222", "111111111"}));
}

TEST(LarvionGroupsTest, SelectAllTogglesOverTheListedWall) {
  LarvionWorkspace workspace;
  const Keys wall = {"111111111", "222222222"};
  ToggleSelectAll(workspace, wall);
  EXPECT_EQ(workspace.selection, (std::set<std::string>{"111111111", "222222222"}));
  ToggleSelectAll(workspace, wall);
  EXPECT_TRUE(workspace.selection.empty());
  workspace.selection = {"222222222"};
  ToggleSelectAll(workspace, wall);
  EXPECT_EQ(workspace.selection.size(), 2u);
}

}  // namespace
}  // namespace brennvale
