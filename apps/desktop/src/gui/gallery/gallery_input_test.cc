// The focused tile's input over a recording port: points mapped into the
// fitted picture, held buttons, the wheel, keys as text or key codes, and
// Shift and held keys left to the keyboard controller behind the port.

#include "gui/gallery/gallery_input.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>
#include <vector>

namespace brennvale {
namespace {

struct Sent {
  std::string kind;  // "mouse", "key", "text", "shift held", "shift free", "release keys"
  uint32_t flag = 0;
  bool shift = false;  // a key sent with Shift held locally
  float x = 0, y = 0;
  float wheel = 0;
  bool precise = false;
  uint64_t key = 0;
  std::string text;
  int32_t display = 0;
};

class RecordingPort : public GalleryInputPort {
 public:
  std::optional<Target> ControlledTarget() override { return target; }
  float FocusTileWidth() override { return width; }
  float FocusTileHeight() override { return height; }
  void SendRemoteInput(RemoteAction& action, bool precise, float wheel) override {
    Sent s;
    if (action.Is(RemoteActionType::Mouse)) {
      s.kind = "mouse";
      s.flag = action.mouse.flag;
      s.x = action.mouse.x;
      s.y = action.mouse.y;
      s.display = action.display;
    } else if (action.Is(RemoteActionType::TextInput)) {
      s.kind = "text";
      s.text = action.text;
    }
    s.precise = precise;
    s.wheel = wheel;
    sent.push_back(s);
  }
  // The keyboard controller's side, recorded with the keys it would hold.
  void SendKey(int32_t key, bool pressed, bool shift_held) override {
    Sent s;
    s.kind = "key";
    s.key = uint64_t(key);
    s.flag = pressed ? 0 : 1;
    s.shift = shift_held;
    sent.push_back(s);
    if (pressed) {
      keys_down.insert(key);
    } else {
      keys_down.erase(key);
    }
  }
  void SyncShiftState(bool shift_held) override { Call(shift_held ? "shift held" : "shift free"); }
  bool RemoteKeyDown(int32_t key) override { return keys_down.count(key) != 0; }
  void ReleaseKeys() override {
    Call("release keys");
    keys_down.clear();
  }
  void EndControl() override { ++ended; }
  void Call(const char* kind) {
    Sent s;
    s.kind = kind;
    sent.push_back(s);
  }

  // One line per message, without the synchronisations of Shift unless asked.
  std::vector<std::string> Lines(bool with_shift) const {
    std::vector<std::string> lines;
    for (const Sent& s : sent) {
      if (s.kind == "text") {
        lines.push_back("text " + s.text);
      } else if (s.kind == "mouse") {
        lines.push_back("mouse " + std::to_string(s.flag));
      } else if (s.kind == "key") {
        lines.push_back("key " + std::to_string(s.key) + " " + std::to_string(s.flag) + (s.shift ? " shift" : ""));
      } else if (with_shift || s.kind.rfind("shift", 0) != 0) {
        lines.push_back(s.kind);
      }
    }
    return lines;
  }

