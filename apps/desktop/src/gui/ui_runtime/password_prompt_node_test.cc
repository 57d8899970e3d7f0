// The password prompt under Xvfb over both modes' state: which buttons
// exist and how they look, the message, the LAN submit rule counted in
// characters, Return, Cancel, copying the fingerprints and the remember row.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "gui/ui/password_prompt_window.h"
#include "gui/ui_runtime/testing/dialog_test_support.h"
#include "gui/ui_runtime/testing/gallery_test_support.h"
#include "gui/ui_runtime/testing/pointer_moves.h"
#include "gui/ui_runtime/testing/screen_grab.h"
#include "gui/ui_runtime/testing/ui_pump.h"

namespace brennvale::ui {
namespace {

using namespace testing::dialog_tests;

constexpr int kWindowW = 640, kWindowH = 560;
const std::string kFingerprint = "SHA-256 1a2b3c4d 5e6f7081\n92a3b4c5 d6e7f809";
const std::string kKnownKey = "SHA-256 0f1e2d3c 4b5a6978\n8796a5b4 c3d2e1f0";
using LanSubmit = std::tuple<std::string, std::string, std::string, bool>;


// The card: the white box on the dimmed window.
Box Card(const Image& shot) { return FindColour(shot, 0, 0, kWindowW, kWindowH, kWhite, 0, 200); }

// A button of the row: its face's columns and its kind, P primary, D
// disabled primary, S secondary (white with its grey outline).
struct Face {
  int left, right;
  char kind;
};
// The buttons of the row, left to right, read along its top: a secondary
// button's outline is grey there, a filled one's face 3 px lower.
std::vector<Face> Faces(const Image& shot) {
  const Box card = Card(shot);
  const int row_top = card.bottom + 2 - 60;
  const auto kind_at = [&](int x) {
    const uint32_t face = testing::PixelAt(shot, x, row_top + 3);
    if (testing::Near(face, kPrimary, 3)) return 'P';
    if (testing::Near(face, kDisabledPrimary, 4)) return 'D';
    if (face == kWhite && testing::Near(testing::PixelAt(shot, x, row_top), 0xcbd5e1, 3)) return 'S';
    return ' ';
  };
  std::vector<Face> faces;
  for (int x = card.left; x <= card.right;) {
    const char kind = kind_at(x);
    int end = x;
    while (kind != ' ' && end + 1 <= card.right && kind_at(end + 1) == kind) ++end;
    // A run shorter than a button is a corner or an edge.
    if (kind != ' ' && end - x >= 40) faces.push_back({x, end, kind});
    x = end + 1;
  }
  // The sides, at mid-height, where the top's rounded corners are behind.
  const int middle = row_top + 18;
  for (Face& face : faces) {
    const uint32_t fill = testing::PixelAt(shot, face.left + 1, row_top + 3);
    const auto inside = [&](int x) {
      const uint32_t pixel = testing::PixelAt(shot, x, middle);
      return face.kind == 'S' ? !testing::Near(pixel, 0xcbd5e1, 24) : testing::Near(pixel, fill, 24);
    };
    while (face.left > card.left && inside(face.left - 1)) --face.left;
    while (face.right < card.right && inside(face.right + 1)) ++face.right;
  }
  return faces;
}
std::string Buttons(const Image& shot) {
  std::string kinds;
  for (const Face& face : Faces(shot)) kinds += face.kind;
  return kinds;
}
int ButtonX(const Image& shot, int index) {
  const std::vector<Face> faces = Faces(shot);
  return index < int(faces.size()) ? (faces[index].left + faces[index].right) / 2 : -1;
}
// Whether each button's caption keeps clear of its face's sides: the
// columns just inside them hold only the face's colour.
std::string CaptionsInside(const Image& shot) {
  const Box card = Card(shot);
  const int row_top = card.bottom + 2 - 60;
  std::string faults;
  for (const Face& face : Faces(shot)) {
    const uint32_t fill = testing::PixelAt(shot, (face.left + face.right) / 2, row_top + 3);
    for (int x : {face.left + 3, face.left + 5, face.right - 5, face.right - 3}) {
      for (int y = row_top + 9; y <= row_top + 27; ++y) {
        if (!testing::Near(testing::PixelAt(shot, x, y), fill, 24)) {
          faults += std::string(1, face.kind) + " button " + std::to_string(face.left) + "-" +
                    std::to_string(face.right) + ": caption at x " + std::to_string(x) + "\n";
          y = row_top + 28;
        }
      }
    }
  }
  return faults;
}
int ButtonY(const Image& shot) { return Card(shot).bottom + 2 - 60 + 18; }

class PasswordPromptTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    window_ = testing::ShowDialogWindow<PasswordPromptWindow, GalleryStrings>();
    ASSERT_NE(window_, nullptr);
    window_->global<GalleryStrings>().set_retry_prefix("Try again in ");
    window_->global<GalleryStrings>().set_retry_suffix(" s");
  }
  static void TearDownTestSuite() {
    window_.reset();
    PumpFor(milliseconds(20));
  }
  void SetUp() override {
    ASSERT_NE(window_, nullptr);
    connection_submits_.clear();
    lan_submits_.clear();
    copies_.clear();
    lan_cancels_ = prompt_cancels_ = prompt_closes_ = 0;
    window_->on_submit_connection_password(
        [this](const SharedString& p, bool remember) { connection_submits_.emplace_back(p, remember); });
    window_->on_submit_lan_password([this](const SharedString& h, const SharedString& port, const SharedString& p,
                                           bool remember) { lan_submits_.emplace_back(h, port, p, remember); });
    window_->on_cancel_lan_password([this] { ++lan_cancels_; });
    window_->on_cancel_password_prompt([this] { ++prompt_cancels_; });
    window_->on_close_password_prompt([this] { ++prompt_closes_; });
    window_->on_copy_text([this](const SharedString& text) {
      copies_.emplace_back(text);
      return true;
    });
    window_->set_password_prompt_visible(false);
    window_->set_lan_password_prompt_open(false);
    ASSERT_EQ(WaitForPixels({{5, 5, kWhite, "no prompt"}}), "");
    window_->set_larvion_mode(false);
    window_->set_lan_dial_pending(false);
    window_->set_lan_connect_error("");
    window_->set_lan_prompt_lockout_seconds(0);
    window_->set_lan_prompt_host("192.168.1.30");
    window_->set_lan_prompt_port("52888");
    window_->set_lan_prompt_endpoint_text("192.168.1.30:52888");
    window_->set_lan_prompt_fingerprint("");
    window_->set_lan_prompt_password("");
    window_->set_lan_prompt_remember(false);
    window_->set_password_prompt_required(false);
    window_->set_id_connecting(false);
    window_->set_password_prompt_verifying(false);
    window_->set_password_prompt_has_error(false);
    window_->set_password_prompt_error_text("");
    window_->set_password_prompt_password("");
    window_->set_password_prompt_remember(false);
  }
  void TearDown() override { MovePointer(kWindowW - 2, kWindowH - 2); }

