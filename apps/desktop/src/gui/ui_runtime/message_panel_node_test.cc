// The message panel placed as the main window's message dialog places
// it, driven by real pointer and key input under Xvfb and checked on the
// screen at the positions its layout gives.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "gui/ui/message_panel_window.h"
#include "gui/ui_runtime/testing/screen_grab.h"
#include "gui/ui_runtime/testing/ui_pump.h"

namespace brennvale::ui {
namespace {

using testing::Box;
using testing::FindColour;
using testing::PumpFor;
using testing::PumpUntil;
using testing::RunXdotool;
using testing::WaitForPixels;

// 640 x 448 window: the panel is 592 x 400 at (24, 24); its body starts 64 px
// down, the list 8 px inside the body, the detail area 209 px in, 16 px down.
constexpr int kPanelX = 24, kPanelY = 24;
// These come to (48, 88) for the body, (56, 96) for the list, (257, 104) for the detail area, 319
// px wide, and (578, 56) for the centre of the close button. A change of the panel's layout has to
// be carried over here.
constexpr int kBodyX = kPanelX + 24, kBodyY = kPanelY + 64;
constexpr int kListX = kBodyX + 8, kListY = kBodyY + 8;
constexpr int kDetailX = kBodyX + 209, kDetailY = kBodyY + 16, kDetailW = 592 - 273;
constexpr int kCloseX = kPanelX + 592 - 24 - 14, kCloseY = kPanelY + 18 + 14;

std::string S(int v) { return std::to_string(v); }
int RowTop(int i) { return kListY + i * 74; }

using Pair = std::tuple<std::string, std::string>;

// One window is shared by the whole suite, while each test gets its own fixture object and its own
// record of callbacks. What a test leaves in the window reaches the next one unless SetUp writes
// it again.
class MessagePanelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_NE(InstalledNodeRuntime(), nullptr);
    window_ = MessagePanelWindow::create();
    ASSERT_NE(window_, nullptr);
    // This pixel, (34, 29) on the panel's face, is the marker used throughout: 0xF8FAFC is the
    // open panel, white is no panel, and a darker shade is the panel under the delete question's
    // backdrop.
    ASSERT_TRUE(testing::ShowAtOrigin(*window_, {kPanelX + 10, kPanelY + 5, 0xF8FAFC, "panel"}));
  }
  static void TearDownTestSuite() {
    window_.reset();
    PumpFor(std::chrono::milliseconds(20));
  }
  void SetUp() override {
    ASSERT_NE(window_, nullptr);
    selected_.clear();
    deleted_.clear();
    links_.clear();
    load_more_ = mark_all_ = 0;
    // The lambdas capture this fixture, which lives for one test, so they are registered anew each
    // time in place of those from the test before.
    window_->on_announcement_selected([this](const SharedString& id, const SharedString& rev) { selected_.emplace_back(id, rev); });
    window_->on_delete_announcement([this](const SharedString& id, const SharedString& rev) { deleted_.emplace_back(id, rev); });
    window_->on_open_announcement_link([this](const SharedString& url) { links_.push_back(url); });
    window_->on_load_more_announcements([this] { ++load_more_; });
    window_->on_mark_all_announcements_read([this] { ++mark_all_; });
    window_->set_messages_open(false);
    // Rows 11 and 13 are unread and 12 is read, matching the unread count of 2. Three rows against
    // a total of 3 make the list complete, so the paging timer has nothing to ask for.
    window_->set_announcements(std::make_shared<VectorModel<AnnouncementItem>>(std::vector<AnnouncementItem>{
        {"11", "2", "Maintenance window", "2026-12-01 10:00", false},
        {"12", "1", "New release", "2026-11-20 08:30", true},
        {"13", "5", "Survey", "2026-11-02 17:45", false},
    }));
    window_->set_announcement_unread_count(2);
    window_->set_announcement_total_count(3);
    window_->set_announcements_ready(true);
    window_->set_announcements_loading(false);
    window_->set_announcements_load_failed(false);
    window_->set_signal_online(true);
    window_->set_announcement_delete_failed(false);
    window_->set_announcement_read_save_failed(false);
    Select("", "", "", {});
    // The panel must be seen to go before it is opened again: without this wait the next check
    // could pass on the old panel's pixel, before the closing had any effect.
    ASSERT_EQ(WaitForPixels({{kPanelX + 10, kPanelY + 5, 0xFFFFFF, "no panel"}}), "");
    window_->set_messages_open(true);
    ASSERT_EQ(WaitForPixels({{kPanelX + 10, kPanelY + 5, 0xF8FAFC, "panel"}}), "");
  }
  // (635, 445) is inside the 640 x 448 window but beyond the panel, which ends at (616, 424), so
  // no hover colour is carried into the next test.
  void TearDown() override { RunXdotool({"mousemove", "635", "445"}); }

