#pragma once

// Where the main and the gallery window go: the saved geometry file
// ("larvion.json.window" in the cache directory), the plan that keeps a
// saved position on an attached display, and the displays themselves.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brennvale {

// A display's usable area in the window system's coordinates.
struct DisplayArea {
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;
};

class DisplayList {
 public:
  virtual ~DisplayList() = default;
  // The attached displays' usable areas, the primary one first.
  virtual std::vector<DisplayArea> UsableAreas() = 0;
};

// The displays SDL sees; none when its video subsystem cannot start.
std::unique_ptr<DisplayList> MakeSdlDisplayList();

inline constexpr const char* kWindowGeometryFileName = "larvion.json.window";
inline constexpr int32_t kWindowGeometryVersion = 2;
inline constexpr int32_t kGalleryDefaultWidth = 960;
// X11 positions are the frame's both when read and when set, so a titled
// window's frame and content are placed alike: no bar to add.
inline constexpr int32_t kTitleBarHeight = 0;
inline constexpr int32_t kGalleryDefaultHeight = 720 - kTitleBarHeight;
inline constexpr float kDefaultTileWidth = 216.f;
inline constexpr float kMinTileWidth = 184.f;
inline constexpr float kDefaultFocusRailHeight = 70.875f;
inline constexpr float kMinFocusRailHeight = 54.f;

// What the geometry file holds, already clamped; positions are logical.
struct SavedWindowGeometry {
  int32_t width = kGalleryDefaultWidth;
  int32_t height = kGalleryDefaultHeight;
  bool fullscreen = false;
  bool maximized = false;
  std::optional<std::pair<double, double>> wall_position;
  std::optional<std::pair<double, double>> connection_position;
  // Empty when the file's value is not finite (the window keeps its own).
  std::optional<float> tile_width = kDefaultTileWidth;
  std::optional<float> focus_rail_height = kDefaultFocusRailHeight;
};

// Empty when the text is not a JSON object of the expected types.
std::optional<SavedWindowGeometry> ParseWindowGeometry(std::string_view text);
// The file's text: compact, keys in ascending order. Positions are
// logical; the size is written only with a value.
std::string SerializeWindowGeometry(const SavedWindowGeometry& geometry);

// One window's placement request, sizes in physical pixels unless noted.
struct PlacementRequest {
  bool gallery = false;
  float scale = 1;
  int32_t preferred_width = 0;  // logical
  int32_t preferred_height = 0;  // logical
  std::optional<std::pair<int32_t, int32_t>> saved_size;  // logical, gallery only
  std::optional<std::pair<int32_t, int32_t>> position;
};
struct PlacementPlan {
  int32_t width = 0;
  int32_t height = 0;
  std::optional<std::pair<int32_t, int32_t>> position;
};

// The size to ask for, and the saved position kept when it is visible on
// one of the displays, else fitted onto the first one.
PlacementPlan PlanPlacement(const PlacementRequest& request, const std::vector<DisplayArea>& displays);

}  // namespace brennvale
