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

// A source text in the given language.
std::string LocalizedSharedText(const std::string& source, int32_t language);
std::string FormatByteSize(uint64_t bytes);

}  // namespace brennvale
