/*
 * Answers permission queries from public fields that a test can change between calls, and counts
 * the access requests it receives.
 */
#pragma once

// A platform permission record whose answer the test sets.

#include "audio/microphone_access.h"

namespace brennvale::testing {

class FakeMicrophonePermission final : public MicrophonePermissionPlatform {
 public:
  FakeMicrophonePermission(MicrophoneAuthorization status, bool usage_description)
      : status(status), usage_description(usage_description) {}
  MicrophoneAuthorization Status() override { return status; }
  bool HasUsageDescription() override { return usage_description; }
  // Leaves the status alone; a test that plays a granted request assigns `status` itself.
  void RequestAccess() override { ++requests; }

  MicrophoneAuthorization status;
  bool usage_description;
  int requests = 0;
};

}  // namespace brennvale::testing
