// The about overlay, the new-version dialog and the update install
// confirmation under Xvfb: rows into the licence views and back, closing,
// the release-notes card and update button into the new-version dialog,
// its buttons per update state, the status line and the confirmation's keys.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "gui/ui/about_overlay_window.h"
#include "gui/ui_runtime/testing/dialog_test_support.h"
#include "gui/ui_runtime/testing/gallery_test_support.h"
#include "gui/ui_runtime/testing/pointer_moves.h"
#include "gui/ui_runtime/testing/screen_grab.h"
#include "gui/ui_runtime/testing/ui_pump.h"

namespace brennvale::ui {
namespace {

using namespace testing::dialog_tests;

constexpr int kWindowW = 640, kWindowH = 600;
constexpr uint32_t kNewVersionDim = Over(0x14233b45, kWhite);
// The about card: 480 x 520 at (80, 40); its column 24 in, from y 104.
constexpr int kCardX = 80, kCardY = 40, kColumnX = kCardX + 24, kColumnW = 432, kBodyY = kCardY + 64;
constexpr int kCloseX = kCardX + 24 + kColumnW - 14, kCloseY = kCardY + 18 + 14;
// The footer's button row: 32 high, 24 above the card's bottom, OK at its end.
constexpr int kFooterRowY = kCardY + 520 - 24 - 32;
constexpr int kOkX = kCardX + 24 + kColumnW - 40, kOkY = kFooterRowY + 16;
// The licence panel's Back button in the same frame.
constexpr int kBackX = kColumnX + kColumnW - 44, kBackY = kCardY + 520 - 69 + 13 + 16;
// The new-version panel: 480 x 488 at (80, 56); its button row 34 high.
constexpr int kPanelX = 80, kPanelY = 56, kPanelRight = kPanelX + 480 - 24;
constexpr int kPanelRowY = kPanelY + 488 - 24 - 34;

Image Shot() { return testing::WaitForSettledScreen(kWindowW, kWindowH); }
// Runs of one colour down a column, at least `min` long: rows and cards.
std::vector<std::pair<int, int>> Runs(const Image& shot, int x, int y0, int y1, uint32_t rgb, int min = 20) {
  std::vector<std::pair<int, int>> runs;
  int start = -1;
  for (int y = y0; y <= y1; ++y) {
    const bool on = y < y1 && testing::PixelAt(shot, x, y) == rgb;
    if (on && start < 0) start = y;
    if (!on && start >= 0) {
      if (y - start >= min) runs.emplace_back(start, y - 1);
      start = -1;
    }
  }
  return runs;
}
// Widths of the enabled outlined buttons ending `gap` left of `right`,
// walking left.
std::vector<int> OutlinedLeftOf(const Image& shot, int right, int y, int gap = 8) {
  auto border = [&](int x) { return testing::Near(testing::PixelAt(shot, x, y), 0xcbd5e1, 6); };
  std::vector<int> widths;
  while (true) {
    // Layouts place buttons at fractional positions: allow a few pixels more.
    int r = right - gap - 1;
    while (r > right - gap - 4 && !border(r)) --r;
    if (!border(r)) break;
    int l = r - 20;
    while (l > 0 && !border(l)) --l;
    widths.push_back(r - l + 1);
    right = l;
  }
  return widths;
}

class AboutOverlayTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    window_ = testing::ShowDialogWindow<AboutOverlayWindow, GalleryStrings>();
    ASSERT_NE(window_, nullptr);
    window_->global<UiStrings>().set_install_update_confirm(
        "Brennvale will close after downloading the update. Connections and file transfers will be interrupted. "
        "Installation requires system authorization, then Brennvale will restart. Continue?");
  }
  static void TearDownTestSuite() {
    window_.reset();
    PumpFor(milliseconds(20));
  }
  void SetUp() override {
    ASSERT_NE(window_, nullptr);
    urls_.clear();
    update_requests_ = cancels_ = websites_ = homepages_ = confirms_ = 0;
    window_->on_open_url([this](const SharedString& url) { urls_.emplace_back(url); });
    window_->on_update_requested([this] { ++update_requests_; });
    window_->on_cancel_update([this] { ++cancels_; });
    window_->on_open_website([this] { ++websites_; });
    window_->on_open_homepage([this] { ++homepages_; });
    window_->on_confirm_update([this] { ++confirms_; });
    about_closes_ = update_dialog_requests_ = 0;
    // The host's part: the About page goes once it asks to close.
    window_->on_about_close_requested([this] {
      ++about_closes_;
      window_->set_about_open(false);
    });
    window_->on_update_dialog_requested([this] { ++update_dialog_requests_; });
    window_->set_about_open(false);
    // Each case opens on the first page and the app's own row, as the host
    // starts every opening.
    window_->set_about_view(0);
    window_->set_about_component_index(0);
    window_->set_update_dialog_open(false);
    window_->set_update_confirm_visible(false);
    ASSERT_EQ(WaitForPixels({{5, 5, kWhite, "nothing open"}}), "");
    window_->set_app_version_text("1.4.2");
    window_->set_update_available(false);
    window_->set_latest_version_text("");
    window_->set_version_check_state(0);
    window_->set_version_check_status_text("");
    window_->set_update_action_label("Install update");
    window_->set_update_in_progress(false);
    window_->set_update_failed(false);
    window_->set_update_install_available(false);
    window_->set_update_status_text("");
    window_->set_release_note_blocks(std::vector<ReleaseNoteBlock>{});
    window_->set_license_components(std::make_shared<VectorModel<AboutComponent>>(std::vector<AboutComponent>{
        AboutComponent{"brennvale", "Brennvale", "1.4.2", "GPL-3.0", "https://example.invalid/b", {}},
        AboutComponent{"zlib", "zlib", "1.3", "Zlib", "https://example.invalid/z", {}}}));
  }
  void TearDown() override { MovePointer(kWindowW - 2, kWindowH - 2); }

