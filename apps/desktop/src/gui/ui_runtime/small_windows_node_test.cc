// The detached display window and the two notification windows under
// Xvfb, through their generated classes: real pointer and key input, the
// callbacks' arguments, colours read off the screen at known positions.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gui/ui/small_windows.h"
#include "gui/ui_runtime/component_backend.h"
#include "gui/ui_runtime/testing/gallery_test_support.h"
#include "gui/ui_runtime/testing/picture.h"
#include "gui/ui_runtime/testing/pointer_moves.h"
#include "gui/ui_runtime/testing/screen_grab.h"
#include "gui/ui_runtime/testing/ui_pump.h"

namespace brennvale::ui {
namespace {

using std::chrono::milliseconds;
using testing::ClickAt;
using testing::MovePointer;
using testing::Picture;
using testing::PumpFor;
using testing::PumpUntil;
using testing::RunXdotool;
using testing::WaitForPixels;

// Drives three small windows as a user would: properties are set, xdotool sends pointer and key
// input, and the tests then wait for a callback, a property or a pixel colour. A suite keeps one
// static window open for its tests, so SetUp puts back the properties the tests rely on and
// TearDown parks the pointer. The windows sit at the screen's origin, which makes screen
// coordinates and window coordinates the same numbers. The globals test differs: it creates
// windows without showing them and only reads and writes their values.
constexpr uint32_t kWhite = 0xffffff, kBlack = 0x000000;

// Does nothing unless the environment variable is set, so ordinary runs write no files. The 1000 x
// 740 capture is slightly larger than the biggest window here, 960 x 720.
void SaveShot(const std::string& name) {
  if (const char* dir = std::getenv("BV_UI_SCREENSHOT_DIR")) {
    testing::WritePng(testing::WaitForSettledScreen(1000, 740), std::string(dir) + "/" + name + ".png");
  }
}

// Shows one window of a kind at the screen's origin for a suite, and drops
// it afterwards so the next suite's window is the one on screen.
template <typename W>
class WindowSuite : public ::testing::Test {
 protected:
  // Must be called from SetUpTestSuite. An ASSERT that fails returns only from this function,
  // which is why the SetUp of each suite checks window_ again before using it.
  static void Open(const testing::PixelProbe& drawn, int width, int height) {
    ASSERT_NE(InstalledNodeRuntime(), nullptr);
    window_ = W::create();
    ASSERT_NE(window_, nullptr);
    // The size is set before the window is shown because the probe, and later the tests' pixel
    // positions, are worked out for exactly this width and height.
    window_->window().set_size(width, height);
    ASSERT_TRUE(testing::ShowAtOrigin(*window_, drawn));
  }
  static void TearDownTestSuite() {
    window_.reset();
    PumpFor(milliseconds(20));
  }
  // Leaves a neutral pointer for the next test. Button 1 is released in case a test stopped
  // between mousedown and mouseup, and (1390, 790) lies outside the largest window, so no hover
  // state or tooltip carries over. The short pump gives the window time to notice.
  void TearDown() override {
    RunXdotool({"mouseup", "1"});
    MovePointer(1390, 790);
    PumpFor(milliseconds(30));
  }
  // Static, so the tests of a suite share one window and lambdas can use it without a capture.
  // Property changes therefore persist from one test to the next until something sets them again.
  static std::shared_ptr<W> window_;
};
// Each instantiation has its own pointer, so suites of different window types do not share a
// window.
template <typename W>
std::shared_ptr<W> WindowSuite<W>::window_;

// ---- Globals: every window its own ----

TEST(SharedGlobalsTest, EachWindowHasItsOwnGlobalsWithTheDefaults) {
  // Nothing is shown in this test; globals can be read and written as soon as create() has
  // returned.
  ASSERT_NE(InstalledNodeRuntime(), nullptr);
  auto display = DisplayWindow::create();
  auto second_display = DisplayWindow::create();
  auto clipboard = ClipboardNotificationWindow::create();
  auto transfer = FileTransferNotificationWindow::create();
  ASSERT_TRUE(display && second_display && clipboard && transfer);
  // Never localised: the built-in defaults.
  EXPECT_EQ(clipboard->global<UiStrings>().get_connect(), "Connect");
  // Language 0 is the starting value. It is also what makes the untouched second window answer
  // with the Chinese device count further down, although its get_connect() default is English: the
  // two globals are set independently.
  EXPECT_EQ(clipboard->global<GalleryStrings>().get_language(), 0);
  EXPECT_EQ(transfer->global<MessageStrings>().get_close(), "Close");

  // Only the first display window is changed. The second one is of the same class, so it shows
  // that globals belong to an instance and not to the window type.
  display->global<UiStrings>().set_connect("Verbinden");
  display->global<GalleryStrings>().set_language(6);
  EXPECT_EQ(display->global<UiStrings>().get_connect(), "Verbinden");
  EXPECT_EQ(display->global<GalleryStrings>().invoke_device_count_text(2), "2 Geräte") << "bindings see the window's own language";
  for (const auto& untouched : {second_display->global<UiStrings>().get_connect(),
                                clipboard->global<UiStrings>().get_connect(),
                                transfer->global<UiStrings>().get_connect()}) {
    EXPECT_EQ(untouched, "Connect");
  }
  EXPECT_EQ(second_display->global<GalleryStrings>().invoke_device_count_text(2), "2 台设备");
  clipboard->global<GalleryStrings>().set_language(1);
  EXPECT_EQ(display->global<GalleryStrings>().get_language(), 6) << "and the other way round";
}

// ---- The detached display window ----

class DisplayWindowTest : public WindowSuite<DisplayWindow> {
 protected:
  static constexpr int kW = 960, kH = 720;
  // The probe is the centre of the 960 x 720 window, which is black as long as no video frame has
  // been set.
  static void SetUpTestSuite() { Open({480, 360, kBlack, "black video area"}, kW, kH); }
  void TearDown() override {
    WindowSuite::TearDown();
    // Handlers of a finished test must not outlive what they captured.
    window_->on_pointer_event([](int, int, float, float, bool) {});
    window_->on_key_event([](const SharedString&, bool, bool, bool, bool, bool) {});
    window_->on_scroll_event([](float, float, float, float, bool) {});
    window_->on_focus_changed([](bool) {});
    window_->on_cursor_presentation_changed([] {});
  }
  // Returns the shared window to one known state: no status text, input off, no remote cursor, and
  // a two-coloured test frame. A property that a new test changes and others depend on needs its
  // reset here.
  void SetUp() override {
    ASSERT_NE(window_, nullptr);
    window_->set_status_text("");
    window_->set_input_active(false);
    window_->set_remote_cursor_enabled(false);
    window_->set_remote_cursor({});
    window_->set_remote_cursor_image({});
    window_->set_remote_cursor_scale(1);
    window_->set_remote_cursor_hidden(false);
    // 16:9 in a 4:3 window: black bars above and below.
    window_->set_video_frame(Picture(192, 108, [](uint32_t x, uint32_t) { return x < 96 ? 0x30a050u : 0x2060c0u; }));
    // The video rectangle and the cursor scale depend on the size of the video area, so no test
    // starts until the layout has reached the full window size.
    ASSERT_TRUE(PumpUntil([] { return window_->get_video_area_width() == kW && window_->get_video_area_height() == kH; }));
  }
};

// An area the window system lost is marked in the shown windows of the
// exposed window's size (device pixels), rounded outwards; a hidden window
// of that size and a window of another size are left alone.
TEST_F(DisplayWindowTest, AnExposedAreaIsMarkedInTheShownWindowsOfItsSizeOnly) {
  auto hidden = DisplayWindow::create();
  ASSERT_NE(hidden, nullptr);
  hidden->window().set_size(kW, kH);
  // The serial keeps counting for as long as the shared window lives, so the test compares against
  // a starting value instead of a fixed number.
  const int before = window_->get_exposed_serial();
  // 961 x 720 matches no window here: a difference of one pixel in one dimension is enough for the
  // area to be ignored.
  CurrentBackendFactory().RedrawExposedArea(kW + 1, kH, {0, 0, 10, 10});
  EXPECT_EQ(window_->get_exposed_serial(), before) << "another size";
  CurrentBackendFactory().RedrawExposedArea(kW, kH, {12.5f, 20, 30, 40.2f});
  // One report raises the serial by exactly one.
  EXPECT_EQ(window_->get_exposed_serial(), before + 1);
  EXPECT_EQ(window_->get_exposed_x(), 12);
  EXPECT_EQ(window_->get_exposed_y(), 20);
  EXPECT_EQ(window_->get_exposed_width(), 30);
  EXPECT_EQ(window_->get_exposed_height(), 41);
  // A new window starts at 0, and this one has the matching size, so only its not being shown
  // explains why the serial stayed there.
  EXPECT_EQ(hidden->get_exposed_serial(), 0) << "not shown";
  PumpFor(milliseconds(30));
}

// The window manager gets the application's 256 x 256 icon for it.
TEST_F(DisplayWindowTest, TheWindowCarriesTheApplicationsIcon) {
  // The window is looked up by its title, so this test gives it one that no other window in these
  // tests uses.
  const std::string title = "Display 2 icon check";
  window_->set_window_title(title);
  // Declared outside the lambda so that the last report is still there to be printed when the wait
  // fails.
  std::string icon;
  EXPECT_TRUE(PumpUntil([&] { return (icon = testing::WindowIconReport(title)).find("256 x 256") != std::string::npos; }))
      << icon;
}

TEST_F(DisplayWindowTest, FitsTheFrameWithBarsAndShowsTheStatusInstead) {
  // The 192 x 108 frame is scaled by 960 / 192 = 5 to 960 x 540. That leaves 720 - 540 = 180 rows,
  // 90 above and 90 below, so the video covers rows 90 to 629.
  EXPECT_EQ(window_->get_video_rect(), (DisplayVideoRect{0, 90, 960, 540}));
  EXPECT_TRUE(window_->get_has_video_frame());
  EXPECT_EQ(window_->get_remote_frame_width(), 192);
  // Rows 80 and 640 lie in the bars, 100 and 620 in the video. Column 240 is frame column 48, in
  // the green half (below 96); column 720 is frame column 144, in the blue half.
  EXPECT_EQ(WaitForPixels({{480, 80, kBlack, "bar above"},
                           {240, 100, 0x30a050, "left half of the frame"},
                           {720, 620, 0x2060c0, "right half"},
                           {480, 640, kBlack, "bar below"}}),
            "");
  SaveShot("display_window");
  window_->set_status_text("No video for 5 seconds");
  EXPECT_EQ(WaitForPixels({{240, 100, kBlack, "the message replaces the video"}}), "");
  EXPECT_TRUE(PumpUntil([] {
    // The text is located by its white pixels, and the centre of their box must lie within 6 px of
    // (480, 360). The screen is grabbed afresh on each try.
    const testing::Box text = testing::FindColour(testing::GrabScreen(kW, kH), 0, 0, kW, kH, kWhite, 60, 2);
    return text.found() && std::abs(text.cx() - kW / 2) < 6 && std::abs(text.cy() - kH / 2) < 6;
  })) << "white message centred";
}

TEST_F(DisplayWindowTest, ForwardsPointerKeysAndScrollOnlyWhileInputIsActive) {
  struct Press {
    int button, kind;
    float x, y;
    bool shift;
  };
  std::vector<Press> presses;
  std::vector<std::string> keys;
  std::vector<bool> focus;
  int scrolls = 0;
  float scroll_dy = 0;
  window_->on_pointer_event([&](int b, int k, float x, float y, bool s) {
    // Kind 3 is left out because such events can arrive in any number around a click. Without them
    // a click gives exactly two entries, kind 1 and then kind 2, and the size can be waited for.
    if (k != 3) presses.push_back({b, k, x, y, s});
  });
  // Packs an event into one string: the text, + for pressed or - for released, and S if shift was
  // held. "B+S" is B pressed with shift, "b-" is b released without it.
  window_->on_key_event([&](const SharedString& t, bool pressed, bool, bool, bool shift, bool) {
    keys.push_back(std::string(t) + (pressed ? "+" : "-") + (shift ? "S" : ""));
  });
  window_->on_scroll_event([&](float, float dy, float, float, bool) { ++scrolls, scroll_dy = dy; });
  window_->on_focus_changed([&](bool f) { focus.push_back(f); });

  ASSERT_TRUE(ClickAt(300, 200));
  // The window gets the keyboard focus first; otherwise the empty key list below would show only
  // that the key had gone elsewhere.
  ASSERT_TRUE(testing::FocusWindowUnderPointer());
  ASSERT_TRUE(testing::PressKey("a"));
  // There is no event to wait for when nothing should happen, so a fixed time is given in which a
  // wrongly forwarded one could arrive.
  PumpFor(milliseconds(150));
  EXPECT_TRUE(presses.empty()) << "input off: the touch area is disabled";
  EXPECT_TRUE(keys.empty()) << "input off: keys are rejected";

  window_->set_input_active(true);
  ASSERT_TRUE(ClickAt(300, 200));
  ASSERT_TRUE(PumpUntil([&] { return presses.size() == 2; }));
  EXPECT_EQ(presses[0].button, 1);
  EXPECT_EQ(presses[0].kind, 1);
  EXPECT_FLOAT_EQ(presses[0].x, 300);
  EXPECT_FLOAT_EQ(presses[0].y, 200);
  EXPECT_FALSE(presses[0].shift);
  EXPECT_EQ(presses[1].kind, 2);
  // Keys are sent only after the focus has arrived, since the click that requested it and the key
  // press are separate inputs.
  ASSERT_TRUE(PumpUntil([&] { return !focus.empty() && focus.back(); })) << "a press focuses the window's scope";
  const auto seen = [&](const std::string& key) { return std::find(keys.begin(), keys.end(), key) != keys.end(); };
  ASSERT_TRUE(testing::PressKey("shift+b"));
  // xdotool lets go of shift before the letter.
  EXPECT_TRUE(PumpUntil([&] { return seen("B+S") && seen("b-"); })) << ::testing::PrintToString(keys);
  ASSERT_TRUE(testing::TurnWheel(300, 200, 1));
  ASSERT_TRUE(PumpUntil([&] { return scrolls > 0; }));
  EXPECT_LT(scroll_dy, 0) << "down";

  // The pointer outside the window: keys are rejected even with input on.
  ASSERT_TRUE(MovePointer(1200, 780));
  // The key must not be sent before the window has noticed that the pointer left, or it would
  // still count as pressed inside.
  ASSERT_TRUE(PumpUntil([] { return !window_->invoke_pointer_inside(); }));
  ASSERT_TRUE(RunXdotool({"key", "c"}));  // the window keeps the keyboard focus
  ASSERT_TRUE(MovePointer(300, 200));
  ASSERT_TRUE(PumpUntil([] { return window_->invoke_pointer_inside(); }));
  // "d" serves as a marker. Keys arrive in order, so once "d+" has been seen, a forwarded "c"
  // would already be in the list, and its absence means it was rejected and not merely late.
  ASSERT_TRUE(testing::PressKey("d"));
  ASSERT_TRUE(PumpUntil([&] { return seen("d+"); })) << ::testing::PrintToString(keys);
  EXPECT_FALSE(seen("c+")) << "c was pressed with the pointer outside";
}

TEST_F(DisplayWindowTest, RemoteCursorImageFollowsThePointerOverTheVideo) {
  int presentation_changes = 0;
  window_->on_cursor_presentation_changed([&] { ++presentation_changes; });
  constexpr uint32_t kMagenta = 0xe010c0;
  window_->set_remote_cursor_image(Picture(8, 8, [](uint32_t, uint32_t) { return kMagenta; }));
  // Frame 192 wide shown 960 wide: the image is drawn five times larger.
  EXPECT_FLOAT_EQ(window_->get_remote_cursor_draw_scale(), 5);
  // The draw scale is the shown video width divided by the remote display width and by the cursor
  // scale. With 384 it is 960 / 384 = 2.5; a cursor scale of 0.5 then gives 2.5 / 0.5 = 5, and 0,
  // taken as 0.01, gives 250.
  window_->set_remote_display_width(-1);
  EXPECT_FLOAT_EQ(window_->get_remote_cursor_draw_scale(), 5) << "-1 falls back to the frame width";
  window_->set_remote_display_width(384);
  window_->set_remote_display_height(216);
  EXPECT_FLOAT_EQ(window_->get_remote_cursor_draw_scale(), 2.5);
  window_->set_remote_cursor_scale(0);
  EXPECT_FLOAT_EQ(window_->get_remote_cursor_draw_scale(), 250) << "a zero scale counts as 0.01";
  window_->set_remote_cursor_scale(0.5);
  EXPECT_FLOAT_EQ(window_->get_remote_cursor_draw_scale(), 5);

  // Input off: the reported position, (0.25, 0.5) of the video.
  window_->set_remote_cursor({true, 0.25f, 0.5f});
  EXPECT_EQ(WaitForPixels({{245, 365, kMagenta, "cursor at its reported place"}}), "");
  window_->set_input_active(true);
  window_->set_remote_cursor_enabled(true);
  EXPECT_EQ(WaitForPixels({{245, 365, 0x30a050, "input on, pointer away: no overlay"}}), "");
  // Read after the property changes above, so that the increase checked below comes from the
  // pointer moving onto the video.
  const int before = presentation_changes;
  ASSERT_TRUE(MovePointer(600, 300));
  ASSERT_TRUE(PumpUntil([] { return window_->get_show_remote_cursor_image(); }));
  EXPECT_GT(presentation_changes, before);
  EXPECT_EQ(WaitForPixels({{610, 310, kMagenta, "drawn at the pointer"}}), "");
  // Hiding the remote cursor removes the drawn image and also sets hide_pointer. The blue half of
  // the frame shows again at x = 610.
  window_->set_remote_cursor_hidden(true);
  ASSERT_TRUE(PumpUntil([] { return window_->get_hide_pointer() && !window_->get_show_remote_cursor_image(); }));
  EXPECT_EQ(WaitForPixels({{610, 310, 0x2060c0, "hidden remote cursor: nothing drawn"}}), "");

  // Edges: the top row of the video is inside, the row below its bottom is not.
  struct Edge {
    int y;
    bool over;
  } edges[] = {{90, true}, {629, true}, {630, false}, {89, false}};
  // The video starts at row 90 and is 540 high, so 629 is its last row and 630 = 90 + 540 is the
  // first one outside.
  for (const Edge& e : edges) {
    SCOPED_TRACE(e.y);
    ASSERT_TRUE(MovePointer(600, e.y));
    EXPECT_TRUE(PumpUntil([&] { return window_->get_pointer_over_video() == e.over; }));
  }
}

// Both notices are titled "Brennvale"; only the suite's own is on screen.
void ExpectTheApplicationsIcon() {
  std::string icon;
  EXPECT_TRUE(PumpUntil([&] {
    icon = testing::WindowIconReport("Brennvale");
    return icon.find("256 x 256") != std::string::npos;
  })) << icon;
}

// ---- The clipboard notification window ----

class ClipboardWindowTest : public WindowSuite<ClipboardNotificationWindow> {
 protected:
  static constexpr int kW = 344, kH = 112;
  static void SetUpTestSuite() { Open({30, 56, kWhite, "card"}, kW, kH); }
  void SetUp() override {
    ASSERT_NE(window_, nullptr);
    clicks_ = 0;
    // The handler captures this fixture object, and googletest creates a new one for each test. It
    // has to be set again here because the window outlives the fixture.
    window_->on_action_clicked([this] { ++clicks_; });
    window_->set_title_text("Receiving clipboard files");
    window_->set_detail_text("report.pdf");
    window_->set_progress_text("1 / 3 files");
    window_->set_progress(0.5);
    window_->set_receiving(true);
    window_->set_completed(false);
    window_->set_failed(false);
    window_->set_warning(false);
    window_->set_action_text("Cancel receive");
  }
  // Pixels of a colour in the percentage's box (W - 64, 80, 48 x 16).
  static bool PercentageDrawnIn(uint32_t rgb) {
    // Looks at the screen once, as it is now. Callers either poll it, when the text should appear,
    // or let the screen settle first, when it should not.
    return testing::FindColour(testing::GrabScreen(kW, kH), kW - 64, 80, kW - 16, 96, rgb, 40, 1).found();
  }
  int clicks_ = 0;
};

TEST_F(ClipboardWindowTest, StateColoursOfTileFillAndPercentage) {
  struct Case {
    bool receiving, completed, failed;
    uint32_t tile, accent;
    bool percentage;
  } cases[] = {
      // Neighbours differ in the fill, so a drawn fill means a drawn state.
      {true, false, false, 0xedf2ff, 0x2563eb, true},
      {false, false, true, 0xfff0ee, 0xd92d20, false},
      {false, true, false, 0xe9f6ef, 0x22c55e, true},
      {false, true, true, 0xfff0ee, 0xd92d20, true},
      {false, false, false, 0xedf2ff, 0x64748b, false},
  };
  // Failed outranks completed in the colours: with both set, tile and fill are red. The percentage
  // does not follow that order; it is shown while receiving or completed is set, so a failure
  // alone hides it and completed with failed keeps it.
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.receiving << c.completed << c.failed);
    window_->set_receiving(c.receiving);
    window_->set_completed(c.completed);
    window_->set_failed(c.failed);
    // Fill (16, 65) 156 wide at progress 0.5; the track beyond it.
    EXPECT_EQ(WaitForPixels({{17, 30, c.tile, "state tile"},
                             {100, 66, c.accent, "fill"},
                             {250, 66, 0xe5e9f0, "track"}}),
              "");
    if (c.percentage) {
      EXPECT_TRUE(PumpUntil([&] { return PercentageDrawnIn(c.accent); }));
    } else {
      testing::WaitForSettledScreen(kW, kH);
      EXPECT_FALSE(PercentageDrawnIn(c.accent));
    }
  }
  SaveShot("clipboard_notification");
  // The last case left every state off, hence the grey fill. The track runs from x = 16 to 328, so
  // 326 is coloured only if the fill is cut at the full width, and 17 is plain track only if a
  // negative value draws nothing.
  window_->set_progress(1.5);
  EXPECT_EQ(WaitForPixels({{326, 66, 0x64748b, "over 1: full to the end"}}), "");
  window_->set_progress(-0.2);
  EXPECT_EQ(WaitForPixels({{17, 66, 0xe5e9f0, "below 0: empty"}}), "");
}

