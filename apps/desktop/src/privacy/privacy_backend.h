#pragma once

// The platform half of the privacy screen: the controller decides when the
// screen goes up or down, a backend makes it so and reports whether it still
// holds. Every operation is called on the controller's worker thread, except
// Wake, which any thread may call.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "privacy/privacy_screen_text.h"

namespace brennvale {

struct PrivacyAvailability {
  bool available = false;
  bool input_block_supported = false;
  std::string message;
};

struct PrivacyPollResult {
  // Non-empty: the privacy screen no longer holds.
  std::string message;
  // The local unlock shortcut was pressed since the last poll.
  bool local_unlock = false;
  // The privacy screen is fully in place.
  bool ready = false;
};

class PrivacyBackend {
 public:
  virtual ~PrivacyBackend() = default;
  // For the cover mode.
  virtual PrivacyAvailability Availability() = 0;
  virtual PrivacyAvailability Availability(bool display_off) = 0;
  virtual bool Enable(bool block_input, const PrivacyScreenText& text, std::string& error) = 0;
  virtual void UpdateText(const PrivacyScreenText& text) = 0;
  virtual void Recover() = 0;
  virtual bool IsRecovered() = 0;
  virtual bool IsRecovering() = 0;
  virtual PrivacyPollResult Poll() = 0;
  // Blocks for up to `milliseconds`; Wake and local input end it early.
  virtual void Wait(uint32_t milliseconds) = 0;
  virtual void Wake() = 0;
};

using PrivacyBackendFactory = std::function<std::unique_ptr<PrivacyBackend>()>;

}  // namespace brennvale
