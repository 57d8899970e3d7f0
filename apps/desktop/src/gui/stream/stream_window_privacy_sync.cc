/*
 * Derives the state of the stream window's privacy button and notice. ReadStreamPrivacy copies the
 * session's fields under its lock and turns timestamps into ages, DeriveStreamPrivacy decides from
 * that copy alone, and SyncStreamWindowPrivacy writes the result to the window. The decision
 * therefore runs without the lock and depends on nothing but its arguments.
 */
#include "gui/stream/stream_window_privacy_sync.h"

#include "i18n/translation.h"
#include "runtime/remote_session.h"

namespace brennvale {

namespace {

// A status older than this says nothing about the host's screen now.
constexpr uint64_t kStatusFreshMs = 5000;
// A command unanswered this long is taken as lost.
constexpr uint64_t kCommandLostMs = 15000;

}  // namespace

StreamPrivacyInputs ReadStreamPrivacy(gui_detail::RemoteSession& session, uint64_t now_ms) {
  StreamPrivacyInputs in;
  // Held for all the reads, so the status and its time belong together.
  std::lock_guard lock(session.privacy_lock);
  in.host_supports = session.host_supports_privacy;
  in.received = session.privacy_status_valid;
  in.status = session.privacy_status;
  // The times are unsigned: a status stamped 1200 read at 1000 would wrap to a huge age, so it
  // counts as age 0.
  in.status_age_ms = now_ms > session.privacy_status_time ? now_ms - session.privacy_status_time : 0;
  in.pending = session.privacy_command_pending;
  in.pending_ms = now_ms > session.privacy_command_sent_at ? now_ms - session.privacy_command_sent_at : 0;
  in.local_unlock_notice = session.local_unlock_notice;
  return in;
}

StreamPrivacyShown DeriveStreamPrivacy(const StreamPrivacyInputs& in, bool connected, bool control_enabled,
                                       bool view_only) {
  StreamPrivacyShown out;
  const PrivacyStatusPayload& st = in.status;
  const bool lost = in.pending && in.pending_ms > kCommandLostMs;
  const bool fresh = in.status_age_ms <= kStatusFreshMs;
  bool usable = false;  // evaluate the status itself
  // Checked first, so a lost command makes the button unavailable even when a fresh status is at
  // hand.
  if (lost) {
    out.unavailable = true;
  } else if (!in.received) {
    // Before the first status neither on nor off can be set, as both require one, and the button
    // is not marked unavailable.
    usable = true;
  } else if (fresh && st.supported) {
    if (st.state == 5) {
      out.unavailable = true;
    } else {
      usable = true;
    }
  } else {
    out.unavailable = true;
  }
  bool enabled = false;
  if (usable) {
    out.engaged = st.overlay_active || st.remote_paused || (st.state >= 2 && st.state <= 5);
    out.on = st.state == 3 && in.received && st.overlay_active && !st.remote_paused;
    out.off = !out.engaged && in.received && st.state == 1;
    // A command on its way blocks the toggle until it is answered, which keeps a second click from
    // sending another.
    enabled = (in.received || out.engaged) && !in.pending;
  }
  out.off = out.off && connected;
  out.supported = in.host_supports;
  out.toggle_enabled = enabled && in.host_supports && connected && control_enabled;
  out.command_ready = connected && !view_only && in.host_supports && in.received && st.supported && fresh &&
                      (!in.pending || in.pending_ms >= kCommandLostMs);
  out.notice_visible = connected && in.local_unlock_notice;
  // Otherwise the default "privacy_screen" tooltip stays, as it does for an engaged state that is
  // neither on nor off.
  if (connected && in.received) {
    if (out.unavailable) {
      out.tooltip_key = "privacy_unsupported";
    } else if (out.on) {
      out.tooltip_key = "privacy_on";
    } else if (out.off) {
      out.tooltip_key = "privacy_off";
    }
  }
  return out;
}

void SyncStreamWindowPrivacy(ui::StreamWindow& window, const StreamPrivacyInputs& in, bool connected,
                             bool control_enabled, bool view_only, int32_t language) {
  const StreamPrivacyShown shown = DeriveStreamPrivacy(in, connected, control_enabled, view_only);
  window.set_privacy_supported(shown.supported);
  window.set_privacy_engaged(shown.engaged);
  window.set_privacy_off(shown.off);
  window.set_privacy_unavailable(shown.unavailable);
  window.set_privacy_toggle_enabled(shown.toggle_enabled);
  window.set_privacy_command_ready(shown.command_ready);
  window.set_privacy_notice_visible(shown.notice_visible);
  window.set_privacy_tooltip(LocalizeText(shown.tooltip_key, language));
}

}  // namespace brennvale
