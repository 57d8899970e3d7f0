// The GL renderer on a real X server (Xvfb, Mesa's software GL): frames of
// known colours drawn and read back from the screen, presentation statuses,
// the video window kept beneath its host, drawable sizing, stage records.
#include "platform/linux/video/gl_video_renderer.h"

#include <gtest/gtest.h>
// After the test framework: Xlib's macros would clash with it.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "testing/desktop_services.h"
#include "testing/wait_until.h"

namespace brennvale {
namespace {

// Plain ints rather than bytes, so that a failed screen read can be told as -1 and differences
// between two colours can go negative.
struct Rgb {
  int r, g, b;
};

// What the colour formulas give for one Y'CbCr triple.
Rgb Expected(int y8, int u8, int v8, FrameColour c) {
  // Chroma is centred on 128/255 and not on 0.5, so a sample of 128 gives exactly zero and a grey
  // picture stays free of any tint.
  double y = y8 / 255.0, u = u8 / 255.0 - 128.0 / 255.0, v = v8 / 255.0 - 128.0 / 255.0;
  if (!c.full_range) {
    // Limited range is stretched to full: luma 16 becomes 0 and 235 becomes 1, while chroma 16 to
    // 240 becomes -0.5 to 0.5. Y 81 gives 65/219, about 0.297.
    y = (y - 16.0 / 255.0) * 255.0 / 219.0;
    u *= 255.0 / 224.0;
    v *= 255.0 / 224.0;
  }
  double r, g, b;
  if (c.bt709) {
    r = y + 1.5748 * v, g = y - 0.187324 * u - 0.468124 * v, b = y + 1.8556 * u;
  } else {
    r = y + 1.402 * v, g = y - 0.344136 * u - 0.714136 * v, b = y + 1.772 * u;
  }
  // Clamping comes before rounding because many triples fall slightly outside RGB. With both flags
  // off, 81/90/240 gives about 0.998, -0.002 and -0.004, which becomes 254, 0, 0.
  auto q = [](double x) { return int(std::lround(std::clamp(x, 0.0, 1.0) * 255)); };
  return {q(r), q(g), q(b)};
}

// Builds a one-colour NV12 frame: w*h luma bytes, then one interleaved U, V pair for each 2x2
// block. 64x48 gives 3072 luma and 1536 chroma bytes. Width and height must be even, or the last
// pair would not fit.
std::vector<uint8_t> Solid(int w, int h, uint8_t y, uint8_t u, uint8_t v) {
  std::vector<uint8_t> f(size_t(w) * h * 3 / 2, y);
  for (size_t i = size_t(w) * h; i < f.size(); i += 2) {
    f[i] = u;
    f[i + 1] = v;
  }
  return f;
}

// Gives each test an X server, a client connection and a GL renderer of its own. The tests act as
// the toolkit through x_, and the renderer is handed nothing but the host's window id. What the
// tests do to the host therefore reaches it as X events, some time later, which is why many checks
// poll.
class GlVideoRendererTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(xvfb_.Start(testing::XvfbServer::Screen(1920, 1080), &error)) << error;
    // Has to come before XOpenDisplay and the renderer's constructor: both are given a null
    // display name and so take the display from the environment.
    xvfb_.Export();
    x_ = XOpenDisplay(nullptr);
    ASSERT_NE(x_, nullptr);
    // The shader itself, also where a software rasteriser would get XShm.
    renderer_ = std::make_unique<GlVideoRenderer>(nullptr, GlVideoRenderer::Output::kGl);
    ASSERT_TRUE(renderer_->IsAvailable()) << "Mesa's software GL under Xvfb";
  }
  void TearDown() override {
    // The renderer goes first, while its host window and the server still exist. The checks below
    // are needed because TearDown also runs when an assertion in SetUp has failed halfway.
    renderer_.reset();
    // A test that destroys the host itself must set host_ to 0. Destroying it a second time would
    // raise BadWindow, and Xlib's default error handler ends the process on that.
    if (host_) XDestroyWindow(x_, host_);
    if (x_) XCloseDisplay(x_);
  }
  // A host that draws nothing (input only), so the video beneath shows.
  void MakeHost(int x, int y, int w, int h) {
    XSetWindowAttributes a{};
    a.override_redirect = True;
    // X demands a border width and depth of 0 for an InputOnly window; other values give BadMatch.
    host_ = XCreateWindow(x_, DefaultRootWindow(x_), x, y, unsigned(w), unsigned(h), 0, 0, InputOnly, CopyFromParent,
                          CWOverrideRedirect, &a);
    XMapWindow(x_, host_);
    // Waits until the server has handled the requests, so the window exists and is mapped before
    // the renderer is given its id.
    XSync(x_, False);
  }
  Rgb ScreenPixel(int x, int y) {
    // Reading the root window returns what is on the screen there, windows included, so this sees
    // the video as a user would.
    XImage* image = XGetImage(x_, DefaultRootWindow(x_), x, y, 1, 1, AllPlanes, ZPixmap);
    if (!image) return {-1, -1, -1};
    const unsigned long p = XGetPixel(image, 0, 0);
    XDestroyImage(image);
    // Expects a visual with eight bits per channel and red in bits 16 to 23.
    return {int((p >> 16) & 0xFF), int((p >> 8) & 0xFF), int(p & 0xFF)};
  }
  PresentResult PresentAndWait(double inset = 0) {
    const PresentResult r = renderer_->Present("peer", inset);
    // The drawing happens on the render thread, so pixels, stage counts and window geometry can be
    // checked only once that thread is idle. The status returned is the one Present gave before
    // the wait.
    renderer_->WaitIdle();
    return r;
  }
  int Submit(const std::vector<uint8_t>& f, int w, int h, FrameColour c = {}, VideoFrameTiming t = {}) {
    return renderer_->SubmitFrame("peer", f.data(), f.size(), w, h, t, c);
  }

