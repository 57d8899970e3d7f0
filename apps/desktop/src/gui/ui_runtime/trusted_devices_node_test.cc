// The trusted-devices dialog hosted the way the main window hosts it,
// driven by real pointer and key input under Xvfb; elements are found on
// the screen by the colours the dialog gives them.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "gui/ui/trusted_devices_window.h"
#include "gui/ui_runtime/testing/screen_grab.h"
#include "gui/ui_runtime/testing/ui_pump.h"

namespace brennvale::ui {
namespace {

using testing::PixelProbe;
using testing::PumpFor;
using testing::PumpUntil;
using testing::RunXdotool;
using testing::WaitForPixels;

constexpr int kWidth = 640, kHeight = 560;
// A 540 x 400 card centred in 640 x 560; the scroll area 24 px inside it,
// 64 px below its top; the content column 22 px narrower than the area.
constexpr int kCardX = 50, kCardY = 80;
constexpr int kColumnX = kCardX + 24, kColumnY = kCardY + 64, kColumnW = 540 - 34 - 22;
constexpr int kScrollBottom = kCardY + 400 - 20;
// #152238 at alpha 0x35 over the white window.
constexpr uint32_t kBackdrop = 0xCED1D6;
const std::string kFingerprint = "1a2b3c4d 5e6f7081 92a3b4c5 d6e7f809 1a2b3c4d 5e6f7081 92a3b4c5 d6e7f809";

std::string S(int v) { return std::to_string(v); }

bool Near(uint32_t p, uint32_t rgb, int tolerance) {
  for (int shift : {16, 8, 0}) {
    if (std::abs(int((p >> shift) & 0xFF) - int((rgb >> shift) & 0xFF)) > tolerance) return false;
  }
  return true;
}

struct Box {
  int left = 0, top = 0, right = -1, bottom = -1;
  bool found() const { return right >= left; }
  int cx() const { return (left + right) / 2; }
  int cy() const { return (top + bottom) / 2; }
};

// The bounding box of the pixels near `rgb` inside a rectangle, counting
// only rows with a run of at least `min_run` such pixels side by side, so
// the blended edges of glyphs do not pass for a filled area.
Box FindColour(const Image& shot, int x0, int y0, int x1, int y1, uint32_t rgb, int tolerance = 2, int min_run = 8) {
  Box box{x1, y1, -1, -1};
  for (int y = y0; y < y1; ++y) {
    int run = 0;
    for (int x = x0; x < x1; ++x) {
      run = Near(testing::PixelAt(shot, x, y), rgb, tolerance) ? run + 1 : 0;
      if (run < min_run) continue;
      box.left = std::min(box.left, x - run + 1);
      box.right = std::max(box.right, x);
      box.top = std::min(box.top, y);
      box.bottom = std::max(box.bottom, y);
    }
  }
  if (box.right < 0) return Box{};
  return box;
}

using Action = std::tuple<std::string, std::string, std::string>;

class TrustedDevicesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_NE(InstalledNodeRuntime(), nullptr);
    window_ = TrustedDevicesWindow::create();
    ASSERT_NE(window_, nullptr);
    ASSERT_TRUE(testing::ShowAtOrigin(*window_, {20, 20, kBackdrop, "backdrop", 3}));
  }
  static void TearDownTestSuite() {
    window_.reset();
    PumpFor(std::chrono::milliseconds(20));
  }
  void SetUp() override {
    ASSERT_NE(window_, nullptr);
    actions_.clear();
    window_->on_trusted_devices_action([this](const SharedString& a, const SharedString& f, const SharedString& s) {
      actions_.emplace_back(a, f, s);
    });
    // The host's part: the overlay goes once it asks to close, after the
    // controller heard "close".
    window_->on_trusted_devices_closed([this] {
      actions_.emplace_back("(closed)", "", "");
      window_->set_trusted_devices_panel_open(false);
    });
    // A fresh dialog for every case, as the host makes one per opening.
    window_->set_trusted_devices_panel_open(false);
    window_->set_content_width(kWidth);
    window_->set_content_height(kHeight);
    window_->set_trusted_devices(std::make_shared<VectorModel<TrustedDeviceEntry>>());
    window_->set_trust_candidates(std::make_shared<VectorModel<TrustedDeviceEntry>>());
    window_->set_local_device_fingerprint(kFingerprint);
    window_->set_pairing_info_input("");
    window_->set_pairing_info_error("");
    window_->set_trusted_devices_message("");
    window_->set_trusted_devices_error("");
    window_->set_trusted_devices_notice("");
    window_->global<TrustStrings>().set_remove("Remove");
    ASSERT_EQ(WaitForPixels({{20, 20, 0xFFFFFF, "no dialog"}}), "");
    window_->set_trusted_devices_panel_open(true);
    ASSERT_EQ(WaitForPixels({{20, 20, kBackdrop, "backdrop", 3}, {kCardX + 12, kCardY + 30, 0xF8FAFC, "card"}}), "");
  }
  void TearDown() override { RunXdotool({"mousemove", "630", "550"}); }

