#pragma once

// The X11 video renderer: a window of its own at the toolkit window's video
// area, drawn on a render thread of its own. Under a compositing manager it
// is kept beneath the toolkit window, which is transparent over the video
// area; without one it is a child of the toolkit window, above it, whose
// shape leaves out the overlays the toolkit shows (control bar, popups,
// toasts), so they stay visible and clicks pass through to the toolkit.
// Frames are drawn with OpenGL ES (EGL), or, where GL is missing or a
// software rasteriser, converted to BGRA on the render thread and put with
// XShmPutImage. Attach, Detach, Present and NeedsPresent run on the main
// thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "video_frames/display_tabs.h"
#include "video_frames/frame_store.h"
#include "video_frames/video_renderer.h"

namespace brennvale {

class GlVideoRenderer : public VideoRenderer {
 public:
  // How frames reach the video window. kAuto: GL where the display's GL is
  // likely a GPU's and turns out not to be a software rasteriser (too slow
  // for 1080p at 60), otherwise XShm.
  enum class Output { kAuto, kGl, kShm };
  // Where the video window sits: beneath the toolkit window (needs a
  // compositing manager) or above it as its shaped child.
  enum class Placement { kBeneath, kAbove };
  // A rectangle in the host window's pixels.
  struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
    int radius = 0;  // of its corners, where what lies there is round
    bool operator==(const Rect&) const = default;
  };

  // display_name: the X display; null for $DISPLAY.
  explicit GlVideoRenderer(const char* display_name = nullptr, Output output = Output::kAuto);
  ~GlVideoRenderer() override;

  bool IsAvailable() const override;
  bool IsAttached() const override;
  bool SetStreamKey(std::string key) override;
  void ForgetStream(std::string_view key) override;
  int SubmitFrame(std::string_view key, const uint8_t* data, size_t size, int width, int height,
                  const VideoFrameTiming& timing, FrameColour colour = {}) override;
  int OfferFrame(std::string_view key, const uint8_t* data, size_t size, int width, int height,
                 const VideoFrameTiming& timing, FrameColour colour = {}) override;
  int SubmitNativeFrame(std::string_view key, const SorvaneNativeVideoFrame& frame, const VideoFrameTiming& timing,
                        FrameColour colour = {}) override;
  bool CopyLatestFrame(std::string_view key, std::vector<uint8_t>* out, int* width, int* height) override;

  // host: the X window of the toolkit window. redraw is called (from the
  // render thread) when a further pass is wanted. manage_title_bar: a
  // stream window (the video starts below its title strip through the top
  // inset of Present); a display window passes false.
  bool Attach(unsigned long host, std::function<void()> redraw, bool manage_title_bar,
              Placement placement = Placement::kBeneath);
  // The toolkit's overlays over the video area (above placement): the
  // video window's shape leaves them out from the next pass on.
  void SetOverlayRects(std::vector<Rect> rects);
  // The screen's _NET_WM_CM_S<n> selection has an owner.
  bool CompositorRuns();
  // What the last renderer made in this process draws with: "OpenGL",
  // "XShm" or "XPutImage"; "CPU" when it could not draw (the toolkit's
  // image path then draws); empty before any was made.
  static std::string LastOutputName();
  // The output in use (kGl or kShm once available).
  Output output() const;
  Placement placement() const;
  void Detach();
  bool IsSurfaceAttached() const;
  bool NeedsPresent();
  PresentResult Present(std::string_view key, double top_inset);

  // Whether the host window shows, as its structure events last told.
  bool HostShown();
  // Blocks until the render thread has finished what it was given.
  void WaitIdle();
  unsigned long video_window() const;
  DrawableSize drawable_size() const;
  // Main-thread and render-thread time spent on the last presented frame.
  struct PassTimes {
    double main_ms = 0;
    double render_ms = 0;
  };
  PassTimes last_pass_times() const;
  FrameStore& store();
  // The stream window's display tabs, through its title strip once the
  // window gives one; main thread.
  DisplayTabs& display_tabs() { return tabs_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  DisplayTabs tabs_;
};

// The X window of this process whose title is `title`; 0 when none.
unsigned long FindOwnX11Window(const std::string& title);

// The rectangles, a row each in the corners, that make up a rectangle with
// round corners; the rectangle itself where it has none.
std::vector<GlVideoRenderer::Rect> RoundedRows(const GlVideoRenderer::Rect& r);

}  // namespace brennvale
