#include "gui/main_window/application_main_window_sync.h"

#include "logging/app_logger.h"
#include "runtime/gui_runtime.h"

namespace brennvale {

bool GuiRuntimeSync::IsIdConnectionAllowed() const { return runtime_.IsIdConnectionAllowed(); }

bool GuiRuntimeSync::ServerPeerLoggedIn() const { return runtime_.SignalLoggedIn(); }

std::string GuiRuntimeSync::LocalDeviceId() const { return runtime_.LocalDeviceId(); }

int GuiRuntimeSync::SorvaneSendSignalMessage(const std::string& json) { return runtime_.SendServerSignalMessage(json); }

bool GuiRuntimeSync::IsIpOnlyApplied() const { return runtime_.IsIpOnlyApplied(); }
bool GuiRuntimeSync::HasFailedIdPeerClose() const { return runtime_.HasUnpostedIdPeerCloses(); }

bool GuiRuntimeControllers::TakeControllersChanged() { return runtime_.TakeControllersChanged(); }

std::vector<ControllerRow> GuiRuntimeControllers::ActiveControllerRows() {
  std::vector<ControllerRow> rows;
  for (auto& [id, name] : runtime_.ActiveControllerNames()) rows.push_back({std::move(id), std::move(name)});
  return rows;
}

void GuiRuntimeControllers::CloseServerController(const std::string& id) { runtime_.CloseServerController(id); }

bool SignalingSettingsHost::PersistSettingsFromUi(bool larvion_mode) {
  ConfigCenter* config = runtime_.Config();
  if (!config) return false;
  return PersistSignalingSettings(larvion_mode ? hub_ : main_, *config, config->GetLanguage());
}

void SignalingSettingsHost::ApplySettingsFromConfig(bool changed) {
  if (!changed) return;
  // A new server or proxy is used from the next sign-in on.
  if (runtime_.CanForceSignalReconnect()) {
    BV_LOG_INFO("Signalling settings changed; signing in again");
    runtime_.ForceSignalReconnect(false);
  }
}

}  // namespace brennvale
