// The main-window synchronisation on both instances of the real main window
// root under Xvfb: the announcements panel filled from the store and used
// with real clicks, an announcement's link inside its wrapped paragraph
// opened through the program's link action, the connection mode, the self-hosted server dialog's
// checks typed into with real keys, and the save into config.ini.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "config_center/config_center.h"
#include "gui/application/web_page_actions.h"
#include "gui/main_window/main_window_sync.h"
#include "gui/main_window/testing/main_window_sync_stand_ins.h"
#include "gui/ui/main_window.h"
#include "gui/ui_runtime/testing/screen_grab.h"
#include "gui/ui_runtime/testing/ui_pump.h"
#include "i18n/translation.h"
#include "shell/testing/temp_dir.h"

namespace brennvale {
namespace {

using ui::testing::Box;
using ui::testing::ClickAt;
using ui::testing::FindColour;
using ui::testing::PumpUntil;
using ui::testing::WaitForPixels;

// The window is shown at the screen's origin, so a position in the window is also the screen
// position used for clicks and pixel probes.
constexpr int kWidth = 900, kHeight = 580;
constexpr ui::testing::PixelProbe kPanel{225, 300, 0xF5F6F8, "main panel"};
// The message panel (592 x 400) sits in the middle of the 900 x 580 window;
// its list starts 72 px right and down of the panel, rows 74 px apart.
constexpr int kListX = (kWidth - 592) / 2 + 32, kListY = (kHeight - 400) / 2 + 72;
// With the list's left edge at 154 + 32 = 186, the unread dots are probed at x = 340.
constexpr int kDotX = kListX + 154;
// The unread dot shares its blue with a link in the reader, so a search for link colour has to
// start to the right of the dots.
constexpr uint32_t kUnreadDot = 0x2563EB, kSelectedRow = 0xDBEAFE, kErrorText = 0xC53E3E, kCard = 0xF8FAFC;

// Rows count from 0: the first three tops are at y = 162, 236 and 310.
int RowTop(int row) { return kListY + row * 74; }

class MainWindowSyncNodeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_NE(ui::InstalledNodeRuntime(), nullptr);
    main_ = ui::MainWindow::create();
    hub_ = ui::MainWindow::create();
    ASSERT_TRUE(main_ && hub_);
    // Only this flag tells the two instances apart. The hub is never shown here, so it is checked
    // through its properties while pixels and clicks go to main_.
    hub_->set_larvion_mode(true);
    ASSERT_TRUE(ui::testing::ShowAtOrigin(*main_, kPanel));
  }
  // Drops the windows while the event loop can still be pumped, instead of leaving them to static
  // destruction after main returns.
  static void TearDownTestSuite() {
    main_.reset();
    hub_.reset();
    ui::testing::PumpFor(std::chrono::milliseconds(20));
  }

  // Rebuilds everything behind the windows in a fresh directory, then brings the windows back to a
  // known state: fields from the new config, both overlays closed, and the home page really drawn.
  void SetUp() override {
    config_ = std::make_unique<ConfigCenter>(temp_.Path() / "config.ini");
    config_->Load();
    ASSERT_EQ(config_->SetLanguage(kLanguageEnglish), 0);
    store_.SetDirectory(temp_.Path() / "announcements");
    // The host's flag picks the page whose fields are saved: true takes the hub's, false the main
    // window's.
    host_.persist = [this](bool larvion_mode) {
      return PersistSignalingSettings(larvion_mode ? *hub_ : *main_, *config_, kLanguageEnglish);
    };
    host_.sync_settings_ui = [this](bool larvion_mode) { FillSignalingSettings(larvion_mode ? *hub_ : *main_, *config_); };
    sync_ = std::make_unique<MainWindowSync>(*main_, *hub_, *config_, store_, runtime_, host_);
    // The windows outlast each test's sync, so the callbacks have to be bound again to the new
    // one.
    sync_->BindCallbacks();
    for (const auto& window : {main_, hub_}) FillSettingsPageFromConfig(*window, *config_, false);
    main_->set_announcements_panel_open(false);
    main_->set_self_hosted_server_dialog_open(false);
    // The probe at (225, 300) lies inside the message panel's area, 154 to 746 across and 90 to
    // 490 down, so a panel still open would cover it. WaitForPixels gives an empty string once the
    // probes match.
    ASSERT_EQ(WaitForPixels({kPanel}), "") << "the home page, with nothing over it";
  }
  // Parks the pointer in the bottom right corner, so the next test does not start with it resting
  // on a row or button.
  void TearDown() override {
    ui::testing::RunXdotool({"mousemove", std::to_string(kWidth - 2), std::to_string(kHeight - 2)});
  }

