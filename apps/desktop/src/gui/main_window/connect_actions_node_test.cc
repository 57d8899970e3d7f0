// Connecting by device ID through the real main window root under Xvfb:
// the ID typed with real keys and Return, the connect button busy, the
// password prompt appearing, a wrong password typed into it and its error
// shown, then the right one with "remember" ticked; first against recording
// stand-ins of the session runtime, then against two real runtimes and our
// signalling server in a private network. Last, the connect form's mode
// switch clicked into the configuration.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config_center/config_center.h"

#include "gui/main_window/connect_actions.h"
#include "gui/main_window/testing/connect_runtime.h"
#include "gui/main_window/testing/connect_session_rig.h"
#include "gui/ui/main_window.h"
#include "gui/ui_runtime/testing/dialog_test_support.h"
#include "gui/ui_runtime/testing/screen_grab.h"
#include "gui/ui_runtime/testing/ui_pump.h"
#include "gui/ui_runtime/testing/window_suite.h"
#include "i18n/translation.h"
#include "shell/testing/temp_dir.h"

namespace brennvale {
namespace {

using std::chrono::milliseconds;
using ui::testing::Box;
using ui::testing::ClickAt;
using ui::testing::FindColour;
using ui::testing::FocusWindowUnderPointer;
using ui::testing::PressKey;
using ui::testing::PumpFor;
using ui::testing::PumpUntil;
using ui::testing::TypeText;
using ui::testing::WaitForSettledScreen;

constexpr int kWidth = 900, kHeight = 580;
constexpr ui::testing::PixelProbe kPanel{225, 300, 0xf5f6f8, "main panel"};
constexpr int kIdFieldX = 420, kFieldY = 96;
// The connect form's mode switch, left of the renderer label.
constexpr int kIdModeX = 574, kIpModeX = 617, kModeY = 32;
constexpr uint32_t kWhite = 0xffffff, kErrorRed = 0xdc2626, kRowLabel = 0x64748b;
constexpr char kId[] = "123456789";

// The main panel under the prompt's dim backdrop.
constexpr ui::testing::PixelProbe kDimmedPanel{kPanel.x, kPanel.y, ui::testing::Over(0x15223850, kPanel.rgb),
                                               "dimmed main panel", 3};

// The prompt's card: the one white box left on the dimmed window.
Box Card() { return FindColour(WaitForSettledScreen(kWidth, kHeight), 0, 0, kWidth, kHeight, kWhite, 0, 200); }

// Clicks the ID field, types the ID and presses Return.
void TypeIdAndConnect(ui::MainWindow& window, const std::string& id, const std::string& shown) {
  window.set_remote_id_input_text("");
  ASSERT_TRUE(ClickAt(kIdFieldX, kFieldY));
  ASSERT_TRUE(FocusWindowUnderPointer());
  ASSERT_TRUE(TypeText(id));
  ASSERT_TRUE(PumpUntil([&] { return window.get_remote_id_input_text() == shown; }))
      << std::string(window.get_remote_id_input_text());
  ASSERT_TRUE(PressKey("Return"));
}

// Types into the prompt's field as it first appears (one line of message) and presses Return.
void TypeFirstPassword(ui::MainWindow& window, const std::string& password) {
  ASSERT_EQ(ui::testing::WaitForPixels({kDimmedPanel}), "");
  ASSERT_TRUE(PumpUntil([] { return Card().found(); }));
  const Box card = Card();
  ASSERT_TRUE(ClickAt(kWidth / 2, card.top - 1 + 24 + 46 + 16 + 18));
  ASSERT_TRUE(FocusWindowUnderPointer());
  ASSERT_TRUE(TypeText(password));
  ASSERT_TRUE(PumpUntil([&] { return window.get_password_prompt_password() == password; }));
  ASSERT_TRUE(PressKey("Return"));
}

// The prompt's password field as it first appears (one line of message,
// the field 40 px below it), inside its border.
std::vector<uint32_t> FieldPixels(const Box& card) {
  const ui::Image shot = WaitForSettledScreen(kWidth, kHeight);
  const int left = kWidth / 2 - 82 + 3, top = card.top - 1 + 46 + 40 + 3;
  std::vector<uint32_t> out;
  for (int y = top; y < top + 30; ++y)
    for (int x = left; x < left + 158; ++x) out.push_back(ui::testing::PixelAt(shot, x, y));
  return out;
}

// After a refusal: the red message and field found, the field's text
// replaced, "remember" ticked when asked and Return pressed.
void RetypePassword(ui::MainWindow& window, const std::string& password, bool remember) {
  Box card, red;
  ASSERT_TRUE(PumpUntil([&] {
    card = Card();
    red = FindColour(WaitForSettledScreen(kWidth, kHeight), card.left, card.top, card.right, card.bottom, kErrorRed,
                     40, 1);
    return card.found() && red.found();
  })) << "red message and field";
  // The red box ends with the field's lower border; "remember" sits 22 below.
  ASSERT_TRUE(ClickAt(kWidth / 2, red.bottom - 18));
  ASSERT_TRUE(FocusWindowUnderPointer());
  ASSERT_TRUE(PressKey("ctrl+a"));
  ASSERT_TRUE(TypeText(password));
  ASSERT_TRUE(PumpUntil([&] { return window.get_password_prompt_password() == password; }));
  if (!remember) {
    ASSERT_TRUE(PressKey("Return"));
    return;
  }
  const int row_y = red.bottom + 22;
  const Box label =
      FindColour(WaitForSettledScreen(kWidth, kHeight), card.left, row_y - 10, card.right, row_y + 11, kRowLabel, 40, 1);
  ASSERT_TRUE(label.found());
  ASSERT_TRUE(ClickAt(label.cx(), row_y));
  ASSERT_TRUE(PumpUntil([&] { return window.get_password_prompt_remember(); }));
  ASSERT_TRUE(ClickAt(kWidth / 2, red.bottom - 18));
  ASSERT_TRUE(PressKey("Return"));
}

class ConnectActionsNodeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (ui::InstalledNodeRuntime() == nullptr) return;
    main_ = ui::MainWindow::create();
    ASSERT_NE(main_, nullptr);
    main_->global<ui::GalleryStrings>().set_texts(ui::testing::EnglishGalleryTexts());
    main_->global<ui::GalleryStrings>().set_language(1);
    ASSERT_TRUE(ui::testing::ShowAtOrigin(*main_, kPanel));
  }
  static void TearDownTestSuite() {
    main_.reset();
    PumpFor(milliseconds(20));
  }
  void SetUp() override {
    ASSERT_NE(main_, nullptr);
    actions_.Bind(*main_, ConnectActions::kMainWindow);
    // What the last case's prompt left behind.
    main_->set_password_prompt_visible(false);
    main_->set_password_prompt_required(false);
    main_->set_password_prompt_has_error(false);
    main_->set_password_prompt_verifying(false);
    main_->set_password_prompt_error_text("");
    main_->set_password_prompt_password("");
    main_->set_password_prompt_remember(false);
    main_->set_id_connecting(false);
    ASSERT_EQ(ui::testing::WaitForPixels({kPanel}), "");
  }

