// Pointer, wheel and key forwarding from a stream window to the recording
// runtime: button flags and their order, releases without presses, the
// mapping into the picture, the wheel axis and the key paths.
#include "gui/stream/view/stream_view_input.h"

#include <gtest/gtest.h>

#include "gui/stream/view/testing/stream_view_fixture.h"

namespace brennvale::app {
namespace {

using testing::StreamViewFixture;
using Strings = std::vector<std::string>;

class StreamInputTest : public StreamViewFixture {
 protected:
  void SetUp() override {
    StreamViewFixture::SetUp();
    view = &AddView("123456789");
    Focus(*view);
  }
  StreamInput& input() { return host.input; }
  StreamView* view = nullptr;
};

TEST_F(StreamInputTest, ButtonsKeepTheirOrderAndReleasesNeedAPress) {
  // Picture (0, 25) 800x450: (200, 250) is (0.25, 0.5).
  input().SendPointerButton(1, StreamInput::kUp, false, false, 200, 250);
  input().SendPointerButton(1, StreamInput::kDown, false, false, 200, 250);
  input().SendPointerButton(2, StreamInput::kDown, false, false, 200, 250);
  input().SendPointerButton(1, StreamInput::kUp, false, false, 200, 250);
  input().SendPointerButton(2, StreamInput::kUp, false, false, 200, 250);
  input().SendPointerButton(3, StreamInput::kMove, false, false, 400, 250);
  EXPECT_EQ(host.sent, (Strings{"mouse flag=1 x=0.25 y=0.5 display=-1", "mouse flag=3 x=0.25 y=0.5 display=-1",
                                "mouse flag=2 x=0.25 y=0.5 display=-1", "mouse flag=4 x=0.25 y=0.5 display=-1",
                                "mouse flag=0 x=0.5 y=0.5 display=-1"}));
  EXPECT_TRUE(input().held_buttons().empty());
}

TEST_F(StreamInputTest, AReleaseOutsideThePictureUsesTheLastPosition) {
  input().SendPointerButton(3, StreamInput::kDown, false, false, 200, 250);
  input().SendPointerButton(3, StreamInput::kUp, false, false, 900, 900);
  input().SendPointerButton(1, StreamInput::kDown, false, false, 900, 900);
  EXPECT_EQ(host.sent, (Strings{"mouse flag=5 x=0.25 y=0.5 display=-1", "mouse flag=6 x=0.25 y=0.5 display=-1"}));
}

// Only the picture maps to the remote: its left and top edges are on it,
// its right and bottom edges and the black bars around it are not.
TEST_F(StreamInputTest, OnlyPointsOnThePictureReachTheRemote) {
  const ui::StreamRect letterbox{0, 25, 800, 450}, pillarbox{100, 0, 600, 500};
  struct Row {
    const char* name;
    ui::StreamRect picture;
    float x, y;
    const char* line;  // null: nothing is sent
  } rows[] = {
      {"inside", letterbox, 200, 250, "mouse flag=0 x=0.25 y=0.5 display=-1"},
      {"on the top edge", letterbox, 400, 25, "mouse flag=0 x=0.5 y=0 display=-1"},
      {"on the bottom edge", letterbox, 400, 475, nullptr},
      {"in the top bar", letterbox, 400, 10, nullptr},
      {"in the bottom bar", letterbox, 400, 490, nullptr},
      {"on the left edge", pillarbox, 100, 250, "mouse flag=0 x=0 y=0.5 display=-1"},
      {"on the right edge", pillarbox, 700, 250, nullptr},
      {"in the left bar", pillarbox, 50, 250, nullptr},
      {"in the right bar", pillarbox, 750, 250, nullptr},
  };
  for (const Row& r : rows) {
    host.sent.clear();
    SetVideoGeometry(*view, r.picture, 800, 500);
    input().SendPointerButton(1, StreamInput::kMove, false, false, r.x, r.y);
    input().SendPointerButton(1, StreamInput::kDown, false, false, r.x, r.y);
    EXPECT_EQ(host.sent.size(), r.line ? 2u : 0u) << r.name;
    if (r.line && !host.sent.empty()) {
      EXPECT_EQ(host.sent.front(), r.line) << r.name;
    }
    input().ReleaseHeldButtons(false);
  }

  // A press in the picture released over a bar lets go where it was pressed.
  SetVideoGeometry(*view, letterbox, 800, 500);
  host.sent.clear();
  input().SendPointerButton(1, StreamInput::kDown, false, false, 200, 250);
  input().SendPointerButton(1, StreamInput::kUp, false, false, 400, 10);
  EXPECT_EQ(host.sent, (Strings{"mouse flag=1 x=0.25 y=0.5 display=-1", "mouse flag=2 x=0.25 y=0.5 display=-1"}));
}

// A wheel turn, like a press, first hands over the keys the hook took, or
// else brings the remote Shift in step, while this window holds the keyboard.
TEST_F(StreamInputTest, TheWheelAndPressesSyncTheKeyboardAsTheWindowHoldsIt) {
  struct Row {
    const char* name;
    bool holds_keyboard, hook_capturing;
    const char* sync;  // what goes ahead of the event; null: nothing
  } rows[] = {
      {"the hook capturing", true, true, "drain keys"},
      {"the hook idle", true, false, "shift held"},
      {"the keyboard elsewhere", false, false, nullptr},
      {"the keyboard elsewhere, the hook capturing", false, true, nullptr},
  };
  for (const Row& r : rows) {
    host.focus.keyboard_focus_active = r.holds_keyboard;
    host.hook_capturing = r.hook_capturing;
    host.sent.clear();
    input().SendPointerWheel(true, false, false, 0, 1, 200, 250);
    input().SendPointerButton(1, StreamInput::kDown, true, false, 200, 250);
    input().SendPointerButton(1, StreamInput::kUp, true, false, 200, 250);
    Strings expected;
    if (r.sync) expected.push_back(r.sync);
    expected.push_back("wheel flag=7 amount=1 precise=0");
    if (r.sync) expected.push_back(r.sync);
    expected.push_back("mouse flag=1 x=0.25 y=0.5 display=-1");
    expected.push_back("mouse flag=2 x=0.25 y=0.5 display=-1");
    EXPECT_EQ(host.sent, expected) << r.name;
  }
}

TEST_F(StreamInputTest, ReleasingHeldButtonsSendsEachRelease) {
  input().SendPointerButton(1, StreamInput::kDown, false, false, 200, 250);
  input().SendPointerButton(3, StreamInput::kDown, false, false, 400, 250);
  host.sent.clear();
  input().ReleaseHeldButtons(false);
  EXPECT_EQ(host.sent, (Strings{"mouse flag=2 x=0.5 y=0.5 display=-1", "mouse flag=6 x=0.5 y=0.5 display=-1"}));
  EXPECT_TRUE(input().held_buttons().empty());
}

TEST_F(StreamInputTest, DisplayIndexFollowsTheShownDisplayWhenTheHostRoutesInput) {
  view->session().supports_display_input.store(true);
  view->session().selected_display.store(2);
  input().SendPointerButton(1, StreamInput::kMove, false, false, 200, 250);
  view->session().selected_display.store(40);
  input().SendPointerButton(1, StreamInput::kMove, false, false, 200, 250);
  input().SendPointerButton(1, StreamInput::kDown, false, true, 0, 0);
  EXPECT_EQ(host.sent, (Strings{"mouse flag=0 x=0.25 y=0.5 display=2", "mouse flag=0 x=0.25 y=0.5 display=-1",
                                "mouse flag=1 x=0 y=0 display=-1 relative"}));
}

TEST_F(StreamInputTest, WheelTakesTheLargerAxis) {
  struct Row {
    float dx, dy;
    const char* line;
  } rows[] = {
      {3, -1, "wheel flag=8 amount=3 precise=0"},
      {1, -1, "wheel flag=7 amount=-1 precise=0"},
      {0, 2, "wheel flag=7 amount=2 precise=0"},
  };
  for (const Row& r : rows) {
    host.sent.clear();
    input().SendPointerWheel(false, false, false, r.dx, r.dy, 200, 250);
    EXPECT_EQ(host.sent, Strings{r.line}) << r.dx << "," << r.dy;
  }
  host.sent.clear();
  input().SendPointerWheel(false, false, false, 0, 1, 900, 900);
  EXPECT_TRUE(host.sent.empty());
}

TEST_F(StreamInputTest, NothingGoesToASessionThatDoesNotAcceptInput) {
  host.accepts_input = false;
  input().SendPointerButton(1, StreamInput::kDown, false, false, 200, 250);
  input().SendKeyEvent("a", true, false, false, false);
  host.accepts_input = true;
  view->session().peer.store(nullptr);
  input().SendPointerWheel(false, false, false, 0, 1, 200, 250);
  EXPECT_TRUE(host.sent.empty());
}

TEST_F(StreamInputTest, PrintableKeysGoAsTextUnlessAModifierForcesTheKeyCode) {
  view->session().text_input_enabled.store(true);
  input().SendKeyEvent("a", true, false, false, false);
  input().SendKeyEvent("a", false, false, false, false);
  input().SendKeyEvent("a", true, true, false, false);
  input().SendKeyEvent("a", false, true, false, false);
  input().SendKeyEvent("\x1b", true, false, false, false);
  input().SendKeyEvent("\xef\x9c\x84", true, false, false, false);  // F1
  EXPECT_EQ(host.sent, (Strings{"text a", "key 65 down", "key 65 up", "key 27 down", "key 112 down"}));
}

TEST_F(StreamInputTest, WithoutTextInputKeysGoAsKeyCodes) {
  input().SendKeyEvent("?", true, false, true, false);
  input().SendKeyEvent("?", false, false, true, false);
  // Shift goes with the key: the keyboard controller presses the remote
  // Shift the key needs.
  EXPECT_EQ(host.sent, (Strings{"key 191 down, shift held", "key 191 up, shift held"}));
}

TEST(VirtualKeyOfTextTest, MapsTheTable) {
  struct Row {
    const char* text;
    int32_t vk;
  } rows[] = {
      {"a", 65},         {"Z", 90},         {"7", 55},         {"\b", 8},         {"\t", 9},
      {"\x19", 9},       {"\n", 13},        {"\x10", 160},     {"\x11", 91},      {"\x17", 162},
      {" ", 32},         {"!", 49},         {"\"", 222},       {"'", 222},        {"(", 57},
      {")", 48},         {"=", 187},        {"_", 189},        {"?", 191},        {";", 186},
      {"@", 50},         {"{", 219},        {"|", 220},        {"}", 221},        {"^", 54},
      {"~", 192},        {"\x7f", 46},      {"\xef\x9c\x80", 38}, {"\xef\x9c\x83", 39},
      {"\xef\x9c\x9b", 135}, {"\xef\x9c\xa9", 36}, {"\xef\x9c\xad", 34}, {"\xef\x9d\x88", 166},
      {"", -1},          {"\xc3\xa9", -1},  {"\xff", -1},
  };
  for (const Row& r : rows) EXPECT_EQ(VirtualKeyOfText(r.text), r.vk) << "text of " << std::string(r.text).size();
}

TEST(NormalizeInRectTest, RightAndBottomEdgesAreOutside) {
  const ui::StreamRect rect{10, 20, 100, 50};
  EXPECT_FALSE(NormalizeInRect(rect, 110, 30));
  EXPECT_FALSE(NormalizeInRect(rect, 50, 70));
  EXPECT_FALSE(NormalizeInRect(ui::StreamRect{0, 0, 0, 10}, 0, 0));
  const auto p = NormalizeInRect(rect, 10, 20);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->x, 0);
  EXPECT_EQ(p->y, 0);
}

TEST(PointerAccumulatorTest, DoubleSensitivityMovesTwiceAsFarAndKeepsTheOvershoot) {
  const ui::StreamRect rect{0, 0, 100, 100};
  PointerAccumulator acc;
  EXPECT_EQ(MovePointerAccumulator(acc, rect, 50, 50, 200).x, 50);
  EXPECT_EQ(MovePointerAccumulator(acc, rect, 60, 50, 200).x, 70);
  MovePointerAccumulator(acc, rect, 70, 50, 200);
  // 20 more units would reach 110: clamped below the edge, 10 kept over.
  EXPECT_LT(MovePointerAccumulator(acc, rect, 80, 50, 200).x, 100);
  EXPECT_NEAR(acc.rx, 10, 1e-3);
  MovePointerAccumulator(acc, rect, 81, 50, 200);
  EXPECT_NEAR(acc.rx, 12, 1e-3);
  // Turning back starts from the edge at once.
  MovePointerAccumulator(acc, rect, 80, 50, 200);
  EXPECT_NEAR(acc.rx, 0, 1e-3);
  EXPECT_NEAR(acc.px, 98, 1e-3);
}

TEST_F(StreamInputTest, ScaledPointerMapsTheAcceleratedPosition) {
  host.sensitivity = 200;
  input().SendPointerButton(1, StreamInput::kMove, false, false, 200, 250);
  input().SendPointerButton(1, StreamInput::kMove, false, false, 210, 250);
  EXPECT_EQ(host.sent, (Strings{"mouse flag=0 x=0.25 y=0.5 display=-1", "mouse flag=0 x=0.275 y=0.5 display=-1"}));
}

}  // namespace
}  // namespace brennvale::app