  // Plays the application's part: a click in the panel only reports the choice, and these
  // properties then open the announcement. An empty id clears the date and the read flag as well.
  void Select(const std::string& id, const std::string& rev, const std::string& title, std::vector<BodyRun> body) {
    window_->set_selected_announcement_id(id);
    window_->set_selected_announcement_revision(rev);
    window_->set_selected_announcement_title(title);
    window_->set_selected_announcement_updated_at(id.empty() ? "" : "2026-12-01 10:00");
    window_->set_selected_announcement_read(!id.empty());
    window_->set_selected_announcement_body(std::make_shared<VectorModel<BodyRun>>(body));
  }
  static Image Shot() { return testing::WaitForSettledScreen(640, 448); }
  // The reader's delete button, at the top right of its content column.
  static constexpr int kDeleteX = kDetailX + kDetailW - 12 - 14, kDeleteY = kDetailY + 14;

  static std::shared_ptr<MessagePanelWindow> window_;
  std::vector<Pair> selected_, deleted_;
  std::vector<std::string> links_;
  int load_more_ = 0, mark_all_ = 0;
};
std::shared_ptr<MessagePanelWindow> MessagePanelTest::window_;

TEST_F(MessagePanelTest, RowsShowUnreadDotsAndTheBadgeAndChooseAnnouncements) {
  const int dot_x = kListX + 166 - 12;
  Image shot;
  // The dots are probed at x 210, 19 px below each row's top. The backdrop is probed 4 px into the
  // body, in the 8 px margin left of the list, where no row covers it.
  EXPECT_EQ(WaitForPixels({{dot_x, RowTop(0) + 19, 0x2563EB, "unread dot"},
                           {dot_x, RowTop(1) + 19, 0xFFFFFF, "no dot on a read row"},
                           {dot_x, RowTop(2) + 19, 0x2563EB, "unread dot"},
                           {kBodyX + 4, kBodyY + 300, 0xE8ECF2, "list backdrop"}},
                          &shot),
            "");
  if (const char* dir = std::getenv("BV_UI_SCREENSHOT_DIR")) {
    EXPECT_TRUE(testing::WritePng(Shot(), std::string(dir) + "/message_panel.png"));
  }
  EXPECT_TRUE(FindColour(Shot(), kPanelX + 24, kPanelY + 18, kPanelX + 300, kPanelY + 46, 0xE8EFFF).found()) << "badge";
  EXPECT_TRUE(FindColour(Shot(), kDetailX, kDetailY, kDetailX + kDetailW, kDetailY + 200, 0x64748B, 40, 1).found())
      << "the selection prompt";
  ASSERT_TRUE(testing::ClickAt(kListX + 60, RowTop(1) + 30));
  ASSERT_TRUE(PumpUntil([&] { return selected_.size() == 1; }));
  EXPECT_EQ(selected_[0], (Pair{"12", "1"}));
  // The application opens it: the row turns blue, the reader replaces the prompt.
  ASSERT_TRUE(RunXdotool({"mousemove", "635", "445"}));
  Select("12", "1", "New release", {{"Version 2 is out. ", ""}, {"Release notes", "https://example.invalid/notes"}});
  // Rows 11 and 13 stay unread in the model, yet the badge has to go: it follows this count and
  // not the rows.
  window_->set_announcement_unread_count(0);
  EXPECT_EQ(WaitForPixels({{kListX + 60, RowTop(1) + 4, 0xDBEAFE, "selected row"},
                           {kDeleteX - 11, kDeleteY, 0xEEF2F7, "reader's delete button"}}),
            "");
  EXPECT_FALSE(FindColour(Shot(), kPanelX + 24, kPanelY + 18, kPanelX + 300, kPanelY + 46, 0xE8EFFF).found())
      << "no badge without unread announcements";
}

