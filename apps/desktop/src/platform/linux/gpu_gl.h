#pragma once

// Whether the display's OpenGL is likely a GPU's, told without loading a
// GL library. Where it is not, GL is a software rasteriser (Mesa's
// llvmpipe, which is what an X server without direct rendering gives, Xvfb
// and most remote or virtual ones among them), and drawing on the CPU
// without GL is cheaper: the UI toolkit's Skia then draws with its own
// raster, which draws only the areas that changed and puts them through
// shared memory, where GL redraws and sends the whole window on every
// frame; and the video renderer converts and puts its frames itself,
// without loading the rasteriser (its LLVM alone is some 50 MB).

#include <string>

namespace brennvale {

struct GlFacts {
  bool wayland = false;          // the toolkit opens a Wayland display
  bool dri3 = false;             // the X server offers direct rendering
  bool render_node = false;      // a GPU's render node this user may open
  bool nvidia = false;           // NVIDIA's driver, which renders without DRI3
  bool forced_software = false;  // LIBGL_ALWAYS_SOFTWARE asks for the rasteriser
};

// Looks at the environment, the device nodes and the X server (one short
// connection of its own); `display_name` null for $DISPLAY.
GlFacts ReadGlFacts(const char* display_name = nullptr);
bool GpuGlLikely(const GlFacts& facts);
// The toolkit backend for a configured one: "winit-skia" is Skia's CPU
// raster ("winit-skia-software") where no GPU's GL is likely; any other
// name is kept.
std::string ToolkitBackendFor(const std::string& configured, const GlFacts& facts);

}  // namespace brennvale
