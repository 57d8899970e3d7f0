/*
 * Runs ToolkitBackendFor over a table of hand-made facts, so no display or device is needed. Each
 * row sets just the facts it is about and leaves the rest at their false defaults. The rows for
 * "winit-skia" show which combinations keep it, and the last two show that another name comes back
 * unchanged with or without a GPU.
 */
#include "platform/linux/gpu_gl.h"

#include <gtest/gtest.h>

namespace brennvale {
namespace {

TEST(GpuGlTest, SkiaDrawsThroughGlOnlyWhereAGpusGlIsLikely) {
  struct Row {
    const char* name;
    GlFacts facts;
    const char* configured;
    const char* expected;
  } rows[] = {
      {"X server without direct rendering (Xvfb, remote)", {.render_node = true}, "winit-skia", "winit-skia-software"},
      {"direct rendering without a render node", {.dri3 = true}, "winit-skia", "winit-skia-software"},
      {"direct rendering and a render node", {.dri3 = true, .render_node = true}, "winit-skia", "winit-skia"},
      {"Wayland with a render node", {.wayland = true, .render_node = true}, "winit-skia", "winit-skia"},
      {"Wayland without one", {.wayland = true}, "winit-skia", "winit-skia-software"},
      {"NVIDIA's driver", {.nvidia = true}, "winit-skia", "winit-skia"},
      {"software asked for", {.dri3 = true, .render_node = true, .forced_software = true}, "winit-skia",
       "winit-skia-software"},
      {"another backend is kept", {}, "winit-software", "winit-software"},
      {"a GPU keeps another backend too", {.dri3 = true, .render_node = true}, "winit-software", "winit-software"},
  };
  for (const Row& row : rows) {
    // Names the row in a failure, since all rows share one check.
    SCOPED_TRACE(row.name);
    EXPECT_EQ(ToolkitBackendFor(row.configured, row.facts), row.expected);
  }
}

}  // namespace
}  // namespace brennvale
