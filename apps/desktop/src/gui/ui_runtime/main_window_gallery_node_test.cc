// The hub instance of the main window root with its hosted gallery, under
// Xvfb through the generated class: every request of the gallery, raised by
// real input, reaches the root's callback (or the root's own state) with
// the gallery's values, and the wall geometry outputs follow the gallery.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gui/ui/main_window.h"
#include "gui/ui_runtime/testing/dialog_test_support.h"
#include "gui/ui_runtime/testing/gallery_test_support.h"
#include "gui/ui_runtime/testing/hub_window_suite.h"
#include "gui/ui_runtime/testing/pointer_moves.h"
#include "gui/ui_runtime/testing/screen_grab.h"
#include "gui/ui_runtime/testing/ui_pump.h"
#include "gui/ui_runtime/testing/window_suite.h"

namespace brennvale::ui {
namespace {

using std::chrono::milliseconds;
using testing::ClickAt;
using testing::PumpFor;
using testing::PumpUntil;
using testing::RunXdotool;

using testing::kHubH;
using testing::kHubW;
// The cell size stays in double so that points inside a cell are worked out exactly and turned
// into whole pixels only where they are used, by Move's rounding or an int cast.
constexpr double kCellW = testing::kWallCellW, kCellH = testing::kWallCellH;
using testing::kWallX;
using testing::kWallY;

using testing::WallPreviewX;
using testing::WallPreviewY;
// The expected values in the cases below follow from the index: tile 1 has the id 100000001, and
// tile 5 has the id 100000005 and the label "Desk 5".
GalleryTile Tile(int i) { return testing::WallTile<GalleryTile>(i); }
// Rounds to the nearest pixel, as wall positions can be fractional. The result must be checked:
// the helpers below give up at the first move that fails.
bool Move(double x, double y) { return testing::MovePointer(int(std::lround(x)), int(std::lround(y))); }

// What a command printed, empty when it could not run. The sanitizer the
// test host preloads is kept out of the command.
std::string CommandOutput(const std::string& command) {
  // The command goes through the shell, so quotes and redirections in it take effect. The exit
  // status is dropped, which leaves the text as the caller's only evidence.
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    // The buffer is not null-terminated, so exactly the n bytes read are appended. The loop ends
    // when fread gives 0, at the end of the output or on a read error.
    std::array<char, 4096> chunk;
    while (size_t n = fread(chunk.data(), 1, chunk.size(), pipe)) out.append(chunk.data(), n);
    pclose(pipe);
  }
  return out;
}

// One root callback as it arrived: its name and its arguments as text.
struct Call {
  // Equality compares the name and all arguments in order, so a Call passed to Reached must spell
  // out empty arguments too.
  std::string name;
  std::vector<std::string> args;
  bool operator==(const Call&) const = default;
};

// Numbers become the nearest whole number, so 3.6 reads "4". A value of another kind reads "?" and
// then fails the comparison instead of stopping the test.
std::string Text(const Value& v) {
  if (v.kind == Value::Kind::kString) return v.string;
  if (v.kind == Value::Kind::kNumber) return std::to_string(std::lround(v.number));
  if (v.kind == Value::Kind::kBool) return v.boolean ? "true" : "false";
  return "?";
}
std::string Text(int i) { return std::to_string(i); }
// Rounding loses small fractions: 0.4 and -0.4 both read "0". The scroll handler therefore takes
// its direction from the sign of dy and not from this text.
std::string Text(float f) { return std::to_string(std::lround(f)); }
// Joins the four fields with slashes, so one string checks the whole form:
// "1234/s3cret/Office/forget" is ID, password, group and an unset remember box.
std::string Text(const ConnectForm& f) {
  return f.device_id + "/" + f.password + "/" + f.group + "/" + (f.remember ? "remember" : "forget");
}
// A pointer event as "button kind".
std::string PointerText(const Value& event) {
  // A field the event lacks comes back as a null pointer and is written as "?", so an incomplete
  // event shows up in the text and is not dereferenced.
  const Value* button = event.FieldValue("button");
  const Value* kind = event.FieldValue("kind");
  return (button ? Text(*button) : "?") + " " + (kind ? Text(*kind) : "?");
}

// The window is static and shared by all cases, while calls_ belongs to one fixture object.
// Whatever a case changes on the window therefore stays until it or a later SetUp puts it back.
class MainWindowGalleryTest : public testing::HubWindowTest {
 public:
  static void SetUpTestSuite() {
    ShowHub();
    // A fatal failure inside ShowHub returns only from ShowHub, so it has to be checked here
    // before the window is used.
    if (::testing::Test::HasFatalFailure() || !window_) return;
    const Image shot = testing::WaitForSettledScreen(kHubW, kHubH);
    // The picture is saved before the pixel check, so it exists for looking at even when that
    // check fails.
    testing::SaveShot(shot, "main_window_hub_gallery.png");
    ASSERT_EQ(testing::WaitForPixels({{500, kHubH - 20, 0xfafbfc, "bottom bar"}}), "");
  }

