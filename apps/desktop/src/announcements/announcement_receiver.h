#pragma once

// What the session runtime hands on of the signalling service's
// announcement messages. They arrive on the media library's callback
// thread, so a receiver takes them from any thread.

#include <nlohmann/json.hpp>

namespace brennvale {

class AnnouncementReceiver {
 public:
  virtual ~AnnouncementReceiver() = default;
  // An "announcements" reply to one of the receiver's list requests.
  virtual void HandleAnnouncementsReply(const nlohmann::json& message) = 0;
  // The catalog changed ("announcements_changed").
  virtual void OnAnnouncementsChanged(bool reset_pages) = 0;
  // The signalling connection they came through is gone: forget them.
  virtual void Reset() {}
};

}  // namespace brennvale
