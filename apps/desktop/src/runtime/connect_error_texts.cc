/*
 * Chooses between fixed Chinese and English sentences and the translation table. A self-hosted
 * server's host goes inside the fixed sentences, and in brackets after the table text for other
 * languages.
 */
#include "runtime/connect_error_texts.h"

#include "i18n/translation.h"

namespace brennvale::runtime {

std::string DeviceOfflineText(int32_t language, bool self_hosted, const std::string& server_host) {
  // Without a self-hosted server the table serves Chinese and English too, and server_host is
  // ignored.
  if (!self_hosted) return LocalizeText("device_offline", language);
  if (language == kLanguageSimplifiedChinese) return "目标设备不在线，或对方未连接到同一自托管服务器（" + server_host + "）";
  if (language == kLanguageEnglish) {
    return "Target device is offline or not connected to the same self-hosted server (" + server_host + ")";
  }
  return LocalizeText("device_offline", language) + " (" + server_host + ")";
}

std::string NotLoggedInText(int32_t language) {
  if (language == kLanguageSimplifiedChinese) return "本机尚未连接到信令服务器，请检查网络或自托管服务器设置";
  if (language == kLanguageEnglish) return "Not connected to signal server. Check network or self-hosted settings.";
  return LocalizeText("signal_disconnected", language);
}

}  // namespace brennvale::runtime