  std::optional<Target> target = Target{1920, 1080, true, true};
  float width = 1000, height = 1000;  // a 16:9 picture: bars above and below
  std::vector<Sent> sent;
  std::set<int32_t> keys_down;
  int ended = 0;
};

TEST(GalleryLetterboxTest, MapsIntoTheFittedPictureOnly) {
  struct Case {
    float fw, fh, x, y, aw, ah;
    bool ok;
    float nx, ny;
  };
  const float nan = std::nanf("");
  const std::vector<Case> cases = {
      {1920, 1080, 500, 500, 1000, 1000, true, 0.5f, 0.5f},
      {1920, 1080, 0, 219, 1000, 1000, true, 0, 0.0004f},      // top-left of the picture
      {1920, 1080, 500, 218.7f, 1000, 1000, false, 0, 0},       // in the bar above
      {1920, 1080, 999.9f, 500, 1000, 1000, true, 0.9999f, 0.5f},
      {1920, 1080, 1000, 500, 1000, 1000, false, 0, 0},         // the right edge is outside
      {1920, 1080, 500, 781.25f, 1000, 1000, false, 0, 0},      // the bottom edge too
      {1080, 1920, 500, 0, 1000, 1000, true, 0.5f, 0.0f},       // bars left and right
      {1080, 1920, 200, 500, 1000, 1000, false, 0, 0},          // in the left bar
      {1920, 1080, 250, 100, 500, 200, true, 0.5f, 0.5f},
      {0, 1080, 1, 1, 100, 100, false, 0, 0},
      {1920, 1080, 1, 1, 0, 100, false, 0, 0},
      {1920, 1080, 1, 1, nan, 100, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y) + " in " + std::to_string(c.aw) + "x" +
                 std::to_string(c.ah));
    const std::optional<LetterboxPoint> p = MapToLetterbox(c.fw, c.fh, c.x, c.y, c.aw, c.ah);
    ASSERT_EQ(p.has_value(), c.ok);
    if (!p) continue;
    EXPECT_NEAR(p->x, c.nx, 1e-3);
    EXPECT_NEAR(p->y, c.ny, 1e-3);
  }
}

class GalleryInputTest : public ::testing::Test {
 protected:
  // What went out as mouse messages, without the keyboard controller's calls.
  std::vector<Sent> Mouse() const {
    std::vector<Sent> mouse;
    for (const Sent& s : port_.sent) {
      if (s.kind == "mouse") mouse.push_back(s);
    }
    return mouse;
  }
  std::vector<uint32_t> Flags() const {
    std::vector<uint32_t> flags;
    for (const Sent& s : Mouse()) flags.push_back(s.flag);
    return flags;
  }
  RecordingPort port_;
  GalleryInput input_{port_};
};

TEST_F(GalleryInputTest, ButtonsPairTheirPressesAndReleases) {
  using K = GalleryInput::Kind;
  input_.SendPointerButton(1, K::kUp, false, 500, 500);  // no press before
  EXPECT_TRUE(port_.sent.empty());
  input_.SendPointerButton(1, K::kDown, false, 500, 500);
  input_.SendPointerButton(2, K::kDown, false, 500, 500);
  input_.SendPointerButton(0, K::kMove, false, 250, 500);
  input_.SendPointerButton(1, K::kUp, false, 250, 500);
  // Released outside the picture: at the last place sent.
  input_.SendPointerButton(2, K::kUp, false, 10, 10);
  EXPECT_EQ(Flags(), (std::vector<uint32_t>{1, 3, 0, 2, 4}));
  EXPECT_NEAR(Mouse().back().x, 0.25f, 1e-4);
  EXPECT_NEAR(Mouse().back().y, 0.5f, 1e-4);
  for (const Sent& s : Mouse()) EXPECT_EQ(s.display, -1);
  // A press outside the picture sends nothing.
  const size_t before = port_.sent.size();
  input_.SendPointerButton(1, K::kDown, false, 10, 10);
  EXPECT_EQ(port_.sent.size(), before);
  EXPECT_TRUE(input_.held_buttons().empty());
}

TEST_F(GalleryInputTest, NothingWithoutAControlledSessionAndCancelEndsTheControl) {
  port_.target.reset();
  input_.SendPointerButton(1, GalleryInput::kDown, false, 500, 500);
  input_.SendPointerWheel(false, false, 0, 1, 500, 500);
  input_.SendKeyEvent("a", true, false, false, false);
  input_.SendPointerButton(0, GalleryInput::kCancel, false, 0, 0);
  EXPECT_TRUE(port_.sent.empty());
  EXPECT_EQ(port_.ended, 0);
  port_.target = GalleryInputPort::Target{1920, 1080, true, true};
  input_.SendPointerButton(0, GalleryInput::kCancel, false, 0, 0);
  EXPECT_EQ(port_.ended, 1);
}

TEST_F(GalleryInputTest, WheelPicksTheLongerAxis) {
  struct Case {
    float dx, dy;
    uint32_t flag;
    float amount;
  };
  for (const Case& c : std::vector<Case>{{3, -1, 8, 3}, {1, -1, 7, -1}, {0, 2, 7, 2}, {-4, 0, 8, -4}}) {
    port_.sent.clear();
    input_.SendPointerWheel(false, true, c.dx, c.dy, 500, 500);
    const std::vector<Sent> mouse = Mouse();
    ASSERT_EQ(mouse.size(), 1u);
    EXPECT_EQ(mouse[0].flag, c.flag);
    EXPECT_EQ(mouse[0].wheel, c.amount);
    EXPECT_TRUE(mouse[0].precise);
  }
  port_.sent.clear();
  input_.SendPointerWheel(false, false, 0, 1, 500, 100);  // in the bar
  EXPECT_TRUE(port_.sent.empty());
}

TEST_F(GalleryInputTest, KeysGoAsTextOrAsKeyCodes) {
  struct Case {
    const char* name;
    std::string text;
    bool flag_one, flag_two, text_input;
    std::vector<std::string> sent;
  };
  const std::vector<Case> cases = {
      {"text", "a", false, false, true, {"text a"}},
      {"flag one", "a", true, false, true, {"key 65 0", "key 65 1"}},
      {"flag two", "a", false, true, true, {"key 65 0", "key 65 1"}},
      {"no text input", "a", false, false, false, {"key 65 0", "key 65 1"}},
      {"return", "\n", false, false, true, {"key 13 0", "key 13 1"}},
      {"F5", "\xEF\x9C\x88", false, false, true, {"key 116 0", "key 116 1"}},
      {"unmapped", "\xE2\x82\xAC", false, false, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    port_.sent.clear();
    port_.target->text_input = c.text_input;
    input_.SendKeyEvent(c.text, true, c.flag_one, false, c.flag_two);
    input_.SendKeyEvent(c.text, false, c.flag_one, false, c.flag_two);
    EXPECT_EQ(port_.Lines(false), c.sent);
  }
  // A session not connected takes no keys.
  port_.sent.clear();
  port_.target->connected = false;
  input_.SendKeyEvent("a", true, true, false, false);
  EXPECT_TRUE(port_.sent.empty());
}

// Shift is synchronised before text and presses; a printable key already
// down goes up as a key; letting go of everything ends with the keyboard
// controller's release of every key it holds.
TEST_F(GalleryInputTest, ShiftAndHeldKeysAreLeftToTheKeyboardController) {
  input_.SendKeyEvent("A", true, false, true, false);
  input_.SendPointerButton(3, GalleryInput::kDown, false, 500, 500);
  input_.SendKeyEvent("b", true, true, false, false);
  input_.SendKeyEvent("b", false, false, false, false);
  input_.SendKeyEvent("c", true, true, true, false);
  input_.ReleaseHeld();
  EXPECT_EQ(port_.Lines(true), (std::vector<std::string>{"shift held", "text A", "shift free", "mouse 5",
                                                         "key 66 0", "key 66 1", "key 67 0 shift", "mouse 6",
                                                         "release keys"}));
  EXPECT_TRUE(input_.held_buttons().empty());
}

}  // namespace
}  // namespace brennvale
