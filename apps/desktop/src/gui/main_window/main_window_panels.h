#pragma once

// Formatting and list helpers that fill the main windows' panels: the
// trusted-devices rows, the host's list of connected controllers, and the
// clipboard and file-transfer notices. The stream windows do not use them.

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace brennvale {

// A trusted device as its row needs it; a controller's user ID is "C-"
// followed by its device ID.
struct TrustRecord {
  std::string device_id;
  std::string name;
  std::string user_id;
};

// Leading text, device ID, shown name, short ID, an empty text.
using TrustRow = std::array<std::string, 5>;
// Remote ID and display name of a connected controller.
using PairRow = std::pair<std::string, std::string>;

TrustRow BuildTrustRow(const TrustRecord& record, const std::string& leading);
// The model is replaced only when a row changed; true when it was.
bool ReconcilePairRows(std::vector<PairRow>& model, const std::vector<PairRow>& pairs);
// The position of `selected` in `list`; a selection that is no longer
// listed moves to the first entry, an empty list clears it.
size_t SelectedIndexInList(const std::vector<std::string>& list, std::string& selected);
// A 64-character fingerprint in groups of eight, as the trusted-devices
// panel shows it.
std::string GroupedFingerprint(const std::string& hex);

// The trusted-devices panel's messages, as source texts.
inline constexpr char kTrustUnreadable[] = "无法读取设备身份或可信列表，请修复后再启用。";
inline constexpr char kTrustUpdateFailed[] = "无法更新可信设备，请检查列表容量和存储权限后重试。";
inline constexpr char kPairingCopied[] = "配对信息已复制。";
inline constexpr char kClipboardRefused[] = "无法访问剪贴板，请重试。";
inline constexpr char kPairingCopyFailed[] = "无法复制配对信息，请重试。";
inline constexpr char kPairingInvalid[] = "配对信息无效，请从控制端重新复制。";
inline constexpr char kPairingAdded[] = "已加入可信设备。";
inline constexpr char kPairingKnown[] = "已在可信列表中";

// A device's stored passwords refused, as source texts.
inline constexpr char kPasswordNotStored[] = "无法保存密码，请检查系统凭据库后重试。";
inline constexpr char kLanPasswordRule[] = "访问密码必须为 6 位英文字母或数字，区分大小写。";
inline constexpr char kDevicePasswordRule[] = "请输入 1–6 位英文字母或数字密码";
inline constexpr char kHostNameUnconfirmed[] = "请先通过此域名连接并勾选「保存密码」，以确认设备身份。";
// What the X server lacks or has, in the permissions dialog, as source texts.
inline constexpr char kNoXtest[] = "X 服务器未提供 XTEST 扩展，无法执行远程键盘和鼠标输入。";
inline constexpr char kNoShm[] = "X 服务器未提供 MIT-SHM 扩展，无法共享屏幕画面。";
inline constexpr char kHasXtest[] = "X 服务器提供 XTEST 扩展，可执行远程键盘和鼠标输入。";
inline constexpr char kHasShm[] = "X 服务器提供 MIT-SHM 扩展，可共享屏幕画面。";
inline constexpr char kExtensionHint[] = "请用提供所需扩展的 X 服务器启动桌面，然后点「前往设置」重新检查。";
// The virtual microphone is a null sink of the sound server.
inline constexpr char kMicrophoneAbsent[] =
    "「安装」会将 Brennvale Microphone 添加到声音服务器，本机的应用即可听到控制端的麦克风。";
inline constexpr char kMicrophoneNotLoaded[] =
    "Brennvale Microphone 已设置但未加载：请重启声音服务器（systemctl --user restart pulseaudio）或重新登录。";
inline constexpr char kMicrophoneSetUp[] = "在此电脑的应用中选择 Brennvale Microphone，即可使用控制端的麦克风。";

// A source text in the given language.
std::string LocalizedSharedText(const std::string& source, int32_t language);
std::string FormatByteSize(uint64_t bytes);

}  // namespace brennvale
