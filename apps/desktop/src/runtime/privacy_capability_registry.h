#pragma once

// Which connected controllers can use the host's privacy screen, and which
// controller's capability report decides the automatic privacy screen of a
// new connection. Guarded by the runtime's controllers lock.

#include <string>
#include <unordered_map>

namespace brennvale {

class PrivacyCapabilityRegistry {
 public:
  // A controller became connected; true when the privacy screen should now
  // turn on for the connection.
  bool RegisterController(const std::string& controller_id, bool privacy_on_connection);
  // The controller's reported capability; true under the same condition.
  bool SetSupport(const std::string& controller_id, bool supported);
  // A capability reported before the controller was connected.
  void SetEarly(const std::string& controller_id, bool supported) { early_[controller_id] = supported; }
  void Remove(const std::string& controller_id);
  void Clear();
  // Some controller is known and every one supports the privacy screen.
  bool AllSupported() const;
  bool Supports(const std::string& controller_id) const;

 private:
  std::unordered_map<std::string, bool> support_;
  std::unordered_map<std::string, bool> early_;
  std::string awaited_controller_;
};

}  // namespace brennvale
