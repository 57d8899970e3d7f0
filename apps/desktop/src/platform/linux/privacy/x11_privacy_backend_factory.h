#pragma once

// The platform's privacy backend, for the controller's default factory;
// kept apart from the backend's header so its users see no Xlib.

#include <memory>

#include "privacy/privacy_backend.h"

namespace brennvale {

std::unique_ptr<PrivacyBackend> CreateX11PrivacyBackend();

// Set while this feature hides the local cursor.
bool IsPrivacyCursorActive();

}  // namespace brennvale