  static Image Shot() { return testing::WaitForSettledScreen(kWidth, kHeight); }
  // The Add button: primary blue while enabled, grey while not, at the right
  // end of the first card's input row.
  static Box AddButton(const Image& shot) {
    Box b = FindColour(shot, kColumnX + kColumnW - 120, kColumnY, kColumnX + kColumnW, kColumnY + 80, 0x2563EB);
    if (!b.found()) b = FindColour(shot, kColumnX + kColumnW - 120, kColumnY, kColumnX + kColumnW, kColumnY + 80, 0xF1F5F9);
    return b;
  }
  // The copy button's outline, the only #cbd5e1 in the dialog.
  static Box CopyButton(const Image& shot) {
    return FindColour(shot, kColumnX, kColumnY, kColumnX + kColumnW, kScrollBottom, 0xCBD5E1, 1);
  }
  size_t Count(const std::string& action) const {
    size_t n = 0;
    for (const Action& a : actions_) n += std::get<0>(a) == action ? 1 : 0;
    return n;
  }
  static TrustedDeviceEntry Device(const std::string& cid, const std::string& key, const std::string& name,
                                   const std::string& remote_id) {
    return TrustedDeviceEntry{cid, key, name, remote_id, kFingerprint};
  }

  static std::shared_ptr<TrustedDevicesWindow> window_;
  std::vector<Action> actions_;
};
std::shared_ptr<TrustedDevicesWindow> TrustedDevicesTest::window_;

TEST_F(TrustedDevicesTest, CardIsCentredWithMarginsOrAtItsLargestSize) {
  struct Row {
    int w, h;
    int card_x, card_y, card_w, card_h;
  } rows[] = {{400, 300, 16, 16, 368, 268}, {640, 560, 50, 80, 540, 400}, {572, 432, 16, 16, 540, 400}};
  for (const Row& row : rows) {
    SCOPED_TRACE(S(row.w) + "x" + S(row.h));
    window_->set_content_width(row.w);
    window_->set_content_height(row.h);
    // Inside the card by its corner radius; outside it by one pixel.
    EXPECT_EQ(WaitForPixels({{row.card_x + 14, row.card_y + 4, 0xF8FAFC, "card top edge"},
                             {row.card_x + row.card_w - 15, row.card_y + row.card_h - 5, 0xF8FAFC, "card bottom edge"},
                             {row.card_x + 14, row.card_y - 2, kBackdrop, "backdrop above", 3},
                             {row.card_x + row.card_w + 1, row.card_y + 40, kBackdrop, "backdrop right", 3}}),
              "");
  }
  window_->set_content_width(kWidth);
  window_->set_content_height(kHeight);
  const Image shot = Shot();
  if (const char* dir = std::getenv("BV_UI_SCREENSHOT_DIR")) {
    EXPECT_TRUE(testing::WritePng(shot, std::string(dir) + "/trusted_devices.png"));
  }
  // The close button at the header's right end; the empty list's card.
  EXPECT_EQ(testing::PixelAt(shot, kCardX + 540 - 24 - 26, kCardY + 18 + 14), 0xEEF2F7u);
}

