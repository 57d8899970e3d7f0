// The notice toast and the code field in a test window that hosts them the
// way the main window does, driven by real pointer and key input under Xvfb
// and checked on the screen.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "gui/ui/notice_and_code_window.h"
#include "gui/ui_runtime/testing/screen_grab.h"
#include "gui/ui_runtime/testing/ui_pump.h"

namespace brennvale::ui {
namespace {

using testing::FindColour;
using testing::PumpFor;
using testing::PumpUntil;
using testing::RunXdotool;
using testing::WaitForPixels;

// 480 x 240 window: the notice is centred at y 16, 64 px high; the fields
// are 164 px wide at x 24 (36 px high) and x 240 (38 px high), at y 120.
constexpr int kWindowW = 480, kWindowH = 240;
constexpr int kNoticeY = 16, kNoticeMid = kNoticeY + 32;
constexpr int kFirstX = 24, kSecondX = 240, kFieldY = 120, kFieldMid = kFieldY + 18;
constexpr uint32_t kFace = 0xF8FAFC;
constexpr uint32_t kErrorInk = 0xB42318, kSuccessInk = 0x146C49;

std::string S(int v) { return std::to_string(v); }

class NoticeAndCodeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_NE(InstalledNodeRuntime(), nullptr);
    window_ = NoticeAndCodeWindow::create();
    ASSERT_NE(window_, nullptr);
    ASSERT_TRUE(testing::ShowAtOrigin(*window_, {5, 5, kFace, "window"}));
  }
  static void TearDownTestSuite() {
    window_.reset();
    PumpFor(std::chrono::milliseconds(20));
  }
  void SetUp() override {
    ASSERT_NE(window_, nullptr);
    accepted_ = 0;
    window_->on_first_accepted([this] { ++accepted_; });
    window_->set_notice_error(true);
    window_->set_notice_icon("\uF00D");
    window_->set_notice_message("Couldn\u2019t copy. Try again");
    window_->set_notice_max_width(440);
    window_->set_fields_shown(false);
    ASSERT_EQ(WaitForPixels({{kFirstX + 80, kFieldMid, kFace, "no field"}}), "");
    window_->set_first_code("");
    window_->set_second_code("");
    window_->set_second_has_error(false);
    window_->set_second_max_length(6);
  }
  void TearDown() override { RunXdotool({"mousemove", S(kWindowW - 3), S(kWindowH - 3)}); }

  int NoticeX() const { return int((kWindowW - window_->get_notice_width()) / 2); }
  static Image Shot() { return testing::WaitForSettledScreen(kWindowW, kWindowH); }
  // Shows the fields and waits until the one that kept the focus it took
  // on creation is drawn with the 2 px blue frame and the other at rest.
  // Both are made in one turn and each takes the focus once right after;
  // which of the two asks last is the toolkit's timer order.
  static void ShowFields() {
    window_->set_fields_shown(true);
    std::pair<uint32_t, uint32_t> frames;
    const bool one_focused = PumpUntil([&] {
      const Image shot = Shot();
      frames = {testing::PixelAt(shot, kFirstX + 1, kFieldMid), testing::PixelAt(shot, kSecondX + 1, kFieldMid)};
      const auto blue = [](uint32_t p) { return testing::Near(p, 0x2563EB, 30); };
      const auto white = [](uint32_t p) { return testing::Near(p, 0xFFFFFF, 30); };
      return (blue(frames.first) && white(frames.second)) || (white(frames.first) && blue(frames.second));
    });
    ASSERT_TRUE(one_focused) << "focused on creation: first " << std::hex << frames.first << ", second "
                             << frames.second;
    ASSERT_TRUE(RunXdotool({"mousemove", S(kWindowW / 2), S(kWindowH - 10)}));
    ASSERT_TRUE(testing::FocusWindowUnderPointer());
  }

  static std::shared_ptr<NoticeAndCodeWindow> window_;
  int accepted_ = 0;
};
std::shared_ptr<NoticeAndCodeWindow> NoticeAndCodeTest::window_;

TEST_F(NoticeAndCodeTest, NoticeColoursFollowTheErrorFlag) {
  ASSERT_TRUE(PumpUntil([&] { return window_->get_notice_width() == 280; })) << "a short message keeps 280 px";
  struct Case {
    bool error;
    uint32_t background, border, ink;
  } cases[] = {{true, 0xFFF1F0, 0xDC2626, kErrorInk}, {false, 0xE9F6EF, 0xE2E8F0, kSuccessInk}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error ? "error" : "success");
    window_->set_notice_error(c.error);
    Image shot{kWindowW, kWindowH, {}};
    EXPECT_EQ(WaitForPixels({{NoticeX() + 8, kNoticeMid, c.background, "card"},
                             {NoticeX(), kNoticeMid, c.border, "border", 20},
                             {NoticeX() - 3, kNoticeMid, kFace, "outside the card"}},
                            &shot),
              "");
    EXPECT_TRUE(FindColour(shot, NoticeX(), kNoticeY, NoticeX() + 280, kNoticeY + 64, c.ink, 30, 2).found()) << "glyph and text";
    if (c.error) {
      if (const char* dir = std::getenv("BV_UI_SCREENSHOT_DIR")) {
        EXPECT_TRUE(testing::WritePng(shot, std::string(dir) + "/notice_toast.png"));
      }
    }
  }
}

