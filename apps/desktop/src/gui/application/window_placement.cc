/*
 * Keeps the geometry of the two main windows across runs, as JSON in the cache directory.
 * LoadWindowGeometry fills the shared window records from it, PlaceMainWindow brings a pending
 * record onto the screen, and SaveWindowGeometry writes settled records back. Positions are
 * logical in the file but physical in the records, so each crossing multiplies or divides by a
 * scale, and the records carry the scale they were loaded with until the first real placement.
 * Parsing, serialising and planning work on plain values and touch no window.
 */
#include "gui/application/window_placement.h"

#include <SDL3/SDL.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <nlohmann/json.hpp>

#include "gui/application/gui_application.h"
#include "gui/application/ui_state.h"
#include "logging/app_logger.h"
#include "settings/settings_manager.h"

namespace brennvale {

namespace {

using nlohmann::json;

// Bounds for a gallery size read from the file. A value outside is pulled to the nearer bound
// instead of being rejected: a width of 100 becomes 640.
constexpr int32_t kMinWidth = 640, kMaxWidth = 7680;
constexpr int32_t kMinHeight = 486, kMaxHeight = 4320;
// How much of a window must stay on a display for its position to count.
constexpr int32_t kVisibleMargin = 60;
// Room kept below a fitted gallery window (logical).
constexpr int32_t kFitBottomGap = 32;

int32_t ClampedInteger(const json& object, const char* key, int32_t fallback, int32_t low, int32_t high) {
  const double value = object.value(key, static_cast<double>(fallback));
  if (std::isnan(value)) return fallback;
  return static_cast<int32_t>(std::clamp(value, static_cast<double>(low), static_cast<double>(high)));
}

// A missing key yields the fallback, not an empty result; only a value that is not finite is
// dropped. Values below the minimum are raised to it.
std::optional<float> FiniteAtLeast(const json& object, const char* key, float fallback, float minimum) {
  const double value = object.value(key, static_cast<double>(fallback));
  if (!std::isfinite(value)) return std::nullopt;
  return std::max(static_cast<float>(value), minimum);
}

// The x key alone decides whether there is a position. An x without its y throws, and
// ParseWindowGeometry then gives up the whole file.
std::optional<std::pair<double, double>> Position(const json& object, const char* x, const char* y) {
  if (!object.contains(x)) return std::nullopt;
  return std::make_pair(object.at(x).get<double>(), object.at(y).get<double>());
}

// Logical to physical, cutting the fraction toward zero: 100.5 at scale 1.5 is 150.75 and becomes
// 150.
std::pair<int32_t, int32_t> Scaled(const std::pair<double, double>& logical, float scale) {
  return {static_cast<int32_t>(logical.first * scale), static_cast<int32_t>(logical.second * scale)};
}

// Starts SDL's video subsystem only when the displays are first asked for, and keeps it until
// destruction. A failed start is not tried again; the list then stays empty, which PlanPlacement
// takes as a reason to keep the saved position.
class SdlDisplayList : public DisplayList {
 public:
  ~SdlDisplayList() override {
    // SDL counts subsystem starts, so this gives back just the one taken here, and nothing if the
    // start failed.
    if (started_) SDL_QuitSubSystem(SDL_INIT_VIDEO);
  }
  std::vector<DisplayArea> UsableAreas() override {
    if (!started_ && !tried_) {
      tried_ = true;
      started_ = SDL_InitSubSystem(SDL_INIT_VIDEO);
      if (!started_) BV_LOG_WARN("Displays unknown; window positions are kept as saved: {}", SDL_GetError());
    }
    std::vector<DisplayArea> out;
    if (!started_) return out;
    int count = 0;
    SDL_DisplayID* displays = SDL_GetDisplays(&count);
    if (!displays) return out;
    const SDL_DisplayID primary = SDL_GetPrimaryDisplay();
    for (int i = 0; i < count; ++i) {
      SDL_Rect r{};
      // A display whose bounds cannot be read is left out; the others still count.
      if (!SDL_GetDisplayUsableBounds(displays[i], &r)) continue;
      const DisplayArea area{r.x, r.y, r.w, r.h};
      // The primary display goes to the front because PlanPlacement moves a window that is off
      // every display onto the first one listed.
      if (displays[i] == primary)
        out.insert(out.begin(), area);
      else
        out.push_back(area);
    }
    // SDL_GetDisplays hands over the array, so it is freed here.
    SDL_free(displays);
    return out;
  }