TEST_F(TrustedDevicesTest, PairingFieldEditsAndTheAddButtonImports) {
  window_->set_local_device_fingerprint("");
  Image shot = Shot();
  Box add = AddButton(shot);
  ASSERT_TRUE(add.found());
  EXPECT_EQ(testing::PixelAt(shot, add.left + 3, add.cy()), 0xF1F5F9u) << "disabled with nothing typed";
  // Type into the field: one edit per change, written through to the host.
  ASSERT_TRUE(testing::ClickAt(kColumnX + 40, add.cy()));
  ASSERT_TRUE(testing::FocusWindowUnderPointer());
  ASSERT_TRUE(testing::TypeText("bv1"));
  ASSERT_TRUE(PumpUntil([&] { return window_->get_pairing_info_input() == "bv1"; }));
  EXPECT_EQ(Count("edit"), 3u);
  // Without this device's fingerprint the button stays disabled.
  EXPECT_EQ(WaitForPixels({{add.left + 3, add.cy(), 0xF1F5F9, "still disabled"}}), "");
  ASSERT_TRUE(testing::ClickAt(add.cx(), add.cy()));
  // Return in the field imports whatever the button says.
  ASSERT_TRUE(testing::ClickAt(kColumnX + 40, add.cy()));
  ASSERT_TRUE(testing::PressKey("Return"));
  ASSERT_TRUE(PumpUntil([&] { return Count("import") == 1; }));
  window_->set_local_device_fingerprint(kFingerprint);
  EXPECT_EQ(WaitForPixels({{add.left + 3, add.cy(), 0x2563EB, "enabled"}}), "");
  ASSERT_TRUE(testing::ClickAt(add.cx(), add.cy()));
  ASSERT_TRUE(PumpUntil([&] { return Count("import") == 2; }));
  for (const Action& a : actions_) {
    EXPECT_EQ(std::get<1>(a), "");
    EXPECT_EQ(std::get<2>(a), "");
  }
  // The application empties the input after a good import: the field follows.
  window_->set_pairing_info_input("");
  EXPECT_EQ(WaitForPixels({{add.left + 3, add.cy(), 0xF1F5F9, "disabled again"}}), "");
}

TEST_F(TrustedDevicesTest, ImportLinesShowUnderTheFieldRedFirst) {
  Image shot = Shot();
  const Box add = AddButton(shot);
  ASSERT_TRUE(add.found());
  const int below = add.bottom + 4;
  const Box copy_before = CopyButton(shot);
  ASSERT_TRUE(copy_before.found());
  window_->set_trusted_devices_error("That pairing information is not valid.");
  window_->set_trusted_devices_notice("Added Desk 1.");
  ASSERT_TRUE(PumpUntil([&] {
    shot = Shot();
    return FindColour(shot, kColumnX, below, kColumnX + kColumnW, below + 60, 0x28734A, 40, 1).found();
  }));
  const Box red = FindColour(shot, kColumnX, below, kColumnX + kColumnW, below + 60, 0xB33C39, 40, 1);
  const Box green = FindColour(shot, kColumnX, below, kColumnX + kColumnW, below + 60, 0x28734A, 40, 1);
  ASSERT_TRUE(red.found());
  EXPECT_LT(red.bottom, green.top) << "the error line comes first";
  EXPECT_GT(CopyButton(shot).top, copy_before.top) << "the card grew and pushed the rest down";
  window_->set_trusted_devices_error("");
  window_->set_trusted_devices_notice("");
  ASSERT_TRUE(PumpUntil([&] { return CopyButton(Shot()).top == copy_before.top; })) << "the card shrinks back";
}