  // Puts count entries in the catalogue and runs the exchange between sync and runtime until the
  // store holds them. Entry 2, for example, gets id 42, the title "Notice 2" and a link ending in
  // /2.
  void FillAnnouncements(int count) {
    for (int i = 1; i <= count; ++i) {
      catalog_.items.push_back({{"id", 40 + i},
                                {"revision", 3},
                                {"title", "Notice " + std::to_string(i)},
                                {"body", "First line\n\nSee https://example.org/" + std::to_string(i) + "."},
                                {"updated_at", 1780000000 + i}});
    }
    // Each round lets the sync ask and then delivers the answers. The limit of ten keeps a stalled
    // exchange from hanging the test; the caller's checks then fail on the missing entries.
    for (int i = 0; i < 10 && store_.Snapshot().catalog.size() < static_cast<size_t>(count); ++i) {
      sync_->Tick(std::chrono::steady_clock::now());
      catalog_.AnswerAll(runtime_, store_);
    }
    // The last answers reach the store after that round's Tick, so one more is needed to copy them
    // to the windows.
    sync_->Tick(std::chrono::steady_clock::now());
  }
  static std::string Localized(const char* key) { return LocalizeText(key, kLanguageEnglish); }

  static inline std::shared_ptr<ui::MainWindow> main_;
  static inline std::shared_ptr<ui::MainWindow> hub_;
  testing::TempDir temp_;
  std::unique_ptr<ConfigCenter> config_;
  AnnouncementStore store_;
  testing::RecordingSyncRuntime runtime_;
  testing::RecordingSettingsHost host_;
  testing::AnnouncementCatalog catalog_;
  // Declared last so that it is destroyed first, before the config, store, runtime and host it was
  // built on.
  std::unique_ptr<MainWindowSync> sync_;
};