  // Declared first and so destroyed last, after the renderer.
  testing::XvfbServer xvfb_;
  Display* x_ = nullptr;
  Window host_ = 0;
  std::unique_ptr<GlVideoRenderer> renderer_;
};

TEST_F(GlVideoRendererTest, KnownColoursReadBackWithinTwoPerChannelForEachMatrixAndRange) {
  MakeHost(100, 100, 320, 240);
  ASSERT_TRUE(renderer_->Attach(host_, nullptr, false));
  renderer_->SetStreamKey("peer");
  // Under limited-range BT.601 these are close to red, green, blue, white and black, which sit at
  // the edges where clamping matters. The last is a muted colour inside the range, where an error
  // in a coefficient shows in the result unclamped.
  const struct {
    uint8_t y, u, v;
  } colours[] = {{81, 90, 240}, {145, 54, 34}, {41, 240, 110}, {235, 128, 128}, {16, 128, 128}, {120, 160, 90}};
  for (FrameColour c : {FrameColour{0, 0}, FrameColour{1, 0}, FrameColour{0, 1}, FrameColour{1, 1}}) {
    for (const auto& col : colours) {
      SCOPED_TRACE("full range " + std::to_string(c.full_range) + ", BT.709 " + std::to_string(c.bt709) + ", YUV " +
                   std::to_string(col.y) + "/" + std::to_string(col.u) + "/" + std::to_string(col.v));
      ASSERT_EQ(Submit(Solid(64, 48, col.y, col.u, col.v), 64, 48, c), kSubmitAccepted);
      ASSERT_EQ(PresentAndWait().status, kPresented);
      const Rgb want = Expected(col.y, col.u, col.v, c);
      // The middle of the host: 100 + 320/2 and 100 + 240/2. The frame has the view's 4:3 shape
      // and a single colour, so scaling can't alter this pixel.
      const Rgb got = ScreenPixel(260, 220);
      EXPECT_LE(std::abs(got.r - want.r), 2) << got.r << " vs " << want.r;
      EXPECT_LE(std::abs(got.g - want.g), 2) << got.g << " vs " << want.g;
      EXPECT_LE(std::abs(got.b - want.b), 2) << got.b << " vs " << want.b;
    }
  }
}