TEST_F(TrustedDevicesTest, CopyStatusAndTheLocalFingerprint) {
  Image shot = Shot();
  const Box copy = CopyButton(shot);
  ASSERT_TRUE(copy.found());
  ASSERT_TRUE(testing::ClickAt(copy.cx(), copy.cy()));
  ASSERT_TRUE(PumpUntil([&] { return Count("copy") == 1; }));
  // The status text sits on the second row, right-aligned.
  const int row_top = copy.bottom + 1 + 8, row_bottom = row_top + 22;
  window_->set_pairing_info_error("Cannot copy text");
  window_->set_trusted_devices_message("Pairing info copied");
  ASSERT_TRUE(PumpUntil([&] {
    return FindColour(Shot(), kColumnX + kColumnW / 2, row_top, kColumnX + kColumnW, row_bottom, 0xB33C39, 40, 1).found();
  })) << "the error wins";
  EXPECT_FALSE(FindColour(Shot(), kColumnX + kColumnW / 2, row_top, kColumnX + kColumnW, row_bottom, 0x28734A, 40, 1).found());
  window_->set_pairing_info_error("");
  ASSERT_TRUE(PumpUntil([&] {
    return FindColour(Shot(), kColumnX + kColumnW / 2, row_top, kColumnX + kColumnW, row_bottom, 0x28734A, 40, 1).found();
  })) << "then the message shows";

  // The fingerprint toggle under the copy button shows and hides the box.
  const int toggle_x = kColumnX + 14 + 20, toggle_y = row_top + 11;
  EXPECT_FALSE(FindColour(Shot(), kColumnX, row_bottom, kColumnX + kColumnW, kScrollBottom, 0xF0F4FA, 0).found());
  ASSERT_TRUE(testing::ClickAt(toggle_x, toggle_y));
  ASSERT_TRUE(PumpUntil([&] { return FindColour(Shot(), kColumnX, row_bottom, kColumnX + kColumnW, kScrollBottom, 0xF0F4FA, 0).found(); }));
  shot = Shot();
  if (const char* dir = std::getenv("BV_UI_SCREENSHOT_DIR")) {
    EXPECT_TRUE(testing::WritePng(shot, std::string(dir) + "/trusted_devices_fingerprint.png"));
  }
  const Box box = FindColour(shot, kColumnX, row_bottom, kColumnX + kColumnW, kScrollBottom, 0xF0F4FA, 0);
  EXPECT_EQ(box.left, kColumnX + 14) << "inside the card's padding";
  EXPECT_TRUE(FindColour(shot, box.left, box.top, box.right, box.bottom, 0x465A76, 60, 1).found()) << "fingerprint text";
  ASSERT_TRUE(testing::ClickAt(toggle_x, toggle_y));
  ASSERT_TRUE(PumpUntil([&] { return !FindColour(Shot(), kColumnX, row_bottom, kColumnX + kColumnW, kScrollBottom, 0xF0F4FA, 0).found(); }));
  EXPECT_EQ(Count("copy"), 1u) << "the toggle asks for nothing";

  // Without an identity nothing can be copied.
  window_->set_local_device_fingerprint("");
  EXPECT_EQ(WaitForPixels({{copy.left + 4, copy.cy(), 0xF1F5F9, "copy disabled"}}), "");
  ASSERT_TRUE(testing::ClickAt(copy.cx(), copy.cy()));
  ASSERT_TRUE(testing::ClickAt(toggle_x, toggle_y));
  PumpFor(std::chrono::milliseconds(100));
  EXPECT_EQ(Count("copy"), 1u);
  EXPECT_FALSE(FindColour(Shot(), kColumnX, row_bottom, kColumnX + kColumnW, kScrollBottom, 0xF0F4FA, 0).found());
}

TEST_F(TrustedDevicesTest, TrustedRowsToggleTheirFingerprintAndRemove) {
  auto devices = std::make_shared<VectorModel<TrustedDeviceEntry>>(std::vector<TrustedDeviceEntry>{
      Device("", "aa11", "Office laptop", "123456789"), Device("", "bb22", "No ID", "")});
  window_->set_trusted_devices(devices);
  Image shot;
  Box removes;
  ASSERT_TRUE(PumpUntil([&] {
    shot = Shot();
    removes = FindColour(shot, kColumnX, kColumnY, kColumnX + kColumnW, kScrollBottom, 0xC43C43, 40, 1);
    return removes.found() && removes.bottom - removes.top > 40;
  })) << "two remove labels";
  // The first label's rows; the second row's is further down.
  const Box first = FindColour(shot, kColumnX, removes.top, kColumnX + kColumnW, removes.top + 16, 0xC43C43, 40, 1);
  ASSERT_TRUE(testing::ClickAt(first.cx(), first.cy()));
  ASSERT_TRUE(PumpUntil([&] { return Count("remove") == 1; }));
  EXPECT_EQ(actions_.back(), (Action{"remove", "", "aa11"}));

  // The fingerprint toggle left of "Remove" opens the row's box.
  EXPECT_FALSE(FindColour(shot, kColumnX, kColumnY, kColumnX + kColumnW, kScrollBottom, 0xF0F4FA, 0).found());
  ASSERT_TRUE(testing::ClickAt(first.left - 40, first.cy()));
  ASSERT_TRUE(PumpUntil([&] { return FindColour(Shot(), kColumnX, first.bottom, kColumnX + kColumnW, kScrollBottom, 0xF0F4FA, 0).found(); }));
  shot = Shot();
  const Box box = FindColour(shot, kColumnX, first.bottom, kColumnX + kColumnW, kScrollBottom, 0xF0F4FA, 0);
  EXPECT_EQ(box.left, kColumnX + 12);
  // The second row moved down by the box.
  const Box moved = FindColour(shot, kColumnX, box.bottom, kColumnX + kColumnW, kScrollBottom, 0xC43C43, 40, 1);
  ASSERT_TRUE(moved.found());
  ASSERT_TRUE(testing::ClickAt(moved.cx(), moved.top + 4));
  ASSERT_TRUE(PumpUntil([&] { return Count("remove") == 2; }));
  EXPECT_EQ(actions_.back(), (Action{"remove", "", "bb22"}));
  // Hide again.
  ASSERT_TRUE(testing::ClickAt(first.left - 40, first.cy()));
  ASSERT_TRUE(PumpUntil([&] { return !FindColour(Shot(), kColumnX, first.bottom, kColumnX + kColumnW, kScrollBottom, 0xF0F4FA, 0).found(); }));
}

