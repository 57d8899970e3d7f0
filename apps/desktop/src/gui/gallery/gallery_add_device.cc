#include "gui/gallery/gallery_add_device.h"

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

#include "gui/main_window/connect_actions.h"
#include "i18n/translation.h"
#include "lan/password.h"
#include "recent_connections/larvion_groups.h"

namespace brennvale {

namespace {

bool IsConnecting(const PendingGalleryAction& request, const std::string& key) {
  return request.key == key && request.action == "connect" &&
         (request.state == PendingGalleryAction::kQueued || request.state == PendingGalleryAction::kRunning);
}

}  // namespace

GalleryAddDevice::GalleryAddDevice(ui::MainWindow& hub, LarvionWorkspace& live, const std::string& path,
                                   HubRequestQueue& requests, GalleryGroups& groups, GalleryEditHost& host)
    : hub_(hub), live_(live), path_(path), requests_(requests), groups_(groups), host_(host) {}

bool GalleryAddDevice::AddHubDevice(const std::string& target, const std::string& password, const std::string& group,
                                    bool password_flag, bool by_address) {
  LarvionWorkspace copy = live_;
  std::string key;
  if (by_address) {
    if (!host_.IsLanReady()) {
      groups_.ShowLarvionNotice("IP 连接未就绪");
      return false;
    }
    try {
      key = RegisterLanEndpoint(copy, TrimWhitespace(target));
    } catch (const std::exception& e) {
      hub_.set_larvion_notice_text(host_.LanErrorText(e.what()));
      return false;
    }
    if (!IsValidAccessPassword(password)) {
      groups_.ShowLarvionNotice("访问密码必须为 6 位英文字母或数字，区分大小写。");
      return false;
    }
  } else {
    key = NormalizeDeviceIdInput(target);
    if (!IsDeviceId(key)) {
      groups_.ShowLarvionNotice("请输入有效的 9 位设备 ID");
      return false;
    }
    if (!IsValidConnectionPassword(password)) {
      groups_.ShowLarvionNotice("请输入 1–6 位英文字母或数字密码");
      return false;
    }
    if (!host_.SignalLoggedIn()) {
      groups_.ShowLarvionNotice("尚未连接服务器，请稍后重试");
      return false;
    }
  }
  const std::vector<PendingGalleryAction>& queued = requests_.requests();
  if (std::any_of(queued.begin(), queued.end(), [&](const auto& r) { return IsConnecting(r, key); })) {
    groups_.ShowLarvionNotice("该设备正在连接，请稍候");
    return false;
  }
  std::string name = group;
  const int code = CheckGroupForAssignment(live_, name, ReservedGroupNames(host_.Language()));
  if (code != kGroupNameAccepted) {
    groups_.ShowLarvionNotice(GroupNameMessage(code));
    return false;
  }
  AddToWall(copy, key, name);
  if (!SaveLarvionWorkspace(copy, path_)) {
    groups_.ShowLarvionNotice("保存失败，请重试");
    return false;
  }
  CommitLarvionWorkspace(live_, copy);
  host_.Dismissed().erase(key);
  host_.AdoptHubSession(key);
  requests_.RetireAwaitingPassword(key);
  PendingGalleryAction request;
  request.key = key;
  request.action = "connect";
  request.password = password;
  request.password_flag = password_flag;
  requests_.Add(std::move(request));
  if (!by_address) requests_.connect_target = key;
  host_.ClearFocusedMember();
  hub_.set_larvion_group_index(0);
  const std::vector<std::string> shown = WallMemberIds(live_, "");
  const size_t at = static_cast<size_t>(std::find(shown.begin(), shown.end(), key) - shown.begin());
  live_.page_index = live_.page_size > 0 ? static_cast<int>(at) / live_.page_size : 0;
  host_.InvalidateGallery();
  hub_.set_larvion_notice_text("");
  return true;
}

}  // namespace brennvale
