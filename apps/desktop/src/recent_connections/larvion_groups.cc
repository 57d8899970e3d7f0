#include "recent_connections/larvion_groups.h"

#include <algorithm>
#include <iterator>
#include <set>

#include "i18n/language.h"
#include "i18n/translation.h"
#include "recent_connections/thumbnail.h"

namespace brennvale {
namespace {

// The Unicode White_Space code points as UTF-8.
constexpr std::string_view kWhiteSpace[] = {
    "\t", "\n", "\v", "\f", "\r", " ", "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80",
    "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85",
    "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

constexpr std::string_view kBuiltInNames[] = {"全部设备", "All devices", "未分组", "Ungrouped"};

bool Contains(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

bool HasEntry(const LarvionWorkspace& workspace, const std::string& key) {
  return std::any_of(workspace.members.begin(), workspace.members.end(),
                     [&](const LarvionMember& m) { return m.device_key == key; });
}

// Drops names no entry uses any more, keeping the order of the rest.
void PruneGroups(LarvionWorkspace& workspace) {
  std::erase_if(workspace.groups, [&](const std::string& group) {
    return std::none_of(workspace.members.begin(), workspace.members.end(),
                        [&](const LarvionMember& m) { return m.group == group; });
  });
}

}  // namespace

const char* GroupNameMessage(int code) {
  switch (code) {
    case kGroupNameAccepted:
      return "";
    case kGroupNameEmpty:
      return "请输入分组名称";
    case kGroupNameTooLong:
      return "分组名称过长";
    case kGroupNameReserved:
      return "不能使用系统保留分组名称";
    case kGroupNameGone:
      return "此分组已更名或删除，请重新选择。";
    case kGroupNameTaken:
      return "分组名称已存在";
    default:
      return "保存失败，请重试";
  }
}

std::string TrimGroupName(std::string_view name) {
  for (bool trimmed = true; trimmed && !name.empty();) {
    trimmed = false;
    for (std::string_view space : kWhiteSpace) {
      if (name.starts_with(space)) {
        name.remove_prefix(space.size());
        trimmed = true;
      }
    }
  }
  for (bool trimmed = true; trimmed && !name.empty();) {
    trimmed = false;
    for (std::string_view space : kWhiteSpace) {
      if (name.ends_with(space)) {
        name.remove_suffix(space.size());
        trimmed = true;
      }
    }
  }
  return std::string(name);
}

bool IsReservedDeviceGroupName(std::string_view trimmed, const std::vector<std::string>& localized) {
  if (std::find(std::begin(kBuiltInNames), std::end(kBuiltInNames), trimmed) != std::end(kBuiltInNames)) return true;
  return std::any_of(localized.begin(), localized.end(),
                     [&](const std::string& name) { return !name.empty() && name == trimmed; });
}

int ValidateDeviceGroupName(std::string_view name, const std::vector<std::string>& localized) {
  const std::string trimmed = TrimGroupName(name);
  if (trimmed.empty()) return kGroupNameEmpty;
  if (std::any_of(trimmed.begin(), trimmed.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7F;
      })) {
    return kGroupNameEmpty;
  }
  const auto characters = std::count_if(trimmed.begin(), trimmed.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x80 || byte > 0xBF;
  });
  if (static_cast<size_t>(characters) > kMaxGroupNameCharacters) return kGroupNameTooLong;
  if (IsReservedDeviceGroupName(trimmed, localized)) return kGroupNameReserved;
  return kGroupNameAccepted;
}

std::vector<std::string> ReservedGroupNames(int32_t language) {
  const int32_t resolved = ResolveLanguage(language);
  return {LookupTranslation("全部设备", resolved), LookupTranslation("未分组", resolved)};
}

int CheckGroupForAssignment(const LarvionWorkspace& workspace, std::string& name,
                            const std::vector<std::string>& localized) {
  if (name.empty() || Contains(workspace.groups, name)) return kGroupNameAccepted;
  name = TrimGroupName(name);
  if (Contains(workspace.groups, name)) return kGroupNameAccepted;
  return ValidateDeviceGroupName(name, localized);
}

int CheckGroupRename(const LarvionWorkspace& workspace, const std::string& old_name, const std::string& new_name,
                     const std::vector<std::string>& localized) {
  if (old_name.empty() || !Contains(workspace.groups, old_name)) return kGroupNameGone;
  if (const int code = ValidateDeviceGroupName(new_name, localized); code != kGroupNameAccepted) return code;
  const std::string trimmed = TrimGroupName(new_name);
  if (trimmed == old_name) return kGroupNameAccepted;
  return Contains(workspace.groups, trimmed) ? kGroupNameTaken : kGroupNameAccepted;
}

bool AddToWall(LarvionWorkspace& workspace, const std::string& key, const std::string& group) {
  if (!Thumbnail::IsDeviceId(key) && !workspace.lan_endpoints.count(key)) return false;
  const bool placed = workspace.wall.insert(key).second;
  if (placed) MoveDeviceEntriesToEnd(workspace, key);
  if (group.empty() && HasEntry(workspace, key)) return placed;
  const size_t before = workspace.members.size();
  AddLarvionMember(workspace, key, group);
  return placed || workspace.members.size() != before;
}

bool SetDeviceGroups(LarvionWorkspace& workspace, const std::string& key, const std::vector<std::string>& groups) {
  if (!IsLarvionDeviceKey(key)) return false;
  std::vector<LarvionMember> entries;
  for (const std::string& group : groups) {
    if (group.empty()) continue;
    if (std::any_of(entries.begin(), entries.end(), [&](const LarvionMember& m) { return m.group == group; })) continue;
    entries.push_back({key, group});
  }
  if (entries.empty()) entries.push_back({key, ""});

  std::vector<LarvionMember> members;
  members.reserve(workspace.members.size() + entries.size());
  bool inserted = false;
  for (LarvionMember& member : workspace.members) {
    if (member.device_key != key) {
      members.push_back(std::move(member));
    } else if (!inserted) {
      members.insert(members.end(), entries.begin(), entries.end());
      inserted = true;
    }
  }
  if (!inserted) members.insert(members.end(), entries.begin(), entries.end());
  workspace.members = std::move(members);
  for (const LarvionMember& entry : entries) {
    if (!entry.group.empty() && !Contains(workspace.groups, entry.group)) workspace.groups.push_back(entry.group);
  }
  PruneGroups(workspace);
  return true;
}

bool RenameGroup(LarvionWorkspace& workspace, const std::string& old_name, const std::string& new_name) {
  if (CheckGroupRename(workspace, old_name, new_name, {}) != kGroupNameAccepted) return false;
  const std::string trimmed = TrimGroupName(new_name);
  if (trimmed == old_name) return true;
  *std::find(workspace.groups.begin(), workspace.groups.end(), old_name) = trimmed;
  for (LarvionMember& member : workspace.members) {
    if (member.group == old_name) member.group = trimmed;
  }
  // A device already in the renamed-to group keeps one entry of it.
  std::set<std::string> seen;
  std::erase_if(workspace.members, [&](const LarvionMember& m) {
    return m.group == trimmed && !seen.insert(m.device_key).second;
  });
  return true;
}

bool DeleteGroup(LarvionWorkspace& workspace, const std::string& name) {
  if (name.empty()) return false;
  if (std::erase(workspace.groups, name) == 0) return false;
  std::set<std::string> seen;
  std::set<std::string> kept_ungrouped;
  std::vector<LarvionMember> members;
  for (LarvionMember& member : workspace.members) {
    const bool first = seen.insert(member.device_key).second;
    if (member.group == name) {
      // The device's first entry keeps its place, ungrouped.
      if (!first) continue;
      member.group.clear();
    }
    if (member.group.empty() && !kept_ungrouped.insert(member.device_key).second) continue;
    members.push_back(std::move(member));
  }
  workspace.members = std::move(members);
  return true;
}

void RemoveFromGroupOrWall(LarvionWorkspace& workspace, const std::string& key, const std::string& group) {
  if (!group.empty()) {
    if (std::find(workspace.members.begin(), workspace.members.end(), LarvionMember{key, group}) !=
        workspace.members.end()) {
      std::vector<std::string> others;
      for (const LarvionMember& member : workspace.members) {
        if (member.device_key == key && member.group != group && !member.group.empty()) others.push_back(member.group);
      }
      SetDeviceGroups(workspace, key, others);
    }
    workspace.selection.erase(key);
    return;
  }
  workspace.wall.erase(key);
  workspace.lan_endpoints.erase(key);
  std::erase(workspace.display_order, key);
  workspace.selection.erase(key);
}

void ToggleSelectAll(LarvionWorkspace& workspace, const std::vector<std::string>& wall_list) {
  std::set<std::string> all(wall_list.begin(), wall_list.end());
  if (workspace.selection == all) {
    ClearStringSet(workspace.selection);
  } else {
    workspace.selection = std::move(all);
  }
}

std::vector<std::string> WallMemberIds(const LarvionWorkspace& workspace, const std::string& filter) {
  std::vector<std::string> keys;
  std::set<std::string> taken;
  for (const LarvionMember& member : workspace.members) {
    if (!workspace.wall.count(member.device_key)) continue;
    if (!filter.empty() && member.group != filter) continue;
    if (taken.insert(member.device_key).second) keys.push_back(member.device_key);
  }
  return OrderByDeviceOrder(workspace, keys);
}

std::vector<std::string> OrderByDeviceOrder(const LarvionWorkspace& workspace, const std::vector<std::string>& keys) {
  if (workspace.display_order.empty()) return keys;
  std::set<std::string> left(keys.begin(), keys.end());
  std::vector<std::string> ordered;
  ordered.reserve(keys.size());
  for (const std::vector<std::string>* source : {&workspace.display_order, &keys}) {
    for (const std::string& key : *source) {
      if (left.erase(key)) ordered.push_back(key);
    }
  }
  return ordered;
}

}  // namespace brennvale