  // Runs before each test and again, called by hand, before each row of the request table. It must
  // therefore bring a used window back to the start state, not only prepare a new one.
  void SetUp() override {
    SharedWindowTest::SetUp();
    // TearDown parks the pointer at the same point, so hover effects of an earlier case do not
    // carry over into the next.
    testing::MovePointer(500, 630);
    calls_.clear();
    // The handlers capture this fixture object, so they are installed again for each test. They
    // also replace any handler that an earlier test put in their place.
    Record("device_group_action", [](auto& w, auto h) { w.on_device_group_action(h); });
    window_->on_larvion_workspace_action([this](const SharedString& a, const SharedString& b) {
      calls_.push_back({"larvion_workspace_action", {a, b}});
      return true;
    });
    // The handler only records the form and answers true; no real validation runs behind it.
    window_->on_validate_connect_form([this](const ConnectForm& f) {
      calls_.push_back({"validate_connect_form", {Text(f)}});
      return true;
    });
    window_->on_validate_group_connect_form([this](const ConnectForm& f) {
      calls_.push_back({"validate_group_connect_form", {Text(f)}});
      return true;
    });
    window_->on_create_device_group([this](const SharedString& name) {
      calls_.push_back({"create_device_group", {name}});
      return true;
    });
    window_->on_device_group_dialog_command([this](const SharedString& a, const SharedString& b) {
      calls_.push_back({"device_group_dialog_command", {a, b}});
    });
    window_->on_larvion_tile_pointer_event([this](const SharedString& id, const Value& event) {
      calls_.push_back({"larvion_tile_pointer_event", {id, PointerText(event)}});
    });
    window_->on_larvion_focus_pointer_event([this](int button, int kind, float x, float y) {
      calls_.push_back({"larvion_focus_pointer_event", {Text(button), Text(kind), Text(x), Text(y)}});
    });
    // The order is direction, dx, x, y, so the pointer's x is args[2] here just as in the focus
    // pointer event. A dy of zero counts as "up".
    window_->on_larvion_focus_scroll_event([this](float dx, float dy, float x, float y) {
      calls_.push_back({"larvion_focus_scroll_event", {dy < 0 ? "down" : "up", Text(dx), Text(x), Text(y)}});
    });
    window_->on_retry_larvion_transition([this] { calls_.push_back({"retry_larvion_transition", {}}); });
    // A modifier that is not held is recorded as an empty string, so a plain key press must match
    // four empty arguments after its text and "down".
    window_->on_larvion_key_event(
        [this](const SharedString& text, bool pressed, bool control, bool alt, bool meta, bool shift) {
          calls_.push_back({"larvion_key_event", {text, pressed ? "down" : "up", control ? "control" : "",
                                                  alt ? "alt" : "", meta ? "meta" : "", shift ? "shift" : ""}});
        });
    window_->on_toggle_larvion_fullscreen([this] { calls_.push_back({"toggle_larvion_fullscreen", {}}); });
    // The state every case starts from: the plain wall of six, nothing open.
    window_->set_focused_device(GalleryTile{});
    window_->set_larvion_controlling_device(false);
    window_->set_larvion_window_transition_active(false);
    window_->set_ip_direct_enabled(false);
    window_->set_larvion_group_options(std::vector<SharedString>{"All devices", "Lab", "Office"});
    window_->set_larvion_group_index(0);
    window_->set_larvion_group_name("");
    // These flags are set by name through the backend. They close whatever dialog or mode the
    // previous case opened.
    for (const char* flag : {"alias_dialog_open", "delete_confirm_open", "group_selected", "device_group_dialog_open",
                             "gallery_network_dialog_open", "larvion_alternate_view"}) {
      window_->backend().SetProperty("", flag, Value::Bool(false));
    }
    // The tiles and their count are separate properties and must agree, here at six.
    window_->set_gallery_tiles(testing::WallTiles(6, &Tile));
    window_->set_wall_tile_count(6);
    // Pointer positions are computed for a wall of four columns. Waiting for that layout keeps a
    // case from clicking where an earlier tile width or window size had put things.
    ASSERT_TRUE(PumpUntil([] { return window_->get_wall_columns() == 4; }));
    PumpFor(milliseconds(30));
    calls_.clear();
  }
  // The button is released first because a case that stops on a failed assertion may still hold
  // it, for example between mousedown and mouseup of the divider drag. Escape then goes to
  // whatever is still open, and the results are ignored because there may be nothing to undo.
  void TearDown() override {
    RunXdotool({"mouseup", "1"});
    RunXdotool({"key", "Escape"});
    testing::MovePointer(500, 630);
    PumpFor(milliseconds(30));
  }