TEST_F(ClipboardWindowTest, WarningHidesTheTrack) {
  // Waits for the track first, so that its absence below is a real change. At progress 0.5 the
  // fill ends at x = 172, which leaves 320 in the unfilled part.
  EXPECT_EQ(WaitForPixels({{320, 66, 0xe5e9f0, "track"}}), "");
  window_->set_warning(true);
  window_->set_detail_text("");
  window_->set_progress_text("");
  EXPECT_EQ(WaitForPixels({{320, 66, kWhite, "no track while warning"}, {100, 66, kWhite, "no fill"}}), "");
}

TEST_F(ClipboardWindowTest, CloseButtonHoverTooltipAndClick) {
  // Button at (W - 38, 10), 26 x 26; the bubble 3 px below, right-aligned.
  EXPECT_EQ(WaitForPixels({{kW - 35, 23, kWhite, "idle"}}), "");
  // x = 319 is inside the button, which spans 306 to 331. The colour is read at 309, near its left
  // edge and away from the middle.
  ASSERT_TRUE(MovePointer(kW - 25, 23));
  EXPECT_EQ(WaitForPixels({{kW - 35, 23, 0xe2e8f0, "hovered"},
                           {kW - 14, 45, testing::Over(0x22252be8, kWhite), "bubble below"}}),
            "");
  // Press and release are sent separately so that the pressed colour can be seen, and so that the
  // pointer can leave before the release. Such a release must not count as a click.
  ASSERT_TRUE(RunXdotool({"mousedown", "1"}));
  EXPECT_EQ(WaitForPixels({{kW - 35, 23, 0xcbd5e1, "pressed"}}), "");
  ASSERT_TRUE(MovePointer(100, 50));
  ASSERT_TRUE(RunXdotool({"mouseup", "1"}));
  PumpFor(milliseconds(100));
  EXPECT_EQ(clicks_, 0) << "released outside";
  ASSERT_TRUE(ClickAt(kW - 25, 23));
  ASSERT_TRUE(PumpUntil([&] { return clicks_ == 1; }));
  // The pointer is still on the button after the click, so the bubble disappears because of the
  // empty text and not because the hover ended.
  window_->set_action_text("");
  EXPECT_EQ(WaitForPixels({{kW - 14, 45, kWhite, "no text: no bubble"}}), "");
}

