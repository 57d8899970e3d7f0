#pragma once

// The Larvion gallery's wall: the workspace's wall devices of the chosen
// group (with the live sessions the workspace does not hold, in the
// all-devices view), paged by the wall's columns and rows with the focused
// member kept in view, and their tiles. Rebuilt at most every 16 ms while
// the gallery shows and every 200 ms otherwise, or at once after Invalidate.
// Main thread only.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "gui/ui/main_window.h"
#include "recent_connections/larvion_workspace.h"

namespace brennvale {

// What the wall reads of the session runtime.
class GallerySessions {
 public:
  struct Session {
    std::string key;  // its device key when set, else its remote ID
    bool connected = false;
    std::string host_name;
    std::string endpoint;  // the LAN peer's address and port, else ""
    int32_t status = 5;    // its connection status (1 connected)
  };
  virtual ~GallerySessions() = default;
  // Every session that is not closing.
  virtual std::vector<Session> LiveSessions() const = 0;
  // The name a device shows: its recent record's alias or host name, else
  // its key (a LAN key shows its endpoint instead, or nothing).
  virtual std::string DisplayName(const std::string& key) const = 0;
  // The host name of the device's recent record; "" without one.
  virtual std::string RecordHostName(const std::string& key) const = 0;
  virtual int32_t Language() const = 0;
  // Lets go of the local input the gallery's focused member held.
  virtual void ReleaseInputCapture() = 0;
  // A gallery connection to the device waits in the queue, or runs with no
  // session of it yet.
  virtual bool ConnectQueued(const std::string& key) const = 0;
  // The device's host asks for a password.
  virtual bool PasswordWanted(const std::string& key) const = 0;
  // The online flag of the device's presence report when it is fresh; none
  // without a fresh report (a LAN device has none).
  virtual std::optional<bool> FreshPresence(const std::string& key) const = 0;
  // What a session's connection status says, in the UI language.
  virtual std::string StatusText(int32_t status) const = 0;
  // The devices reached by ID that the wall watches for presence reports.
  virtual void SetPresenceIds(std::vector<std::string> ids) = 0;
};

class GallerySync {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kShownInterval{16};
  static constexpr std::chrono::milliseconds kHiddenInterval{200};

  // `tiles` is the model bound to the hub's wall; a change of its length
  // replaces it (and the binding) as a whole. `actions`, where given, is
  // the confirmation dialog's list of the selected members, kept the same way.
  GallerySync(ui::MainWindow& hub, LarvionWorkspace& workspace, GallerySessions& sessions,
              std::shared_ptr<ui::VectorModel<ui::GalleryTile>>& tiles,
              std::shared_ptr<ui::VectorModel<ui::GalleryActionDevice>>* actions = nullptr);

  // One pass; rebuilds when due. `shown`: the gallery window is visible
  // and not minimised.
  void Sync(Clock::time_point now, bool shown);
  // The next pass rebuilds.
  void Invalidate() { refreshed_ = {}; }
  // Runs first in every rebuild (the request queue's pass), and last with
  // whether the gallery shows (the preview requests).
  std::function<void(Clock::time_point)> before_rebuild;
  std::function<void(Clock::time_point, bool shown)> after_rebuild;
  // Puts the live picture on a connected device's tile while the gallery
  // shows; `focused`: the tile is the focused member's.
  std::function<void(const std::string& key, bool focused, ui::GalleryTile& tile, Clock::time_point now)> show_preview;
  // The devices of the page shown.
  const std::vector<std::string>& page_keys() const { return page_keys_; }

  const std::vector<std::string>& wall_list() const { return wall_list_; }
  const std::string& focused_member() const { return focused_member_; }
  void SetFocusedMember(std::string key) { focused_member_ = std::move(key); }
  // Live sessions the user took off the gallery.
  std::set<std::string>& dismissed() { return dismissed_; }

 private:
  void Rebuild(Clock::time_point now, bool shown);
  ui::GalleryTile BuildTile(const std::string& key, const std::map<std::string, std::string>& group_labels,
                            const std::map<std::string, GallerySessions::Session>& live) const;
  std::string Translated(const char* source) const;

  ui::MainWindow& hub_;
  LarvionWorkspace& workspace_;
  GallerySessions& sessions_;
  std::shared_ptr<ui::VectorModel<ui::GalleryTile>>& tiles_;
  std::shared_ptr<ui::VectorModel<ui::GalleryActionDevice>>* actions_;
  std::vector<std::string> group_options_;
  std::vector<std::string> presence_ids_;
  Clock::time_point refreshed_{};
  std::vector<std::string> wall_list_;
  std::vector<std::string> page_keys_;
  std::set<std::string> dismissed_;
  std::string focused_member_;
  bool pass_shown_ = false;
  Clock::time_point pass_now_{};
};

}  // namespace brennvale