  // Serves root callbacks that take two strings and return nothing. The name is kept as a bare
  // pointer, so it must outlive the handler, as a string literal does.
  template <typename Install>
  void Record(const char* name, Install install) {
    install(*window_, [this, name](const SharedString& a, const SharedString& b) { calls_.push_back({name, {a, b}}); });
  }
  // Keeps the window's events running for up to three seconds and succeeds as soon as one recorded
  // call equals the given one. Neither order nor number matters, and additional calls do not fail
  // it; a case that forbids a call must check calls_ itself.
  bool Reached(const Call& call) {
    return PumpUntil([&] { return std::find(calls_.begin(), calls_.end(), call) != calls_.end(); }, milliseconds(3000));
  }
  // The toolbar's outlined buttons, right to left, are Compact, Select and
  // Add: their vertical borders from the right, five of them when all show.
  static std::vector<int> ToolbarBorders() {
    // Only the top 40 rows are grabbed, enough for the border samples at y 24.
    const Image shot = testing::WaitForSettledScreen(kHubW, 40);
    std::vector<int> xs;
    // A border may cover more than one pixel column, so a match within 2 px of the last accepted
    // one is skipped: after 900, columns 899 and 898 do not count but 897 would. Scanning stops at
    // five borders, which are both of Compact, both of Select and the right one of Add.
    for (int x = kHubW - 29; x > 200 && xs.size() < 5; --x) {
      if (testing::Near(testing::PixelAt(shot, x, 24), 0xcbd5e1, 8) && (xs.empty() || xs.back() - x > 2)) xs.push_back(x);
    }
    return xs;
  }
  // Aims 15 px left of Add's right border, the only border of Add that is collected. The result is
  // -1 unless all five borders were found, and callers must test for that before clicking.
  static int AddMenuX() {
    const std::vector<int> xs = ToolbarBorders();
    return xs.size() == 5 ? xs[4] - 15 : -1;
  }
  // The middle between the third and fourth border from the right, which enclose Select.
  static int SelectButtonX() {
    const std::vector<int> xs = ToolbarBorders();
    return xs.size() == 5 ? (xs[2] + xs[3]) / 2 : -1;
  }
  // Opens the Add menu (its first row shows highlighted) and clicks a row:
  // by ID, by address, recent devices.
  static bool OpenAddMenuRow(int row) {
    const int menu_x = AddMenuX();
    if (menu_x < 0 || !ClickAt(menu_x, 24)) return false;
    // Seeing the highlight proves that the menu is open. Without this wait the row click could
    // land on the wall beneath.
    if (!testing::WaitForPixels({{menu_x - 5, 59, 0xe2e8f0, "first row"}}).empty()) return false;
    // Rows are 30 px high and start at y 44, so the click goes to the middle of the row: y 59 for
    // row 0, 89 for row 1 and 119 for row 2.
    return ClickAt(menu_x - 5, 36 + 4 + 4 + 30 * row + 15);
  }
  // Opens the group picker and moves its choice to the second group.
  static bool PickSecondGroup() {
    // The key pressed later goes to the focused window, so the window needs the keyboard focus
    // before the click.
    if (!Move(100, 24) || !testing::FocusWindowUnderPointer() || !RunXdotool({"click", "1"})) return false;
    if (!testing::WaitForPixels({{133, 40 + 4 + 13, 0xdbeafe, "current row"}}).empty()) return false;
    // SetUp leaves the group index at 0, so one Down reaches index 1, "Lab". The picker stays open
    // for the key that the case sends next.
    return testing::PressKey("Down");
  }
  static bool DropTileOnTile(int from, int to) {
    // A failure after the mousedown returns with the button still held; TearDown releases it.
    if (!Move(WallPreviewX(from), WallPreviewY(from)) || !RunXdotool({"mousedown", "1"})) return false;
    // The pointer travels in steps, out of the source tile, near the target and onto it, so the
    // window sees movement with the button down before the drop.
    if (!Move(WallPreviewX(from) + 60, WallPreviewY(from)) || !Move(WallPreviewX(to) - 20, WallPreviewY(to)) || !Move(WallPreviewX(to), WallPreviewY(to))) {
      return false;
    }
    // Gives the window time to handle the last movement, so the release is judged at the target
    // tile.
    PumpFor(milliseconds(50));
    return RunXdotool({"mouseup", "1"});
  }
  // For calls whose arguments hold pixel positions, where a difference of one pixel must be
  // tolerated and equality would be too strict.
  bool ReachedWhere(const std::function<bool(const Call&)>& match) {
    return PumpUntil([&] { return std::any_of(calls_.begin(), calls_.end(), match); }, milliseconds(3000));
  }
  // Hovers tile 5 until its toolbar shows, then clicks toolbar button k
  // (rename, groups, remove, connect).
  static bool ClickTileToolbar(int k) {
    // Tile 5 is in the second column of the second row, because the wall has four columns: 5 = 4 +
    // 1. With another column count this would point at a different tile.
    const double cx = kWallX + kCellW, cy = kWallY + kCellH;
    const int bar_y = int(cy + kCellH - 6 - 11);
    // The second small move makes sure there is movement inside the tile even if the first one
    // only enters it.
    if (!Move(cx + 60, cy + 40) || !Move(cx + 62, cy + 42)) return false;
    if (!PumpUntil([&] {
          const Image shot = testing::GrabScreen(kHubW, kHubH);
          // Samples the toolbar's right end for its translucent colour blended over white, so the
          // click waits until the toolbar is really drawn.
          return testing::Near(testing::PixelAt(shot, int(cx + kCellW - 7), bar_y), testing::Over(0x4a4e55dc, 0xffffff), 3);
        })) {
      return false;
    }
    // The four buttons are 26 px wide, 104 together, and end 6 px before the cell's right edge.
    // The middle of button 0 is thus 97 px left of that edge and that of button 3 is 19 px left.
    return ClickAt(int(cx + kCellW - 6 - 104 + 26 * k + 13), bar_y);
  }
  // Shows tile i as the focused member under control. Both heights must be positive before a case
  // aims at the focus view, since FocusY is computed from one of them.
  static bool FocusControlled(int i) {
    window_->set_larvion_controlling_device(true);
    window_->set_focused_device(Tile(i));
    if (!PumpUntil([] { return window_->get_focus_tile_height() > 0 && window_->get_grid_tile_height() > 0; })) return false;
    PumpFor(milliseconds(30));
    return true;
  }
  // The vertical middle of the focus area, which ends 58 px above the window's bottom. Call it
  // only after FocusControlled has succeeded: a focus height of 400 gives kHubH - 58 - 204.
  static int FocusY() { return int(kHubH - 58 - (window_->get_focus_tile_height() + 8) / 2); }