TEST_F(GlVideoRendererTest, PresentationStatusesAndStages) {
  EXPECT_EQ(renderer_->Present("peer", 0).status, kPresentFailed) << "before Attach";
  MakeHost(0, 0, 320, 240);
  ASSERT_TRUE(renderer_->Attach(host_, nullptr, true));
  EXPECT_TRUE(renderer_->Attach(host_, nullptr, true)) << "attached again to the same host";
  renderer_->SetStreamKey("peer");
  EXPECT_EQ(PresentAndWait().status, kCleared) << "no frame of the stream: cleared to black";
  // The clear to black counts as done after one pass, so a second pass without a frame has no
  // work.
  EXPECT_EQ(PresentAndWait().status, kNothingToPresent);
  EXPECT_EQ(renderer_->Present("other", 0).status, kNothingToPresent) << "not the current stream";

  auto stats = std::make_shared<VideoLatencyStats>();
  ASSERT_EQ(Submit(Solid(64, 48, 180, 128, 128), 64, 48, {}, VideoLatencyStats::Issue(stats, SteadyNowNs())),
            kSubmitAccepted);
  const PresentResult shown = PresentAndWait();
  EXPECT_EQ(shown.status, kPresented);
  EXPECT_EQ(shown.width, 64);
  EXPECT_EQ(shown.height, 48);
  EXPECT_EQ(shown.sequence, 1u);
  const auto totals = stats->Read();
  // Each stage must be counted exactly once for the one frame; the later ones can be read here
  // because PresentAndWait has let the render thread finish.
  for (int stage : {kStageQueued, kStageSubmitted, kStageGpuCompleted, kStageDisplayed}) {
    EXPECT_EQ(totals.stage_counts[stage], 1u) << "stage " << stage;
  }
  EXPECT_FALSE(renderer_->NeedsPresent()) << "nothing undrawn";

  // Hidden: nothing is presented and no display stage is recorded.
  XUnmapWindow(x_, host_);
  XSync(x_, False);
  // XSync only shows that the server has unmapped the window. The renderer learns of it from its
  // own event, hence the polling.
  ASSERT_TRUE(testing::WaitUntil(std::chrono::seconds(5), [&] { return !renderer_->HostShown(); }));
  ASSERT_EQ(Submit(Solid(64, 48, 180, 128, 128), 64, 48, {}, VideoLatencyStats::Issue(stats, SteadyNowNs())),
            kSubmitAccepted);
  EXPECT_EQ(PresentAndWait().status, kNothingToPresent);
  // The new frame is undrawn, but a hidden host asks for no pass, so the main thread isn't woken
  // for nothing.
  EXPECT_FALSE(renderer_->NeedsPresent());
  EXPECT_EQ(stats->Read().stage_counts[kStageDisplayed], 1u);
  XMapWindow(x_, host_);
  XSync(x_, False);
  ASSERT_TRUE(testing::WaitUntil(std::chrono::seconds(5), [&] { return renderer_->HostShown(); }));
  EXPECT_TRUE(renderer_->NeedsPresent()) << "shown again: the frame is still to draw";
  EXPECT_EQ(PresentAndWait().status, kPresented);
  // One from the frame shown before hiding and one from the frame submitted while hidden, which
  // was kept and drawn once the host came back.
  EXPECT_EQ(stats->Read().stage_counts[kStageDisplayed], 2u);
}

TEST_F(GlVideoRendererTest, VideoWindowStaysBeneathItsHostAndFollowsIt) {
  MakeHost(40, 30, 400, 300);
  ASSERT_TRUE(renderer_->Attach(host_, nullptr, true));
  renderer_->SetStreamKey("peer");
  ASSERT_EQ(Submit(Solid(64, 48, 81, 90, 240), 64, 48), kSubmitAccepted);
  ASSERT_EQ(PresentAndWait(32).status, kPresented);
  auto geometry = [&] {
    Window root = 0;
    int x = 0, y = 0;
    unsigned w = 0, h = 0, border = 0, depth = 0;
    // The position is relative to the parent. The video window is a child of the root here, so
    // these are screen coordinates.
    XGetGeometry(x_, renderer_->video_window(), &root, &x, &y, &w, &h, &border, &depth);
    return std::vector<int>{x, y, int(w), int(h)};
  };
  EXPECT_EQ(geometry(), (std::vector<int>{40, 30 + 32, 400, 300 - 32})) << "below the title strip inset";
  auto just_below = [&] {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned n = 0;
    XQueryTree(x_, DefaultRootWindow(x_), &root, &parent, &children, &n);
    bool below = false;
    // XQueryTree lists children from bottom to top, so the entry just before the host is the
    // window directly beneath it. The loop starts at 1 because it looks back one entry.
    for (unsigned i = 1; i < n; ++i) below |= children[i] == host_ && children[i - 1] == renderer_->video_window();
    XFree(children);
    return below;
  };
  EXPECT_TRUE(just_below());
  // The host moves, grows and is raised: the next pass follows.
  XMoveResizeWindow(x_, host_, 300, 200, 640, 360);
  XRaiseWindow(x_, host_);
  XSync(x_, False);
  // The inset of 32 is taken off the host's new geometry: y is 200 + 32 and the height 360 - 32.
  const std::vector<int> moved{300, 232, 640, 328};
  EXPECT_TRUE(testing::WaitUntil(std::chrono::seconds(5), [&] {
    // The pass itself moves the video window, so each poll runs one; a single pass could come
    // before the host's events have arrived.
    PresentAndWait(32);
    return geometry() == moved;
  })) << "the pass follows the host's structure events";
  EXPECT_TRUE(just_below());
  const Rgb red = Expected(81, 90, 240, {});
  const Rgb got = ScreenPixel(300 + 320, 232 + 164);
  EXPECT_LE(std::abs(got.r - red.r) + std::abs(got.g - red.g) + std::abs(got.b - red.b), 6) << "redrawn at the new size";
  // An inset taller than the window leaves a video window one pixel high.
  PresentAndWait(1000);
  // The inset is held to the host's height, so the top lies at 200 + 360. The height stays at 1
  // because X refuses windows of size 0.
  EXPECT_EQ(geometry(), (std::vector<int>{300, 200 + 360, 640, 1}));
  renderer_->Detach();
  EXPECT_EQ(renderer_->video_window(), 0u);
  EXPECT_EQ(renderer_->Present("peer", 0).status, kPresentFailed);
}

