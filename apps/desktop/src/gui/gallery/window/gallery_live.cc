/*
 * Hooks the tiles' live pictures and the network dialog's rows into the wall's rebuild. Between
 * BeginPass and EndPass the tiles ask for the sessions they show, and ReleaseUnwanted then takes
 * the previews from the others, and the frames too where no stream window wants them. The
 * sessions' picture fields are shared with the decode thread, so they are touched as atomics or
 * under their locks, and a lock that may be held for long is only tried.
 */
#include "gui/gallery/window/gallery_live.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "gui/application/ui_state.h"
#include "runtime/gui_runtime.h"
#include "runtime/remote_session.h"

namespace brennvale {

std::pair<int32_t, int32_t> PhysicalTileSize(float width, float height, float scale) {
  // The finite checks come first because a NaN would pass the comparisons with zero and reach the
  // cast to an integer.
  if (!std::isfinite(width) || !std::isfinite(height) || !std::isfinite(scale) || width <= 0 || height <= 0 ||
      scale <= 0)
    return {0, 0};
  // Rounds up, so the picture is not a fraction short of its tile: 200.5 at scale 1.5 is 300.75
  // and gives 301. A side of 0.5 at scale 1 gives 1 and is raised to 2.
  auto side = [scale](float logical) { return std::clamp(static_cast<int32_t>(std::ceil(logical * scale)), 2, 16384); };
  return {side(width), side(height)};
}

// Sessions come from the runtime, but names and language from the wall's own source, so a device
// is called the same in the dialog as on its tile.
class GalleryLive::NetworkSessions : public GalleryNetworkRows::Sessions {
 public:
  NetworkSessions(GuiRuntime& runtime, GallerySessions& names) : runtime_(runtime), names_(names) {}
  std::vector<std::shared_ptr<gui_detail::RemoteSession>> All() const override { return runtime_.RemoteSessions(); }
  std::shared_ptr<gui_detail::RemoteSession> Find(const std::string& id) const override {
    return runtime_.FindRemoteSession(id);
  }
  std::string DisplayName(const std::string& key) const override { return names_.DisplayName(key); }
  int32_t Language() const override { return names_.Language(); }

 private:
  GuiRuntime& runtime_;
  GallerySessions& names_;
};

// The hooks hold this and the destructor leaves them set, so the gallery must run no pass after
// this object is gone. network_sessions_ is declared before network_: it exists when the rows take
// their reference and outlives them.
GalleryLive::GalleryLive(GuiRuntime& runtime, UiState& ui, GallerySync& gallery, GallerySessions& names)
    : runtime_(runtime),
      ui_(ui),
      gallery_(gallery),
      names_(names),
      network_sessions_(std::make_unique<NetworkSessions>(runtime, names)),
      network_(std::make_unique<GalleryNetworkRows>(*ui.hub_window, ui.workspace, *network_sessions_,
                                                    ui.network_devices_model)) {
  // The network rows come before the request queue's work, the pictures'
  // bookkeeping around the tiles and after the preview requests.
  gallery_.before_rebuild = [this, queue = std::move(gallery_.before_rebuild)](GallerySync::Clock::time_point now) {
    network_->Refresh(now, HubShown());
    previews_.BeginPass();
    // The hook found at construction may be empty, and calling an empty std::function would throw.
    if (queue) queue(now);
  };
  gallery_.show_preview = [this](const std::string& key, bool focused, ui::GalleryTile& tile,
                                 GallerySync::Clock::time_point now) {
    const ui::MainWindow& hub = *ui_.hub_window;
    const float scale = hub.window().scale_factor();
    const std::pair<int32_t, int32_t> size =
        focused ? PhysicalTileSize(hub.get_focus_tile_width(), hub.get_focus_tile_height(), scale)
                : PhysicalTileSize(hub.get_grid_tile_width(), hub.get_grid_tile_height(), scale);
    previews_.ShowOn(tile, key, runtime_.FindRemoteSession(key), size, now, names_.Language());
  };
  gallery_.after_rebuild = [this, requests = std::move(gallery_.after_rebuild)](GallerySync::Clock::time_point now,
                                                                               bool shown) {
    if (requests) requests(now, shown);
    ReleaseUnwanted();
    previews_.EndPass(now);
  };
}

// Defaulted here, where NetworkSessions is a complete type; the unique_ptr to it could not be
// destroyed from the header.
GalleryLive::~GalleryLive() = default;

bool GalleryLive::HubShown() const {
  const ui::WindowHandle hub = ui_.hub_window->window();
  return hub.is_visible() && !hub.is_minimized();
}

void GalleryLive::ReleaseUnwanted() {
  for (const std::shared_ptr<gui_detail::RemoteSession>& session : runtime_.RemoteSessions()) {
    // A LAN session is on the wall under its endpoint's key.
    if (session->closing.load() || previews_.wanted().count(session->remote_id) ||
        (session->lan_session && previews_.wanted().count(session->history_key)))
      continue;
    // No tile wants its pictures: the decode thread stops making previews,
    // and what they held goes. The decoder may hold a lock, then that part
    // goes on a later pass.
    const bool was_wanted = session->preview_size.exchange(0) != 0;
    {
      std::unique_lock build(session->preview_build_mutex, std::try_to_lock);
      // Needs no list of its own, unlike the frames below: the lock is tried again on each pass
      // while the session stays unwanted.
      if (build.owns_lock()) session->preview_scratch = {};
    }
    {
      std::lock_guard lock(session->preview_mutex);
      session->preview_image.reset();
    }
    // A stream window's frames stay; a session without one keeps none once
    // its tile is gone.
    if (was_wanted) frames_to_release_.insert(session->remote_id);
    // exchange(0) gives the old size only once, so a session is listed on the pass that finds its
    // tile gone. When the lock below is busy it stays listed, and the next pass gets here although
    // was_wanted is then false.
    if (!frames_to_release_.count(session->remote_id)) continue;
    if (session->window_wanted.load()) {
      frames_to_release_.erase(session->remote_id);
      continue;
    }
    std::unique_lock lock(session->video_mutex, std::try_to_lock);
    if (!lock.owns_lock()) continue;
    session->cpu_frame.reset();
    session->spare_frame.reset();
    session->latest_frame.reset();
    frames_to_release_.erase(session->remote_id);
  }
}

}  // namespace brennvale
