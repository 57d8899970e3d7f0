// The built program's gallery window as a person works it, in Simplified
// Chinese under a window manager (openbox): a host installation added to the
// wall by ID and password, each installation in a box of its own on the
// test's signalling server. Resting the pointer on the host's tile shows its
// details card beside the pointer, and moving away hides it. With the tile
// taken over and Left held down on the controller's keyboard, the window's
// full-screen button switches the window to full screen and ends the
// control: the host's probe sees Left go up while the key is still down on
// the controller, the tile offers to be taken over again, and nothing holds
// the controller's pointer. With the window manager gone, the full-screen
// button fails and the gallery offers a retry, which goes through once a
// window manager is back.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "gui/ui_runtime/testing/pointer_moves.h"
#include "gui/ui_runtime/testing/screen_grab.h"
#include "i18n/language.h"
#include "testing/desktop_services.h"
#include "testing/network_namespace.h"
#include "tests/program/testing/boxed_program.h"
#include "tests/program/testing/gallery_add_device.h"
#include "tests/program/testing/gallery_window.h"
#include "tests/program/testing/installation_box.h"
#include "tests/program/testing/pair_suite.h"
#include "tests/program/testing/private_signalling.h"
#include "tests/program/testing/probe_input.h"
#include "tests/program/testing/program_session.h"
#include "tests/program/testing/screen_elements.h"
#include "tests/program/testing/stream_window_pair.h"

namespace brennvale {
namespace {

using namespace std::chrono_literals;
using testing::InstallationBox;
using testing::ProgramSession;
using testing::ScreenElement;
using ShownWindow = ProgramSession::ShownWindow;

constexpr char kHostId[] = "246813579";
constexpr char kHostPassword[] = "hubwin";
constexpr char kGroup[] = "Lab";
constexpr char kTileLine[] = "ID: 246813579";
// The X keysym of Left, as the host's probe prints it.
constexpr unsigned long kLeftKeysym = 0xff51;
// The bottom bar's full-screen button shows one of these glyphs.
constexpr char kEnterFullscreenGlyph[] = "\uf065";
constexpr char kLeaveFullscreenGlyph[] = "\uf066";

constexpr char kOpenboxConfig[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<openbox_config xmlns="http://openbox.org/3.4/rc">
  <focus><focusNew>yes</focusNew><followMouse>no</followMouse></focus>
</openbox_config>
)";

// The host with its probe and the controller with the gallery open and the
// host's tile live on its wall.
struct GalleryPair {
  std::string skip, error;
  testing::PrivateSignalling signalling;
  ProgramSession host, controller;
  InstallationBox host_box, controller_box;
  testing::OpenboxWindowManager window_manager;
  ShownWindow main;
  std::string gallery_id;

  static void UseDisplay(const InstallationBox& box) { setenv("DISPLAY", box.display().c_str(), 1); }

  std::string StartInstallation(ProgramSession& session, InstallationBox& box, const std::string& identity,
                                const std::string& instance) {
    InstallationBox::Options options;
    options.identity = identity;
    options.shared = {signalling.pki->dir()};
    options.instance = instance;
    options.screen_reader = true;
    return testing::StartBoxedProgram(session, box, signalling.server->LocalhostUrl(), kLanguageSimplifiedChinese,
                                      options);
  }