TEST_F(MessagePanelTest, ReaderLinksRaiseOpenLink) {
  Select("11", "2", "Maintenance window", {{"The service pauses tonight. Details: ", ""}, {"status page", "https://example.invalid/status"}});
  Box link;
  ASSERT_TRUE(PumpUntil([&] {
    link = FindColour(Shot(), kDetailX, kDetailY + 40, kDetailX + kDetailW, kDetailY + 280, 0x2563EB, 40, 1);
    return link.found();
  })) << "the blue link run";
  // Plain text does nothing; the link reports its target.
  ASSERT_TRUE(testing::ClickAt(kDetailX + 4, link.top - 10));
  ASSERT_TRUE(testing::ClickAt(link.left + 4, link.cy()));
  ASSERT_TRUE(PumpUntil([&] { return links_.size() == 1; }));
  // Had the click on plain text reported anything, its entry would come first and fail here.
  EXPECT_EQ(links_[0], "https://example.invalid/status");
  // Retry shows while the catalogue failed and the service is online.
  window_->set_announcements_load_failed(true);
  // The link's earlier place is the reference: once the blue run is at least 40 px lower, the
  // Retry button has been laid out above the body and can be clicked.
  ASSERT_TRUE(PumpUntil([&] {
    const Box moved = FindColour(Shot(), kDetailX, kDetailY + 40, kDetailX + kDetailW, kDetailY + 280, 0x2563EB, 40, 1);
    return moved.found() && moved.top >= link.top + 40;
  })) << "the Retry button pushes the body down";
  ASSERT_TRUE(testing::ClickAt(kDetailX + 44, link.top - 8));
  ASSERT_TRUE(PumpUntil([&] { return selected_.size() == 1; }));
  // Retry arrives through the selection callback, with the id and revision of the announcement
  // that is already open.
  EXPECT_EQ(selected_[0], (Pair{"11", "2"}));
}