// The window manager gets the application's 256 x 256 icon for it.
TEST_F(ClipboardWindowTest, TheWindowCarriesTheApplicationsIcon) { ExpectTheApplicationsIcon(); }

// ---- The file-transfer notification window ----

class TransferWindowTest : public WindowSuite<FileTransferNotificationWindow> {
 protected:
  static constexpr int kW = 360, kH = 132;
  static void SetUpTestSuite() { Open({30, 44, kWhite, "card"}, kW, kH); }
  void SetUp() override {
    ASSERT_NE(window_, nullptr);
    // The three handlers write to one list, which lets a test check both which callback ran and in
    // what order.
    calls_.clear();
    window_->on_cancel_transfer([this] { calls_.push_back("cancel"); });
    window_->on_dismiss([this] { calls_.push_back("dismiss"); });
    window_->on_open_file_browser([this] { calls_.push_back("open"); });
    window_->set_title_text("File Transfer Progress");
    window_->set_device_name("Studio Mac");
    window_->set_action_text("Cancel");
    // The 0.25 is the progress that the fill width and the "25%" in the tests below are derived
    // from.
    window_->set_transfer_items({"photo.raw +2", "1 / 3 files", 0.25f, "2.5 Mbps", "12 MB / 48 MB"});
    window_->set_in_progress(true);
    window_->set_completed(false);
    window_->set_failed(false);
    window_->set_cancelled(false);
    window_->set_can_cancel(true);
    window_->set_can_open_file_browser(true);
  }
  std::vector<std::string> calls_;
};

