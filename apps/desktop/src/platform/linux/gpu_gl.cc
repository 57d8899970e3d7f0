/*
 * Collects hints about the graphics set-up and turns them into a toolkit backend name. All probing
 * happens in ReadGlFacts; GpuGlLikely and ToolkitBackendFor decide from the facts alone, so they
 * also work on hand-made ones.
 */
#include "platform/linux/gpu_gl.h"

#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace brennvale {
namespace {

bool ServerHasDri3(const char* display_name) {
  xcb_connection_t* c = xcb_connect(display_name, nullptr);
  bool has = false;
  // xcb_connect returns an object even when it fails, so the error is asked for separately and the
  // disconnect runs on both paths.
  if (!xcb_connection_has_error(c)) {
    const char name[] = "DRI3";
    xcb_query_extension_reply_t* reply =
        xcb_query_extension_reply(c, xcb_query_extension(c, sizeof name - 1, name), nullptr);
    has = reply && reply->present;
    std::free(reply);
  }
  xcb_disconnect(c);
  return has;
}

bool OpenableRenderNode() {
  std::error_code ec;
  // With the error_code, a /dev/dri that cannot be opened gives an empty range, and so false.
  for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("renderD", 0) == 0 && ::access(entry.path().c_str(), R_OK | W_OK) == 0) return true;
  }
  return false;
}

// The comparison is case-sensitive: "0", "false" and an empty value are off, "False" is on.
bool SetAndTrue(const char* name) {
  const char* v = std::getenv(name);
  return v && *v && std::strcmp(v, "0") != 0 && std::strcmp(v, "false") != 0;
}

}  // namespace

GlFacts ReadGlFacts(const char* display_name) {
  GlFacts facts;
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  facts.wayland = wayland && *wayland;
  facts.forced_software = SetAndTrue("LIBGL_ALWAYS_SOFTWARE");
  facts.render_node = OpenableRenderNode();
  facts.nvidia = ::access("/dev/nvidiactl", R_OK | W_OK) == 0;
  const char* display = display_name ? display_name : std::getenv("DISPLAY");
  if (!facts.forced_software && display && *display) facts.dri3 = ServerHasDri3(display);
  return facts;
}

bool GpuGlLikely(const GlFacts& facts) {
  // Comes first so that it outweighs the NVIDIA driver too.
  if (facts.forced_software) return false;
  if (facts.nvidia) return true;
  return facts.render_node && (facts.wayland || facts.dri3);
}

std::string ToolkitBackendFor(const std::string& configured, const GlFacts& facts) {
  if (configured == "winit-skia" && !GpuGlLikely(facts)) return "winit-skia-software";
  return configured;
}

}  // namespace brennvale