TEST_F(MainWindowSyncNodeTest, TheAnnouncementsPanelShowsTheStoreAndAClickOpensAndReadsOne) {
  main_->set_announcements_panel_open(true);
  FillAnnouncements(3);
  for (const auto& window : {main_, hub_}) {
    EXPECT_EQ(window->get_announcement_count(), 3);
    EXPECT_EQ(window->get_unread_announcement_count(), 3);
    EXPECT_TRUE(window->get_announcements_loaded());
    const std::vector<ui::AnnouncementItem> items = window->get_announcements();
    ASSERT_EQ(items.size(), 3u);
    // Index 1 is the entry made with i = 2: id 40 + 2 and time 1780000000 + 2.
    EXPECT_EQ(items[1].id, "42");
    EXPECT_EQ(items[1].revision, "3");
    EXPECT_EQ(items[1].title, "Notice 2");
    EXPECT_EQ(items[1].updated_at, FormatAnnouncementTime(1780000002));
  }
  // The probes sit 19 px below each row's top, at y = 181, 255 and 329.
  EXPECT_EQ(WaitForPixels({{kDotX, RowTop(0) + 19, kUnreadDot, "unread dot, row 1"},
                           {kDotX, RowTop(1) + 19, kUnreadDot, "unread dot, row 2"},
                           {kDotX, RowTop(2) + 19, kUnreadDot, "unread dot, row 3"}}),
            "");

  // A real click on the second row reaches the store through the bound callback.
  ASSERT_TRUE(ClickAt(kListX + 60, RowTop(1) + 30));
  // The click travels through the X server, so its effect has to be pumped for and cannot be read
  // at once.
  ASSERT_TRUE(PumpUntil([] { return main_->get_selected_announcement_id() == "42"; }));
  // Takes the pointer off the clicked row before its colours are compared.
  ASSERT_TRUE(ui::testing::RunXdotool({"mousemove", std::to_string(kWidth - 2), std::to_string(kHeight - 2)}));
  EXPECT_EQ(WaitForPixels({{kListX + 60, RowTop(1) + 4, kSelectedRow, "the open row"},
                           {kDotX, RowTop(0) + 19, kUnreadDot, "row 1 still unread"}}),
            "");
  const ui::Image shot = ui::testing::WaitForSettledScreen(kWidth, kHeight);
  // A missing dot cannot be waited for like a colour that appears, so it is read from a screen
  // that has stopped changing.
  EXPECT_NE(ui::testing::PixelAt(shot, kDotX, RowTop(1) + 19), kUnreadDot) << "the open row is read";
  if (const char* dir = std::getenv("BV_UI_SCREENSHOT_DIR")) {
    EXPECT_TRUE(ui::testing::WritePng(shot, std::string(dir) + "/main_window_sync_announcements.png"));
  }
  // The click was made in main_, yet the hub must show the same selection, and both unread counts
  // drop from 3 to 2.
  for (const auto& window : {main_, hub_}) {
    EXPECT_EQ(window->get_selected_announcement_title(), "Notice 2");
    EXPECT_TRUE(window->get_selected_announcement_read());
    EXPECT_EQ(window->get_unread_announcement_count(), 2);
    const std::vector<ui::BodyRun> body = window->get_selected_announcement_body();
    // "First line", the empty line, then "See " and the address.
    ASSERT_EQ(body.size(), 8u);
    // The link ends before the sentence's full stop, which is not part of the address.
    EXPECT_EQ(body[6].link, "https://example.org/2");
  }
  // The search starts at x = 386, past the dots at 340, because the remaining unread dots have the
  // same blue.
  EXPECT_TRUE(FindColour(shot, kListX + 200, RowTop(0), kWidth - 160, RowTop(3), 0x2563EB, 40, 1).found())
      << "the body's link run is drawn";

  // An unchanged store writes nothing: a value put in by hand stays.
  main_->set_announcement_count(99);
  hub_->set_announcement_count(99);
  // Any rewrite during these three ticks would turn the 99 back into 3.
  for (int i = 0; i < 3; ++i) sync_->Tick(std::chrono::steady_clock::now());
  EXPECT_EQ(main_->get_announcement_count(), 99);
  EXPECT_EQ(hub_->get_announcement_count(), 99);
  // Any change of the store is copied again.
  hub_->invoke_mark_all_announcements_read();
  // No Tick runs after the hub's call, so the callback itself has to refresh both windows; the
  // total goes from 99 back to 3.
  for (const auto& window : {main_, hub_}) {
    EXPECT_EQ(window->get_announcement_count(), 3);
    EXPECT_EQ(window->get_unread_announcement_count(), 0);
  }
  EXPECT_EQ(WaitForPixels({{kDotX, RowTop(0) + 19, 0xFFFFFF, "no dot once all are read"}}), "");
}

