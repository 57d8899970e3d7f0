// The stream texts of a window kept in memory in each kind of language.
#include "gui/stream/stream_strings.h"

#include <gtest/gtest.h>

#include "gui/ui/stream_window.h"
#include "gui/ui_runtime/memory_backend.h"
#include "i18n/translation.h"
#include "testing/scoped_env.h"

namespace brennvale {
namespace {

std::string Text(ui::StreamWindow& w, const char* property) {
  return ui::As<std::string>(w.backend().GetProperty("StreamStrings", property));
}

// Runs first in this binary: the system language is read once per process.
TEST(StreamStringsTest, FollowingTheSystemGivesItsLanguageAndUnknownValuesEnglish) {
  testing::ScopedEnv language("LANGUAGE", "ja");
  testing::ScopedEnv all("LC_ALL", "ja_JP.UTF-8");
  ui::MemoryBackendFactory factory;
  auto window = ui::StreamWindow::create(factory);
  ApplyStreamStrings(window->backend(), 12);
  EXPECT_EQ(Text(*window, "disconnect"), LocalizeText("disconnect", 4));
  EXPECT_EQ(Text(*window, "game_mode"), LookupTranslation("游戏模式", 4));
  EXPECT_NE(Text(*window, "game_mode"), LookupTranslation("游戏模式", 1));
  ApplyStreamStrings(window->backend(), 13);
  EXPECT_EQ(Text(*window, "game_mode"), "Game mode");
  EXPECT_EQ(TranslateToSharedString("仅观看", 13), "View only");
}

TEST(StreamStringsTest, EveryTextComesFromItsKeyOrSource) {
  ui::MemoryBackendFactory factory;
  auto window = ui::StreamWindow::create(factory);
  ApplyStreamStrings(window->backend(), 1);
  const struct {
    const char* property;
    const char* english;
  } rows[] = {{"window_minimize", "Minimize"},
              {"open_separate_window", "Open in separate window"},
              {"game_mode_exit_hint", "Press Esc to exit game mode"},
              {"select_file_to_send", "Select File to Send"},
              {"collapse_control_bar", "Collapse Control Bar"}};
  for (const auto& r : rows) EXPECT_EQ(Text(*window, r.property), r.english) << r.property;
  EXPECT_EQ(Text(*window, "stats_encryption_disabled"), LocalizeText("transport_encryption_disabled", 1));
  // One key, two places: the settings label and the statistics label agree.
  EXPECT_EQ(Text(*window, "resolution"), Text(*window, "stats_resolution"));
  ApplyStreamStrings(window->backend(), 6);
  EXPECT_EQ(Text(*window, "resolution"), LocalizeText("resolution", 6));
  EXPECT_NE(Text(*window, "window_close"), "Close window");
}

}  // namespace
}  // namespace brennvale