  static void OpenLan() {
    window_->set_lan_password_prompt_open(true);
    ASSERT_EQ(WaitForPixels({{5, 5, kModalDim, "backdrop"}}), "");
  }
  static void OpenConnection() {
    window_->set_password_prompt_visible(true);
    ASSERT_EQ(WaitForPixels({{5, 5, kModalDim, "backdrop"}}), "");
  }
  // Pumps until the row shows `expected`; returns what it shows last.
  static std::string WaitForButtons(const std::string& expected) {
    std::string seen;
    PumpUntil(
        [&] {
          seen = Buttons(testing::WaitForSettledScreen(kWindowW, kWindowH));
          return seen == expected;
        },
        milliseconds(3000));
    return seen;
  }
  // The input box's middle: 16 below the message line's box.
  static void ClickInput() {
    const Box card = Card(testing::WaitForSettledScreen(kWindowW, kWindowH));
    ASSERT_TRUE(testing::ClickAt(kWindowW / 2, card.top - 1 + 24 + 46 + 16 + 18));
    ASSERT_TRUE(testing::FocusWindowUnderPointer());
  }

  static std::shared_ptr<PasswordPromptWindow> window_;
  std::vector<std::pair<std::string, bool>> connection_submits_;
  std::vector<LanSubmit> lan_submits_;
  std::vector<std::string> copies_;
  int lan_cancels_ = 0, prompt_cancels_ = 0, prompt_closes_ = 0;
};
std::shared_ptr<PasswordPromptWindow> PasswordPromptTest::window_;

