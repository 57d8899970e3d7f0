#include "runtime/privacy_capability_registry.h"

#include <algorithm>

namespace brennvale {

namespace {

// Browser peers never count as supporting the privacy screen.
bool IsBrowser(const std::string& controller_id) { return controller_id.find("web") != std::string::npos; }

}  // namespace

bool PrivacyCapabilityRegistry::RegisterController(const std::string& controller_id, bool privacy_on_connection) {
  const bool inserted = support_.emplace(controller_id, false).second;
  if (inserted && privacy_on_connection && support_.size() == 1 && !IsBrowser(controller_id)) {
    awaited_controller_ = controller_id;
  }
  auto early = early_.find(controller_id);
  if (early == early_.end()) return false;
  const bool supported = early->second;
  early_.erase(early);
  return SetSupport(controller_id, supported);
}

bool PrivacyCapabilityRegistry::SetSupport(const std::string& controller_id, bool supported) {
  auto it = support_.find(controller_id);
  if (it == support_.end()) return false;
  it->second = supported && !IsBrowser(controller_id);
  if (controller_id != awaited_controller_) return false;
  awaited_controller_.clear();
  return AllSupported();
}

void PrivacyCapabilityRegistry::Remove(const std::string& controller_id) {
  support_.erase(controller_id);
  early_.erase(controller_id);
  if (awaited_controller_ == controller_id) awaited_controller_.clear();
}

void PrivacyCapabilityRegistry::Clear() {
  support_.clear();
  early_.clear();
  awaited_controller_.clear();
}

bool PrivacyCapabilityRegistry::AllSupported() const {
  return !support_.empty() &&
         std::all_of(support_.begin(), support_.end(), [](const auto& entry) { return entry.second; });
}

bool PrivacyCapabilityRegistry::Supports(const std::string& controller_id) const {
  auto it = support_.find(controller_id);
  return it != support_.end() && it->second;
}

}  // namespace brennvale