  // Root calls in order of arrival. It is public because the checks in the request table read it
  // from outside the class.
  std::vector<Call> calls_;
};

// One row per gallery request: the real input that raises it and what the
// root must do with it.
struct GalleryCase {
  // Used only as the trace label of a failing row; nothing is looked up by this name.
  const char* gallery_callback;
  std::function<bool()> act;
  std::function<bool(MainWindowGalleryTest&)> reached;
};

// The rows share one fixture object, so the loop at the end runs SetUp and TearDown around each of
// them in addition to the calls the test framework makes.
TEST_F(MainWindowGalleryTest, EveryGalleryRequestReachesTheRootWithItsValues) {
  auto& w = *window_;
  const std::vector<GalleryCase> cases = {
      {"device_group_action", [] { return ClickAt(WallPreviewX(1), WallPreviewY(1)); },
       [](auto& t) { return t.Reached({"device_group_action", {"focus", "100000001"}}); }},
      {"tile_pointer_event",
       [] { return Move(WallPreviewX(2), WallPreviewY(2)) && RunXdotool({"mousedown", "1"}) && RunXdotool({"mouseup", "1"}); },
       [](auto& t) {
         return t.Reached({"larvion_tile_pointer_event", {"100000002", "left down"}})
             && t.Reached({"larvion_tile_pointer_event", {"100000002", "left up"}});
       }},
      {"workspace_action (a tile dropped on another)", [] { return DropTileOnTile(0, 1); },
       [](auto& t) { return t.Reached({"larvion_workspace_action", {"swap", "100000000\n100000001"}}); }},
      {"rename_device", [] { return ClickTileToolbar(0); },
       [&w](auto&) {
         return PumpUntil([&w] { return w.get_alias_dialog_open(); }) && w.get_alias_device_id() == "100000005"
             && w.get_alias_text() == "Desk 5";
       }},
      {"edit_device_group",
       [&w] {
         // A stale group is planted first. Finding it empty afterwards shows that the root fills
         // the dialog from the tile and does not keep the old text.
         w.set_device_group_dialog_group("Old");
         return ClickTileToolbar(1);
       },
       [&w](auto& t) {
         return t.Reached({"device_group_dialog_command", {"open", "100000005"}}) && w.get_device_group_dialog_open()
             && w.get_device_group_dialog_device_label() == "Desk 5" && w.get_device_group_dialog_group() == "";
       }},
      {"delete_requested", [] { return ClickTileToolbar(2); },
       [&w](auto&) {
         return PumpUntil([&w] { return w.get_delete_confirm_open(); }) && w.get_delete_confirm_device_id() == "100000005"
             && w.get_delete_confirm_device_mode();
       }},
      {"open_network_dialog", [] { return ClickAt(29 + 120, kHubH - 22); },
       [&w](auto&) { return PumpUntil([&w] { return w.get_gallery_network_dialog_open(); }); }},
      {"toggle_fullscreen", [] { return ClickAt(kHubW - 29 - 12, 24); },
       [](auto& t) { return t.Reached({"toggle_larvion_fullscreen", {}}); }},
      {"toggle_view_mode", [] { return ClickAt(kHubW - 29 - 12 - 12 - 6 - 20, 24); },
       [&w](auto& t) { return t.Reached({"device_group_action", {"view-mode", ""}}) && w.get_larvion_alternate_view(); }},
      {"rename_group_requested", [] { return PickSecondGroup() && testing::PressKey("F2"); },
       [&w](auto& t) {
         // The picker's choice reaches the root as the index in text form, "1", and the name "Lab"
         // comes from the options set in SetUp.
         return t.Reached({"device_group_action", {"group", "1"}}) && PumpUntil([&w] { return w.get_group_selected(); })
             && w.get_selected_group_name() == "Lab" && w.get_group_rename_name() == "Lab";
       }},
      {"delete_group_requested", [] { return PickSecondGroup() && testing::PressKey("Delete"); },
       [&w](auto& t) {
         return t.Reached({"device_group_action", {"release", ""}}) && PumpUntil([&w] { return w.get_delete_confirm_open(); })
             && w.get_group_delete_name() == "Lab";
       }},
      {"connect_form_submitted (by ID)",
       [&w] {
         // The click lands in the form's first field, each Return moves on to the next one, and
         // the Return after the group submits the form.
         return OpenAddMenuRow(0) && PumpUntil([&w] { return w.get_add_device_panel_open(); }) && ClickAt(300 + 300, 167 + 71) && testing::TypeText("1234") && testing::PressKey("Return")
             && testing::TypeText("s3cret") && testing::PressKey("Return") && testing::TypeText("Office")
             && testing::PressKey("Return");
       },
       [](auto& t) { return t.Reached({"validate_connect_form", {"1234/s3cret/Office/forget"}}); }},
      {"connect_form_submitted (by address)",
       [&w] {
         // This must be on before the menu opens, as the case picks the by-address row. SetUp
         // turns it off again for the following rows.
         w.set_ip_direct_enabled(true);
         return OpenAddMenuRow(1) && ClickAt(300 + 300, 167 + 71) && testing::TypeText("10.0.0.7")
             && testing::PressKey("Return") && testing::TypeText("s3cret") && testing::PressKey("Return")
             && testing::TypeText("Lab") && testing::PressKey("Return");
       },
       [](auto& t) {
         // The wait for the group validation comes first. Checked earlier, the absence of the
         // other validation would hold simply because nothing had arrived yet.
         const bool reached = t.Reached({"validate_group_connect_form", {"10.0.0.7/s3cret/Lab/forget"}});
         return reached && std::none_of(t.calls_.begin(), t.calls_.end(), [](const Call& c) { return c.name == "validate_connect_form"; });
       }},
      {"create_group (the recent-device picker)",
       [&w] {
         // One recent device that is already picked, with both counts at 1 and the group name
         // filled in, so a single click on the dialog's button is enough to create the group.
         GalleryRecentDevice d;
         d.device_id = "200000001";
         d.name = "Recent 1";
         d.picked = true;
         d.reachable = true;
         w.set_gallery_recent_devices(std::vector<GalleryRecentDevice>{d});
         w.set_recent_device_count(1);
         w.set_recent_selected_count(1);
         w.set_larvion_group_name("Office");
         return OpenAddMenuRow(2) && PumpUntil([&w] { return w.get_larvion_recent_dialog_open(); })
             && ClickAt(280 + 274 + 74, 131 + 336 + 12);
       },
       [](auto& t) { return t.Reached({"create_device_group", {"Office"}}); }},
      {"focus_pointer_event",
       [] { return FocusControlled(1) && Move(400, FocusY()) && testing::FocusWindowUnderPointer() && RunXdotool({"click", "1"}); },
       [](auto& t) {
         // Left button down, at the pointer in the focus view's own coordinates.
         return t.ReachedWhere([](const Call& c) {
           // The focus view begins 33 px from the window's left edge, so a pointer at 400 is 367
           // in its own coordinates; 366 to 368 are accepted to allow for rounding.
           return c.name == "larvion_focus_pointer_event" && c.args[0] == "1" && c.args[1] == "1"
               && std::abs(std::stoi(c.args[2]) - (400 - 33)) <= 1;
         });
       }},
      {"forward_key_event",
       [] {
         // The window is focused and the view clicked before typing, so the key goes to the focus
         // view and not to another control.
         return FocusControlled(1) && Move(400, FocusY()) && testing::FocusWindowUnderPointer() &&
                RunXdotool({"click", "1"}) && testing::TypeText("k");
       },
       [](auto& t) {
         return t.Reached({"larvion_key_event", {"k", "down", "", "", "", ""}}) &&
                t.Reached({"larvion_key_event", {"k", "up", "", "", "", ""}});
       }},
      {"focus_scroll_event", [] { return FocusControlled(1) && testing::TurnWheel(400, FocusY(), 1); },
       [](auto& t) {
         return t.ReachedWhere([](const Call& c) {
           return c.name == "larvion_focus_scroll_event" && c.args[0] == "down" && std::abs(std::stoi(c.args[2]) - (400 - 33)) <= 1;
         });
       }},
  };
  for (const GalleryCase& c : cases) {
    SCOPED_TRACE(c.gallery_callback);
    SetUp();
    // Input that could not be sent ends the whole test, while a request that did not arrive is
    // only noted and the remaining rows still run.
    ASSERT_TRUE(c.act()) << "input";
    EXPECT_TRUE(c.reached(*this)) << ::testing::PrintToString(calls_.size()) << " root calls";
    TearDown();
  }
}

// The Shift held at a wheel turn or a press in the focus view is the
// window's input flag when the root hears of either.
TEST_F(MainWindowGalleryTest, TheShiftAtAFocusWheelTurnOrPressIsTheWindowsInputFlag) {
  // The flag is read inside the callbacks, so the recorded text is its value at the moment the
  // root hears of the event, not some time afterwards.
  const auto flag = [] { return std::string(window_->get_larvion_input_flag() ? "held" : "free"); };
  window_->on_larvion_focus_scroll_event(
      [this, flag](float dx, float dy, float x, float y) { calls_.push_back({"scroll", {flag()}}); });
  window_->on_larvion_focus_pointer_event([this, flag](int button, int kind, float x, float y) {
    // Only the press is recorded, since releases and other kinds of pointer event reach this
    // callback too.
    if (kind == 1) calls_.push_back({"press", {flag()}});
  });
  ASSERT_TRUE(FocusControlled(1));
  ASSERT_TRUE(Move(400, FocusY()));
  ASSERT_TRUE(testing::FocusWindowUnderPointer());
  // The pass without Shift comes second on purpose: it shows that the flag is cleared again after
  // Shift was held.
  for (const bool shift : {true, false}) {
    SCOPED_TRACE(shift ? "Shift held" : "Shift free");
    const std::string state = shift ? "held" : "free";
    calls_.clear();
    if (shift) {
      ASSERT_TRUE(RunXdotool({"keydown", "shift"}));
    }
    const bool sent = testing::TurnWheel(400, FocusY(), 1) && RunXdotool({"click", "1"});
    // The outcome is stored instead of asserted because an assertion would leave the test here
    // with Shift still held down for the cases that follow.
    const bool reached = sent && Reached({"scroll", {state}}) && Reached({"press", {state}});
    if (shift) RunXdotool({"keyup", "shift"});
    EXPECT_TRUE(reached) << ::testing::PrintToString(calls_.size()) << " root calls";
  }
}

// The bottom bar's summary: a count of connected members, or group control.
TEST_F(MainWindowGalleryTest, TheConnectedCountAndGroupControlShowInTheBottomBar) {
  auto summary = [] {
    const Image shot = testing::WaitForSettledScreen(kHubW, kHubH);
    std::vector<uint32_t> pixels;
    // The strip holds the summary text: 24 rows of 391 pixels. The pixel lists are compared
    // exactly, so any visible change counts.
    for (int y = kHubH - 34; y < kHubH - 10; ++y) {
      for (int x = 29; x < 420; ++x) pixels.push_back(testing::PixelAt(shot, x, y));
    }
    return pixels;
  };
  window_->set_larvion_group_control(false);
  window_->set_larvion_connected_count(0);
  const std::vector<uint32_t> none = summary();
  window_->set_larvion_connected_count(5);
  EXPECT_TRUE(PumpUntil([&] { return summary() != none; })) << "the count did not change the summary";
  const std::vector<uint32_t> five = summary();
  window_->set_larvion_group_control(true);
  EXPECT_TRUE(PumpUntil([&] { return summary() != five; })) << "group control did not change the summary";
  window_->set_larvion_group_control(false);
  window_->set_larvion_connected_count(0);
  // Returning to the first picture shows that the differences came from these two properties, and
  // it leaves the shared window as it was.
  EXPECT_TRUE(PumpUntil([&] { return summary() == none; }));
}

TEST_F(MainWindowGalleryTest, WallGeometryOutputsFollowTheHostedGallery) {
  EXPECT_EQ(window_->get_wall_columns(), 4);
  EXPECT_EQ(window_->get_wall_rows(), 3);
  // The plain wall: 16:9 tiles from the 216 px cells.
  EXPECT_FLOAT_EQ(window_->get_grid_tile_width(), 204);
  // A tile is 12 px narrower than its cell, so 216 gives 204 wide and 114.75 high. The same rule
  // gives 288 for the 300 px setting below.
  EXPECT_FLOAT_EQ(window_->get_grid_tile_height(), 204 / 1.7777778f);
  EXPECT_FLOAT_EQ(window_->get_focus_tile_width(), kHubW - 66);
  // A wider tile setting of the controller gives wider cells and fewer columns.
  window_->set_tile_width(300);
  ASSERT_TRUE(PumpUntil([] { return window_->get_grid_tile_width() == 288; }));
  EXPECT_FLOAT_EQ(window_->get_grid_tile_height(), 288 / 1.7777778f);
  EXPECT_EQ(window_->get_wall_columns(), 3);
  window_->set_tile_width(216);
  ASSERT_TRUE(PumpUntil([] { return window_->get_wall_columns() == 4; }));
  // A focused member: the rail's tile height, 16:9 in double precision.
  ASSERT_TRUE(FocusControlled(2));
  const float rail = window_->get_grid_tile_height();
  EXPECT_GT(rail, 0);
  // The product must be formed in double and only then cut to float; float arithmetic could end on
  // a neighbouring value.
  EXPECT_FLOAT_EQ(window_->get_grid_tile_width(), float(double(rail) * 1.7777777777777777));
  EXPECT_GT(window_->get_focus_tile_height(), 0);
  EXPECT_LT(window_->get_focus_tile_height(), kHubH - 58 - 48 - 8) << "the focus area less 8, below the header";
  window_->set_larvion_controlling_device(false);
  // The window's width feeds the focus tile.
  window_->window().set_size(1100, kHubH);
  EXPECT_TRUE(PumpUntil([] { return window_->get_focus_tile_width() == 1100 - 66; }));
  // The window is shared, so its size has to be restored, and the wait keeps the next case from
  // starting on the old layout.
  window_->window().set_size(kHubW, kHubH);
  EXPECT_TRUE(PumpUntil([] { return window_->get_focus_tile_width() == kHubW - 66; }));
}

// Busy from a press on a grid divider until the button is released; the
// dragged width is the root's stored tile width.
TEST_F(MainWindowGalleryTest, LayoutBusyWhileADividerIsHeldAndTheWidthIsKept) {
  const int divider = int(kWallX + kCellW);
  // Two moves bring the pointer onto the divider between the first two columns. Hovering there
  // must not count as busy yet.
  ASSERT_TRUE(Move(divider + 2, kWallY + 60));
  ASSERT_TRUE(Move(divider + 1, kWallY + 60));
  PumpFor(milliseconds(30));
  EXPECT_FALSE(window_->get_larvion_layout_busy());
  ASSERT_TRUE(RunXdotool({"mousedown", "1"}));
  ASSERT_TRUE(PumpUntil([] { return window_->get_larvion_layout_busy(); }));
  ASSERT_TRUE(Move(divider + 40, kWallY + 60));
  ASSERT_TRUE(Move(divider + 41, kWallY + 60));
  EXPECT_TRUE(window_->get_larvion_layout_busy());
  ASSERT_TRUE(RunXdotool({"mouseup", "1"}));
  ASSERT_TRUE(PumpUntil([] { return !window_->get_larvion_layout_busy(); }));
  // Only growth is checked, not an exact width, as the drag's pixels need not map one to one to
  // the tile width.
  EXPECT_GT(window_->get_tile_width(), 216.f) << "a wider tile after dragging the divider right";
  window_->set_tile_width(216);
  EXPECT_TRUE(PumpUntil([] { return window_->get_grid_tile_width() == 204; }));
  // Checked last, so it covers the press, the drag and the release.
  EXPECT_TRUE(std::none_of(calls_.begin(), calls_.end(), [](const Call& c) { return c.name == "larvion_tile_pointer_event"; }))
      << "a press on a divider is no tile press";
}

// A tile's status stays inside its own preview: one too wide for it wraps
// onto further lines there instead of running over the neighbouring tiles.
TEST_F(MainWindowGalleryTest, ATilesStatusStaysInsideItsOwnPreview) {
  // Where tile i's light status text lies on its dark preview.
  const auto status_box = [](const Image& shot, int i) {
    // The box grows around the pixels accepted below and reports found() only once there was one.
    testing::Box box;
    // The preview lies 6 px inside its cell and is scanned over 204 by 114 pixels, the tile size
    // of the plain wall.
    const int left = int(kWallX + kCellW * i) + 6, top = kWallY + 6;
    for (int y = top; y < top + 114; ++y) {
      for (int x = left; x < left + 204; ++x) {
        const uint32_t p = testing::PixelAt(shot, x, y);
        // A pixel counts as text only if red, green and blue all reach 0x80; one darker channel
        // rules it out.
        if ((p >> 16 & 0xFF) < 0x80 || (p >> 8 & 0xFF) < 0x80 || (p & 0xFF) < 0x80) continue;
        box.left = std::min(box.left, x);
        box.right = std::max(box.right, x);
        box.top = std::min(box.top, y);
        box.bottom = std::max(box.bottom, y);
      }
    }
    return box;
  };
  struct Case {
    const char* status;
    bool wraps;
  } cases[] = {
      {"Waiting for video", false},
      {"Incorrect password, please try again, then wait for the device to answer", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    std::vector<GalleryTile> tiles = testing::WallTiles(6, &Tile);
    window_->set_gallery_tiles(tiles);
    // The earlier status must be gone from the screen first, or the wait after setting the new one
    // would succeed on the old text.
    ASSERT_TRUE(PumpUntil([&] { return !status_box(testing::GrabScreen(kHubW, kHubH), 1).found(); }));
    tiles[1].no_preview_text = c.status;
    window_->set_gallery_tiles(tiles);
    ASSERT_TRUE(PumpUntil([&] { return status_box(testing::GrabScreen(kHubW, kHubH), 1).found(); }));
    const Image shot = testing::WaitForSettledScreen(kHubW, kHubH);
    const testing::Box own = status_box(shot, 1);
    EXPECT_FALSE(status_box(shot, 0).found()) << "over the tile on its left";
    EXPECT_FALSE(status_box(shot, 2).found()) << "over the tile on its right";
    // One line of text is at most 20 px high here, so a taller box means that the status wrapped.
    // The comparison works both ways: the short status must stay on one line.
    EXPECT_EQ(own.bottom - own.top > 20, c.wraps) << "lines from y " << own.top << " to " << own.bottom;
  }
}

// In selection mode the count of selected members on other pages shows
// under the selection count while there are any.
TEST_F(MainWindowGalleryTest, TheOtherPagesCountShowsUnderTheSelectionCount) {
  // Grey text in the row under the selection count (toolbar y 19 to 25),
  // left of the select-all button.
  const auto count_shown = [] {
    const Image shot = testing::WaitForSettledScreen(kHubW, 40);
    for (int y = 12 + 19; y < 12 + 25; ++y) {
      for (int x = kWallX; x < kWallX + 56; ++x) {
        const uint32_t p = testing::PixelAt(shot, x, y);
        // One channel below 0xc0 is enough to tell text from the light toolbar.
        if ((p >> 16 & 0xFF) < 0xc0 || (p >> 8 & 0xFF) < 0xc0 || (p & 0xFF) < 0xc0) return true;
      }
    }
    return false;
  };
  // Looked up before selection mode starts, and the same position is used again at the end to
  // leave that mode.
  const int select_x = SelectButtonX();
  ASSERT_GT(select_x, 0) << "the toolbar's Select button";
  ASSERT_TRUE(ClickAt(select_x, 24));
  ASSERT_TRUE(Reached({"device_group_action", {"selection", ""}}));
  ASSERT_TRUE(Move(500, 630));
  // Hidden, shown and hidden again: the last step proves that the row disappears when the count
  // falls back to zero.
  for (const int elsewhere : {0, 12, 0}) {
    SCOPED_TRACE(elsewhere);
    window_->set_selected_hidden_count(elsewhere);
    EXPECT_TRUE(PumpUntil([&] { return count_shown() == (elsewhere > 0); }));
  }
  // Done leaves selection mode for the cases after this one.
  calls_.clear();
  // Entering and leaving the mode raise the same call. The recorded calls are cleared beforehand
  // so that the first one cannot satisfy the check after this click.
  ASSERT_TRUE(ClickAt(select_x, 24));
  ASSERT_TRUE(Reached({"device_group_action", {"selection", ""}}));
}

// The window manager gets the window's own 256 x 256 icon.
TEST_F(MainWindowGalleryTest, TheWindowCarriesItsIcon) {
  const std::string title = window_->get_window_title_text();
  std::string icon;
  EXPECT_TRUE(PumpUntil([&] {
    // The window is found by its title, which stands in single quotes for the shell and so must
    // not contain one. The format prints the first two numbers of the icon property, its width and
    // height, and errors are merged into the output so that the failure message shows them.
    icon = CommandOutput("env -u LD_PRELOAD xprop -name '" + title + "' -f _NET_WM_ICON 32c ' = $0 x $1' _NET_WM_ICON 2>&1");
    return icon.find("256 x 256") != std::string::npos;
  })) << icon;
}

// With its own frame the window has round corners, except while it fills
// the screen.
TEST_F(MainWindowGalleryTest, TheOwnFrameLosesItsRoundCornersInFullScreen) {
  window_->set_custom_window_frame(true);
  const auto corner_matches_edge = [](int width) {
    const Image shot = testing::GrabScreen(width, 40);
    // Both points are on the same row, one in the corner and one well past its curve. They are
    // equal only when the corner is filled like the rest of the edge.
    return testing::PixelAt(shot, 1, 1) == testing::PixelAt(shot, 60, 1);
  };
  // The round corner has to be seen first; otherwise the full-screen check could pass without any
  // change having happened.
  EXPECT_TRUE(PumpUntil([&] { return !corner_matches_edge(kHubW); })) << "a rounded corner";
  window_->window().set_fullscreen(true);
  EXPECT_TRUE(PumpUntil([&] { return corner_matches_edge(kHubW); })) << "a square corner";
  window_->window().set_fullscreen(false);
  EXPECT_TRUE(PumpUntil([&] { return !corner_matches_edge(kHubW); })) << "rounded again";
  window_->set_custom_window_frame(false);
  window_->window().set_size(kHubW, kHubH);
  // Leaving full screen takes effect later, so the test waits until the shared window really has
  // its usual size again.
  EXPECT_TRUE(PumpUntil([] { return window_->window().geometry().width == kHubW && window_->window().geometry().height == kHubH; }));
}

}  // namespace
}  // namespace brennvale::ui