  // Runs the tick's share until the window shows what it was given.
  void Tick() {
    actions_.SyncCredentialError();
    PumpFor(milliseconds(30));
  }

  static inline std::shared_ptr<ui::MainWindow> main_;
  testing::RecordingConnectRuntime runtime_;
  testing::RecordingConnectViewServices views_;
  ConnectActions actions_{runtime_, views_};
};

TEST_F(ConnectActionsNodeTest, TypedIdConnectsAndThePromptTakesTheRightPassword) {
  TypeIdAndConnect(*main_, kId, "123 456 789");
  ASSERT_TRUE(PumpUntil([&] { return runtime_.connects.size() == 1; }));
  EXPECT_EQ(runtime_.connects[0].remote_id, kId);
  EXPECT_EQ(runtime_.connects[0].password, "");
  EXPECT_TRUE(main_->get_id_connecting());
  // Busy: Return connects nothing more.
  ASSERT_TRUE(PressKey("Return"));
  PumpFor(milliseconds(100));
  EXPECT_EQ(runtime_.connects.size(), 1u);

  // The host wants a password: the prompt opens with its field.
  Tick();
  ASSERT_TRUE(main_->get_password_prompt_visible());
  TypeFirstPassword(*main_, "111");
  ASSERT_TRUE(PumpUntil([&] { return runtime_.connects.size() == 2; }));
  EXPECT_EQ(runtime_.connects[1].password, "111");
  EXPECT_FALSE(runtime_.connects[1].keep_password);

  // Refused: the error text in red, the field back with a red border.
  runtime_.FailJoin(kId, 1);
  Tick();
  EXPECT_EQ(std::string(main_->get_password_prompt_error_text()),
            "Incorrect password (attempt #1)\nCheck password and server settings");
  RetypePassword(*main_, "123456", true);
  ASSERT_TRUE(PumpUntil([&] { return runtime_.connects.size() == 3; }));
  EXPECT_EQ(runtime_.connects[2].password, "123456");
  EXPECT_TRUE(runtime_.connects[2].keep_password);

  // Connected: the prompt closes and the button is free again.
  runtime_.sessions.at(kId)->status = 1;
  runtime_.sessions.at(kId)->connected = true;
  Tick();
  EXPECT_FALSE(main_->get_password_prompt_visible());
  EXPECT_FALSE(main_->get_id_connecting());
  EXPECT_EQ(ui::testing::WaitForPixels({kPanel}), "") << "the dim backdrop is gone";
}