TEST_F(PasswordPromptTest, StateTableChoosesTheMessageAndTheButtons) {
  struct Row {
    const char* what;
    bool lan, pending;
    const char* error;
    int lockout;
    std::string fingerprint;
    bool required, connecting, verifying;
    std::string message;
    const char* buttons;
    // The known key, an arrow and the presented key, for a known host.
    std::string change = "";
  } rows[] = {
      {"LAN asking", true, false, "", 0, "", false, false, false, "Input password", "SP"},
      {"LAN dialling", true, true, "", 0, "", false, false, false, GalleryText(56), "S"},
      {"LAN dialling wins over a lock-out", true, true, "", 5, "", false, false, false, GalleryText(56), "S"},
      {"LAN lock-out hides the code", true, false, "InvalidCredentials", 3, "", false, false, false, "Try again in 3 s",
       "SD"},
      {"LAN port unreachable", true, false, "DirectPortUnreachable", 0, "", false, false, false, GalleryText(228) + " 52888",
       "SP"},
      {"LAN first contact", true, false, "", 0, kFingerprint, false, false, false, GalleryText(260) + "\n" + kFingerprint,
       "SSP"},
      {"LAN identity changed", true, false, "", 0, kFingerprint, false, false, false,
       GalleryText(222) + "\n" + kKnownKey + "\n\u2193\n" + kFingerprint, "SSP", kKnownKey + "\n\u2193\n" + kFingerprint},
      {"LAN wrong password", true, false, "InvalidCredentials", 0, "", false, false, false,
       "Incorrect password, please try again", "SP"},
      {"LAN rate limit over", true, false, "AuthenticationRateLimited", 0, "", false, false, false, "Input password",
       "SP"},
      {"LAN other code", true, false, "Busy", 0, "", false, false, false, GalleryText(14), "SP"},
      {"LAN wins over the ID mode", true, false, "", 0, "", false, true, true, "Input password", "SP"},
      {"ID asking", false, false, "", 0, "", true, false, false, "Remote password", "SP"},
      {"ID verifying", false, false, "", 0, "", true, false, true, "Remote password", "S"},
      {"ID connecting", false, false, "", 0, "", false, true, false, "Remote password", "S"},
      {"ID done", false, false, "", 0, "", false, false, false, "Remote password", "P"},
  };
  window_->set_password_prompt_error_text("Remote password");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    window_->set_lan_dial_pending(row.pending);
    window_->set_lan_connect_error(row.error);
    window_->set_lan_prompt_lockout_seconds(row.lockout);
    window_->set_lan_prompt_fingerprint(row.fingerprint);
    window_->set_lan_host_key_change_text(row.change);
    window_->set_lan_prompt_password("abc123");
    window_->set_password_prompt_required(row.required);
    window_->set_id_connecting(row.connecting);
    window_->set_password_prompt_verifying(row.verifying);
    window_->set_password_prompt_visible(true);
    window_->set_lan_password_prompt_open(row.lan);
    EXPECT_TRUE(PumpUntil([&] { return window_->get_prompt_message() == row.message; }))
        << window_->get_prompt_message();
    EXPECT_EQ(window_->get_prompt_message_line(), row.message) << "outside the hub the line is the message";
    EXPECT_EQ(WaitForButtons(row.buttons), row.buttons);
    // One base height with the input row, another without; the message
    // line grows the card beyond one line's box.
    const Box card = Card(testing::WaitForSettledScreen(kWindowW, kWindowH));
    const int height = card.bottom - card.top + 3;
    const bool input_row = std::string(row.buttons).find_first_of("PD") != std::string::npos && row.buttons != std::string("P");
    if (row.fingerprint.empty()) {
      EXPECT_NEAR(height, input_row ? 236 : 168, 3);
    } else {
      EXPECT_GT(height, (input_row ? 236 : 168) + 10) << "the fingerprint lines grow the card";
    }
    // The card keeps its width unless a caption needs more.
    const int width = card.right - card.left + 3, base = std::string(row.buttons).size() == 3 ? 408 : 340;
    if (row.fingerprint.empty()) {
      EXPECT_NEAR(width, base, 3);
    } else {
      EXPECT_GE(width, base - 3);
    }
    EXPECT_EQ(CaptionsInside(testing::WaitForSettledScreen(kWindowW, kWindowH)), "");
    window_->set_password_prompt_visible(false);
    window_->set_lan_password_prompt_open(false);
    ASSERT_EQ(WaitForPixels({{5, 5, kWhite, "closed"}}), "");
  }
}

