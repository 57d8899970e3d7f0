#pragma once

// The rules of the Larvion workspace's wall and device groups: group-name
// checks with the codes the dialogs turn into texts, and the edits that put
// devices on the wall, regroup, rename and delete groups, take devices off
// and list the wall in the user's order. Each edit changes only the record
// given (normally the copy that is then saved and committed); none saves or
// shows anything, and every listed group keeps at least one entry.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "recent_connections/larvion_workspace.h"

namespace brennvale {

enum GroupNameCode : int {
  kGroupNameAccepted = 0,
  kGroupNameEmpty = 1,     // empty once trimmed, or a control character
  kGroupNameTooLong = 2,   // more than 64 characters
  kGroupNameReserved = 3,  // a built-in entry's name
  kGroupNameGone = 4,      // renamed or deleted meanwhile
  kGroupNameTaken = 5,     // another group's name
};
inline constexpr size_t kMaxGroupNameCharacters = 64;

// The source text shown (translated) for a code; "" for accepted, the save
// failure's text for any code not above.
const char* GroupNameMessage(int code);

// Without leading and trailing Unicode white space.
std::string TrimGroupName(std::string_view name);
// The built-in names in both source languages, or a non-empty entry of
// `localized`; byte for byte.
bool IsReservedDeviceGroupName(std::string_view trimmed, const std::vector<std::string>& localized);
// 0-3 for the trimmed name.
int ValidateDeviceGroupName(std::string_view name, const std::vector<std::string>& localized);
// The all-devices and ungrouped entries' names in a language setting.
std::vector<std::string> ReservedGroupNames(int32_t language);

// A group typed for devices being added or edited: an existing group or
// none is accepted as it is, otherwise `name` becomes its trimmed form and
// is checked.
int CheckGroupForAssignment(const LarvionWorkspace& workspace, std::string& name,
                            const std::vector<std::string>& localized);
int CheckGroupRename(const LarvionWorkspace& workspace, const std::string& old_name, const std::string& new_name,
                     const std::vector<std::string>& localized);

// True when something changed. A LAN key needs its endpoint registered.
bool AddToWall(LarvionWorkspace& workspace, const std::string& key, const std::string& group);
// The device ends up in exactly these groups (none: one ungrouped entry).
bool SetDeviceGroups(LarvionWorkspace& workspace, const std::string& key, const std::vector<std::string>& groups);
bool RenameGroup(LarvionWorkspace& workspace, const std::string& old_name, const std::string& new_name);
bool DeleteGroup(LarvionWorkspace& workspace, const std::string& name);
// With a group: out of that group, still on the wall. Without (the
// all-devices view): off the wall with its endpoint and place in the order,
// its entries kept so that adding it again restores its groups.
void RemoveFromGroupOrWall(LarvionWorkspace& workspace, const std::string& key, const std::string& group);
// All of `wall_list` selected, or none when all of it already was.
void ToggleSelectAll(LarvionWorkspace& workspace, const std::vector<std::string>& wall_list);
// The wall's devices of a group (empty: all), in display order.
std::vector<std::string> WallMemberIds(const LarvionWorkspace& workspace, const std::string& filter);
// The display order's keys among `keys` first, then the rest as given.
std::vector<std::string> OrderByDeviceOrder(const LarvionWorkspace& workspace, const std::vector<std::string>& keys);

}  // namespace brennvale