  static void OpenAbout() {
    window_->set_about_open(true);
    ASSERT_EQ(WaitForPixels({{5, 5, kModalDim, "about backdrop"}, {kCloseX, kCloseY - 10, 0xeef2f7, "close button"}}),
              "");
  }
  // The white runs down the column: the product card, then the three rows.
  static std::vector<std::pair<int, int>> WhiteRows(size_t at_least) {
    std::vector<std::pair<int, int>> rows;
    PumpUntil([&] {
      rows = Runs(Shot(), kColumnX + 336, kBodyY, kFooterRowY - 17, kWhite);
      return rows.size() >= at_least;
    });
    return rows;
  }
  static void OpenNewVersionDialog() {
    window_->set_update_dialog_open(true);
    ASSERT_EQ(WaitForPixels({{5, 5, kNewVersionDim, "new-version backdrop"}}), "");
  }
  // The update button (primary, enabled or not) at the end of the dialog's row.
  static Box UpdateButton(const Image& shot) {
    Box b = FindColour(shot, kPanelX, kPanelRowY, kPanelRight, kPanelRowY + 34, kPrimary, 3, 20);
    if (!b.found()) b = FindColour(shot, kPanelX, kPanelRowY, kPanelRight, kPanelRowY + 34, kDisabledPrimary, 4, 20);
    return b;
  }

  static std::shared_ptr<AboutOverlayWindow> window_;
  std::vector<std::string> urls_;
  int update_requests_ = 0, cancels_ = 0, websites_ = 0, homepages_ = 0, confirms_ = 0;
  int about_closes_ = 0, update_dialog_requests_ = 0;
};
std::shared_ptr<AboutOverlayWindow> AboutOverlayTest::window_;