TEST_F(PasswordPromptTest, HubWindowShowsTheEndpointAboveTheMessage) {
  window_->set_larvion_mode(true);
  OpenLan();
  EXPECT_TRUE(PumpUntil([&] { return window_->get_prompt_message_line() == "192.168.1.30:52888\nInput password"; }))
      << window_->get_prompt_message_line();
}

TEST_F(PasswordPromptTest, LanSubmitNeedsSixCharactersAndNoLockOut) {
  OpenLan();
  ClickInput();
  ASSERT_TRUE(testing::TypeText("abc12"));
  ASSERT_TRUE(PumpUntil([&] { return window_->get_lan_prompt_password() == "abc12"; }));
  EXPECT_EQ(WaitForButtons("SD"), "SD") << "five characters";
  ASSERT_TRUE(testing::PressKey("Return"));
  PumpFor(milliseconds(100));
  EXPECT_TRUE(lan_submits_.empty()) << "Return does nothing below six";
  ASSERT_TRUE(testing::TypeText("3"));
  EXPECT_EQ(WaitForButtons("SP"), "SP") << "six characters";
  ASSERT_TRUE(testing::TypeText("4"));
  PumpFor(milliseconds(100));
  EXPECT_EQ(window_->get_lan_prompt_password(), "abc123") << "a seventh character is refused";
  // A lock-out disables the button and the Return path alike.
  window_->set_lan_prompt_lockout_seconds(3);
  EXPECT_EQ(WaitForButtons("SD"), "SD");
  ASSERT_TRUE(testing::PressKey("Return"));
  PumpFor(milliseconds(100));
  EXPECT_TRUE(lan_submits_.empty());
  window_->set_lan_prompt_lockout_seconds(0);
  // Six characters of more than one byte each count as six.
  window_->set_lan_prompt_password("äöüßé1");
  EXPECT_EQ(WaitForButtons("SP"), "SP") << "multibyte counted by characters";
  window_->set_lan_prompt_password("äöüßé");
  EXPECT_EQ(WaitForButtons("SD"), "SD") << "ten bytes, five characters";
  window_->set_lan_prompt_password("abc123");
  window_->set_lan_prompt_remember(true);
  EXPECT_EQ(WaitForButtons("SP"), "SP");
  ASSERT_TRUE(testing::PressKey("Return"));
  ASSERT_TRUE(PumpUntil([&] { return lan_submits_.size() == 1; }));
  EXPECT_EQ(lan_submits_[0], LanSubmit("192.168.1.30", "52888", "abc123", true));
  EXPECT_EQ(window_->get_lan_prompt_password(), "") << "a submission empties the box";
  EXPECT_EQ(WaitForButtons("SD"), "SD");
  // The button submits the same way.
  window_->set_lan_prompt_password("xyz789");
  const Image shot = testing::WaitForSettledScreen(kWindowW, kWindowH);
  ASSERT_EQ(WaitForButtons("SP"), "SP");
  ASSERT_TRUE(testing::ClickAt(ButtonX(shot, 1), ButtonY(shot)));
  ASSERT_TRUE(PumpUntil([&] { return lan_submits_.size() == 2; }));
  EXPECT_EQ(std::get<2>(lan_submits_[1]), "xyz789");
}

