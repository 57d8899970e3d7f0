// The home page's status bar in a test window under Xvfb: its sentence and
// dot by mode and state, the Reconnect button while offline, and the two
// buttons' clicks reported, each once.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "gui/ui/status_bar_window.h"
#include "gui/ui_runtime/testing/english_gallery_texts.h"
#include "gui/ui_runtime/testing/pointer_moves.h"
#include "gui/ui_runtime/testing/screen_grab.h"
#include "gui/ui_runtime/testing/ui_pump.h"
#include "gui/ui_runtime/testing/window_suite.h"

namespace brennvale::ui {
namespace {

using std::chrono::milliseconds;
using testing::ClickAt;
using testing::FindColour;
using testing::PumpUntil;
using testing::WaitForPixels;

// The probes and clicks below are computed from this size: the bar starts at y 200 - 28 = 172, so
// the dot is sampled at (23, 186), the middle of its box.
constexpr int kW = 1000, kH = 200;
constexpr uint32_t kPage = 0xf1f5f9, kWhite = 0xffffff, kGreen = 0x22c55e;
// The bar along the bottom: its dot at (20, 11), 6 x 6; the Reconnect
// button's top border at y 3, its middle at y 14.
constexpr int kBarY = kH - 28, kDotX = 23, kDotY = kBarY + 14, kButtonY = kBarY + 14;

// One window serves all the tests here, so whatever a test sets is still set when the next one
// starts, unless SetUp or TearDown undoes it.
class StatusBarTest : public testing::SharedWindowTest<StatusBarWindow> {
 protected:
  // Runs once, before the first test. The sentences expected below are partly literal English, so
  // they depend on these texts.
  static void SetUpTestSuite() {
    Show({5, 5, kPage, "page"}, [](StatusBarWindow& w) {
      w.global<GalleryStrings>().set_texts(testing::EnglishGalleryTexts());
      w.global<GalleryStrings>().set_language(1);
    });
  }
  // Back to ID mode, online and without errors. The first test ends in IP mode, for example, where
  // the Reconnect button the second one clicks is not shown.
  void SetUp() override {
    SharedWindowTest::SetUp();
    window_->set_ip_connection_mode(false);
    window_->set_signal_online(true);
    window_->set_signal_certificate_invalid(false);
    window_->set_signal_recently_lost(false);
    window_->set_identity_rejected(false);
    window_->set_lan_connect_error("");
    window_->set_lan_listen_status("");
    window_->set_lan_listening(false);
    window_->set_ip_direct_notice_text("");
    // The click test leaves this on, and a failed ASSERT would also skip any cleanup in a test's
    // own body.
    window_->set_update_prompt_requested(false);
  }
  void TearDown() override {
    testing::MovePointer(kW - 5, 5);
    // The click test's handlers hold references to its local counters, which are gone by now;
    // empty handlers keep a late click from writing to them.
    window_->on_reconnect_clicked([] {});
    window_->on_new_version_clicked([] {});
  }
};

TEST_F(StatusBarTest, TheSentenceAndDotFollowTheModeAndState) {
  // Asks the window for the wording, so the LAN rows check which message is chosen and how it is
  // joined, not its exact words.
  const auto lan_text = [](const char* code) { return window_->global<LanStrings>().invoke_connection_error_text(code); };
  // The fields from ip to notice are inputs; text, dot and reconnect are the expected results.
  struct Case {
    const char* what;
    bool ip, online, cert_error, reconnecting;
    const char* lan_error;
    const char* listen_status;
    bool listening;
    const char* notice;
    std::string text;
    uint32_t dot;
    bool reconnect;
  } cases[] = {
      {"ID online", false, true, false, false, "", "", false, "", "Signal server connected", kGreen, false},
      {"ID offline", false, false, false, false, "", "", false, "", "Signal server disconnected", 0xd65252, true},
      {"ID reconnecting", false, false, false, true, "", "", false, "", "Reconnecting...", 0xd6932b, true},
      {"certificate error while online", false, true, true, false, "", "", false, "",
       "Server certificate invalid or expired. Retrying automatically.", kGreen, false},
      {"LAN busy", true, false, false, false, "Busy", "", false, "", lan_text("Busy"), 0xd6932b, false},
      {"listener error", true, false, false, false, "", "Busy", false, "", "192.168.1.5:52888 · " + lan_text("Busy"),
       0xd6932b, false},
      {"listening with a notice", true, false, false, false, "", "", true, "Applying connection policy…",
       "Applying connection policy…", kGreen, false},
      {"not ready with a notice", true, false, false, false, "", "", false, "ID shutdown was not confirmed.",
       "ID shutdown was not confirmed. · IP connections not ready", 0x64748b, false},
  };
  // Set for all rows, yet expected only in the listener error's sentence.
  window_->set_lan_listen_endpoint("192.168.1.5:52888");
  // Each pass writes all eight inputs, so no row depends on the one before it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    window_->set_ip_connection_mode(c.ip);
    window_->set_signal_online(c.online);
    window_->set_signal_certificate_invalid(c.cert_error);
    window_->set_signal_recently_lost(c.reconnecting);
    window_->set_lan_connect_error(c.lan_error);
    window_->set_lan_listen_status(c.listen_status);
    window_->set_lan_listening(c.listening);
    window_->set_ip_direct_notice_text(c.notice);
    EXPECT_EQ(window_->get_status_bar_text(), c.text);
    // The button is probed on its top border, at y 172 + 3 = 175; where there is no button, the
    // bar's white shows instead.
    EXPECT_EQ(WaitForPixels({{kDotX, kDotY, c.dot, "dot"},
                             {960, kBarY + 3, c.reconnect ? 0xcbd5e1u : kWhite, "Reconnect button", 4}}),
              "");
  }
}

// Reconnect (while offline) and New version (with an update) report their
// clicks, each once; the bar itself opens nothing.
TEST_F(StatusBarTest, EachButtonReportsItsClickOnce) {
  int reconnects = 0, new_versions = 0;
  window_->on_reconnect_clicked([&] { ++reconnects; });
  window_->on_new_version_clicked([&] { ++new_versions; });
  window_->set_signal_online(false);
  // The click must wait until the button is drawn.
  ASSERT_EQ(WaitForPixels({{960, kBarY + 3, 0xcbd5e1, "Reconnect button", 4}}), "");
  ASSERT_TRUE(ClickAt(955, kButtonY));
  ASSERT_TRUE(PumpUntil([&] { return reconnects == 1; }));
  window_->set_identity_rejected(true);
  ASSERT_TRUE(ClickAt(955, kButtonY));
  ASSERT_TRUE(PumpUntil([&] { return reconnects == 2; })) << "the button is the same while the ID is refused";
  window_->set_identity_rejected(false);

  window_->set_signal_online(true);
  window_->set_update_prompt_requested(true);
  testing::Box button;
  // This button's place is not fixed, so the bar's right part is searched by colour on fresh grabs
  // until it turns up; the last match gives the click's x.
  ASSERT_TRUE(PumpUntil([&] {
    return (button = FindColour(testing::GrabScreen(kW, kH), 700, kBarY + 2, kW, kH, 0xdbeafe, 2, 6)).found();
  }));
  ASSERT_TRUE(ClickAt(button.cx(), kButtonY));
  ASSERT_TRUE(PumpUntil([&] { return new_versions == 1; }));
  // PumpUntil stops at the first report, so a duplicate would only show up after some more event
  // handling. The Reconnect count must also still be 2.
  testing::PumpFor(milliseconds(100));
  EXPECT_EQ(reconnects, 2);
  EXPECT_EQ(new_versions, 1);
}

}  // namespace
}  // namespace brennvale::ui