TEST_F(AboutOverlayTest, RowsOpenTheLicenceViewsAndBackStepsToTheDialog) {
  struct Row {
    int row, view;
  } rows[] = {{1, 2}, {2, 1}, {3, 4}};
  OpenAbout();
  SaveShot(Shot(), "about_dialog.png");
  for (const Row& row : rows) {
    SCOPED_TRACE("row " + std::to_string(row.row));
    window_->set_about_component_index(1);
    const std::vector<std::pair<int, int>> white = WhiteRows(4);
    ASSERT_EQ(white.size(), 4u) << "product card and three rows";
    EXPECT_NEAR(white[1].second - white[1].first + 1, 44, 1) << "a one-line row is 44 high";
    ASSERT_TRUE(testing::ClickAt(kColumnX + 100, (white[row.row].first + white[row.row].second) / 2));
    ASSERT_TRUE(PumpUntil([&] { return window_->get_about_view() == row.view; }));
    if (row.view == 2) { EXPECT_EQ(window_->get_about_component_index(), 0) << "the app's own licence"; }
    // The licence panel replaced the dialog: no close button, the Back button.
    EXPECT_EQ(WaitForPixels({{kCloseX, kCloseY - 10, kCardGround, "no close button"}, {5, 5, kModalDim, "backdrop"}}),
              "");
    window_->set_about_component_index(row.view == 2 ? 0 : 1);
    ASSERT_TRUE(testing::ClickAt(kBackX, kBackY));
    ASSERT_TRUE(PumpUntil([&] { return window_->get_about_view() == 0; }));
    EXPECT_EQ(WaitForPixels({{kCloseX, kCloseY - 10, 0xeef2f7, "the dialog is back"}}), "");
  }
  // From the document text two steps lead back: 3 -> 2 -> 1 with another row.
  window_->set_about_view(3);
  ASSERT_TRUE(testing::ClickAt(kBackX, kBackY));
  ASSERT_TRUE(PumpUntil([&] { return window_->get_about_view() == 2; }));
  ASSERT_TRUE(testing::ClickAt(kBackX, kBackY));
  ASSERT_TRUE(PumpUntil([&] { return window_->get_about_view() == 1; }));
  EXPECT_TRUE(window_->get_about_open());
}

TEST_F(AboutOverlayTest, SponsorSectionComesAndGoesWithTheSponsorsAndLinksOut) {
  window_->global<SponsorDirectory>().set_sponsors(std::vector<Sponsor>{});
  OpenAbout();
  const std::vector<std::pair<int, int>> without = WhiteRows(4);
  ASSERT_EQ(without.size(), 4u);
  // Without a picture the row titles start 14 in: dark text from x 119.
  const Image plain = Shot();
  const Box title = FindColour(plain, kColumnX, without[1].first, kColumnX + 200, without[1].second, 0x111827, 60, 1);
  ASSERT_TRUE(title.found());
  EXPECT_NEAR(title.left, kColumnX + 1 + 14, 2);
  // One sponsor adds its tile between the product card and the notices.
  window_->global<SponsorDirectory>().set_sponsors(
      std::vector<Sponsor>{{"Alpine Studio", {}, "https://alpine.example"}});
  std::vector<std::pair<int, int>> with;
  ASSERT_TRUE(PumpUntil([&] {
    with = WhiteRows(5);
    return with.size() == 5;
  }));
  EXPECT_GT(with[4].first, without[3].first) << "the rows move down";
  ASSERT_TRUE(testing::ClickAt(kColumnX + 100, (with[1].first + with[1].second) / 2));
  ASSERT_TRUE(PumpUntil([&] { return urls_.size() == 1; }));
  EXPECT_EQ(urls_[0], "https://alpine.example");
  // Emptying the model removes the section at once.
  window_->global<SponsorDirectory>().set_sponsors(std::vector<Sponsor>{});
  EXPECT_TRUE(PumpUntil([&] { return WhiteRows(4) == without; }));
}