TEST_F(TransferWindowTest, TheWindowCarriesTheApplicationsIcon) { ExpectTheApplicationsIcon(); }

TEST_F(TransferWindowTest, StatusFillAndPercentageFollowTheState) {
  enum Percentage { kNone, kHundred, kWithRate };
  struct Case {
    bool in_progress, completed, failed, cancelled;
    uint32_t fill, status;
    Percentage percentage;
  } cases[] = {
      // Neighbours differ in the fill, so a drawn fill means a drawn state.
      {true, false, false, false, 0x2563eb, 0x2563eb, kWithRate},
      {false, true, false, false, 0x22c55e, 0x22c55e, kHundred},
      {false, true, true, false, 0xd92d20, 0xd92d20, kHundred},
      {false, false, false, true, 0x64748b, 0x64748b, kNone},
      {true, true, false, false, 0x22c55e, 0x22c55e, kWithRate},
      {false, false, false, false, 0x2563eb, 0x64748b, kNone},
  };
  // The fill keeps its 25 % width in every state, completed included, so x = 200 is always track.
  // Failed outranks completed here too. With no state set, fill and status differ: the fill stays
  // blue while the status text is grey.
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.in_progress << c.completed << c.failed << c.cancelled);
    window_->set_in_progress(c.in_progress);
    window_->set_completed(c.completed);
    window_->set_failed(c.failed);
    window_->set_cancelled(c.cancelled);
    // Fill 328 x 0.25 = 82 wide from x 16.
    EXPECT_EQ(WaitForPixels({{60, 93, c.fill, "fill"}, {200, 93, 0xe5e9f0, "track"}}), "");
    // The status row (16, 68, 328 x 16): status text left, percentage right-aligned.
    const Image shot = testing::WaitForSettledScreen(kW, kH);
    EXPECT_TRUE(testing::FindColour(shot, 16, 68, 120, 84, c.status, 40, 1).found()) << "status colour";
    // The percentage is right-aligned at x = 344, so its left edge tells how long the text is.
    // "100%" alone starts to the right of 300, while the percentage with the rate starts to the
    // left of 290. In progress together with completed still shows the rate.
    const testing::Box percent = testing::FindColour(shot, 200, 68, 344, 84, 0x64748b, 60, 1);
    EXPECT_EQ(percent.found(), c.percentage != kNone);
    if (c.percentage == kHundred) { EXPECT_GT(percent.left, 300) << "\"100%\" alone"; }
    if (c.percentage == kWithRate) { EXPECT_LT(percent.left, 290) << "\"25%  2.5 Mbps\""; }
  }
  SaveShot("file_transfer_notification");
}