TEST_F(MessagePanelTest, DeleteAsksFirstAndEscapeClosesOnlyTheQuestion) {
  Select("13", "5", "Survey", {{"Tell us what you think.", ""}});
  EXPECT_EQ(WaitForPixels({{kDeleteX - 11, kDeleteY, 0xEEF2F7, "delete button"}}), "");
  ASSERT_TRUE(RunXdotool({"mousemove", S(kDeleteX), S(kDeleteY)}));
  EXPECT_EQ(WaitForPixels({{kDeleteX - 11, kDeleteY, 0xF04438, "hovered delete button"}}), "");
  ASSERT_TRUE(testing::ClickAt(kDeleteX, kDeleteY));
  // The panel's face darkens under the question's backdrop.
  const uint32_t dimmed = 0xB2B6BD;
  ASSERT_EQ(WaitForPixels({{kPanelX + 10, kPanelY + 5, dimmed, "dimmed panel", 6}}), "");
  Image shot = Shot();
  if (const char* dir = std::getenv("BV_UI_SCREENSHOT_DIR")) {
    EXPECT_TRUE(testing::WritePng(shot, std::string(dir) + "/message_panel_delete.png"));
  }
  // Escape closes only the question; a second one asks to close the panel.
  const int closes = window_->get_close_requests();
  // X delivers keys to the window that has the focus, so it is set first, while the pointer still
  // rests on the delete button.
  ASSERT_TRUE(testing::FocusWindowUnderPointer());
  ASSERT_TRUE(testing::PressKey("Escape"));
  // This colour proves two things: the backdrop has gone, and the panel is still there, since a
  // closed panel would leave white.
  ASSERT_EQ(WaitForPixels({{kPanelX + 10, kPanelY + 5, 0xF8FAFC, "question gone"}}), "");
  EXPECT_TRUE(deleted_.empty());
  EXPECT_EQ(window_->get_close_requests(), closes);

  // Delete confirms with the pending id and revision.
  ASSERT_TRUE(testing::ClickAt(kDeleteX, kDeleteY));
  Box confirm;
  ASSERT_TRUE(PumpUntil([&] {
    confirm = FindColour(Shot(), kPanelX + 100, kPanelY + 100, kPanelX + 500, kPanelY + 350, 0x2563EB);
    return confirm.found();
  })) << "the Delete button";
  ASSERT_TRUE(testing::ClickAt(confirm.cx(), confirm.cy()));
  ASSERT_TRUE(PumpUntil([&] { return deleted_.size() == 1; }));
  EXPECT_EQ(deleted_[0], (Pair{"13", "5"}));
  // The second Escape has to wait until the question has left the screen; sent earlier, it could
  // still be taken by the question.
  ASSERT_EQ(WaitForPixels({{kPanelX + 10, kPanelY + 5, 0xF8FAFC, "question gone"}}), "");
  ASSERT_TRUE(testing::PressKey("Escape"));
  ASSERT_TRUE(PumpUntil([&] { return window_->get_close_requests() == closes + 1; }));
}

TEST_F(MessagePanelTest, MarkAllReadOnlyWhileItCan) {
  // The button is the header's outline left of the close button.
  Box button;
  // The search ends at x 564, the left edge of the close button, so nothing of that button can be
  // taken for this one.
  ASSERT_TRUE(PumpUntil([&] {
    button = FindColour(Shot(), kPanelX + 200, kPanelY + 18, kCloseX - 14, kPanelY + 46, 0xCBD5E1);
    return button.found();
  }));
  ASSERT_TRUE(testing::ClickAt(button.cx(), button.cy()));
  ASSERT_TRUE(PumpUntil([&] { return mark_all_ == 1; }));
  // Loading: the status text shows and the button is disabled.
  window_->set_announcements_loading(true);
  ASSERT_TRUE(PumpUntil([&] { return FindColour(Shot(), button.left, button.top, button.right, button.bottom, 0xF1F5F9).found(); }));
  ASSERT_TRUE(testing::ClickAt(button.cx(), button.cy()));
  const int closes = window_->get_close_requests();
  // This click serves as a marker: input arrives in order, so once the close request is counted,
  // the click on the disabled button has been handled too, and mark_all_ can be checked without a
  // fixed wait.
  ASSERT_TRUE(testing::ClickAt(kCloseX, kCloseY));
  ASSERT_TRUE(PumpUntil([&] { return window_->get_close_requests() == closes + 1; }));
  EXPECT_EQ(mark_all_, 1) << "a disabled button reports nothing";
}