TEST_F(AboutOverlayTest, CloseAndOkAskToCloseTheBackdropOnlyTakesTheFocus) {
  OpenAbout();
  ASSERT_TRUE(testing::ClickAt(20, 20));
  ASSERT_TRUE(PumpUntil([&] { return window_->get_window_key_scope_focused(); }));
  EXPECT_EQ(about_closes_, 0) << "the backdrop never closes";
  ASSERT_TRUE(MovePointer(kCloseX, kCloseY));
  EXPECT_EQ(WaitForPixels({{kCloseX, kCloseY - 10, 0xe2e8f0, "hovered close button"}}), "");
  ASSERT_TRUE(testing::ClickAt(kCloseX, kCloseY));
  ASSERT_TRUE(PumpUntil([&] { return about_closes_ == 1; }));
  EXPECT_EQ(WaitForPixels({{5, 5, kWhite, "closed"}}), "");
  OpenAbout();
  EXPECT_EQ(WaitForPixels({{kOkX, kOkY - 12, kPrimary, "OK", 3}}), "");
  ASSERT_TRUE(testing::ClickAt(kOkX, kOkY));
  ASSERT_TRUE(PumpUntil([&] { return about_closes_ == 2; }));
}

TEST_F(AboutOverlayTest, VersionLineAndTheVersionCheckNoteColours) {
  struct Row {
    int state;
    uint32_t colour;
  } rows[] = {{4, 0xb3261e}, {5, 0xb3261e}, {2, 0x22c55e}, {1, 0x64748b}, {3, 0x64748b}};
  window_->set_version_check_status_text("Check failed. Please try again later.");
  OpenAbout();
  for (const Row& row : rows) {
    SCOPED_TRACE("state " + std::to_string(row.state));
    window_->set_version_check_state(row.state);
    Image shot;
    EXPECT_TRUE(PumpUntil([&] {
      shot = Shot();
      return FindColour(shot, kColumnX, kFooterRowY - 40, kColumnX + kColumnW, kFooterRowY - 8, row.colour, 30, 1)
          .found();
    }));
  }
  // Without a note the button row follows the divider directly: the rows move down.
  const std::vector<std::pair<int, int>> with_note = WhiteRows(4);
  window_->set_version_check_status_text("");
  std::vector<std::pair<int, int>> without;
  ASSERT_TRUE(PumpUntil([&] {
    without = WhiteRows(4);
    return !without.empty() && without == with_note;
  })) << "the body keeps its rows";
}

// The product card shows the application's logo, the monitor on blue the
// sidebar shows: its screen is the darker #1E40AF.
TEST_F(AboutOverlayTest, TheProductCardShowsTheApplicationsLogo) {
  OpenAbout();
  // The 32 px logo, 12 px into the card at the column's top, 8 px down.
  constexpr int kLogoX = kColumnX + 12, kLogoY = kBodyY + 8;
  Image shot;
  EXPECT_TRUE(PumpUntil([&] {
    shot = Shot();
    return FindColour(shot, kLogoX, kLogoY, kLogoX + 32, kLogoY + 32, 0x2563eb, 24, 4).found();
  })) << "the logo in its place";
  const Box screen = FindColour(shot, kLogoX, kLogoY, kLogoX + 32, kLogoY + 32, 0x1e40af, 6, 6);
  ASSERT_TRUE(screen.found()) << "the monitor's screen";
  EXPECT_GT(screen.cx(), kLogoX + 10);
  EXPECT_LT(screen.cx(), kLogoX + 22);
}

