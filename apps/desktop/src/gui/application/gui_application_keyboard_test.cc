// The gallery's held keys on the application's tick: with the production
// host devices on the tick's clock, what this side sends is applied by a
// host-side keyboard controller whose watchdog runs on the same clock.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "gui/application/gui_application.h"
#include "gui/application/main_window_control.h"
#include "gui/application/testing/headless_home.h"
#include "gui/application/testing/host_keyboard.h"
#include "gui/application/ui_state.h"
#include "gui/gallery/window/gallery_control.h"
#include "gui/main_loop/testing/fake_main_loop.h"
#include "remote_action/remote_action.h"
#include "runtime/testing/recording_services.h"
#include "runtime_wiring/runtime_wiring.h"
#include "shell/testing/temp_dir.h"

namespace brennvale {
namespace {

namespace fs = std::filesystem;

constexpr char kHost[] = "123456789";
constexpr int kLeft = 37;

// A key taken and let go before (its release ends with a forced heartbeat,
// so the host watches this controller), then Left held for 3 s of ticks,
// by the gallery with control of the host or while no window has it.
TEST(GuiApplicationKeyboardTest, TheGalleryKeepsItsHeldKeysDownOnTheHostOnlyWhileItHasControl) {
  testing::TempDir temp{"bv-gui-keys"};
  const fs::path home = temp.Path();
  ASSERT_NO_FATAL_FAILURE(testing::UseHeadlessHome(home));
  const std::string name = "BvGuiKeys" + std::to_string(getpid());

  struct Case {
    const char* name;
    bool gallery_control;
  };
  for (const Case& c : {Case{"gallery has control", true}, Case{"no window has control", false}}) {
    SCOPED_TRACE(c.name);
    auto loop = std::make_unique<testing::FakeMainLoop>();
    testing::FakeMainLoop* fake = loop.get();
    const auto ticks = [fake] { return static_cast<uint32_t>(10'000 + fake->now.count()); };
    RuntimeWiringOptions options;
    options.input_ticks = ticks;
    RuntimeServices production = MakeRuntimeServices(options);
    RuntimeServices services;
    services.trust = std::make_unique<testing::RecordingControllerTrust>();
    services.devices = std::move(production.devices);
    GuiApplication app(nullptr, name, {}, std::move(loop), std::move(services));
    // The wire to the controlled host: what would go out on its session.
    std::vector<RemoteAction> sent;
    app.devices().SetLocalKeySink([&sent](RemoteAction& action) { sent.push_back(action); });

    testing::HostKeyboard host(ticks);
    // Each heartbeat must list `listed`; the count of them is returned.
    const auto deliver = [&](const std::vector<testing::HostKey>& listed) {
      int heartbeats = 0;
      for (const RemoteAction& action : std::exchange(sent, {})) {
        if (action.Is(RemoteActionType::Keyboard)) {
          const KeyboardPayload& key = action.keyboard;
          EXPECT_TRUE(host.ApplyKey(static_cast<int>(key.key_value), static_cast<int>(key.scan_code), key.extended,
                                    key.flag == 0));
        } else if (action.Is(RemoteActionType::KeyboardState)) {
          ++heartbeats;
          std::vector<testing::HostKey> keys;
          for (uint64_t i = 0; i < action.keyboard_state.count; ++i) {
            const PressedKey& k = action.keyboard_state.keys[i];
            keys.push_back({static_cast<int>(k.key_value), static_cast<int>(k.scan_code), k.extended});
          }
          EXPECT_TRUE(host.ApplyKeyboardState(action.keyboard_state.seq, keys));
          EXPECT_EQ(keys, listed) << "heartbeat " << heartbeats;
        }
      }
      host.CheckHeartbeatTimeout();
      return heartbeats;
    };

    bool started = false, controlled = false, quitting = false;
    int64_t hold_from = -1;
    // What the host did while the key was held; the shutdown's own ticks
    // after that run without the gallery's control.
    std::vector<std::string> injected;
    int heartbeats = 0;
    std::vector<int64_t> lost_at;
    fake->before_step = [&](int step) {
      if (quitting) return;
      GalleryControl& gallery = app.main_control()->gallery_control();
      if (step == 0) {
        started = app.ConnectTo(kHost, "abcdef", false, true, true) == 0;
        if (c.gallery_control) gallery.BeginHubControl(kHost);
        controlled = !app.ui_state()->hub_focus_key.empty();
        gallery.SendKey(65, true, false);
        gallery.ReleaseKeys();
        EXPECT_EQ(deliver({}), 1) << "the forced heartbeat of the release";
        gallery.SendKey(kLeft, true, false);
        hold_from = fake->now.count();
      }
      heartbeats += deliver({{kLeft, 75, true}});
      if (host.Held() != std::vector<int>{kLeft}) lost_at.push_back(fake->now.count() - hold_from);
      if (fake->now.count() - hold_from >= 3'000) {
        injected = host.Injected();
        quitting = true;
        app.RequestQuit();
      }
    };
    EXPECT_EQ(app.Run(false), 0);
    ASSERT_TRUE(started) << "a gallery session of the host";
    EXPECT_EQ(controlled, c.gallery_control);
    EXPECT_GE(fake->now.count() - hold_from, 3'000) << "3 s of ticks";
    if (c.gallery_control) {
      EXPECT_TRUE(lost_at.empty()) << "Left lost on the host after " << lost_at.front() << " ms";
      EXPECT_GE(heartbeats, 5) << "one every half second";
      EXPECT_EQ(injected, (std::vector<std::string>{"65 down", "65 up", "37 down"}));
    } else {
      EXPECT_EQ(heartbeats, 0);
      ASSERT_FALSE(lost_at.empty());
      EXPECT_GE(lost_at.front(), 2'500) << "the watchdog let it go, and only then";
      EXPECT_EQ(injected, (std::vector<std::string>{"65 down", "65 up", "37 down", "37 up"}));
    }
    app.devices().SetLocalKeySink(nullptr);
  }
}

}  // namespace
}  // namespace brennvale