 private:
  bool tried_ = false;
  bool started_ = false;
};

}  // namespace

std::unique_ptr<DisplayList> MakeSdlDisplayList() { return std::make_unique<SdlDisplayList>(); }

// Succeeds or fails as a whole: malformed text, a value of the wrong type or a top level that is
// no object gives an empty result. Missing keys are no error, so an empty object yields the
// default size and no positions. A missing version counts as 1.
std::optional<SavedWindowGeometry> ParseWindowGeometry(std::string_view text) {
  try {
    const json object = json::parse(text);
    if (!object.is_object()) return std::nullopt;
    SavedWindowGeometry g;
    g.width = ClampedInteger(object, "width", kGalleryDefaultWidth, kMinWidth, kMaxWidth);
    g.height = ClampedInteger(object, "height", kGalleryDefaultHeight, kMinHeight, kMaxHeight);
    g.fullscreen = object.value("fullscreen", false);
    // Version 1 files wrote a zoom state that was never restored right.
    g.maximized = object.value("maximized", false) && object.value("version", 1) >= 2;
    g.wall_position = Position(object, "wall_x", "wall_y");
    g.connection_position = Position(object, "connection_x", "connection_y");
    g.tile_width = FiniteAtLeast(object, "tile_width", kDefaultTileWidth, kMinTileWidth);
    g.focus_rail_height = FiniteAtLeast(object, "focus_rail_height", kDefaultFocusRailHeight, kMinFocusRailHeight);
    return g;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The keys come out in a fixed order, so equal geometry gives equal text; SaveWindowGeometry
// relies on that to skip needless writes.
std::string SerializeWindowGeometry(const SavedWindowGeometry& g) {
  json object;  // ordered by key
  object["version"] = kWindowGeometryVersion;
  object["tile_width"] = g.tile_width.value_or(kDefaultTileWidth);
  object["focus_rail_height"] = g.focus_rail_height.value_or(kDefaultFocusRailHeight);
  object["fullscreen"] = g.fullscreen;
  object["maximized"] = g.maximized;
  object["width"] = g.width;
  object["height"] = g.height;
  // Without a position the keys are left out altogether, which reads back as no position and not
  // as the origin.
  if (g.wall_position) {
    object["wall_x"] = g.wall_position->first;
    object["wall_y"] = g.wall_position->second;
  }
  if (g.connection_position) {
    object["connection_x"] = g.connection_position->first;
    object["connection_y"] = g.connection_position->second;
  }
  return object.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Sizes in the request are logical and its position physical; the plan is physical throughout.
// Preferred 1000x600 at scale 1.5 is planned as 1500x900. A request without a position gets a size
// only, and the caller then leaves the window where it is.
PlacementPlan PlanPlacement(const PlacementRequest& request, const std::vector<DisplayArea>& displays) {
  const float s = std::max(request.scale, 1.f);
  int32_t want_w = request.preferred_width, want_h = request.preferred_height;
  // Only the gallery has its saved size applied, and that can enlarge the preferred size but not
  // reduce it.
  if (request.gallery && request.saved_size) {
    want_w = std::max(want_w, request.saved_size->first);
    want_h = std::max(want_h, request.saved_size->second);
  }
  PlacementPlan plan;
  plan.width = static_cast<int32_t>(std::lround(want_w * s));
  plan.height = static_cast<int32_t>(std::lround(want_h * s));
  plan.position = request.position;
  if (!plan.position) return plan;

  const auto scaled = [s](const DisplayArea& a) {
    return DisplayArea{static_cast<int32_t>(a.x * s), static_cast<int32_t>(a.y * s), static_cast<int32_t>(a.width * s),
                       static_cast<int32_t>(a.height * s)};
  };
  auto [x, y] = *plan.position;
  const int32_t margin = kVisibleMargin;
  for (const DisplayArea& display : displays) {
    const DisplayArea b = scaled(display);
    // On a 1920x1080 area at the origin with scale 1, a window 800 wide counts as visible for x
    // from -739 to 1859 and y from 0 to 1020. The top edge itself must lie on the display, while
    // the sides may hang over. Any one matching display keeps the position unchanged.
    if (x < b.x + b.width - margin && x + plan.width > b.x + margin && y >= b.y && y <= b.y + b.height - margin)
      return plan;
  }
  // With no usable display to move to, the saved position is kept.
  if (displays.empty() || displays.front().width <= 0 || displays.front().height <= 0) return plan;

  const DisplayArea area = scaled(displays.front());
  // The gallery may shrink to the area but not below its preferred size. With scale 1, an area of
  // 1920x1040 and a preferred 1000x600, a planned 2500x1200 becomes 1920x1008. The main window
  // keeps its size and is only moved.
  if (request.gallery) {
    const int32_t min_w = static_cast<int32_t>(std::lround(request.preferred_width * s));
    const int32_t min_h = static_cast<int32_t>(std::lround(request.preferred_height * s));
    const int32_t room_h = std::max(1, area.height - static_cast<int32_t>(std::lround(kFitBottomGap * s)));
    plan.width = std::max(min_w, std::min(area.width, plan.width));
    plan.height = std::max(min_h, std::min(plan.height, room_h));
  }
  // Moves one axis just far enough to fit: 800 wide at 1800 on a length of 1920 goes to 1120. A
  // window longer than the area starts at the area's start, so its far end is what hangs over.
  const auto fit = [](int32_t at, int32_t extent, int32_t start, int32_t length) {
    if (at < start) return start;
    if (at + extent > start + length) return std::max(start, start + length - extent);
    return at;
  };
  plan.position = std::make_pair(fit(x, plan.width, area.x, area.width), fit(y, plan.height, area.y, area.height));
  return plan;
}

// ---- The application's side: reading at start, placing, saving. ----

void GuiApplication::SetDisplayList(std::unique_ptr<DisplayList> displays) { displays_ = std::move(displays); }

// Needs the UI state to exist already. Size and scale defaults are set before the first early
// return, so a missing or unreadable file still leaves records that can be placed and saved.
void GuiApplication::LoadWindowGeometry() {
  UiState& ui = *ui_state_;
  UiState::WindowGeometryState& geometry = ui.window_geometry;
  UiState::WindowPlacement& main = geometry.windows[0];
  UiState::WindowPlacement& hub = geometry.windows[1];
  hub.size = std::make_pair(kGalleryDefaultWidth, kGalleryDefaultHeight);
  // Noted also without a file: saving divides the gallery's physical
  // position by it until its first placement.
  const float scale = std::max(ui.main_window->window().scale_factor(), 1.f);
  geometry.main_scale = geometry.hub_scale = scale;
  hub.recorded_scale = scale;
  if (cache_directory_.empty()) return;
  const std::filesystem::path path = cache_directory_ / kWindowGeometryFileName;
  std::ifstream in(path, std::ios::binary);
  if (!in) return;
  std::stringstream text;
  text << in.rdbuf();
  const std::optional<SavedWindowGeometry> saved = ParseWindowGeometry(text.str());
  if (!saved) {
    BV_LOG_WARN("Could not restore Larvion window state");
    return;
  }
  // The file holds a size for the gallery alone; the main window gets only its position from it.
  hub.size = std::make_pair(saved->width, saved->height);
  hub.fullscreen = saved->fullscreen;
  hub.maximized = saved->maximized;
  if (saved->wall_position) hub.position = Scaled(*saved->wall_position, scale);
  if (saved->connection_position) main.position = Scaled(*saved->connection_position, scale);
  if (saved->tile_width) ui.hub_window->set_tile_width(*saved->tile_width);
  if (saved->focus_rail_height) ui.hub_window->set_focus_rail_height(*saved->focus_rail_height);
  // Only a main window placed from the file has a saved position to
  // rescale; without one it records its own as it goes.
  main.recorded_scale = scale;
  StartWindowRestore(main);
}

// The first pass sets logical geometry and leaves the record pending. Later passes come from
// SyncWindowGeometry and set physical geometry until the window is found to hold it. A record in
// any other state is ignored.
void GuiApplication::PlaceMainWindow(bool first, int index) {
  if (!ui_state_ || (index != 0 && index != 1)) return;
  UiState& ui = *ui_state_;
  UiState::WindowPlacement& record = ui.window_geometry.windows[index];
  if (record.state != UiState::WindowPlacement::kPending) return;
  ui::MainWindow& window = index == 0 ? *ui.main_window : *ui.hub_window;
  const ui::WindowHandle handle = window.window();
  // Read before this pass asks for anything, so the check further down judges the effect of the
  // previous pass's request.
  const ui::WindowGeometry current = handle.physical_geometry();
  const float scale = std::max(handle.scale_factor(), 1.f);
  // A position of 200,100 loaded at scale 1 moves to 300,150 at scale 1.5. Clearing recorded_scale
  // afterwards makes this happen once; repeated on every pass, the position would drift.
  if (!first && record.recorded_scale > 0) {
    // Saved at another density: keep the same logical spot.
    const float ratio = scale / record.recorded_scale;
    if (record.position && ratio != 1.f)
      record.position = std::make_pair(static_cast<int32_t>(record.position->first * ratio),
                                       static_cast<int32_t>(record.position->second * ratio));
    record.recorded_scale = 0;
    // The position is in the window's own density now; saves divide by that.
    float& noted = index == 0 ? ui.window_geometry.main_scale : ui.window_geometry.hub_scale;
    noted = 0;
  }
  PlacementRequest request;
  request.gallery = index == 1;
  request.scale = scale;
  request.preferred_width = static_cast<int32_t>(std::lround(window.get_window_width()));
  request.preferred_height = static_cast<int32_t>(std::lround(window.get_window_height()));
  request.saved_size = record.size;
  request.position = record.position;
  if (!displays_) displays_ = MakeSdlDisplayList();
  // Without a position the plan does not look at the displays, so SDL need not be started for
  // them.
  const std::vector<DisplayArea> displays = record.position ? displays_->UsableAreas() : std::vector<DisplayArea>{};
  const PlacementPlan plan = PlanPlacement(request, displays);
  if (first) {
    // The plan is physical and these setters take logical values, hence the division; scale is at
    // least 1 here.
    handle.set_size(plan.width / scale, plan.height / scale);
    if (plan.position)
      handle.set_position(plan.position->first / scale, plan.position->second / scale + kTitleBarHeight);
    return;
  }
  handle.set_physical_size(static_cast<float>(plan.width), static_cast<float>(plan.height));
  if (plan.position)
    handle.set_physical_position(static_cast<float>(plan.position->first), static_cast<float>(plan.position->second));
  // Done once two passes in a row find the asked size applied.
  const bool applied = record.requested && std::abs(current.width - record.requested->first) <= 1.f &&
                       std::abs(current.height - record.requested->second) <= 1.f;
  // With nothing requested before, the first pass counts 0, the second 1 and the third 2. A pass
  // that finds another size starts the count again.
  record.confirmations = applied ? record.confirmations + 1 : 0;
  record.requested = std::make_pair(plan.width, plan.height);
  if (record.confirmations < 2) return;
  // Confirmed by the geometry synchronisation from here on.
  record.state = UiState::WindowPlacement::kDone;
  record.last_size.reset();
  record.stable_count = 0;
  if (index != 1) return;
  HubFullscreenSwitch& native = LarvionFullscreenSwitch();
  // The window is switched only after its windowed size has been confirmed. If both flags are set,
  // full screen wins.
  if (record.fullscreen) {
    if (!native.IsFullscreen()) native.Switch(true);
  } else if (record.maximized) {
    handle.set_maximized(true);
  }
}

// Writes the records once they have settled, and only when the resulting text has changed. With no
// cache directory nothing is kept, just as nothing is loaded.
void GuiApplication::SaveWindowGeometry() {
  if (!ui_state_ || cache_directory_.empty()) return;
  UiState& ui = *ui_state_;
  UiState::WindowGeometryState& geometry = ui.window_geometry;
  UiState::WindowPlacement& main = geometry.windows[0];
  UiState::WindowPlacement& hub = geometry.windows[1];
  const ui::WindowHandle main_handle = ui.main_window->window();
  const ui::WindowHandle hub_handle = ui.hub_window->window();
  // A window still being placed, resized or switched has no geometry of
  // its own yet.
  if (ui.hub_window->get_larvion_layout_busy()) return;
  if (main.state != UiState::WindowPlacement::kIdle) return;
  // A hidden gallery may still be waiting for its placement; that must not hold back saving the
  // main window's position.
  if (hub_handle.is_visible() && hub.state != UiState::WindowPlacement::kIdle) return;
  if (ui.larvion_fullscreen_transition.state != FullscreenTransitionRecord::kIdle) return;
  const auto now = std::chrono::steady_clock::now();
  // At most one attempt in a second, except on quitting, when the last state must not be lost. The
  // time is noted before the text is compared, so attempts without a change count as well.
  if (geometry.saved_at && now - *geometry.saved_at <= std::chrono::seconds(1) && !QuitRequested()) return;
  geometry.saved_at = now;
  // Until the gallery's first placement its position is still in the scale noted at load.
  // PlaceMainWindow then clears that scale, and the window's own is used.
  const float hub_scale = geometry.hub_scale > 0 ? geometry.hub_scale : std::max(hub_handle.scale_factor(), 1.f);

  SavedWindowGeometry saved;
  saved.fullscreen = hub.fullscreen;
  saved.maximized = hub.maximized;
  saved.width = hub.size ? hub.size->first : kGalleryDefaultWidth;
  saved.height = hub.size ? hub.size->second : kGalleryDefaultHeight;
  saved.tile_width = ui.hub_window->get_tile_width();
  saved.focus_rail_height = ui.hub_window->get_focus_rail_height();
  // Back to logical units, so the spot survives a change of density: 300 at scale 1.5 is stored as
  // 200 and loads as 400 at scale 2.
  if (hub.position) saved.wall_position = std::make_pair(hub.position->first / hub_scale, hub.position->second / hub_scale);
  const float main_scale = std::max(main_handle.scale_factor(), 1.f);
  if (main.position)
    saved.connection_position = std::make_pair(main.position->first / main_scale, main.position->second / main_scale);
  const std::string text = SerializeWindowGeometry(saved);
  if (text == geometry.written_text) return;
  // The text is remembered only after a successful write, so a failed one is tried again at a
  // later save even if nothing has changed since.
  if (WriteTextFileAtomically(cache_directory_ / kWindowGeometryFileName, text)) geometry.written_text = text;
}

}  // namespace brennvale
