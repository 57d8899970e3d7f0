#pragma once

// The stream window's privacy button and its notice, derived from the
// host's last privacy status and this session's pending command. Main
// thread only.

#include <cstdint>
#include <string>

#include "gui/ui/stream_window.h"
#include "remote_action/remote_action.h"

namespace brennvale {
namespace gui_detail {
struct RemoteSession;
}

// The session's privacy state, read under its lock.
struct StreamPrivacyInputs {
  bool host_supports = false;  // the host announced the privacy screen
  bool received = false;       // a status arrived since the last reset
  PrivacyStatusPayload status;
  uint64_t status_age_ms = 0;
  bool pending = false;  // a command went out and got no answer yet
  uint64_t pending_ms = 0;
  bool local_unlock_notice = false;  // unlocked on the host with its shortcut
};

// What the button and the notice show.
struct StreamPrivacyShown {
  bool supported = false;
  bool engaged = false;
  bool on = false;  // the host's unlocked-on state
  bool off = false;
  bool unavailable = false;
  bool toggle_enabled = false;
  bool command_ready = false;
  bool notice_visible = false;
  const char* tooltip_key = "privacy_screen";
};

// now_ms in SDL ticks.
StreamPrivacyInputs ReadStreamPrivacy(gui_detail::RemoteSession& session, uint64_t now_ms);
StreamPrivacyShown DeriveStreamPrivacy(const StreamPrivacyInputs& in, bool connected, bool control_enabled,
                                       bool view_only);
void SyncStreamWindowPrivacy(ui::StreamWindow& window, const StreamPrivacyInputs& in, bool connected,
                             bool control_enabled, bool view_only, int32_t language);

}  // namespace brennvale
