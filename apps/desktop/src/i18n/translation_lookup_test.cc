#include "i18n/translation.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace brennvale {
namespace {

TEST(LookupTranslationTest, UnknownSourceTextIsEmptyInEveryLanguage) {
  for (int32_t language : {0, 1, 6, 11, 12, 13, -1}) {
    EXPECT_EQ(LookupTranslation("没有这一行", language), "") << language;
    EXPECT_EQ(LookupTranslation("Settings", language), "") << "English is not a source text here";
  }
}

TEST(LookupTranslationTest, LanguageIndexChoosesTheColumn) {
  EXPECT_EQ(LookupTranslation("设置", kLanguageSimplifiedChinese), "设置");
  EXPECT_EQ(LookupTranslation("设置", kLanguageEnglish), "Settings");
  EXPECT_EQ(LookupTranslation("设置", kLanguageTraditionalChinese), "設定");
  EXPECT_EQ(LookupTranslation("设置", kLanguageGerman), "Einstellungen");
  EXPECT_EQ(LookupTranslation("设置", kLanguageHebrew), "הגדרות");
}

// What an untrusted controller is told, in the words the notice uses.
TEST(LookupTranslationTest, ThePairingNoticeSaysWhereToCopyTheInfoAndToReconnect) {
  EXPECT_EQ(LocalizeText("trust_pairing_required", kLanguageEnglish),
            "The remote device does not trust this device yet. In Manage trusted devices, copy this device’s pairing "
            "info, add it on the remote device, then reconnect.");
}

// The clipboard notice's reasons a text was not synced, in English.
TEST(LookupTranslationTest, TheClipboardTextNoticeGivesItsReasonsInItsOwnWords) {
  EXPECT_EQ(LookupTranslation("剪贴板文本未同步", kLanguageEnglish), "Clipboard text was not synced");
  EXPECT_EQ(LookupTranslation("发送失败，请重新复制。", kLanguageEnglish), "Send failed. Copy the text again.");
  EXPECT_EQ(LookupTranslation("文本超过 4 MiB 的同步上限。", kLanguageEnglish), "Text exceeds the 4 MiB sync limit.");
  EXPECT_EQ(LookupTranslation("对端单次最多接收 128 KiB 文本。", kLanguageEnglish),
            "The remote device accepts up to 128 KiB of text per copy.");
}

TEST(LookupTranslationTest, IndicesOutsideTheLanguagesGiveEnglish) {
  for (int32_t language : {13, 100, -1, -12, INT32_MAX, INT32_MIN}) {
    EXPECT_EQ(LookupTranslation("设置", language), "Settings") << language;
    EXPECT_EQ(ResolveLanguage(language), kLanguageEnglish) << language;
  }
}

TEST(LookupTranslationTest, FollowSystemUsesOneDetectedLanguage) {
  const int32_t system = ResolveLanguage(kFollowSystemLanguage);
  ASSERT_GE(system, 0);
  ASSERT_LT(system, kLanguageCount);
  EXPECT_EQ(&LookupTranslation("设置", kFollowSystemLanguage), &LookupTranslation("设置", system));
}

// The status pill's and the server panel's heading, in the words it is given.
TEST(LookupTranslationTest, TheControlledHeadingReadsAsGiven) {
  EXPECT_EQ(LookupTranslation("此设备被控中", kLanguageEnglish), "This device is controlled");
}

TEST(LookupTranslationTest, EmptySourceTextIsTheWordSeparator) {
  for (int32_t language = 0; language < kLanguageCount; ++language) {
    // Scripts that write no spaces between sentences get none.
    const bool unspaced = language == kLanguageSimplifiedChinese || language == kLanguageTraditionalChinese ||
                          language == kLanguageJapanese;
    EXPECT_EQ(LookupTranslation("", language), unspaced ? "" : " ") << language;
  }
}

TEST(LookupTranslationTest, DeviceCountUnit) {
  const char* expected[kLanguageCount] = {" 台", "", "", " 臺", " ", " ", " ", " ", " ", " ", " cihaz", ""};
  for (int32_t language = 0; language < kLanguageCount; ++language) {
    EXPECT_EQ(LookupTranslation(" 台", language), expected[language]) << language;
  }
}

TEST(LookupTranslationTest, EnglishSourceRowsHaveAChineseColumn) {
  EXPECT_EQ(LookupTranslation("Cannot save local settings", kLanguageSimplifiedChinese), "无法保存本机设置。");
  EXPECT_EQ(LookupTranslation("Cannot save local settings", kLanguageEnglish), "Could not save local settings.");
}

TEST(LookupTranslationTest, ResultsStayAtOneAddress) {
  const std::string* first = &LookupTranslation("保存", kLanguageFrench);
  EXPECT_EQ(first, &LookupTranslation(std::string("保存"), kLanguageFrench));
  EXPECT_EQ(*first, "Enregistrer");
}

TEST(LookupTranslationTest, ConcurrentCallersSeeTheSameTexts) {
  std::vector<std::thread> threads;
  std::vector<const std::string*> seen(8);
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&seen, i] { seen[i] = &LocalizeText("exit_program", kLanguageJapanese); });
  }
  for (std::thread& t : threads) t.join();
  for (const std::string* s : seen) EXPECT_EQ(s, seen[0]);
  EXPECT_EQ(*seen[0], "終了");
}