// The field shows dots, the same for any six characters; each refusal
// counts up from the first.
TEST_F(ConnectActionsNodeTest, ThePromptHidesThePasswordAndCountsEachRefusal) {
  TypeIdAndConnect(*main_, "555666777", "555 666 777");
  ASSERT_TRUE(PumpUntil([&] { return runtime_.connects.size() == 1; }));
  Tick();
  ASSERT_EQ(ui::testing::WaitForPixels({kDimmedPanel}), "");
  ASSERT_TRUE(PumpUntil([] { return Card().found(); }));
  const Box card = Card();
  ASSERT_TRUE(ClickAt(kWidth / 2, card.top - 1 + 24 + 46 + 16 + 18));
  ASSERT_TRUE(FocusWindowUnderPointer());
  ASSERT_TRUE(TypeText("111111"));
  ASSERT_TRUE(PumpUntil([&] { return main_->get_password_prompt_password() == "111111"; }));
  // The text is in the model before all of it is on the screen: the
  // field is read until two pictures in a row agree.
  std::vector<uint32_t> ones;
  size_t drawn = 0;
  PumpUntil([&] {
    std::vector<uint32_t> now = FieldPixels(card);
    const bool settled = now == ones;
    ones = std::move(now);
    drawn = std::count_if(ones.begin(), ones.end(), [](uint32_t p) { return !ui::testing::Near(p, kWhite, 60); });
    return settled && drawn > 30;
  });
  EXPECT_GT(drawn, 30u) << "nothing drawn for six characters";
  ASSERT_TRUE(PressKey("ctrl+a"));
  ASSERT_TRUE(TypeText("777777"));
  ASSERT_TRUE(PumpUntil([&] { return main_->get_password_prompt_password() == "777777"; }));
  // The caret may blink between two pictures: the same one comes round.
  EXPECT_TRUE(PumpUntil([&] { return FieldPixels(card) == ones; }, std::chrono::seconds(3)))
      << "the field shows the typed characters";
  ASSERT_TRUE(PressKey("Return"));
  ASSERT_TRUE(PumpUntil([&] { return runtime_.connects.size() == 2; }));
  EXPECT_EQ(runtime_.connects[1].password, "777777");

  for (const std::string n : {"1", "2", "3"}) {
    SCOPED_TRACE("attempt " + n);
    runtime_.FailJoin("555666777", 1);
    Tick();
    EXPECT_EQ(std::string(main_->get_password_prompt_error_text()),
              "Incorrect password (attempt #" + n + ")\nCheck password and server settings");
    if (n == "3") break;
    const size_t before = runtime_.connects.size();
    RetypePassword(*main_, "22222" + n, false);
    ASSERT_TRUE(PumpUntil([&] { return runtime_.connects.size() == before + 1; }));
  }
  actions_.CancelConnection();
  Tick();
}

