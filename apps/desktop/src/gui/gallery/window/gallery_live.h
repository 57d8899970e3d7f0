#pragma once

// The gallery's live side in the application: the tiles' pictures and the
// network dialog's rows, hooked into the wall's rebuild around the request
// queue and the preview requests it already runs. Main thread only.

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "gui/gallery/gallery_network.h"
#include "gui/gallery/gallery_previews.h"
#include "gui/gallery/gallery_sync.h"

namespace brennvale {

class GuiRuntime;
struct UiState;

// A tile's size in physical pixels, each side 2..16384; 0 x 0 for a size
// that is not one.
std::pair<int32_t, int32_t> PhysicalTileSize(float width, float height, float scale);

class GalleryLive {
 public:
  GalleryLive(GuiRuntime& runtime, UiState& ui, GallerySync& gallery, GallerySessions& names);
  ~GalleryLive();
  GalleryLive(const GalleryLive&) = delete;
  GalleryLive& operator=(const GalleryLive&) = delete;

  GalleryPreviews& previews() { return previews_; }
  GalleryNetworkRows& network() { return *network_; }

 private:
  class NetworkSessions;
  bool HubShown() const;
  // Sessions no tile shows keep no pictures.
  void ReleaseUnwanted();

  GuiRuntime& runtime_;
  UiState& ui_;
  GallerySync& gallery_;
  GallerySessions& names_;
  GalleryPreviews previews_;
  // Sessions whose tile went while the decoder held their frames: released
  // on a later pass.
  std::set<std::string> frames_to_release_;
  std::unique_ptr<NetworkSessions> network_sessions_;
  std::unique_ptr<GalleryNetworkRows> network_;
};

}  // namespace brennvale
