#pragma once

// The platform half of the privacy screen: the controller decides when the
// screen goes up or down, a backend makes it so and reports whether it still
// holds. Every operation is called on the controller's worker thread, except
// Wake, which any thread may call.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace brennvale {

// What the cover shows and how the screen is hidden.
struct PrivacyScreenText {
  std::string unlock_hint = "To turn off the privacy screen, press";
  std::string locked_text = "Privacy screen is on. Local unlocking is disabled.";
  bool allow_local_unlock = true;
  bool black_screen = false;
  // The physical displays are switched off instead of covered.
  bool display_off = false;

  friend bool operator==(const PrivacyScreenText&, const PrivacyScreenText&) = default;
};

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
