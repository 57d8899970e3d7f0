#include <gtest/gtest.h>

#include "host/permission_runtime.h"
#include "host/remote_service_status.h"

namespace brennvale {
namespace {

TEST(RemoteServiceStatusTest, RecordsClassifiesAndResets) {
  const struct {
    bool available;
    const char* stage;
    int expected;
    bool input_allowed;
  } rows[] = {
      {true, "lock-screen", 2, false},    {true, "credential-ui", 3, false}, {true, "secure-desktop", 4, false},
      {true, "Lock-Screen", 0, true},     {true, "", 0, true},              {true, "desktop", 0, true},
      {false, "secure-desktop", 1, false}, {false, "", 1, true},
  };
  for (const auto& row : rows) {
    RemoteServiceStatus status;
    EXPECT_EQ(ServiceStage(status), 0);
    RecordServiceStatus(status, row.available, row.stage);
    EXPECT_EQ(ServiceStage(status), row.expected) << row.stage;
    std::lock_guard lock(status.unlock_lock);
    EXPECT_EQ(status.interactive_input_allowed, row.input_allowed) << row.stage;
  }
  // A reconnect clears a stale stage before the host reports again.
  RemoteServiceStatus status;
  RecordServiceStatus(status, true, "secure-desktop");
  {
    std::lock_guard lock(status.unlock_lock);
    status.unlock_state = 4;
    status.unlock_text = "typed";
  }
  ResetServiceStatus(status);
  EXPECT_EQ(ServiceStage(status), 0);
  EXPECT_FALSE(status.received);
  EXPECT_TRUE(status.stage.empty());
  std::lock_guard lock(status.unlock_lock);
  EXPECT_TRUE(status.interactive_input_allowed);
  EXPECT_EQ(status.unlock_state, 0);
  EXPECT_TRUE(status.unlock_text.empty());
}

TEST(PermissionRuntimeTest, RefreshIsThrottledUnlessForced) {
  uint32_t ticks = 1000;
  int probes = 0;
  bool shm = true;
  PermissionRuntime runtime({[&] {
                               ++probes;
                               return shm;
                             },
                             [] { return false; }, [&] { return ticks; }});
  runtime.RefreshMacPermissionStatus(false);
  EXPECT_EQ(probes, 1);
  EXPECT_TRUE(runtime.screen_recording_granted);
  EXPECT_FALSE(runtime.accessibility_granted);
  shm = false;
  ticks += 100;
  runtime.RefreshMacPermissionStatus(false);
  EXPECT_EQ(probes, 1);
  EXPECT_TRUE(runtime.screen_recording_granted);
  runtime.RefreshMacPermissionStatus(true);
  EXPECT_EQ(probes, 2);
  EXPECT_FALSE(runtime.screen_recording_granted);
  // The tick counter wraps around without stalling the refresh.
  ticks = 0xFFFFFF00u;
  runtime.RefreshMacPermissionStatus(false);
  ticks += 0x200;
  runtime.RefreshMacPermissionStatus(false);
  EXPECT_EQ(probes, 4);

  // A missing permission asks for attention unless the notice was dismissed.
  EXPECT_FALSE(runtime.CheckScreenRecordingPermission());
  EXPECT_TRUE(runtime.permissions_attention_needed);
  runtime.permissions_attention_needed = false;
  runtime.permission_attention_dismissed = true;
  EXPECT_FALSE(runtime.CheckAccessibilityPermission());
  EXPECT_FALSE(runtime.permissions_attention_needed);
}

}  // namespace
}  // namespace brennvale