TEST_F(PasswordPromptTest, ConnectionModeReturnSubmitsWhateverTheBoxHolds) {
  window_->set_password_prompt_required(true);
  window_->set_password_prompt_password("old");
  OpenConnection();
  ClickInput();
  ASSERT_TRUE(testing::PressKey("ctrl+a"));
  ASSERT_TRUE(testing::TypeText("pw9"));
  ASSERT_TRUE(PumpUntil([&] { return window_->get_password_prompt_password() == "pw9"; }));
  ASSERT_TRUE(testing::PressKey("Return"));
  ASSERT_TRUE(PumpUntil([&] { return connection_submits_.size() == 1; }));
  EXPECT_EQ(connection_submits_[0], std::make_pair(std::string("pw9"), false));
  // An error turns the message red and bold; verifying hides the box, which
  // shows the kept text again afterwards.
  window_->set_password_prompt_error_text("Incorrect password (1)");
  window_->set_password_prompt_has_error(true);
  Image shot = testing::WaitForSettledScreen(kWindowW, kWindowH);
  Box card = Card(shot);
  EXPECT_TRUE(PumpUntil([&] {
    shot = testing::WaitForSettledScreen(kWindowW, kWindowH);
    return FindColour(shot, card.left, card.top + 20, card.right, card.top + 70, 0xdc2626, 40, 1).found();
  })) << "red message";
  window_->set_password_prompt_verifying(true);
  EXPECT_EQ(WaitForButtons("S"), "S");
  window_->set_password_prompt_verifying(false);
  EXPECT_EQ(WaitForButtons("SP"), "SP");
  EXPECT_EQ(window_->get_password_prompt_password(), "pw9");
  // OK submits with an empty box too.
  window_->set_password_prompt_password("");
  shot = testing::WaitForSettledScreen(kWindowW, kWindowH);
  ASSERT_TRUE(testing::ClickAt(ButtonX(shot, 1), ButtonY(shot)));
  ASSERT_TRUE(PumpUntil([&] { return connection_submits_.size() == 2; }));
  EXPECT_EQ(connection_submits_[1].first, "");
}

TEST_F(PasswordPromptTest, CancelClosesTheLanPromptAtOnceButOnlyAsksInConnectionMode) {
  window_->set_lan_prompt_password("abc");
  OpenLan();
  Image shot = testing::WaitForSettledScreen(kWindowW, kWindowH);
  ASSERT_EQ(WaitForButtons("SD"), "SD");
  ASSERT_TRUE(testing::ClickAt(ButtonX(shot, 0), ButtonY(shot)));
  ASSERT_TRUE(PumpUntil([&] { return !window_->get_lan_password_prompt_open(); }));
  EXPECT_EQ(lan_cancels_, 1);
  EXPECT_EQ(window_->get_lan_prompt_password(), "");
  EXPECT_EQ(WaitForPixels({{5, 5, kWhite, "closed"}}), "");
  EXPECT_TRUE(PumpUntil([&] { return window_->get_window_key_scope_focused(); }));

  window_->set_password_prompt_required(true);
  OpenConnection();
  shot = testing::WaitForSettledScreen(kWindowW, kWindowH);
  ASSERT_EQ(WaitForButtons("SP"), "SP");
  ASSERT_TRUE(testing::ClickAt(ButtonX(shot, 0), ButtonY(shot)));
  ASSERT_TRUE(PumpUntil([&] { return prompt_cancels_ == 1; }));
  PumpFor(milliseconds(100));
  EXPECT_TRUE(window_->get_password_prompt_visible()) << "the application closes it";
  EXPECT_EQ(lan_cancels_, 1);
  // Neither asking nor connecting: only OK, which closes the session's prompt.
  window_->set_password_prompt_required(false);
  ASSERT_EQ(WaitForButtons("P"), "P");
  shot = testing::WaitForSettledScreen(kWindowW, kWindowH);
  ASSERT_TRUE(testing::ClickAt(ButtonX(shot, 0), ButtonY(shot)));
  ASSERT_TRUE(PumpUntil([&] { return prompt_closes_ == 1; }));
}