TEST_F(NoticeAndCodeTest, NoticeCentresGlyphAndTextAndCapsItsWidth) {
  // No text: the 18 px glyph box alone, centred at (280 - 28) / 2.
  window_->set_notice_message("");
  ASSERT_TRUE(PumpUntil([&] { return window_->get_notice_width() == 280; }));
  testing::Box ink;
  const auto ink_until = [&](int width, const std::function<bool()>& done) {
    return PumpUntil([&] {
      ink = FindColour(Shot(), NoticeX(), kNoticeY, NoticeX() + width, kNoticeY + 64, kErrorInk, 30, 1);
      return ink.found() && done();
    });
  };
  ASSERT_TRUE(ink_until(280, [&] { return ink.right < NoticeX() + 160; })) << "text gone";
  EXPECT_GE(ink.left, NoticeX() + 126);
  EXPECT_LE(ink.right, NoticeX() + 126 + 18);
  // Too long a message: the card stops at max_width, the text starts at 46
  // and is cut 64 px before the card's end.
  window_->set_notice_message(std::string(60, 'W'));
  ASSERT_TRUE(PumpUntil([&] { return window_->get_notice_width() == 440; }));
  ASSERT_TRUE(ink_until(440, [&] { return ink.right > NoticeX() + 46 + 300; })) << "the text fills its width";
  EXPECT_GE(ink.left, NoticeX() + 18);
  EXPECT_LE(ink.right, NoticeX() + 46 + 376);
  // A bound below 280 wins over the minimum.
  window_->set_notice_max_width(200);
  ASSERT_TRUE(PumpUntil([&] { return window_->get_notice_width() == 200; }));
  EXPECT_EQ(WaitForPixels({{NoticeX() + 199, kNoticeMid, 0xDC2626, "right border at 200 px", 20},
                           {NoticeX() + 203, kNoticeMid, kFace, "nothing beyond"}}),
            "");
}

TEST_F(NoticeAndCodeTest, CodeFieldRefusesTextPastItsLength) {
  ShowFields();
  ASSERT_TRUE(testing::ClickAt(kSecondX + 80, kFieldMid));
  ASSERT_TRUE(testing::TypeText("abcdefg"));
  ASSERT_TRUE(PumpUntil([&] { return window_->get_second_code() == "abcdef"; })) << window_->get_second_code();
  ASSERT_TRUE(testing::TypeText("h"));
  // A click moves the focus to the first field: the second's edits are done.
  ASSERT_TRUE(testing::ClickAt(kFirstX + 80, kFieldMid));
  ASSERT_TRUE(testing::TypeText("z"));
  ASSERT_TRUE(PumpUntil([&] { return window_->get_first_code() == "z"; }));
  EXPECT_EQ(window_->get_second_code(), "abcdef");
  EXPECT_EQ(WaitForPixels({{kFirstX + 1, kFieldMid, 0x2563EB, "first focused", 30},
                           {kSecondX + 1, kFieldMid, 0xFFFFFF, "second at rest: 1 px", 30},
                           {kSecondX, kFieldMid, 0xE2E8F0, "grey frame", 30}}),
            "");

  // A text the host writes is kept until the next edit breaks the rule.
  window_->set_second_code("12345678");
  ASSERT_TRUE(testing::ClickAt(kSecondX + 140, kFieldMid));
  ASSERT_TRUE(testing::TypeText("9"));
  ASSERT_TRUE(testing::ClickAt(kFirstX + 80, kFieldMid));
  ASSERT_TRUE(testing::TypeText("y"));
  ASSERT_TRUE(PumpUntil([&] { return window_->get_first_code() == "zy"; }));
  EXPECT_EQ(window_->get_second_code(), "abcdef") << "the last text that passed";

  // No limit at 0.
  window_->set_second_max_length(0);
  ASSERT_TRUE(testing::ClickAt(kSecondX + 140, kFieldMid));
  ASSERT_TRUE(testing::TypeText("ghij"));
  ASSERT_TRUE(PumpUntil([&] { return window_->get_second_code() == "abcdefghij"; })) << window_->get_second_code();
}

TEST_F(NoticeAndCodeTest, CodeFieldErrorFrameAndEnter) {
  ShowFields();
  window_->set_second_has_error(true);
  ASSERT_TRUE(testing::ClickAt(kSecondX + 80, kFieldMid));
  EXPECT_EQ(WaitForPixels({{kSecondX + 1, kFieldMid, 0xDC2626, "focused with an error: 2 px red", 30},
                           {kFirstX + 1, kFieldMid, 0xFFFFFF, "first at rest", 30}}),
            "");
  ASSERT_TRUE(testing::ClickAt(kFirstX + 80, kFieldMid));
  EXPECT_EQ(WaitForPixels({{kSecondX + 1, kFieldMid, 0xDC2626, "error without focus: still 2 px", 30},
                           {kFirstX + 1, kFieldMid, 0x2563EB, "first focused", 30}}),
            "");
  // Enter with an empty text fires too.
  ASSERT_TRUE(testing::PressKey("Return"));
  ASSERT_TRUE(PumpUntil([&] { return accepted_ == 1; }));
  ASSERT_TRUE(testing::TypeText("42"));
  ASSERT_TRUE(testing::PressKey("Return"));
  ASSERT_TRUE(PumpUntil([&] { return accepted_ == 2; }));
  EXPECT_EQ(window_->get_first_code(), "42");
}

}  // namespace
}  // namespace brennvale::ui
