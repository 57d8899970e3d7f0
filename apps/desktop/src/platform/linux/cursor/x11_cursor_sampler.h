#pragma once

// The host's own mouse cursor on X11, read for its controllers: the XFixes
// cursor picture and name, and the pointer position from XQueryPointer,
// placed on the captured displays. Each is read again only when the server
// says it changed (XFixes cursor notify, XInput 2 raw motion), the position
// also after a while without one (a warp moves no device). An unchanged
// picture is not converted again: the cache hands out the same image object.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "remote_action/remote_action.h"
#include "runtime/cursor_images.h"

namespace brennvale {

class X11Connection;

// What identifies a cursor picture.
struct CursorIdentityKey {
  uint64_t hash = 0;
  uint64_t width = 0;
  uint64_t height = 0;
  uint64_t bytes_per_row = 0;
  uint64_t length = 0;
  double hot_x = 0;
  double hot_y = 0;
  bool operator==(const CursorIdentityKey&) const = default;
};

struct LocalCursorCache {
  CursorIdentityKey key;
  bool valid = false;
  double scale = 0;
  std::shared_ptr<const CursorImage> image;
};

// The server's cursor as XFixes reports it.
struct X11CursorPicture {
  uint32_t width = 0;
  uint32_t height = 0;
  int32_t hot_x = 0;
  int32_t hot_y = 0;
  std::vector<uint32_t> argb;  // premultiplied, one word per pixel
  std::string name;            // the theme name, empty for a cursor without one
};

// The standard shape of a named cursor; 0 (the arrow) for any other.
uint8_t KnownCursorShape(std::string_view name);
bool CursorIdentity(const X11CursorPicture& picture, CursorIdentityKey& key);
// The position normalised within the first display containing (x, y),
// the preferred one first. False (position invalid, centred) for none.
bool LocateCursorOnDisplay(const std::vector<HostDisplay>& displays, int32_t preferred, CursorStatePayload& state,
                           double x, double y);
// The reading of one picture (none: no cursor) at a pointer position.
// `privacy_active`: the privacy screen hides the local cursor, and a missing
// or blank picture then stands for the arrow rather than no cursor.
void SampleCursorPicture(LocalCursorCache& cache, const X11CursorPicture* picture,
                         const std::optional<std::pair<double, double>>& pointer,
                         const std::vector<HostDisplay>& displays, int32_t preferred, CursorStatePayload& state,
                         std::shared_ptr<const CursorImage>* image, bool privacy_active = false);

class X11CursorSampler {
 public:
  // A warp moves the pointer without a device event: without one the
  // position is read again after `warp_read`, the cursor state's own repeat.
  static constexpr std::chrono::milliseconds kWarpRead{500};

  // An empty name means $DISPLAY; the server is reached on first use.
  explicit X11CursorSampler(std::string display_name = {}, std::chrono::milliseconds warp_read = kWarpRead);
  ~X11CursorSampler();
  X11CursorSampler(const X11CursorSampler&) = delete;
  X11CursorSampler& operator=(const X11CursorSampler&) = delete;

  // False when the server or its XFixes cannot be reached.
  bool SampleLocalCursor(const std::vector<HostDisplay>& displays, int32_t preferred, CursorStatePayload& state,
                         std::shared_ptr<const CursorImage>* image, bool privacy_active = false);

 private:
  bool Connect();
  // Takes the queued notices of a new picture and of device motion.
  void ReadEvents(bool* picture_changed, bool* pointer_moved);

  std::string display_name_;
  std::chrono::milliseconds warp_read_;
  std::unique_ptr<X11Connection> connection_;
  bool xfixes_ = false;
  int xfixes_event_base_ = 0;
  int xi_opcode_ = -1;  // -1: no XInput 2, the position is read every time
  LocalCursorCache cache_;
  // As last read (none: no cursor, no pointer), once read.
  bool picture_read_ = false;
  bool pointer_read_ = false;
  std::optional<X11CursorPicture> picture_;
  std::optional<std::pair<double, double>> pointer_;
  std::chrono::steady_clock::time_point pointer_read_at_;
};

}  // namespace brennvale
