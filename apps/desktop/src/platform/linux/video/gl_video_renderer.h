#pragma once

// The X11 video renderer: an OpenGL ES (EGL) window kept beneath the UI
// toolkit's window, in step with its position and size, drawn on a render
// thread of its own. The toolkit window is transparent over the video area
// (with a compositing manager), so its overlays stay above the video.
// Attach, Detach, Present and NeedsPresent run on the main thread.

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
  // display_name: the X display; null for $DISPLAY.
  explicit GlVideoRenderer(const char* display_name = nullptr);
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
  bool Attach(unsigned long host, std::function<void()> redraw, bool manage_title_bar);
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

}  // namespace brennvale