  std::string Start() {
    skip = testing::NamespaceSupportProblem();
    if (!skip.empty()) return {};
    if (std::string e = signalling.Start(); !e.empty()) return "signalling: " + e;
    if (std::string e = StartInstallation(host, host_box, std::string(kHostId) + "@" + kHostPassword, "BvHubWinHost");
        !e.empty())
      return "host: " + e;
    UseDisplay(host_box);
    ShownWindow host_main;
    if (std::string e = host.WaitForMainWindow(&host_main); !e.empty()) return e;
    if (!host.WaitWhileTicking([&] {
          return signalling.server->Output().find("User " + std::string(kHostId) + " logged in") != std::string::npos;
        }, 60s))
      return "the host did not log in\n" + host.Log();
    if (!host_box.Send("probe") || !host_box.WaitForLine("probe ready", 20s)) return "probe\n" + host_box.Output();

    if (std::string e = StartInstallation(controller, controller_box, "", "BvHubWinController"); !e.empty())
      return "controller: " + e;
    UseDisplay(controller_box);
    if (std::string e = controller.WaitForMainWindow(&main); !e.empty()) return e;
    if (std::string e = controller.WaitForConnectPage(main); !e.empty()) return e;
    // A key held down stays one press: no repeats that come with releases.
    if (controller_box.Run("xset r off").status != 0) return "xset on the controller's display";
    // The gallery, from the main window's keyboard.
    ShownWindow gallery;
    if (std::string e = testing::OpenGalleryWindow(controller, main, &gallery); !e.empty()) return e;
    gallery_id = gallery.id;
    const std::string added = testing::AddDevice(
        Gallery(), {.target = kHostId, .password = kHostPassword, .group = kGroup},
        [&](const std::string& name, ScreenElement* found) {
          return testing::FindScreenElement(GalleryElements(), "", name, found);
        },
        [&](const std::function<bool()>& done) { return controller.WaitWhileTicking(done, 30s); });
    if (!added.empty()) return "adding the host: " + added + "\n" + testing::ScreenElementsText(GalleryElements());
    ScreenElement connected;
    if (!controller.WaitWhileTicking(
            [&] { return testing::FindScreenElement(GalleryElements(), "", "1 / 1 台已连接", &connected); }, 60s))
      return "the host's tile never connected\n" + testing::ScreenElementsText(GalleryElements()) + controller.Log();
    // The window manager that full screen asks, once the wall is set up.
    std::string wm_error;
    if (!window_manager.Start(controller_box.display(), kOpenboxConfig, &wm_error))
      return "the window manager: " + wm_error;
    if (!controller.WaitWhileTicking([&] { return Gallery().width > 0; }, 20s)) return "the gallery went away";
    return {};
  }

  void Stop() {
    window_manager.Stop();
    controller_box.Stop();
    host_box.Stop();
    signalling.Stop();
  }