TEST_F(TransferWindowTest, EachActionInvokesOnlyItsCallback) {
  // Close (W - 40, 8, 28 x 28); Cancel 72 x 24 at the row's right end
  // (272, 100); open 28 x 24 12 px left of it (232, 100).
  ASSERT_TRUE(ClickAt(kW - 26, 22));
  // Each click is awaited before the next one, so every entry can be matched to the click that
  // caused it. The fourth click, at (120, 58), hits the card itself and also opens the file
  // browser.
  ASSERT_TRUE(PumpUntil([&] { return calls_.size() == 1; }));
  ASSERT_TRUE(ClickAt(308, 112));
  ASSERT_TRUE(PumpUntil([&] { return calls_.size() == 2; }));
  ASSERT_TRUE(ClickAt(246, 112));
  ASSERT_TRUE(PumpUntil([&] { return calls_.size() == 3; }));
  ASSERT_TRUE(ClickAt(120, 58));
  ASSERT_TRUE(PumpUntil([&] { return calls_.size() == 4; }));
  EXPECT_EQ(calls_, (std::vector<std::string>{"dismiss", "cancel", "open", "open"}));

  // The open button's bubble names it above the button, right-aligned.
  ASSERT_TRUE(MovePointer(246, 112));
  EXPECT_EQ(WaitForPixels({{256, 85, testing::Over(0x22252be8, kWhite), "open button tooltip"}}), "");

  window_->set_can_open_file_browser(false);
  window_->set_can_cancel(false);
  ASSERT_TRUE(ClickAt(120, 58));
  ASSERT_TRUE(ClickAt(308, 112));
  // The close button is clicked last as a marker. Had the card or the place of the Cancel button
  // still reacted, that entry would have come first, and the fifth call would not be "dismiss".
  ASSERT_TRUE(ClickAt(kW - 26, 22));
  ASSERT_TRUE(PumpUntil([&] { return calls_.size() == 5; }));
  EXPECT_EQ(calls_.back(), "dismiss") << "no card click, no Cancel button";
}

