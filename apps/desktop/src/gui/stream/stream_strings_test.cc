// The stream texts of a window kept in memory in each kind of language.
#include "gui/stream/stream_strings.h"

#include <gtest/gtest.h>

#include "gui/ui/stream_window.h"
#include "gui/ui_runtime/memory_backend.h"
#include "i18n/translation.h"
#include "testing/scoped_env.h"

namespace brennvale {
namespace {

// Reads back what ApplyStreamStrings stored, by property name, as a string.
std::string Text(ui::StreamWindow& w, const char* property) {
  return ui::As<std::string>(w.backend().GetProperty("StreamStrings", property));
}

// Runs first in this binary: the system language is read once per process.
TEST(StreamStringsTest, FollowingTheSystemGivesItsLanguageAndUnknownValuesEnglish) {
  // Both variables have to be set before the first lookup that follows the system, because the
  // language found then stays for the whole process. They name the same language, so the result
  // does not hang on which of them is read first.
  testing::ScopedEnv language("LANGUAGE", "ja");
  testing::ScopedEnv all("LC_ALL", "ja_JP.UTF-8");
  ui::MemoryBackendFactory factory;
  auto window = ui::StreamWindow::create(factory);
  // 12 stands for following the system, which the variables above turn into language 4.
  ApplyStreamStrings(window->backend(), 12);
  EXPECT_EQ(Text(*window, "disconnect"), LocalizeText("disconnect", 4));
  EXPECT_EQ(Text(*window, "game_mode"), LookupTranslation("游戏模式", 4));
  // Guards the check before it: if the Japanese lookup fell back to English, the two sides there
  // could still agree.
  EXPECT_NE(Text(*window, "game_mode"), LookupTranslation("游戏模式", 1));
  // 13 is no known language and gives English. Using the same window also shows that a second call
  // overwrites the Japanese texts left by the first.
  ApplyStreamStrings(window->backend(), 13);
  EXPECT_EQ(Text(*window, "game_mode"), "Game mode");
  EXPECT_EQ(TranslateToSharedString("仅观看", 13), "View only");
}

TEST(StreamStringsTest, EveryTextComesFromItsKeyOrSource) {
  ui::MemoryBackendFactory factory;
  auto window = ui::StreamWindow::create(factory);
  ApplyStreamStrings(window->backend(), 1);
  // Literal English texts catch a property tied to the wrong key, which a comparison with
  // LocalizeText on the same wrong key would miss. The rows mix keys and source texts, and include
  // properties whose key has another name, such as "select_file_to_send" with "select_file".
  const struct {
    const char* property;
    const char* english;
  } rows[] = {{"window_minimize", "Minimize"},
              {"open_separate_window", "Open in separate window"},
              {"game_mode_exit_hint", "Press Esc to exit game mode"},
              {"select_file_to_send", "Select File to Send"},
              {"collapse_control_bar", "Collapse Control Bar"},
              {"privacy_on", "Enable privacy screen"},
              {"privacy_off", "Turn privacy off / recover"}};
  for (const auto& r : rows) EXPECT_EQ(Text(*window, r.property), r.english) << r.property;
  EXPECT_EQ(Text(*window, "stats_encryption_disabled"), LocalizeText("transport_encryption_disabled", 1));
  // One key, two places: the settings label and the statistics label agree.
  EXPECT_EQ(Text(*window, "resolution"), Text(*window, "stats_resolution"));
  // Switches the same window to another language. The second check makes sure the close text
  // really left English, not merely that some lookup succeeded.
  ApplyStreamStrings(window->backend(), 6);
  EXPECT_EQ(Text(*window, "resolution"), LocalizeText("resolution", 6));
  EXPECT_NE(Text(*window, "window_close"), "Close window");
}

// The texts the application writes into the stream window, read in English
// by their key or (with from_source) by their Chinese source text.
TEST(StreamStringsTest, WindowTextsOfTheApplicationReadInEnglishAsWritten) {
  // These texts are not in the StreamStrings table, so the test calls the lookups directly and
  // needs no window. The English is spelt out in full: a changed translation, or a source text
  // that no longer matches its entry to the letter, fails here.
  const struct {
    const char* text;
    bool from_source;
    const char* english;
  } rows[] = {
      {"receiving_screen", false, "Receiving screen..."},
      {"wayland_share_ended", false, "Screen sharing ended. Reconnect and confirm sharing on the remote device."},
      {"remote_hevc_timeout", false,
       "H.265 hardware encoding timed out on the remote device. Switch it to AV1 and reconnect."},
      {"remote_service_unavailable_message", false,
       "The remote Windows service is unavailable. Lock-screen control will not work. Install or repair the Brennvale "
       "service on the remote device."},
      {"被控端版本过低，请升级到最新版本。", true,
       "The controlled version is too low, please upgrade to the latest version."},
      {"microphone_pending", false, "Connecting microphone. Click to cancel."},
      {"microphone_disable", false, "Stop sharing this microphone"},
      {"microphone_busy", false, "Another session is sharing a microphone. Try again later."},
      {"microphone_enable", false, "Share this microphone with the remote computer"},
      {"无法捕获游戏鼠标", true, "Could not capture the mouse for this game session"},
      {"无法发送到此位置，请在文件管理器中选择目标目录。", true,
       "Cannot send to this location. Choose a destination in the file manager."},
      {"远端 Windows 已锁屏", true, "Remote Windows session is locked"},
      {"远端 Linux 已锁屏", true, "Remote Linux session is locked"},
      {"确认使用已填写的密码解锁此 Windows 账号", true,
       "Confirm use of the saved password for this Windows account"},
      {"确认使用已填写的密码解锁此 Linux 账号", true,
       "Confirm use of the saved password for this Linux account"},
      {"下次直接登录", true, "Sign in automatically next time"},
  };
  for (const auto& r : rows) {
    // The source or key is printed on failure, since the loop shares one line for all rows.
    EXPECT_EQ(r.from_source ? LookupTranslation(r.text, 1) : LocalizeText(r.text, 1), r.english) << r.text;
  }
}

}  // namespace
}  // namespace brennvale