  // The gallery window where it is now (the window manager moves it).
  ShownWindow Gallery() {
    for (const ShownWindow& w : controller.WindowsOf()) {
      if (w.id == gallery_id) return w;
    }
    return {};
  }
  // What a screen reader finds in the gallery window: the elements after
  // its frame, up to the next frame, placed on the screen where the window
  // is (the toolkit may not know where a window manager's frame put it).
  std::vector<ScreenElement> GalleryElements() {
    const ShownWindow gallery = Gallery();
    std::vector<ScreenElement> found;
    bool inside = false;
    int dx = 0, dy = 0;
    for (ScreenElement e : testing::ScreenElementsOf(controller_box, BV_ATSPI_LABELS)) {
      if (e.role == "frame") {
        inside = e.width == gallery.width && e.height == gallery.height;
        dx = gallery.x - e.x;
        dy = gallery.y - e.y;
      } else if (inside) {
        e.x += dx;
        e.y += dy;
        found.push_back(e);
      }
    }
    return found;
  }
};

class GalleryHubWindowProgramTest : public testing::PairSuite<GalleryPair> {
 protected:
  ProgramSession& controller() { return pair_->controller; }
  std::string Dump() { return testing::ScreenElementsText(pair_->GalleryElements()); }
  std::string Logs() { return controller().Log() + pair_->host.Log() + pair_->host_box.Output(); }
  bool Find(const std::string& name, ScreenElement* found, const std::string& role = "") {
    return testing::FindScreenElement(pair_->GalleryElements(), role, name, found);
  }
  bool FindTile(ScreenElement* found) {
    for (const ScreenElement& e : pair_->GalleryElements()) {
      if (e.role == "push button" && e.name.find(kTileLine) != std::string::npos) {
        *found = e;
        return true;
      }
    }
    return false;
  }
  // Clicks the label `click` until the label `shown` is on the screen, one
  // click at a time: these buttons toggle, so a second click before the
  // first showed would undo it.
  bool ClickUntilShown(const std::string& shown, const std::string& click) {
    ScreenElement seen, target;
    for (int attempt = 0; attempt < 3; ++attempt) {
      bool done = false;
      if (!controller().WaitWhileTicking([&] { return (done = Find(shown, &seen, "label")) || Find(click, &target, "label"); },
                                         20s))
        return false;
      if (done) return true;
      ui::testing::ClickAt(target.cx(), target.cy());
      if (controller().WaitWhileTicking([&] { return Find(shown, &seen, "label"); }, 10s)) return true;
    }
    return false;
  }
  // From the focus view back to the wall.
  void BackToWall() {
    ScreenElement take, back;
    if (Find("释放操控", &take, "label")) {
      ASSERT_TRUE(ClickUntilShown("接管操控", "释放操控")) << Dump();
    }
    ASSERT_TRUE(controller().WaitWhileTicking([&] {
      if (!Find("接管操控", &take, "label")) return true;
      if (Find("返回", &back, "label")) ui::testing::ClickAt(back.cx(), back.cy());
      return false;
    }, 30s)) << Dump();
  }
  // The host's tile focused and taken over.
  void TakeControl() {
    ScreenElement tile, take;
    ASSERT_TRUE(controller().WaitWhileTicking([&] {
      if (Find("接管操控", &take, "label") || Find("释放操控", &take, "label")) return true;
      if (FindTile(&tile)) ui::testing::ClickAt(tile.cx(), tile.y + tile.height / 3);  // its picture
      return false;
    }, 30s)) << Dump();
    ASSERT_TRUE(ClickUntilShown("释放操控", "接管操控")) << Dump();
  }
  // The probe's lines of `what` for `keysym`.
  size_t HostKeys(const std::string& what, unsigned long keysym) {
    size_t n = 0;
    for (const testing::ProbeInput& input : testing::ProbeInputs(pair_->host_box.Lines()))
      n += input.what == what && input.detail == keysym;
    return n;
  }
  bool FullScreen() {
    const ShownWindow g = pair_->Gallery();
    return g.x == 0 && g.y == 0 && g.width == ProgramSession::kScreenWidth && g.height == ProgramSession::kScreenHeight;
  }
  void SaveShot(const std::string& name) {
    if (const char* dir = std::getenv("BV_UI_SCREENSHOT_DIR"))
      ui::testing::WritePng(ui::testing::GrabScreen(ProgramSession::kScreenWidth, ProgramSession::kScreenHeight),
                            std::string(dir) + "/" + name);
  }
};

TEST_F(GalleryHubWindowProgramTest, AWallMemberUnderThePointerShowsItsDetailsCardBesideIt) {
  ASSERT_NO_FATAL_FAILURE(BackToWall());
  ScreenElement tile, card_label;
  ASSERT_TRUE(controller().WaitWhileTicking([&] { return FindTile(&tile); }, 30s)) << Dump();
  ASSERT_FALSE(Find("设备名称", &card_label, "label")) << "a card before any hover\n" << Dump();

  // Onto the tile's picture, clear of its name row.
  const int px = tile.x + tile.width / 3, py = tile.y + tile.height / 3;
  ASSERT_TRUE(ui::testing::MovePointer(px - 20, py));
  ASSERT_TRUE(ui::testing::MovePointer(px, py));
  ASSERT_TRUE(controller().WaitWhileTicking([&] { return Find("设备名称", &card_label, "label"); }, 20s))
      << Dump() << Logs();
  SaveShot("gallery_hub_window_details_card.png");
  // The card's first line starts 12 px in from its left edge, which lies
  // 12 px right of the pointer; it stands above or below the pointer.
  EXPECT_NEAR(card_label.x, px + 24, 3) << Dump();
  EXPECT_TRUE(card_label.y + card_label.height < py || card_label.y > py + 16) << Dump();
  EXPECT_LT(std::abs(card_label.y - py), 200) << Dump();
  // The member's details inside it: online, and its group.
  const auto in_card = [&](const std::string& name) {
    for (const ScreenElement& e : pair_->GalleryElements()) {
      if (e.name == name && e.x >= card_label.x - 12 && e.x + e.width <= card_label.x + 220 &&
          e.y >= card_label.y - 10 && e.y < card_label.y + 160)
        return true;
    }
    return false;
  };
  EXPECT_TRUE(in_card("在线")) << Dump();
  EXPECT_TRUE(in_card(kGroup)) << Dump();

  // Off the wall, the card goes.
  const ShownWindow gallery = pair_->Gallery();
  ASSERT_TRUE(ui::testing::MovePointer(gallery.x + gallery.width / 2, gallery.y + gallery.height - 12));
  EXPECT_TRUE(controller().WaitWhileTicking([&] { return !Find("设备名称", &card_label, "label"); }, 20s)) << Dump();
}

TEST_F(GalleryHubWindowProgramTest, FullScreenWhileATileHasControlReleasesItsKeysAndThePointer) {
  // Taking control gives the focused tile the keyboard; the window manager
  // gave the window the focus with the click.
  ASSERT_NO_FATAL_FAILURE(TakeControl());
  const size_t downs = HostKeys("key_down", kLeftKeysym), ups = HostKeys("key_up", kLeftKeysym);
  ASSERT_TRUE(ui::testing::RunXdotool({"keydown", "Left"}));
  ASSERT_TRUE(controller().WaitWhileTicking([&] { return HostKeys("key_down", kLeftKeysym) > downs; }, 20s))
      << Logs();
  ASSERT_EQ(HostKeys("key_up", kLeftKeysym), ups) << "held on the host while held here";

  // Left still down here, the full-screen button.
  ScreenElement button;
  ASSERT_TRUE(Find(kEnterFullscreenGlyph, &button, "label")) << Dump();
  ASSERT_TRUE(ui::testing::ClickAt(button.cx(), button.cy()));
  EXPECT_TRUE(controller().WaitWhileTicking([&] { return HostKeys("key_up", kLeftKeysym) > ups; }, 20s))
      << "Left stays down on the host\n" << Logs();
  EXPECT_TRUE(controller().WaitWhileTicking([&] { return FullScreen(); }, 20s)) << Logs();
  ScreenElement take;
  EXPECT_TRUE(controller().WaitWhileTicking([&] { return Find("接管操控", &take, "label"); }, 20s))
      << "the tile keeps the control\n" << Dump();
  SaveShot("gallery_hub_window_fullscreen_released.png");
  EXPECT_TRUE(controller().WaitWhileTicking([] { return !testing::PointerHeld(); }, 10s))
      << "the controller's pointer stays held";
  ASSERT_TRUE(ui::testing::RunXdotool({"keyup", "Left"}));

  // Back to a window, let go.
  ASSERT_TRUE(Find(kLeaveFullscreenGlyph, &button, "label")) << Dump();
  ASSERT_TRUE(ui::testing::ClickAt(button.cx(), button.cy()));
  EXPECT_TRUE(controller().WaitWhileTicking([&] { return !FullScreen() && pair_->Gallery().width > 0; }, 20s))
      << Logs();
  ASSERT_NO_FATAL_FAILURE(BackToWall());
}

TEST_F(GalleryHubWindowProgramTest, AFullScreenSwitchNoWindowManagerAnsweredIsOfferedAgainAndTheRetryGoesThrough) {
  ASSERT_NO_FATAL_FAILURE(BackToWall());
  // Nobody on the display acts on the request.
  pair_->window_manager.Stop();
  ScreenElement button, notice, retry;
  ASSERT_TRUE(Find(kEnterFullscreenGlyph, &button, "label")) << Dump();
  ASSERT_TRUE(ui::testing::ClickAt(button.cx(), button.cy()));
  ASSERT_TRUE(controller().WaitWhileTicking([&] { return Find("窗口未能切换全屏。", &notice, "label"); }, 20s))
      << Dump() << Logs();
  ASSERT_TRUE(Find("重试", &retry, "label")) << Dump();
  SaveShot("gallery_hub_window_fullscreen_failed.png");
  EXPECT_FALSE(FullScreen());
  EXPECT_TRUE(Find(kEnterFullscreenGlyph, &button, "label")) << "the button shows the window's own state\n" << Dump();

  // With a window manager back, the retry switches.
  std::string wm_error;
  ASSERT_TRUE(pair_->window_manager.Start(pair_->controller_box.display(), kOpenboxConfig, &wm_error)) << wm_error;
  ASSERT_TRUE(controller().WaitWhileTicking([&] { return Find("重试", &retry, "label"); }, 20s)) << Dump();
  ASSERT_TRUE(ui::testing::ClickAt(retry.cx(), retry.cy()));
  EXPECT_TRUE(controller().WaitWhileTicking([&] { return FullScreen(); }, 20s)) << Logs();
  EXPECT_TRUE(controller().WaitWhileTicking([&] { return !Find("窗口未能切换全屏。", &notice, "label"); }, 20s))
      << Dump();
  EXPECT_NE(controller().Log().find("Gallery full screen retried: true"), std::string::npos) << controller().Log();

  // And back to a window.
  ASSERT_TRUE(controller().WaitWhileTicking([&] { return Find(kLeaveFullscreenGlyph, &button, "label"); }, 20s))
      << Dump();
  ASSERT_TRUE(ui::testing::ClickAt(button.cx(), button.cy()));
  EXPECT_TRUE(controller().WaitWhileTicking([&] { return !FullScreen() && pair_->Gallery().width > 0; }, 20s))
      << Logs();
}

}  // namespace
}  // namespace brennvale
