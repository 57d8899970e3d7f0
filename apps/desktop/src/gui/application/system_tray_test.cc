#include "gui/application/system_tray.h"

#include <SDL3/SDL.h>
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "gui/application/testing/status_notifier_watcher.h"
#include "i18n/language.h"
#include "i18n/translation.h"
#include "testing/desktop_services.h"
#include "testing/scoped_env.h"
#include "testing/wait_until.h"

namespace brennvale {
namespace {

using testing::StatusNotifierWatcher;

// GTK, once the tray started it, keeps its connections to the X server and
// the session bus to the end of the process (it ends the process when they
// go), so both live as long as this test program: they are children that
// go with it.
class SystemTrayTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static auto* xvfb = new testing::XvfbServer;
    static auto* bus = new testing::SessionBus;
    std::string error;
    if (!xvfb->Start(testing::XvfbServer::Screen(640, 480), &error)) {
      problem_ = "Xvfb: " + error;
      return;
    }
    xvfb->Export();
    if (!bus->Start(&error)) {
      problem_ = "bus: " + error;
      return;
    }
    bus->Export();
    // The bus is never stopped, so its folder would stay in the temporary
    // directory after every run; the process removes it on its way out.
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(bus->directory(), ignored);
    });
    watcher_ = new StatusNotifierWatcher;
    if (std::string e = watcher_->Start(); !e.empty()) problem_ = "watcher: " + e;
    // The program's locale, before GTK could touch it.
    setlocale(LC_ALL, "C");
    testing::ScopedEnv locale("LC_ALL", "C.UTF-8");
    SDL_SetHint(SDL_HINT_VIDEO_DRIVER, "x11");
    if (!SDL_InitSubSystem(SDL_INIT_VIDEO)) problem_ = std::string("SDL: ") + SDL_GetError();
  }
  void SetUp() override { ASSERT_TRUE(problem_.empty()) << problem_; }

  std::unique_ptr<MacSystemTray> Create(int32_t language) {
    TrayActions actions;
    actions.show = [this] { calls_.push_back("show"); };
    actions.hide = [this] { calls_.push_back("hide"); };
    actions.open_settings = [this] { calls_.push_back("settings"); };
    actions.exit = [this] { calls_.push_back("exit"); };
    actions.has_window = [] { return false; };
    return CreateSystemTray(std::move(actions), "Tolvaren", language);
  }
  // The item registered last, once SDL's pump let GTK announce it.
  bool WaitForItem(size_t count, StatusNotifierWatcher::Item* item) {
    const bool registered = testing::WaitUntil(std::chrono::seconds(20), [&] {
      SDL_PumpEvents();
      return watcher_->Items().size() >= count;
    }, std::chrono::milliseconds(10));
    if (registered) *item = watcher_->Items().back();
    return registered;
  }

  // The item answers on this thread, inside SDL's pump: the panel's calls
  // go from another one meanwhile.
  template <typename F>
  static auto WhilePumping(F call) {
    auto answer = std::async(std::launch::async, std::move(call));
    while (answer.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) SDL_PumpEvents();
    return answer.get();
  }

  static StatusNotifierWatcher* watcher_;
  static std::string problem_;
  std::vector<std::string> calls_;
};
StatusNotifierWatcher* SystemTrayTest::watcher_ = nullptr;
std::string SystemTrayTest::problem_;

TEST_F(SystemTrayTest, TheMenuSpeaksItsLanguageAndEachEntryRunsItsAction) {
  testing::ScopedEnv locale("LC_ALL", "C.UTF-8");
  std::unique_ptr<MacSystemTray> tray = Create(kLanguageJapanese);
  // GTK started without taking the environment's locale.
  EXPECT_STREQ(setlocale(LC_NUMERIC, nullptr), "C");
  StatusNotifierWatcher::Item item;
  ASSERT_TRUE(WaitForItem(1, &item));
  std::string error;
  const std::vector<StatusNotifierWatcher::MenuEntry> menu = WhilePumping([&] { return watcher_->Menu(item, &error); });
  ASSERT_EQ(menu.size(), 4u) << error;
  const struct {
    size_t entry;
    const char* key;
    const char* action;
  } rows[] = {{0, "show_main_window", "show"}, {1, "settings", "settings"}, {3, "exit_program", "exit"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.key);
    EXPECT_EQ(menu[row.entry].label, LocalizeText(row.key, kLanguageJapanese));
    calls_.clear();
    ASSERT_TRUE(WhilePumping([&] { return watcher_->Click(item, menu[row.entry].id, &error); })) << error;
    EXPECT_TRUE(testing::WaitUntil(std::chrono::seconds(10), [&] {
      SDL_PumpEvents();
      return !calls_.empty();
    }, std::chrono::milliseconds(10)));
    EXPECT_EQ(calls_, std::vector<std::string>{row.action});
  }
  EXPECT_EQ(menu[2].type, "separator");
  // No dock: nothing reports a reopen.
  EXPECT_EQ(tray->TakeReopenRequest(), 0);
}

TEST_F(SystemTrayTest, HidingIntoTheItemNeedsAHostAndThenRunsTheHideAction) {
  std::unique_ptr<MacSystemTray> tray = Create(kLanguageEnglish);
  EXPECT_TRUE(tray->HideToStatusItem());
  EXPECT_EQ(calls_, std::vector<std::string>{"hide"});
  // The panel went away: the window stays where it is.
  watcher_->Stop();
  calls_.clear();
  EXPECT_FALSE(tray->HideToStatusItem());
  EXPECT_TRUE(calls_.empty());
  ASSERT_EQ(watcher_->Start(), "");
  EXPECT_TRUE(tray->HideToStatusItem());
  EXPECT_EQ(calls_, std::vector<std::string>{"hide"});
}

}  // namespace
}  // namespace brennvale