TEST_F(TransferWindowTest, CancelButtonShowsKeyboardFocusAndTakesSpace) {
  // The Cancel button's left border at (272, 112).
  EXPECT_EQ(WaitForPixels({{272, 112, 0xe2e8f0, "idle border"}}), "");
  // The pointer rests away from the Cancel button so that hover cannot change its border. A single
  // Tab then moves the focus to that button.
  ASSERT_TRUE(MovePointer(120, 20));
  ASSERT_TRUE(testing::FocusWindowUnderPointer());
  ASSERT_TRUE(testing::PressKey("Tab"));
  EXPECT_EQ(WaitForPixels({{272, 112, 0x2563eb, "focus border"}, {273, 112, 0x2563eb, "2 px wide"}}), "");
  // Space and Return both trigger the focused button, and each gives exactly one "cancel".
  ASSERT_TRUE(testing::PressKey("space"));
  ASSERT_TRUE(PumpUntil([&] { return calls_.size() == 1; }));
  ASSERT_TRUE(testing::PressKey("Return"));
  ASSERT_TRUE(PumpUntil([&] { return calls_.size() == 2; }));
  EXPECT_EQ(calls_, (std::vector<std::string>{"cancel", "cancel"}));
  // After a click with the pointer the 2 px focus border is gone: x = 273 shows the hover fill
  // again, although the button had the keyboard focus just before.
  ASSERT_TRUE(ClickAt(308, 112));
  ASSERT_TRUE(PumpUntil([&] { return calls_.size() == 3; }));
  EXPECT_EQ(WaitForPixels({{272, 112, 0x94a3b8, "clicked: hover tone", 3}, {273, 112, 0xf8fafc, "1 px: hover fill inside", 3}}),
            "");
}

}  // namespace
}  // namespace brennvale::ui
