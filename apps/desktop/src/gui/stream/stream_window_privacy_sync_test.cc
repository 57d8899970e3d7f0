#include "gui/stream/stream_window_privacy_sync.h"

#include <gtest/gtest.h>

#include <string>

namespace brennvale {
namespace {

StreamPrivacyInputs Status(int32_t state, bool overlay, uint64_t age_ms = 100) {
  StreamPrivacyInputs in;
  in.host_supports = true;
  in.received = true;
  in.status.state = state;
  in.status.supported = true;
  in.status.overlay_active = overlay;
  in.status_age_ms = age_ms;
  return in;
}

StreamPrivacyInputs Pending(StreamPrivacyInputs in, uint64_t ms) {
  in.pending = true;
  in.pending_ms = ms;
  return in;
}

TEST(StreamWindowPrivacySyncTest, TheButtonFollowsTheHostsStatus) {
  struct Row {
    const char* name;
    StreamPrivacyInputs in;
    bool connected, view_only;
    // engaged, off, unavailable, toggle enabled, command ready
    bool engaged, off, unavailable, toggle, ready;
    std::string tooltip;
  };
  StreamPrivacyInputs none;
  none.host_supports = true;
  StreamPrivacyInputs paused = Status(2, false);
  paused.status.remote_paused = true;
  StreamPrivacyInputs unsupported = Status(1, false);
  unsupported.status.supported = false;
  const Row rows[] = {
      {"no status yet", none, true, false, false, false, false, false, false, "privacy_screen"},
      {"off", Status(1, false), true, false, false, true, false, true, true, "privacy_off"},
      {"on, unlocked", Status(3, true), true, false, true, false, false, true, true, "privacy_on"},
      {"locked on", Status(4, true), true, false, true, false, false, true, true, "privacy_screen"},
      {"paused", paused, true, false, true, false, false, true, true, "privacy_screen"},
      {"not usable", Status(5, false), true, false, false, false, true, false, true, "privacy_unsupported"},
      {"stale status", Status(3, true, 5001), true, false, false, false, true, false, false, "privacy_unsupported"},
      {"host says unsupported", unsupported, true, false, false, false, true, false, false, "privacy_unsupported"},
      {"waiting for the answer", Pending(Status(1, false), 14999), true, false, false, true, false, false, false,
       "privacy_off"},
      {"answer lost", Pending(Status(1, false), 15001), true, false, false, false, true, false, true,
       "privacy_unsupported"},
      {"view only", Status(1, false), true, true, false, true, false, false, false, "privacy_off"},
      {"disconnected", Status(3, true), false, false, true, false, false, false, false, "privacy_screen"},
  };
  for (const Row& r : rows) {
    const StreamPrivacyShown s = DeriveStreamPrivacy(r.in, r.connected, !r.view_only, r.view_only);
    EXPECT_TRUE(s.supported) << r.name;
    EXPECT_EQ(s.engaged, r.engaged) << r.name;
    EXPECT_EQ(s.off, r.off) << r.name;
    EXPECT_EQ(s.unavailable, r.unavailable) << r.name;
    EXPECT_EQ(s.toggle_enabled, r.toggle) << r.name;
    EXPECT_EQ(s.command_ready, r.ready) << r.name;
    EXPECT_EQ(s.tooltip_key, r.tooltip) << r.name;
  }
}

TEST(StreamWindowPrivacySyncTest, AHostWithoutThePrivacyScreenGetsNoButtonToUse) {
  StreamPrivacyInputs in = Status(1, false);
  in.host_supports = false;
  const StreamPrivacyShown s = DeriveStreamPrivacy(in, true, true, false);
  EXPECT_FALSE(s.supported);
  EXPECT_FALSE(s.toggle_enabled);
  EXPECT_FALSE(s.command_ready);
}

TEST(StreamWindowPrivacySyncTest, TheNoticeShowsOnlyWhileConnected) {
  StreamPrivacyInputs in = Status(1, false);
  in.local_unlock_notice = true;
  EXPECT_TRUE(DeriveStreamPrivacy(in, true, true, false).notice_visible);
  EXPECT_FALSE(DeriveStreamPrivacy(in, false, true, false).notice_visible);
}

}  // namespace
}  // namespace brennvale