TEST_F(GlVideoRendererTest, DrawableIsTheFrameScaledDownToTheView) {
  MakeHost(0, 0, 1920, 1080);
  ASSERT_TRUE(renderer_->Attach(host_, nullptr, false));
  renderer_->SetStreamKey("peer");
  struct Row {
    int w, h;
    DrawableSize drawable;
  } rows[] = {{3840, 2160, {1920, 1080}}, {1280, 720, {1280, 720}}};
  // A frame larger than the view is reduced to it, 3840x2160 to 1920x1080, while a smaller one
  // keeps its own size instead of being enlarged.
  for (const Row& r : rows) {
    ASSERT_EQ(Submit(Solid(r.w, r.h, 120, 128, 128), r.w, r.h), kSubmitAccepted);
    ASSERT_EQ(PresentAndWait().status, kPresented);
    EXPECT_EQ(renderer_->drawable_size(), r.drawable) << r.w << "x" << r.h;
  }
}

TEST_F(GlVideoRendererTest, HostDestroyedUnderTheRendererFailsThePassWithoutEndingTheProcess) {
  MakeHost(0, 0, 320, 240);
  ASSERT_TRUE(renderer_->Attach(host_, nullptr, true));
  renderer_->SetStreamKey("peer");
  ASSERT_EQ(Submit(Solid(64, 48, 120, 128, 128), 64, 48), kSubmitAccepted);
  ASSERT_EQ(PresentAndWait().status, kPresented);
  // The host vanishes through another connection, with no Detach first. Requests on the dead
  // window can then raise X errors, which under Xlib's default handler would end the test process.
  XDestroyWindow(x_, host_);
  XSync(x_, False);
  host_ = 0;
  // Passes may still succeed until the renderer has noticed the loss, so the failure is waited
  // for.
  EXPECT_TRUE(testing::WaitUntil(std::chrono::seconds(5), [&] { return PresentAndWait().status == kPresentFailed; }));
  renderer_->Detach();
  EXPECT_FALSE(renderer_->IsSurfaceAttached());
}

// A window manager's frame holding a plate that holds the host: the host
// hides and shows with either of them, with no event on the host itself.
TEST_F(GlVideoRendererTest, TheHostHidesAndShowsWithEachOfItsAncestors) {
  XSetWindowAttributes a{};
  a.override_redirect = True;
  const Window frame = XCreateWindow(x_, DefaultRootWindow(x_), 0, 0, 340, 270, 0, CopyFromParent, InputOutput,
                                     CopyFromParent, CWOverrideRedirect, &a);
  const Window plate = XCreateSimpleWindow(x_, frame, 0, 20, 340, 250, 0, 0, 0);
  host_ = XCreateWindow(x_, plate, 10, 10, 320, 240, 0, 0, InputOnly, CopyFromParent, 0, nullptr);
  // The frame is mapped last, so the host becomes viewable only at that point. It must be so
  // before Attach, since the first HostShown check doesn't wait.
  XMapWindow(x_, host_);
  XMapWindow(x_, plate);
  XMapWindow(x_, frame);
  XSync(x_, False);
  ASSERT_TRUE(renderer_->Attach(host_, nullptr, true));
  ASSERT_TRUE(renderer_->HostShown());
  for (const Window ancestor : {plate, frame}) {
    SCOPED_TRACE(ancestor == plate ? "plate" : "frame");
    XUnmapWindow(x_, ancestor);
    XSync(x_, False);
    EXPECT_TRUE(testing::WaitUntil(std::chrono::seconds(5), [&] { return !renderer_->HostShown(); }));
    XMapWindow(x_, ancestor);
    XSync(x_, False);
    EXPECT_TRUE(testing::WaitUntil(std::chrono::seconds(5), [&] { return renderer_->HostShown(); }));
  }
  renderer_.reset();
  // Destroying the frame takes the plate and the host with it, so host_ is cleared to keep
  // TearDown from destroying it again.
  XDestroyWindow(x_, frame);
  XSync(x_, False);
  host_ = 0;
}

