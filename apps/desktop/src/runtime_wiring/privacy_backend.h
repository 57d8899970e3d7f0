#pragma once

// The runtime's privacy seam backed by the privacy screen's controller and
// the platform's backend (covers, locked input, displays off on X11).

#include <memory>

#include "runtime/runtime_services.h"

namespace brennvale {

struct PrivacyStatus;

// The controller's status as the "privacy_status" message carries it.
PrivacyStatusPayload PrivacyStatusToPayload(const PrivacyStatus& status);

std::unique_ptr<runtime::PrivacyController> MakeRuntimePrivacy();

}  // namespace brennvale
