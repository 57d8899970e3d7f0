#pragma once

// Whether the application may record the microphone. The platform's
// authorisation record is a seam: on Linux the sound server keeps no
// per-application permission, so its record always answers authorised.

#include <memory>
#include <string>

namespace brennvale {

// The platform's answer, in its own numbering.
enum class MicrophoneAuthorization { kNotDetermined = 0, kRestricted = 1, kDenied = 2, kAuthorized = 3 };

class MicrophonePermissionPlatform {
 public:
  virtual ~MicrophonePermissionPlatform() = default;
  virtual MicrophoneAuthorization Status() = 0;
  // The application declares why it records (the usage description).
  virtual bool HasUsageDescription() = 0;
  // Starts the system's request; the answer shows in a later Status().
  virtual void RequestAccess() = 0;
};

inline constexpr char kMicrophoneDeniedText[] =
    "Allow Brennvale to use the microphone in System Settings > Privacy & Security > Microphone.";
inline constexpr char kMicrophoneUsageMissingText[] =
    "The application bundle is missing its microphone usage description.";

// 1 granted, 0 not decided yet (a request is under way when `ask`), 2 refused
// with `error` saying why.
int CheckMicrophoneAccess(MicrophonePermissionPlatform& platform, std::string* error, bool ask);

// The process's platform record.
std::shared_ptr<MicrophonePermissionPlatform> SystemMicrophonePermission();

}  // namespace brennvale
