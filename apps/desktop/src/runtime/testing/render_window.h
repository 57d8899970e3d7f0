#pragma once

// A window of the driver's own on an X server, in place of a stream window,
// with the GL renderer's video window beneath it: what a controller's
// stream window does with decoded frames, without the UI toolkit.

#include <memory>
#include <string>
#include <vector>

#include "video_frames/video_renderer.h"

namespace brennvale {
class GlVideoRenderer;
}

namespace brennvale::testing {

class RenderWindow {
 public:
  RenderWindow(const std::string& display, int width, int height);
  ~RenderWindow();
  RenderWindow(const RenderWindow&) = delete;
  RenderWindow& operator=(const RenderWindow&) = delete;

  // Shows the window at the screen's origin and attaches the renderer for
  // the stream `key`; false when there is no X server or no GL.
  bool Attach(const std::string& key);
  bool attached() const;
  PresentResult Present(const std::string& key);
  // The window's area of the screen once the renderer has drawn, as I420.
  std::vector<uint8_t> GrabI420();
  std::shared_ptr<VideoRenderer> renderer() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace brennvale::testing