TEST_F(AboutOverlayTest, ReleaseNotesCardAndTheUpdateButtonOpenTheNewVersionDialog) {
  window_->set_update_available(true);
  window_->set_latest_version_text("2.0.1");
  window_->set_update_dialog_open(false);
  OpenAbout();
  Image shot = Shot();
  SaveShot(shot, "about_with_update.png");
  // The card under the product card, its link blue, the button at its end.
  const std::vector<std::pair<int, int>> card = Runs(shot, kColumnX + 4, kBodyY, kFooterRowY, 0xe8ecf2, 30);
  ASSERT_EQ(card.size(), 1u);
  ASSERT_TRUE(FindColour(shot, kColumnX + 12, card[0].first, kColumnX + 200, card[0].second, kPrimary, 30, 1).found());
  ASSERT_TRUE(testing::ClickAt(kColumnX + 40, (card[0].first + card[0].second) / 2));
  ASSERT_TRUE(PumpUntil([&] { return update_dialog_requests_ == 1; }));
  // What the main window opens and closes then is its own test.
  EXPECT_EQ(about_closes_, 0);
  EXPECT_EQ(update_requests_, 0) << "the card only asks for the dialog";
  // The Release notes button does the same.
  ASSERT_TRUE(testing::ClickAt(kColumnX + kColumnW - 12 - 58, (card[0].first + card[0].second) / 2));
  ASSERT_TRUE(PumpUntil([&] { return update_dialog_requests_ == 2; }));
  // The update button left of OK asks for the update first.
  OpenAbout();
  shot = Shot();
  const Box update = FindColour(shot, kColumnX, kFooterRowY, kOkX - 48, kFooterRowY + 32, kPrimary, 3, 20);
  ASSERT_TRUE(update.found());
  EXPECT_NEAR(update.right, kOkX - 40 - 8 - 1, 2) << "8 left of OK";
  window_->set_update_in_progress(true);
  EXPECT_EQ(WaitForPixels({{update.left + 4, update.top + 3, kDisabledPrimary, "dimmed", 4}}), "");
  ASSERT_TRUE(testing::ClickAt(update.cx(), update.cy()));
  PumpFor(milliseconds(150));
  EXPECT_EQ(update_requests_, 0);
  EXPECT_TRUE(window_->get_about_open());
  window_->set_update_in_progress(false);
  ASSERT_TRUE(testing::ClickAt(update.cx(), update.cy()));
  ASSERT_TRUE(PumpUntil([&] { return update_requests_ == 1 && update_dialog_requests_ == 3; }));
}

TEST_F(AboutOverlayTest, NewVersionButtonsFollowTheUpdateState) {
  struct Row {
    bool failed, installable, in_progress;
    const char* label;
    bool download;  // after a failed in-place update, left of the update button
  } rows[] = {
      {false, false, false, "Download", false},
      {false, true, false, "Install update", false},
      {true, false, false, "Download", false},
      {true, true, false, "Retry update", true},
      {true, true, true, "Install update", true},
  };
  window_->set_latest_version_text("2.0.1");
  OpenNewVersionDialog();
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.label) + (row.in_progress ? " in progress" : ""));
    window_->set_update_failed(row.failed);
    window_->set_update_install_available(row.installable);
    window_->set_update_in_progress(row.in_progress);
    window_->set_update_action_label(row.label);
    // Enabled outlined buttons left of the update button: Later, and
    // Download unless it is dimmed with the update button.
    const size_t outlined_expected = row.in_progress ? 0 : row.download ? 2 : 1;
    Image shot;
    Box update;
    std::vector<int> outlined;
    EXPECT_TRUE(PumpUntil([&] {
      shot = Shot();
      update = UpdateButton(shot);
      outlined = OutlinedLeftOf(shot, update.left, kPanelRowY + 17);
      return update.found() && update.right >= kPanelRight - 3 && outlined.size() == outlined_expected;
    })) << outlined.size() << " outlined buttons";
    EXPECT_GE(update.right - update.left + 1, 109) << "at least 110 wide";
    EXPECT_EQ(testing::Near(testing::PixelAt(shot, update.left + 10, kPanelRowY + 3), kPrimary, 3), !row.in_progress);
    if (!outlined.empty()) { EXPECT_NEAR(outlined.back(), 88, 2) << "Later"; }
    if (outlined.size() == 2) { EXPECT_GE(outlined[0], 109) << "Download"; }
    if (row.in_progress) {
      SaveShot(shot, "new_version_in_progress.png");
      // The dimmed Download's pale outline 8 left of the update button.
      bool dimmed_outline = false;
      for (int x = update.left - 12; x < update.left - 7; ++x) {
        dimmed_outline |= testing::Near(testing::PixelAt(shot, x, kPanelRowY + 17), Over(0xe2e8f073, kWhite), 2) &&
                          testing::PixelAt(shot, x, kPanelRowY + 17) != kWhite;
      }
      EXPECT_TRUE(dimmed_outline);
    }
  }
  // Download opens the web site; not while an update is prepared.
  Image shot = Shot();
  const Box update = UpdateButton(shot);
  const int download_x = update.left - 8 - 55;
  ASSERT_TRUE(testing::ClickAt(download_x, kPanelRowY + 17));
  PumpFor(milliseconds(150));
  EXPECT_EQ(websites_, 0);
  window_->set_update_in_progress(false);
  ASSERT_EQ(WaitForPixels({{update.left + 10, kPanelRowY + 3, kPrimary, "enabled", 3}}), "");
  ASSERT_TRUE(testing::ClickAt(download_x, kPanelRowY + 17));
  ASSERT_TRUE(PumpUntil([&] { return websites_ == 1; }));
  ASSERT_TRUE(testing::ClickAt(update.cx(), update.cy()));
  ASSERT_TRUE(PumpUntil([&] { return update_requests_ == 1; }));
  EXPECT_TRUE(window_->get_update_dialog_open()) << "the application decides what comes next";
  // Later cancels the updater, then closes for good.
  ASSERT_TRUE(MovePointer(kWindowW - 2, kWindowH - 2));
  shot = Shot();
  const std::vector<int> outlined = OutlinedLeftOf(shot, UpdateButton(shot).left, kPanelRowY + 17);
  ASSERT_EQ(outlined.size(), 2u);
  ASSERT_TRUE(testing::ClickAt(UpdateButton(shot).left - 8 - outlined[0] - 8 - 44, kPanelRowY + 17));
  ASSERT_TRUE(PumpUntil([&] { return !window_->get_update_dialog_open(); }));
  EXPECT_EQ(cancels_, 1);
  EXPECT_EQ(WaitForPixels({{5, 5, kWhite, "closed"}}), "");
}