// An announcement whose sentence holds a link, delivered to the store as
// the runtime hands it over: the reader shows one paragraph wrapped at its
// width with the link inside a line of plain text, and only the link's own
// words open it.
TEST_F(MainWindowSyncNodeTest, ALinkStaysInsideItsWrappedParagraphAndOnlyItsWordsOpenIt) {
  // The body shows the label "status page" and not this address, so the recorded URL proves that
  // the link's target was opened.
  constexpr char kStatus[] = "https://example.org/status";
  std::vector<std::string> opened;
  WebPageEnvironment environment;
  // Records the address instead of starting a browser, and reports success.
  environment.open_url = [&](const std::string& url) {
    opened.push_back(url);
    return true;
  };
  WebPageActions links(*main_, config_.get(), "test", environment);
  links.Bind(*main_);
  catalog_.items.push_back({{"id", 51},
                            {"revision", 1},
                            {"title", "Maintenance"},
                            {"body", std::string("The service pauses tonight while the servers move. "
                                                 "Details: [status page](") +
                                         kStatus + ") and the times of each step follow on the page soon."},
                            {"updated_at", 1780000100}});
  // The same exchange as in FillAnnouncements, ended as soon as the single entry is in the store.
  for (int i = 0; i < 10 && store_.Snapshot().catalog.empty(); ++i) {
    sync_->Tick(std::chrono::steady_clock::now());
    catalog_.AnswerAll(runtime_, store_);
  }
  sync_->Tick(std::chrono::steady_clock::now());
  main_->set_announcements_panel_open(true);
  ASSERT_EQ(WaitForPixels({{kDotX, RowTop(0) + 19, kUnreadDot, "the announcement's row"}}), "");
  ASSERT_TRUE(ClickAt(kListX + 60, RowTop(0) + 30));
  ASSERT_TRUE(PumpUntil([] { return main_->get_selected_announcement_id() == "51"; }));
  ASSERT_TRUE(ui::testing::RunXdotool({"mousemove", std::to_string(kWidth - 2), std::to_string(kHeight - 2)}));

  // The reader's column: right of the list, as wide as the panel leaves it.
  constexpr int kColumnX = (kWidth - 592) / 2 + 24 + 209, kColumnW = 592 - 273 - 12;
  constexpr uint32_t kText = 0x111827, kLink = 0x2563EB;
  const int body_top = kListY;
  Box link;
  ui::Image shot;
  // The image is taken again until the link shows. The last one is kept in shot, so all the
  // measurements below come from the same picture.
  ASSERT_TRUE(PumpUntil([&] {
    shot = ui::testing::WaitForSettledScreen(kWidth, kHeight);
    link = FindColour(shot, kColumnX, body_top, kColumnX + kColumnW, kHeight - 40, kLink, 40, 1);
    return link.found();
  })) << "the link's words";
  if (const char* dir = std::getenv("BV_UI_SCREENSHOT_DIR")) {
    EXPECT_TRUE(ui::testing::WritePng(shot, std::string(dir) + "/main_window_sync_announcement_link.png"));
  }
  const auto text_in = [&](int x0, int y0, int x1, int y1) { return FindColour(shot, x0, y0, x1, y1, kText, 60, 1); };
  // A link broken over two lines would give a taller box.
  EXPECT_LT(link.bottom - link.top, 19) << "the link sits on one line";
  // The small gaps beside the link keep its own edge pixels out of the search for plain text.
  const Box before = text_in(kColumnX, link.top, link.left - 1, link.bottom + 1);
  const Box after = text_in(link.right + 2, link.top, kColumnX + kColumnW, link.bottom + 1);
  ASSERT_TRUE(before.found()) << "plain text before the link on its line";
  ASSERT_TRUE(after.found()) << "plain text after the link on its line";
  // Staying 4 px clear of the link's box keeps its own line from counting as text above or below.
  const Box above = text_in(kColumnX, body_top, kColumnX + kColumnW, link.top - 4);
  const Box below = text_in(kColumnX, link.bottom + 4, kColumnX + kColumnW, kHeight - 40);
  ASSERT_TRUE(above.found() && below.found()) << "the paragraph goes on above and below the link's line";
  // Three quarters of 307 is 230 in whole pixels, so some line above must reach further than that.
  EXPECT_GT(above.right - kColumnX, kColumnW * 3 / 4) << "a line above is filled to near the column's end";
  EXPECT_LE(above.right, kColumnX + kColumnW) << "and wraps inside it";

  // Plain words beside the link on its line open nothing; the link's own do.
  ASSERT_TRUE(ClickAt(before.right - 2, link.cy()));
  ASSERT_TRUE(ClickAt(after.left + 3, link.cy()));
  // The link is clicked last, so once its URL arrives the two earlier clicks have had their turn.
  ASSERT_TRUE(ClickAt(link.left + 3, link.cy()));
  ASSERT_TRUE(PumpUntil([&] { return !opened.empty(); }));
  // Exactly one entry is expected; a plain word that opened something would have added another.
  EXPECT_EQ(opened, std::vector<std::string>{kStatus});
  main_->invoke_close_announcement();
}