// A pill (the control bar's handle) and a panel with round corners: the rows
// cover the round shape, inside the rectangle, and no more.
TEST(RoundedRowsTest, RowsCoverTheRoundShapeAndStayInsideTheRectangle) {
  using Rect = GlVideoRenderer::Rect;
  EXPECT_EQ(RoundedRows({5, 6, 30, 20}), (std::vector<Rect>{{5, 6, 30, 20}})) << "no radius: the rectangle";
  EXPECT_TRUE(RoundedRows({5, 6, 0, 20, 4}).empty());
  struct Case {
    Rect rect;
    double area;  // of the round shape
  } cases[] = {
      {{100, 50, 38, 38, 19}, 3.14159265 * 19 * 19},
      {{10, 20, 320, 200, 18}, 320.0 * 200 - (4 - 3.14159265) * 18 * 18},
      {{0, 0, 40, 10, 30}, 40.0 * 10 - (4 - 3.14159265) * 5 * 5},  // the radius held to half the height
  };
  // Rounded corners take (4 - pi) * r * r off the rectangle. For 40x10 the radius of 30 is held to
  // 5, which leaves 400 - 21.5, about 378.5.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rect.width);
    const std::vector<Rect> rows = RoundedRows(c.rect);
    double area = 0;
    std::vector<int> covered(size_t(c.rect.height), 0);
    for (const Rect& row : rows) {
      EXPECT_GE(row.x, c.rect.x);
      EXPECT_LE(row.x + row.width, c.rect.x + c.rect.width);
      EXPECT_GE(row.y, c.rect.y);
      EXPECT_LE(row.y + row.height, c.rect.y + c.rect.height);
      // Centred: as much kept on the left as on the right.
      EXPECT_EQ(row.x - c.rect.x, c.rect.x + c.rect.width - row.x - row.width);
      // A row may span several lines, as the straight middle part can, so it is counted on each
      // line it covers. A count of 0 would be a gap and 2 an overlap.
      for (int y = row.y; y < row.y + row.height; ++y) ++covered[size_t(y - c.rect.y)];
      area += double(row.width) * row.height;
    }
    for (int n : covered) EXPECT_EQ(n, 1) << "each line of the shape once";
    // Rows are whole pixels wide and only approximate the curve; 3 percent allows about 34 pixels
    // on the circle's 1134.
    EXPECT_NEAR(area, c.area, c.area * 0.03);
    EXPECT_LT(rows.front().width, c.rect.width) << "the first line is cut at its corners";
  }
}

TEST(GlVideoRendererUnavailableTest, WithoutADisplayTheRendererIsUnavailable) {
  GlVideoRenderer renderer(":4711");  // no server there
  EXPECT_FALSE(renderer.IsAvailable());
  EXPECT_FALSE(renderer.IsAttached());
  // A full 16x8 NV12 frame of 192 bytes, so the failures below come from the missing display and
  // not from a wrong size.
  const std::vector<uint8_t> frame(16 * 8 * 3 / 2, 0);
  renderer.SetStreamKey("peer");
  EXPECT_EQ(renderer.SubmitFrame("peer", frame.data(), frame.size(), 16, 8, {}), kSubmitFailed);
  EXPECT_EQ(renderer.OfferFrame("peer", frame.data(), frame.size(), 16, 8, {}), kSubmitFailed);
  EXPECT_FALSE(renderer.Attach(1, nullptr, true));
  EXPECT_EQ(renderer.Present("peer", 0).status, kPresentFailed);
}

}  // namespace
}  // namespace brennvale