TEST_F(AboutOverlayTest, NewVersionNotesStatusLineLinkAndReleaseNotesDialog) {
  window_->set_latest_version_text("2.0.1");
  window_->set_release_note_blocks(
      std::vector<ReleaseNoteBlock>{{{BodyRun{"Faster start-up", ""}}, false}, {{BodyRun{"Fixes", ""}}, true}});
  OpenNewVersionDialog();
  Image shot = Shot();
  SaveShot(shot, "new_version_dialog.png");
  const int box_h = window_->get_notes_box_height();
  EXPECT_NEAR(box_h, 281, 2) << "488 high panel without a status line";
  // The rows draw dark text inside the notes box.
  EXPECT_TRUE(FindColour(shot, kPanelX + 36, kPanelY + 24 + 50 + 16 + 26 + 12, kPanelX + 300, kPanelY + 24 + 50 + 16 + 26 +
                         60, 0x111827, 40, 1).found());
  // A status line shrinks the notes box by its height and 16.
  window_->set_update_status_text("Downloading the update…");
  ASSERT_TRUE(PumpUntil([&] { return window_->get_notes_box_height() < box_h - 16; }));
  EXPECT_GT(window_->get_notes_box_height(), box_h - 16 - 20);
  window_->set_update_status_text("");
  ASSERT_TRUE(PumpUntil([&] { return window_->get_notes_box_height() == box_h; }));
  // The website link at the end of the version row.
  ASSERT_TRUE(testing::ClickAt(kPanelRight - 30, kPanelY + 24 + 30 + 10));
  ASSERT_TRUE(PumpUntil([&] { return homepages_ == 1; }));
  // The backdrop takes the focus and keeps the dialog.
  ASSERT_TRUE(testing::ClickAt(20, 20));
  ASSERT_TRUE(PumpUntil([&] { return window_->get_window_key_scope_focused(); }));
  EXPECT_EQ(WaitForPixels({{5, 5, kNewVersionDim, "still shown"}}), "");
  EXPECT_TRUE(window_->get_update_dialog_open());
}