TEST_F(ConnectActionsNodeTest, CancelInThePromptClosesTheSession) {
  TypeIdAndConnect(*main_, "987654321", "987 654 321");
  ASSERT_TRUE(PumpUntil([&] { return runtime_.connects.size() == 1; }));
  Tick();
  ASSERT_EQ(ui::testing::WaitForPixels({kDimmedPanel}), "");
  ASSERT_TRUE(PumpUntil([] { return Card().found(); }));
  // Cancel, the first of the row's two buttons.
  const Box card = Card();
  const int card_x = card.left - 1, card_w = card.right - card.left + 3;
  ASSERT_TRUE(ClickAt(card_x + 24 + (card_w - 48 - (2 * 112 + 12)) / 2 + 56, card.bottom + 2 - 60 + 18));
  ASSERT_TRUE(PumpUntil([&] { return views_.closed.size() == 1; }));
  EXPECT_EQ(views_.closed[0], "987654321");
  EXPECT_FALSE(main_->get_password_prompt_visible());
  EXPECT_FALSE(main_->get_id_connecting());
}

// A host on this network is dialled without a password first; its refusal
// asks for one rather than calling a password nobody typed wrong. A typed
// one refused is then wrong.
TEST_F(ConnectActionsNodeTest, TheLanPromptAsksBeforeItSaysThePasswordIsWrong) {
  main_->set_ip_direct_enabled(true);
  ASSERT_TRUE(ClickAt(kIpModeX, kModeY));
  ASSERT_TRUE(PumpUntil([&] { return main_->get_ip_connection_mode(); }));
  TypeIdAndConnect(*main_, "192.168.1.20", "192.168.1.20");
  ASSERT_TRUE(PumpUntil([&] { return runtime_.lan_connects.size() == 1; }));
  EXPECT_EQ(runtime_.lan_connects[0].password, "");
  runtime_.lan_dial->closed = true;
  runtime_.lan_dial->close_reason = "InvalidCredentials";
  actions_.SyncLanDial();
  ASSERT_TRUE(PumpUntil([&] { return main_->get_lan_password_prompt_open(); }));
  EXPECT_EQ(std::string(main_->get_lan_connect_error()), "") << "nothing typed yet";
  EXPECT_EQ(std::string(main_->get_lan_prompt_password()), "");

  ASSERT_EQ(ui::testing::WaitForPixels({kDimmedPanel}), "");
  ASSERT_TRUE(PumpUntil([] { return Card().found(); }));
  const Box card = Card();
  ASSERT_TRUE(ClickAt(kWidth / 2, card.top - 1 + 24 + 46 + 16 + 18));
  ASSERT_TRUE(FocusWindowUnderPointer());
  ASSERT_TRUE(TypeText("abc123"));
  ASSERT_TRUE(PumpUntil([&] { return main_->get_lan_prompt_password() == "abc123"; }));
  ASSERT_TRUE(PressKey("Return"));
  ASSERT_TRUE(PumpUntil([&] { return runtime_.lan_connects.size() == 2; }));
  EXPECT_EQ(runtime_.lan_connects[1].password, "abc123");
  runtime_.lan_dial->closed = true;
  runtime_.lan_dial->close_reason = "InvalidCredentials";
  actions_.SyncLanDial();
  ASSERT_TRUE(PumpUntil([&] { return std::string(main_->get_lan_connect_error()) == "InvalidCredentials"; }));
  EXPECT_TRUE(main_->get_lan_password_prompt_open());

  actions_.CancelLanPassword(ConnectActions::kMainWindow);
  main_->set_lan_password_prompt_open(false);
  ASSERT_TRUE(ClickAt(kIdModeX, kModeY));
  ASSERT_TRUE(PumpUntil([&] { return !main_->get_ip_connection_mode(); }));
  main_->set_ip_direct_enabled(false);
}