TEST_F(MainWindowSyncNodeTest, ConnectionModeReachesBothWindowsAndIsWrittenOnlyOnChange) {
  ASSERT_EQ(config_->SetIpDirect(true, true), 0);
  // The config asks for direct IP only, but the runtime has not applied it yet, which is the state
  // that shows the "applying" notice.
  runtime_.id_allowed = false;
  runtime_.ip_only_applied = false;
  sync_->Tick(std::chrono::steady_clock::now());
  for (const auto& window : {main_, hub_}) {
    EXPECT_TRUE(window->get_ip_direct_only());
    EXPECT_EQ(window->get_ip_direct_mode_index(), 1);
    EXPECT_EQ(window->get_ip_direct_notice_text(), Localized("ip_only_applying"));
  }
  EXPECT_TRUE(main_->get_ip_connection_mode());
  // Values put in by hand stay while the mode is unchanged.
  main_->set_ip_direct_mode_selected_index(7);
  hub_->set_ip_direct_mode_selected_index(7);
  // 7 matches neither of the indexes this test expects from the config, 1 and 2, so a needless
  // write would show.
  sync_->Tick(std::chrono::steady_clock::now());
  EXPECT_EQ(main_->get_ip_direct_mode_selected_index(), 7);
  EXPECT_EQ(hub_->get_ip_direct_mode_selected_index(), 7);

  // Here the runtime changes and the config does not: the notice must clear although the mode is
  // the same.
  runtime_.ip_only_applied = true;
  sync_->Tick(std::chrono::steady_clock::now());
  EXPECT_EQ(main_->get_ip_direct_notice_text(), "");
  EXPECT_EQ(hub_->get_ip_direct_notice_text(), "");

  ASSERT_EQ(config_->SetIpDirect(true, false), 0);
  runtime_.id_allowed = true;
  sync_->Tick(std::chrono::steady_clock::now());
  for (const auto& window : {main_, hub_}) {
    EXPECT_FALSE(window->get_ip_direct_only());
    EXPECT_EQ(window->get_ip_direct_mode_index(), 2);
    // A real change of mode replaces the 7 put in by hand.
    EXPECT_EQ(window->get_ip_direct_mode_selected_index(), 2);
  }
  // Returns the shared windows to the mode without direct IP before the next test.
  ASSERT_EQ(config_->SetIpDirect(false, false), 0);
  sync_->Tick(std::chrono::steady_clock::now());
  main_->set_ip_connection_mode(false);
}