TEST_F(MessagePanelTest, PlaceholdersForEmptyOfflineAndLoading) {
  window_->set_announcements(std::make_shared<VectorModel<AnnouncementItem>>());
  window_->set_announcement_total_count(0);
  window_->set_announcement_unread_count(0);
  const int body_mid_y = kBodyY + 156;
  // The empty catalogue: the message across the body, no backdrop.
  ASSERT_TRUE(PumpUntil([&] { return FindColour(Shot(), kBodyX + 150, body_mid_y - 12, kBodyX + 400, body_mid_y + 12, 0x64748B, 40, 1).found(); }));
  EXPECT_EQ(testing::PixelAt(Shot(), kBodyX + 4, kBodyY + 300), 0xFFFFFFu) << "no backdrop";
  // Each case gives one reason why an empty list does not mean there are no announcements: the
  // service is offline, the catalogue is still loading, or loading it failed.
  struct Row {
    bool online, loading, failed;
  } rows[] = {{false, false, false}, {true, true, false}, {true, false, true}};
  for (const Row& row : rows) {
    window_->set_signal_online(row.online);
    window_->set_announcements_loading(row.loading);
    window_->set_announcements_load_failed(row.failed);
    ASSERT_TRUE(PumpUntil([&] { return !FindColour(Shot(), kBodyX + 150, body_mid_y - 12, kBodyX + 400, body_mid_y + 12, 0x64748B, 40, 1).found(); }))
        << "no empty message: online " << row.online << " loading " << row.loading << " failed " << row.failed;
    // While loading the header says so left of the buttons.
    const bool status = FindColour(Shot(), kPanelX + 200, kPanelY + 18, kPanelX + 420, kPanelY + 46, 0x64748B, 40, 1).found();
    EXPECT_EQ(status, row.loading);
  }
}

TEST_F(MessagePanelTest, PagingTimerAsksUntilTheListIsComplete) {
  window_->set_announcement_total_count(10);
  // Three rows of a stated ten leave the list short. Two requests are awaited because one alone
  // would not show that the timer repeats.
  ASSERT_TRUE(PumpUntil([&] { return load_more_ >= 2; })) << "a short list keeps asking";
  window_->set_announcement_total_count(3);
  // Lets a request already due arrive before the count is taken, so that the 350 ms after it
  // measure only new ones.
  PumpFor(std::chrono::milliseconds(250));
  const int stopped = load_more_;
  PumpFor(std::chrono::milliseconds(350));
  EXPECT_EQ(load_more_, stopped) << "a complete list stops the timer";
  // The list is short again, but no events are pumped before the service goes offline, so the
  // timer gets no turn in between and the old count must still hold.
  window_->set_announcement_total_count(10);
  window_->set_signal_online(false);
  PumpFor(std::chrono::milliseconds(350));
  EXPECT_EQ(load_more_, stopped) << "no paging while offline";
}

TEST_F(MessagePanelTest, BannerPushesTheBodyDownDeleteFailureFirst) {
  window_->set_announcement_read_save_failed(true);
  window_->set_announcement_delete_failed(true);
  ASSERT_EQ(WaitForPixels({{kBodyX + 4, kBodyY + 4, 0xFEF2F2, "banner"}}), "");
  // The body starts below the banner now: its backdrop has moved down.
  const Image shot = Shot();
  // Walks down x 52 from the body's top at y 88 to the first backdrop pixel, which the banner
  // should have pushed below y 118.
  int backdrop_top = kBodyY;
  while (backdrop_top < kBodyY + 100 && testing::PixelAt(shot, kBodyX + 4, backdrop_top) != 0xE8ECF2) ++backdrop_top;
  EXPECT_GT(backdrop_top, kBodyY + 30);
  window_->set_announcement_delete_failed(false);
  // Both failures give the same banner colour, so the next check could pass at once on the old
  // picture; this pause lets the change be drawn first.
  PumpFor(std::chrono::milliseconds(50));
  EXPECT_EQ(WaitForPixels({{kBodyX + 4, kBodyY + 4, 0xFEF2F2, "the save failure's banner"}}), "");
  window_->set_announcement_read_save_failed(false);
  // This point, at y 118, was above the backdrop while a banner showed, so finding the backdrop
  // there means the body has moved up again.
  EXPECT_EQ(WaitForPixels({{kBodyX + 4, kBodyY + 30, 0xE8ECF2, "backdrop back at the top"}}), "");
}

}  // namespace
}  // namespace brennvale::ui