TEST_F(PasswordPromptTest, CopyFingerprintsHandsTheWholeTextAndTheSubmitLabelChanges) {
  window_->set_lan_prompt_fingerprint(kFingerprint);
  window_->set_lan_prompt_password("abc123");
  OpenLan();
  ASSERT_EQ(WaitForButtons("SSP"), "SSP");
  const Image shot = testing::WaitForSettledScreen(kWindowW, kWindowH);
  ASSERT_TRUE(testing::ClickAt(ButtonX(shot, 0), ButtonY(shot)));
  ASSERT_TRUE(PumpUntil([&] { return copies_.size() == 1; }));
  EXPECT_EQ(copies_[0], kFingerprint);
  // "Connect to new device" submits like OK.
  ASSERT_TRUE(testing::ClickAt(ButtonX(shot, 2), ButtonY(shot)));
  ASSERT_TRUE(PumpUntil([&] { return lan_submits_.size() == 1; }));
  // The fingerprint gone, the row is back to Cancel and OK.
  window_->set_lan_prompt_fingerprint("");
  EXPECT_EQ(WaitForButtons("SD"), "SD");
}

TEST_F(PasswordPromptTest, RememberRowFlipsTheFlagOfTheModeShown) {
  window_->set_password_prompt_required(true);
  OpenConnection();
  Image shot = testing::WaitForSettledScreen(kWindowW, kWindowH);
  const Box card = Card(shot);
  // The row: 12 below the input box, centred; the box at its left end.
  const int row_y = card.top - 1 + 46 + 88 + 10;
  const Box label = FindColour(shot, card.left, row_y - 10, card.right, row_y + 11, 0x64748b, 40, 1);
  ASSERT_TRUE(label.found());
  ASSERT_TRUE(testing::ClickAt(label.cx(), row_y));
  ASSERT_TRUE(PumpUntil([&] { return window_->get_password_prompt_remember(); }));
  ASSERT_TRUE(testing::ClickAt(label.cx(), row_y));
  ASSERT_TRUE(PumpUntil([&] { return !window_->get_password_prompt_remember(); }));
  // The gap between box and label does nothing; the box flips the flag too.
  ASSERT_TRUE(testing::ClickAt(label.left - 4, row_y));
  PumpFor(milliseconds(100));
  EXPECT_FALSE(window_->get_password_prompt_remember());
  ASSERT_TRUE(testing::ClickAt(label.left - 8 - 10, row_y));
  ASSERT_TRUE(PumpUntil([&] { return window_->get_password_prompt_remember(); }));
  ASSERT_TRUE(MovePointer(kWindowW - 2, kWindowH - 2));
  const int box_x = label.left - 8 - 10 - 7, box_y = row_y - 7;
  EXPECT_EQ(WaitForPixels({{box_x, box_y, 0x3564e3, "checked box", 3}}), "");
  // The LAN mode shows its own flag.
  window_->set_lan_password_prompt_open(true);
  EXPECT_EQ(WaitForPixels({{box_x, box_y, 0xeef2f7, "unchecked box", 3}}), "");
  ASSERT_TRUE(testing::ClickAt(label.cx(), row_y));
  ASSERT_TRUE(PumpUntil([&] { return window_->get_lan_prompt_remember(); }));
  EXPECT_TRUE(window_->get_password_prompt_remember()) << "the other mode's flag stays";
}

TEST_F(PasswordPromptTest, BackdropClickMovesTheFocusOnlyInConnectionMode) {
  OpenLan();
  ASSERT_TRUE(testing::ClickAt(5, 5));
  PumpFor(milliseconds(150));
  EXPECT_FALSE(window_->get_window_key_scope_focused());
  EXPECT_TRUE(window_->get_lan_password_prompt_open());
  window_->set_lan_password_prompt_open(false);
  window_->set_password_prompt_required(true);
  OpenConnection();
  ASSERT_TRUE(testing::ClickAt(5, 5));
  EXPECT_TRUE(PumpUntil([&] { return window_->get_window_key_scope_focused(); }));
  EXPECT_TRUE(window_->get_password_prompt_visible()) << "a click never closes it";
}

}  // namespace
}  // namespace brennvale::ui