// A password the application puts into the open box is what a refused
// seventh character leaves there, not what was typed before it.
TEST_F(ConnectActionsNodeTest, ASeventhCharacterKeepsThePasswordTheApplicationPutIn) {
  main_->set_ip_direct_enabled(true);
  ASSERT_TRUE(ClickAt(kIpModeX, kModeY));
  ASSERT_TRUE(PumpUntil([&] { return main_->get_ip_connection_mode(); }));
  TypeIdAndConnect(*main_, "192.168.1.20", "192.168.1.20");
  ASSERT_TRUE(PumpUntil([&] { return runtime_.lan_connects.size() == 1; }));
  runtime_.lan_dial->closed = true;
  runtime_.lan_dial->close_reason = "InvalidCredentials";
  actions_.SyncLanDial();
  ASSERT_TRUE(PumpUntil([&] { return main_->get_lan_password_prompt_open(); }));
  ASSERT_EQ(ui::testing::WaitForPixels({kDimmedPanel}), "");
  ASSERT_TRUE(PumpUntil([] { return Card().found(); }));
  const Box card = Card();
  ASSERT_TRUE(ClickAt(kWidth / 2, card.top - 1 + 24 + 46 + 16 + 18));
  ASSERT_TRUE(FocusWindowUnderPointer());
  ASSERT_TRUE(TypeText("abc"));
  ASSERT_TRUE(PumpUntil([&] { return main_->get_lan_prompt_password() == "abc"; }));
  main_->set_lan_prompt_password("xyz789");
  WaitForSettledScreen(kWidth, kHeight);  // the box shows it before the next key
  ASSERT_TRUE(TypeText("1"));
  // Return submits only six characters: the application's.
  ASSERT_TRUE(PressKey("Return"));
  ASSERT_TRUE(PumpUntil([&] { return runtime_.lan_connects.size() == 2; }))
      << "the box holds " << std::string(main_->get_lan_prompt_password());
  EXPECT_EQ(runtime_.lan_connects[1].password, "xyz789");

  actions_.CancelLanPassword(ConnectActions::kMainWindow);
  main_->set_lan_password_prompt_open(false);
  main_->set_lan_prompt_password("");
  ASSERT_TRUE(ClickAt(kIdModeX, kModeY));
  ASSERT_TRUE(PumpUntil([&] { return !main_->get_ip_connection_mode(); }));
  main_->set_ip_direct_enabled(false);
}

