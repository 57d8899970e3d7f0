/*
 * Checks the microphone permission decision and the capture's wait for it without any recording
 * hardware. CheckMicrophoneAccess is driven directly from a table, while LocalMicrophoneCapture
 * runs on SDL's dummy driver with a fake permission whose status the test changes between calls.
 * Since that driver is refused, no test here gets as far as delivering a block.
 */
#include "audio/local_microphone_capture.h"

#include <SDL3/SDL.h>
#include <gtest/gtest.h>

#include "audio/microphone_access.h"
#include "audio/testing/fake_microphone_permission.h"

namespace brennvale {
namespace {

using testing::FakeMicrophonePermission;

// Each row fixes the status, the usage description and ask, then expects the code, the error text
// and the number of requests. Only an undecided status with both ask and a description leads to a
// request; without the description the same call is refused with 2.
TEST(MicrophoneAccessTest, StatusTable) {
  struct Row {
    MicrophoneAuthorization status;
    bool usage_description;
    bool ask;
    int expected;
    const char* error;
    int requests;
  } rows[] = {
      {MicrophoneAuthorization::kAuthorized, true, true, 1, "", 0},
      {MicrophoneAuthorization::kNotDetermined, true, false, 0, "", 0},
      {MicrophoneAuthorization::kNotDetermined, true, true, 0, "", 1},
      {MicrophoneAuthorization::kNotDetermined, false, true, 2, kMicrophoneUsageMissingText, 0},
      {MicrophoneAuthorization::kNotDetermined, false, false, 0, "", 0},
      {MicrophoneAuthorization::kDenied, true, true, 2, kMicrophoneDeniedText, 0},
      {MicrophoneAuthorization::kRestricted, true, false, 2, kMicrophoneDeniedText, 0},
  };
  for (const Row& row : rows) {
    FakeMicrophonePermission platform(row.status, row.usage_description);
    std::string error;
    EXPECT_EQ(CheckMicrophoneAccess(platform, &error, row.ask), row.expected)
        << int(row.status) << " ask=" << row.ask;
    EXPECT_EQ(error, row.error) << int(row.status);
    EXPECT_EQ(platform.requests, row.requests) << int(row.status);
  }
}

TEST(MicrophoneAccessTest, TheLinuxRecordAlwaysGrants) {
  std::string error;
  EXPECT_EQ(CheckMicrophoneAccess(*SystemMicrophonePermission(), &error, true), 1);
  EXPECT_TRUE(error.empty());
}

class LocalMicrophoneDummyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The hint must come before SDL_Init, which picks the driver.
    SDL_SetHint(SDL_HINT_AUDIO_DRIVER, "dummy");
    ASSERT_TRUE(SDL_Init(SDL_INIT_AUDIO)) << SDL_GetError();
  }
  static void TearDownTestSuite() { SDL_Quit(); }
};

TEST_F(LocalMicrophoneDummyTest, TheDummyDriverHasNoMicrophone) {
  LocalMicrophoneCapture capture;
  EXPECT_FALSE(capture.Open());
  EXPECT_EQ(capture.ErrorText(), "No audio recording device is available.");
  EXPECT_FALSE(capture.IsOpen());
}

TEST_F(LocalMicrophoneDummyTest, APendingPermissionIsCheckedAgainOnRead) {
  auto platform = std::make_shared<FakeMicrophonePermission>(MicrophoneAuthorization::kNotDetermined, true);
  LocalMicrophoneCapture capture(platform);
  int blocks = 0;
  auto sink = [&](const uint8_t*, size_t) { ++blocks; };
  EXPECT_TRUE(capture.Open()) << "a request under way counts as open";
  EXPECT_TRUE(capture.WaitingForPermission());
  EXPECT_EQ(platform->requests, 1);
  // waiting_ is still set, so this Open returns before the permission check and sends no second
  // request.
  EXPECT_TRUE(capture.Open());
  EXPECT_EQ(platform->requests, 1) << "asked once";
  EXPECT_TRUE(capture.Read(sink)) << "still waiting";

  platform->status = MicrophoneAuthorization::kDenied;
  EXPECT_FALSE(capture.Read(sink));
  EXPECT_EQ(capture.ErrorText(), kMicrophoneDeniedText);
  // The refusal ends the wait, so the next Open starts from the beginning and may ask again.
  EXPECT_FALSE(capture.WaitingForPermission());

  // Granted later: the device opens on that read, which the dummy driver refuses.
  platform->status = MicrophoneAuthorization::kNotDetermined;
  EXPECT_TRUE(capture.Open());
  platform->status = MicrophoneAuthorization::kAuthorized;
  // Read sees the grant, ends the wait and calls OpenDevice, whose refusal becomes its own result.
  EXPECT_FALSE(capture.Read(sink));
  EXPECT_EQ(capture.ErrorText(), "No audio recording device is available.");
  EXPECT_EQ(blocks, 0);

  capture.Close();
  EXPECT_TRUE(capture.Read(sink)) << "closed capture reads nothing and fails nothing";
}

}  // namespace
}  // namespace brennvale
