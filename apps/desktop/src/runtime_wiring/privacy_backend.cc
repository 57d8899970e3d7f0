#include "runtime_wiring/privacy_backend.h"

#include <cstring>

#include "platform/linux/privacy/x11_privacy_backend_factory.h"
#include "privacy/privacy_controller.h"

namespace brennvale {

namespace {

class RuntimePrivacy final : public runtime::PrivacyController {
 public:
  RuntimePrivacy() : controller_(PrivacyBackendFactory(&CreateX11PrivacyBackend)) {}
  ~RuntimePrivacy() override { controller_.Shutdown(); }

  bool IsScreenOn() override { return controller_.IsScreenOn(); }
  void RequestSecurityShortcut(const std::string& reason) override { controller_.RequestSecurityShortcut(reason); }
  void RestoreOnDisconnect() override { controller_.RestoreOnDisconnect(); }
  ::brennvale::PrivacyController* capture() override { return &controller_; }
  void Enable(bool block_input, bool force) override { controller_.Enable(block_input, force); }
  void EnableOnConnection() override { controller_.EnableOnConnection(); }
  void Restore() override { controller_.Restore(); }
  void Shutdown() override { controller_.Shutdown(); }
  void EndConnectionPrivacy() override { controller_.CancelConnectionEnable(); }
  void ReportError(const std::string& text) override { controller_.ReportError(text); }

  void SetText(const PrivacyScreenText& text) override { controller_.SetText(text); }

  PrivacyStatusPayload GetStatus() override { return PrivacyStatusToPayload(controller_.GetStatus()); }

 private:
  PrivacyScreenController controller_;
};

}  // namespace

PrivacyStatusPayload PrivacyStatusToPayload(const PrivacyStatus& status) {
  PrivacyStatusPayload payload;
  payload.state = status.state;
  payload.supported = status.supported;
  payload.input_block_supported = status.input_block_supported;
  payload.overlay_active = status.overlay_active;
  payload.input_blocked = status.input_blocked;
  payload.remote_paused = status.remote_paused;
  payload.revision = static_cast<uint32_t>(status.revision);
  payload.reason.assign(status.reason, strnlen(status.reason, sizeof(status.reason)));
  payload.local_unlock_revision = static_cast<uint32_t>(status.local_unlock_revision);
  return payload;
}

std::unique_ptr<runtime::PrivacyController> MakeRuntimePrivacy() { return std::make_unique<RuntimePrivacy>(); }

}  // namespace brennvale
