/*
 * Maps the platform's authorisation status to 1, 0 or 2, starting the system's request on the way
 * if asked, and provides the one permission record that the process shares.
 */
#include "audio/microphone_access.h"

namespace brennvale {

int CheckMicrophoneAccess(MicrophonePermissionPlatform& platform, std::string* error, bool ask) {
  switch (platform.Status()) {
    case MicrophoneAuthorization::kAuthorized:
      return 1;
    case MicrophoneAuthorization::kNotDetermined:
      // Polling callers pass false, so a repeated check never starts another request.
      if (!ask) return 0;
      if (platform.HasUsageDescription()) {
        platform.RequestAccess();
        return 0;
      }
      if (error) *error = kMicrophoneUsageMissingText;
      return 2;
    default:
      if (error) *error = kMicrophoneDeniedText;
      return 2;
  }
}

namespace {

class SoundServerPermission final : public MicrophonePermissionPlatform {
 public:
  MicrophoneAuthorization Status() override { return MicrophoneAuthorization::kAuthorized; }
  bool HasUsageDescription() override { return true; }
  void RequestAccess() override {}
};

}  // namespace

std::shared_ptr<MicrophonePermissionPlatform> SystemMicrophonePermission() {
  // Built on the first call; later calls share the same object.
  static const auto platform = std::make_shared<SoundServerPermission>();
  return platform;
}

}  // namespace brennvale