struct KeyCase {
  const char* key;
  int32_t language;
  const char* text;
};

TEST(LocalizeTextTest, KeysGiveTheirTranslatedSourceText) {
  const KeyCase cases[] = {
      {"settings", kLanguageGerman, "Einstellungen"},
      {"exit_program", kLanguageSimplifiedChinese, "退出"},
      {"exit_program", kLanguageEnglish, "Exit"},
      {"show_main_window", kLanguageEnglish, "Show Main Window"},
      {"failed", kLanguageEnglish, "Failed"},
      {"signal_disconnected", kLanguageEnglish, "Disconnected from server"},
      {"update_preparing", kLanguageEnglish, "Preparing update…"},
      {"update_install_failed", kLanguageEnglish, "Update did not complete. Retry or install manually."},
      {"update_install_failed_manual", kLanguageEnglish, "Update did not complete. Download and install manually."},
      {"mute_local_audio_failed", kLanguageEnglish,
       "Could not mute local audio. Check the output device and system audio recording permission."},
      {"connection_retry_after", kLanguageEnglish, "Retry in %d seconds."},
      {"connection_retry_after", kLanguageSimplifiedChinese, "请在 %d 秒后重试。"},
      {"mouse_sensitivity", kLanguageSimplifiedChinese, "鼠标灵敏度"},
      {"window_close", kLanguageSimplifiedChinese, "关闭窗口"},
      {"message_read_all", kLanguageSimplifiedChinese, "全部已读"},
      // The confirm buttons, the notice dialog's among them, read "Confirm".
      {"ok", kLanguageEnglish, "Confirm"},
      {"privacy_unlock_confirm", kLanguageEnglish, "Confirm"},
      {"settings", 13, "Settings"},
      {"new_password", kLanguageEnglish, "Enter a six-character password:"},
      {"input_connection_alias", kLanguageEnglish, "Please input connection name:"},
      {"identity_rejected", kLanguageEnglish, "Server rejected this device ID"},
      {"signal_checking", kLanguageEnglish, "Checking connection status…"},
  };
  for (const KeyCase& c : cases) EXPECT_EQ(LocalizeText(c.key, c.language), c.text) << c.key << " " << c.language;
}

TEST(LocalizeTextTest, UnknownKeyIsEmptyNotTheKey) {
  EXPECT_EQ(LocalizeText("no_such_key", kLanguageEnglish), "");
  EXPECT_EQ(LocalizeText("", kLanguageEnglish), "");
  EXPECT_EQ(LocalizeText("设置", kLanguageEnglish), "") << "a source text is not a key";
  EXPECT_EQ(LocalizeText("Settings", kLanguageEnglish), "");
}

TEST(LocalizeTextTest, KeysSharingASourceTextAgree) {
  EXPECT_EQ(&LocalizeText("ok", kLanguageKorean), &LocalizeText("privacy_unlock_confirm", kLanguageKorean));
  EXPECT_EQ(&LocalizeText("language", kLanguageTurkish), &LocalizeText("console_setting_language", kLanguageTurkish));
}

}  // namespace
}  // namespace brennvale