TEST_F(AboutOverlayTest, InstallConfirmationFocusKeysAndTheInstallRule) {
  window_->set_update_install_available(true);
  window_->set_update_confirm_visible(true);
  ASSERT_EQ(WaitForPixels({{5, 5, kConfirmDim, "confirmation backdrop"}}), "");
  ASSERT_TRUE(PumpUntil([&] { return window_->get_confirm_cancel_focused(); })) << "Cancel has the keys at once";
  Image shot = Shot();
  SaveShot(shot, "update_confirm.png");
  const Box card = FindColour(shot, 0, 0, kWindowW, kWindowH, kWhite, 0, 300);
  ASSERT_TRUE(card.found());
  EXPECT_NEAR(card.right - card.left + 3, 440, 2);
  const Box install = FindColour(shot, card.left, card.bottom - 70, card.right, card.bottom, kPrimary, 3, 20);
  ASSERT_TRUE(install.found());
  EXPECT_NEAR(install.right, card.right + 1 - 24, 2);
  EXPECT_GE(install.right - install.left + 1, 112);
  const std::vector<int> cancel = OutlinedLeftOf(shot, install.left, install.cy());
  ASSERT_EQ(cancel.size(), 1u);
  EXPECT_NEAR(cancel[0], 112, 1);
  // Tab to Install and back, without the focus indication.
  ASSERT_TRUE(MovePointer(20, 20));
  ASSERT_TRUE(testing::FocusWindowUnderPointer());
  ASSERT_TRUE(testing::PressKey("Tab"));
  ASSERT_TRUE(PumpUntil([&] { return window_->get_confirm_install_focused(); }));
  ASSERT_TRUE(testing::PressKey("Tab"));
  ASSERT_TRUE(PumpUntil([&] { return window_->get_confirm_cancel_focused(); }));
  // Return on Cancel closes without installing.
  ASSERT_TRUE(testing::PressKey("Return"));
  ASSERT_TRUE(PumpUntil([&] { return !window_->get_update_confirm_visible(); }));
  EXPECT_EQ(confirms_, 0);
  // Return on Install asks the application, which closes the dialog.
  window_->set_update_confirm_visible(true);
  ASSERT_TRUE(PumpUntil([&] { return window_->get_confirm_cancel_focused(); }));
  ASSERT_TRUE(testing::PressKey("Tab"));
  ASSERT_TRUE(PumpUntil([&] { return window_->get_confirm_install_focused(); }));
  ASSERT_TRUE(testing::PressKey("Return"));
  ASSERT_TRUE(PumpUntil([&] { return confirms_ == 1; }));
  EXPECT_TRUE(window_->get_update_confirm_visible());
  // While an update runs Install is dimmed, gives up the keys and takes no click.
  window_->set_update_in_progress(true);
  ASSERT_TRUE(PumpUntil([&] { return window_->get_confirm_cancel_focused(); }));
  EXPECT_EQ(WaitForPixels({{install.left + 6, install.cy(), kDisabledPrimary, "dimmed Install", 4}}), "");
  // Tab, Return and Space and a click all leave it inert.
  ASSERT_TRUE(testing::PressKey("Tab"));
  ASSERT_TRUE(testing::PressKey("Return"));
  PumpFor(milliseconds(150));
  EXPECT_EQ(confirms_, 1);
  window_->set_update_confirm_visible(true);
  ASSERT_TRUE(PumpUntil([&] { return window_->get_update_confirm_visible(); }));
  ASSERT_TRUE(testing::ClickAt(install.cx(), install.cy()));
  ASSERT_TRUE(testing::PressKey("space"));
  PumpFor(milliseconds(150));
  EXPECT_EQ(confirms_, 1);
  // A click on the card or the backdrop does nothing; Escape closes.
  ASSERT_TRUE(testing::ClickAt(20, 20));
  ASSERT_TRUE(testing::ClickAt(card.left + 10, card.top + 10));
  PumpFor(milliseconds(100));
  EXPECT_TRUE(window_->get_update_confirm_visible());
  ASSERT_TRUE(testing::PressKey("Escape"));
  ASSERT_TRUE(PumpUntil([&] { return !window_->get_update_confirm_visible(); }));
  EXPECT_EQ(confirms_, 1);
}

}  // namespace
}  // namespace brennvale::ui