TEST_F(MainWindowSyncNodeTest, TheServerDialogChecksTypedFieldsAndTheSaveReachesConfigIni) {
  main_->set_settings_open(true);
  main_->set_enable_self_hosted(true);
  main_->set_signal_server_host("signal.example.org/ws");
  main_->set_signal_server_port("");
  main_->set_self_hosted_server_dialog_open(true);
  Box card;
  // Waits for two signs together: the home page's probe has changed colour, and a patch of the
  // card's colour is over 200 px tall, so a small patch of that colour does not pass for the
  // dialog.
  ASSERT_TRUE(PumpUntil([&] {
    const ui::Image shot = ui::testing::GrabScreen(kWidth, kHeight);
    card = FindColour(shot, 0, 0, kWidth, kHeight, kCard, 0, 40);
    return ui::testing::PixelAt(shot, kPanel.x, kPanel.y) != kPanel.rgb && card.found() && card.bottom - card.top > 200;
  })) << "the server dialog's card over the dimmed window";
  // Type a port that is out of range into the port field and press OK.
  const int field_x = (card.left + card.right) / 2;
  ASSERT_TRUE(ClickAt(field_x, card.top + 159));
  // X sends typed keys to the window that holds the focus, so it must be set before typing.
  ASSERT_TRUE(ui::testing::FocusWindowUnderPointer());
  // The largest valid port is 65535.
  ASSERT_TRUE(ui::testing::TypeText("70000"));
  // OK must not be pressed before all the digits have arrived, or the check would run on part of
  // the number.
  ASSERT_TRUE(PumpUntil([] { return main_->get_signal_server_port() == "70000"; }));
  ASSERT_TRUE(ClickAt(card.right - 68, card.bottom - 34));
  ASSERT_TRUE(PumpUntil([&] { return main_->get_signal_server_error_text() == Localized("self_hosted_port_invalid"); }));
  EXPECT_TRUE(main_->get_self_hosted_server_dialog_open()) << "a bad port keeps the dialog open";
  Box error;
  // The card grows when the error appears, so the search reaches 40 px beyond its old top and
  // bottom.
  ASSERT_TRUE(PumpUntil([&] {
    error = FindColour(ui::testing::GrabScreen(kWidth, kHeight), card.left, card.top - 40, card.right, card.bottom + 40,
                       kErrorText, 40, 1);
    return error.found();
  })) << "the error text is drawn under the fields";
  EXPECT_EQ(hub_->get_signal_server_error_text(), "") << "the other page is not touched";

  // A valid port closes the dialog with the fields normalised.
  main_->set_signal_server_port("7443");
  // The error made the card taller and moved its edges. It is measured again because the OK button
  // is found from the bottom right corner.
  ASSERT_TRUE(PumpUntil([&] {
    card = FindColour(ui::testing::GrabScreen(kWidth, kHeight), 0, 0, kWidth, kHeight, kCard, 0, 40);
    return card.found() && card.bottom - card.top > 300;
  })) << "the card grew for the error";
  ASSERT_TRUE(ClickAt(card.right - 68, card.bottom - 34));
  ASSERT_TRUE(PumpUntil([] { return !main_->get_self_hosted_server_dialog_open(); }));
  EXPECT_EQ(main_->get_signal_server_error_text(), "");
  EXPECT_EQ(main_->get_signal_server_port(), "7443");
  // The whole settled screen is searched, so the error may not be left anywhere.
  EXPECT_FALSE(FindColour(ui::testing::WaitForSettledScreen(kWidth, kHeight), 0, 0, kWidth, kHeight, kErrorText, 40, 1)
                   .found())
      << "no error drawn";

  // Saving the page with a proxy: config.ini holds it all, the hub's proxy follows.
  main_->set_signaling_proxy("Proxy.example.org:3128");
  EXPECT_TRUE(main_->invoke_apply_signaling_proxy());
  // A second ConfigCenter reads the file from disk, so these checks do not rest on values that
  // config_ holds in memory.
  ConfigCenter reopened(temp_.Path() / "config.ini");
  reopened.Load();
  EXPECT_TRUE(reopened.IsSelfHostedEnabled());
  EXPECT_EQ(reopened.GetSignalServerHost(), "signal.example.org/ws");
  EXPECT_EQ(reopened.GetSignalServerPort(), 7443);
  EXPECT_EQ(reopened.GetSignalingProxy(), "http://proxy.example.org:3128");
  EXPECT_EQ(hub_->get_signaling_proxy(), "http://proxy.example.org:3128");
  EXPECT_EQ(main_->get_signaling_proxy(), "http://proxy.example.org:3128") << "the saved page is refilled";
  // The list covers the whole test, so the order is fixed and the dialog's two OK presses must not
  // have called the host.
  EXPECT_EQ(host_.calls, (std::vector<std::string>{"PersistSettingsFromUi main", "ApplySettingsFromConfig changed",
                                                   "SyncSettingsUi main", "ClearSettingsMark"}));
  // SetUp does not close the settings page, so it is closed here for the next test.
  main_->set_settings_open(false);
}

}  // namespace
}  // namespace brennvale