// A trusted row's remove button is its label plus 24 px, 64 to 128 px wide;
// the label keeps 12 px from both sides, and a longer one is cut short there.
TEST_F(TrustedDevicesTest, RemoveLabelsStayInsideTheButtonsInsets) {
  // A pixel's slack for the frame's blended edge.
  constexpr int kInset = 11;
  struct Case {
    const char* label;
    bool too_long;
  } cases[] = {{"Remove", false}, {"Vertrauen entziehen und vergessen", true}};
  window_->set_trusted_devices(std::make_shared<VectorModel<TrustedDeviceEntry>>(
      std::vector<TrustedDeviceEntry>{Device("", "aa11", "Office laptop", "123456789")}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    window_->global<TrustStrings>().set_remove(c.label);
    Image shot;
    Box ink;
    ASSERT_TRUE(PumpUntil([&] {
      shot = Shot();
      ink = FindColour(shot, kColumnX, kColumnY, kColumnX + kColumnW, kScrollBottom, 0xC43C43, 40, 1);
      return ink.found() && (ink.right - ink.left > 60) == c.too_long;
    })) << "the new label";
    // Hovering fills the button, which shows its frame.
    ASSERT_TRUE(RunXdotool({"mousemove", S(ink.cx()), S(ink.cy())}));
    Box button;
    ASSERT_TRUE(PumpUntil([&] {
      shot = Shot();
      button = FindColour(shot, kColumnX, ink.top - 16, kColumnX + kColumnW, ink.bottom + 16, 0xFBE0E0);
      return button.found() && button.bottom - button.top >= 20;
    })) << "the hovered button";
    ink = FindColour(shot, button.left, button.top, button.right + 1, button.bottom + 1, 0xC43C43, 40, 1);
    ASSERT_TRUE(ink.found());
    const int width = button.right - button.left + 1;
    if (c.too_long) {
      EXPECT_NEAR(width, 128, 1) << "at most 128 px";
    } else {
      EXPECT_GE(width, 63);
      EXPECT_LT(width, 127);
      EXPECT_NEAR(ink.cx(), button.cx(), 2) << "a label that fits is centred";
    }
    EXPECT_GE(ink.left, button.left + kInset);
    EXPECT_LE(ink.right, button.right - kInset);
    ASSERT_TRUE(RunXdotool({"mousemove", "630", "550"}));
  }
}

TEST_F(TrustedDevicesTest, CandidatesShowTheirFingerprintAndTrust) {
  window_->set_trust_candidates(std::make_shared<VectorModel<TrustedDeviceEntry>>(
      std::vector<TrustedDeviceEntry>{Device("user-42", "cc33", "Visitor", "C42")}));
  // The candidate's card ends below the visible part: scroll to it.
  ASSERT_TRUE(RunXdotool({"mousemove", S(kColumnX + 100), S(kColumnY + 150), "click", "--repeat", "10", "5"}));
  Image shot;
  Box trust;
  ASSERT_TRUE(PumpUntil([&] {
    shot = Shot();
    trust = FindColour(shot, kColumnX, kColumnY, kColumnX + kColumnW, kScrollBottom, 0x2563EB);
    return trust.found();
  }, std::chrono::seconds(5))) << "the candidate's Trust button";
  EXPECT_GE(trust.right - trust.left + 1, 112) << "at least 112 px wide";
  EXPECT_TRUE(FindColour(shot, kColumnX, kColumnY, kColumnX + kColumnW, trust.top, 0xF0F4FA, 0).found())
      << "the candidate's fingerprint box is always there";
  if (const char* dir = std::getenv("BV_UI_SCREENSHOT_DIR")) {
    EXPECT_TRUE(testing::WritePng(shot, std::string(dir) + "/trusted_devices_candidate.png"));
  }
  ASSERT_TRUE(testing::ClickAt(trust.cx(), trust.cy()));
  ASSERT_TRUE(PumpUntil([&] { return Count("add") == 1; }));
  EXPECT_EQ(actions_.back(), (Action{"add", "user-42", "cc33"}));
  // The section goes with its last candidate.
  window_->set_trust_candidates(std::make_shared<VectorModel<TrustedDeviceEntry>>());
  ASSERT_TRUE(PumpUntil([&] {
    return !FindColour(Shot(), kColumnX, kColumnY, kColumnX + kColumnW, kScrollBottom, 0x2563EB).found();
  }));
  EXPECT_TRUE(CopyButton(Shot()).found()) << "this device's card follows the trusted list again";
}

// The close button and Escape tell the controller "close", then ask the
// host to close.
TEST_F(TrustedDevicesTest, CloseButtonAndEscapeOnTheBackdropAskToClose) {
  const int close_x = kCardX + 540 - 24 - 14, close_y = kCardY + 18 + 14;
  ASSERT_TRUE(RunXdotool({"mousemove", S(close_x), S(close_y)}));
  EXPECT_EQ(WaitForPixels({{close_x - 11, close_y, 0xE2E8F0, "hovered close button"}}), "");
  ASSERT_TRUE(testing::ClickAt(close_x, close_y));
  ASSERT_TRUE(PumpUntil([&] { return !window_->get_trusted_devices_panel_open(); }));
  EXPECT_EQ(actions_, (std::vector<Action>{{"close", "", ""}, {"(closed)", "", ""}}));
  EXPECT_EQ(WaitForPixels({{20, 20, 0xFFFFFF, "dialog gone"}}), "");

  window_->set_trusted_devices_panel_open(true);
  EXPECT_EQ(WaitForPixels({{20, 20, kBackdrop, "backdrop", 3}}), "");
  ASSERT_TRUE(testing::ClickAt(20, 20));
  ASSERT_TRUE(testing::FocusWindowUnderPointer());
  ASSERT_TRUE(testing::PressKey("a"));
  PumpFor(std::chrono::milliseconds(100));
  EXPECT_TRUE(window_->get_trusted_devices_panel_open()) << "other keys do nothing";
  ASSERT_TRUE(testing::PressKey("Escape"));
  ASSERT_TRUE(PumpUntil([&] { return !window_->get_trusted_devices_panel_open(); }));
  EXPECT_EQ(actions_.size(), 4u);
  EXPECT_EQ(actions_[2], (Action{"close", "", ""}));
  EXPECT_EQ(actions_[3], (Action{"(closed)", "", ""}));
}

TEST_F(TrustedDevicesTest, ManyDevicesScrollVertically) {
  std::vector<TrustedDeviceEntry> rows;
  for (int i = 0; i < 12; ++i) rows.push_back(Device("", "k" + S(i), "Device " + S(i), S(1000 + i)));
  window_->set_trusted_devices(std::make_shared<VectorModel<TrustedDeviceEntry>>(rows));
  // This device's card is below the visible area until the list scrolls.
  ASSERT_TRUE(PumpUntil([&] { return FindColour(Shot(), kColumnX, kColumnY, kColumnX + kColumnW, kScrollBottom, 0xC43C43, 40, 1).found(); }));
  EXPECT_FALSE(CopyButton(Shot()).found());
  ASSERT_TRUE(RunXdotool({"mousemove", S(kColumnX + 100), S(kColumnY + 150), "click", "--repeat", "30", "5"}));
  ASSERT_TRUE(PumpUntil([&] { return CopyButton(Shot()).found(); }, std::chrono::seconds(5))) << "scrolled to the end";
}

}  // namespace
}  // namespace brennvale::ui