// Last: the process stays in the private network it enters.
TEST_F(ConnectActionsNodeTest, TwoRuntimesConnectThroughTheServiceAfterAWrongPassword) {
  if (const std::string why = testing::ConnectSessionRig::SkipReason(); !why.empty()) GTEST_SKIP() << why;
  std::unique_ptr<GuiRuntimeConnect> connect;
  std::unique_ptr<ConnectActions> actions;
  testing::ConnectSessionRig rig;
  ASSERT_EQ(rig.Start([&] {
    if (actions) actions->SyncCredentialError();
  }),
            "");
  connect = std::make_unique<GuiRuntimeConnect>(rig.controller(), nullptr);
  actions = std::make_unique<ConnectActions>(*connect, views_);
  actions->Bind(*main_, ConnectActions::kMainWindow);
  // The UI runs while the runtimes tick at the application's pace.
  const auto pump_and_tick = [&](const std::function<bool()>& done) {
    auto last = std::chrono::steady_clock::time_point{};
    return PumpUntil(
        [&] {
          if (std::chrono::steady_clock::now() - last >= milliseconds(16)) {
            last = std::chrono::steady_clock::now();
            rig.Tick();
          }
          return done();
        },
        std::chrono::seconds(30));
  };

  TypeIdAndConnect(*main_, kId, "123 456 789");
  ASSERT_TRUE(pump_and_tick([] { return main_->get_password_prompt_required(); })) << rig.ServerOutput();
  TypeFirstPassword(*main_, "wrong1");
  ASSERT_TRUE(pump_and_tick([] { return main_->get_password_prompt_has_error(); })) << rig.ServerOutput();
  EXPECT_EQ(std::string(main_->get_password_prompt_error_text()),
            "Incorrect password (attempt #1)\nCheck password and server settings");
  RetypePassword(*main_, "wrong2", false);
  ASSERT_TRUE(pump_and_tick([] {
    return std::string(main_->get_password_prompt_error_text()).starts_with("Incorrect password (attempt #2)");
  })) << std::string(main_->get_password_prompt_error_text()) << rig.ServerOutput();
  RetypePassword(*main_, "hostpw", true);
  const auto session = rig.controller().FindRemoteSession(kId);
  ASSERT_TRUE(session);
  ASSERT_TRUE(pump_and_tick([&] { return session->connected.load(); })) << rig.ServerOutput();
  EXPECT_TRUE(session->keep_password.load());
  EXPECT_EQ(session->password, "hostpw");
  ASSERT_TRUE(pump_and_tick([] { return !main_->get_password_prompt_visible(); }));
  EXPECT_FALSE(main_->get_id_connecting());
  EXPECT_EQ(ui::testing::WaitForPixels({kPanel}), "") << "the dim backdrop is gone";
  EXPECT_TRUE(pump_and_tick([&] { return !rig.host().ActiveControllers().empty(); })) << "the host sees the controller";
  actions.reset();
}

// The recording runtime storing the mode in a real configuration file.
class ConfigStoringRuntime : public testing::RecordingConnectRuntime {
 public:
  explicit ConfigStoringRuntime(ConfigCenter& config) : config_(config) {}
  int SetConnectionMode(int32_t mode) override {
    RecordingConnectRuntime::SetConnectionMode(mode);
    return config_.SetConnectionMode(mode);
  }

 private:
  ConfigCenter& config_;
};

// The value of one key in the configuration file, blanks around "=" dropped.
std::string StoredValue(const std::filesystem::path& file, const std::string& key) {
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    std::erase(line, ' ');
    if (line.starts_with(key + "=")) return line.substr(key.size() + 1);
  }
  return "";
}

// A click on the connect form's mode switch reaches the application's
// handler, which keeps the choice in the configuration file.
TEST_F(ConnectActionsNodeTest, TheModeSwitchStoresTheChosenModeInTheConfiguration) {
  testing::TempDir dir{"bv-mode"};
  const std::filesystem::path file = dir.Path() / "config.ini";
  ConfigCenter config(file);
  ASSERT_EQ(config.SetIpDirect(true, false), 0);
  ConfigStoringRuntime runtime(config);
  ConnectActions actions(runtime, views_);
  actions.Bind(*main_, ConnectActions::kMainWindow);
  main_->set_ip_direct_enabled(true);
  main_->invoke_set_connection_mode(false);
  struct Step {
    int x;
    bool ip;
    std::vector<int32_t> stores;
    const char* stored;
  } steps[] = {{kIpModeX, true, {1}, "ip"}, {kIdModeX, false, {1, 0}, "id"}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.stored);
    ASSERT_TRUE(ClickAt(step.x, kModeY));
    ASSERT_TRUE(PumpUntil([&] { return runtime.mode_stores == step.stores; }));
    EXPECT_EQ(main_->get_ip_connection_mode(), step.ip);
    EXPECT_EQ(StoredValue(file, "connection_mode"), step.stored);
    EXPECT_EQ(std::string(main_->get_notice_text()), "");
  }
  main_->set_ip_direct_enabled(false);
}

}  // namespace
}  // namespace brennvale
