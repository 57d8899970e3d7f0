// The runtime's side of the host's privacy screen: which connected
// controllers can use it, their commands, the automatic privacy screen of a
// new connection, and the status sent back to them.
#include <chrono>

#include "i18n/language.h"
#include "i18n/translation.h"
#include "logging/app_logger.h"
#include "runtime/gui_runtime.h"

namespace brennvale {

namespace {

constexpr size_t kMaxPrivacyCommands = 32;
constexpr int64_t kStatusRepeatMs = 1000;
constexpr int32_t kTurnOn = 1;
constexpr int32_t kTurnOff = 2;
constexpr int32_t kTurnOnLocked = 3;
constexpr int32_t kBlackScreenMode = 1;
constexpr int32_t kDisplayOffMode = 2;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void GuiRuntime::SetControllerPrivacySupport(const std::string& controller_id, bool supported) {
  std::unique_lock lock(controllers_mutex_);
  auto it = controllers_.find(controller_id);
  if (it == controllers_.end()) return;
  const int32_t status = it->second.status;
  if (status == 0 || status == 2) {
    privacy_registry_.SetEarly(controller_id, supported);
    BV_LOG_INFO("Privacy: retained early controller capability, supported={}", supported);
    return;
  }
  if (status != 1) return;
  const bool enable = privacy_registry_.SetSupport(controller_id, supported) && config_ && config_->IsPrivacyScreenEnabled();
  ApplyConnectionPrivacy(enable);
}

void GuiRuntime::ApplyConnectionPrivacy(bool enable) {
  if (!privacy_registry_.AllSupported()) {
    privacy_->Restore();
  } else if (enable) {
    privacy_->EnableOnConnection();
  }
}

void GuiRuntime::QueuePrivacyCommand(const std::string& peer_key, const PrivacyCommandPayload& command) {
  if (!trust_->PassesTrustedDevicesOnly(peer_key)) return;
  {
    std::shared_lock lock(controllers_mutex_);
    auto it = controllers_.find(peer_key);
    if (it == controllers_.end() || it->second.status != 1 || !privacy_registry_.Supports(peer_key)) return;
  }
  std::lock_guard lock(privacy_commands_mutex_);
  if (privacy_commands_.size() >= kMaxPrivacyCommands) return;
  BV_LOG_INFO("Privacy: queued controller command, flag={}", command.flag);
  privacy_commands_.emplace_back(peer_key, command);
}

void GuiRuntime::UpdatePrivacyScreenText() {
  if (!config_) return;
  const int32_t language = ResolveLanguage(config_->GetLanguage());
  const int32_t mode = config_->GetPrivacyScreenMode();
  const bool allow_local_unlock = config_->IsPrivacyLocalUnlockAllowed();
  // Runs on every tick: the texts are looked up again only when one of
  // their sources changed.
  const PrivacyTextKey key{language, mode, allow_local_unlock};
  if (privacy_text_key_ == key) return;
  privacy_text_key_ = key;
  PrivacyScreenText text;
  text.unlock_hint = LocalizeText("privacy_screen_unlock_hint", language);
  text.locked_text = LocalizeText("privacy_screen_locked_hint", language);
  text.allow_local_unlock = allow_local_unlock;
  text.black_screen = mode == kBlackScreenMode;
  text.display_off = mode == kDisplayOffMode;
  privacy_->SetText(text);
}

void GuiRuntime::HandlePrivacy() {
  UpdatePrivacyScreenText();
  std::vector<std::pair<std::string, PrivacyCommandPayload>> commands;
  {
    std::lock_guard lock(privacy_commands_mutex_);
    commands.swap(privacy_commands_);
  }
  const bool on_connection = config_ && config_->IsPrivacyScreenEnabled();
  for (const auto& [controller_id, command] : commands) {
    if (!trust_->PassesTrustedDevicesOnly(controller_id)) continue;
    bool all_supported = false;
    {
      std::shared_lock lock(controllers_mutex_);
      auto it = controllers_.find(controller_id);
      if (it == controllers_.end() || it->second.status != 1 || !privacy_registry_.Supports(controller_id)) continue;
      all_supported = privacy_registry_.AllSupported();
    }
    if (command.flag == kTurnOnLocked && all_supported) {
      if (config_ && config_->SetPrivacyLocalUnlockAllowed(false) != 0) {
        privacy_->ReportError("Could not save the local privacy unlock setting; try again");
      } else {
        // The cover now says that local unlocking is not allowed, and so
        // do the settings pages, whose save would otherwise store it again.
        UpdatePrivacyScreenText();
        privacy_settings_changed_ = true;
        privacy_->Enable(true, true);
      }
    } else if (command.flag == kTurnOff) {
      privacy_->Restore();
    } else if (command.flag == kTurnOn && all_supported) {
      privacy_->Enable(command.block_local_input, false);
    }
    privacy_status_sent_at_ms_ = 0;
  }

  const int64_t now = NowMs();
  std::vector<std::string> recipients;
  PrivacyStatusPayload status;
  {
    std::shared_lock lock(controllers_mutex_);
    const bool all_supported = privacy_registry_.AllSupported();
    // An automatic privacy screen ends when a controller without support
    // joins or the setting goes off.
    if (!(all_supported && on_connection)) privacy_->EndConnectionPrivacy();
    status = privacy_->GetStatus();
    for (const auto& [key, state] : controllers_) {
      if (state.status == 1 && privacy_registry_.Supports(key)) recipients.push_back(key);
    }
    if (!all_supported) {
      status.state = 0;
      status.supported = false;
      status.input_block_supported = false;
      status.reason = "A connected controller does not support privacy screen";
    }
  }
  // Nobody to tell: the first controller that can hear it gets it at once.
  if (recipients.empty()) return;
  if (privacy_status_sent_at_ms_ != 0 && status.revision == privacy_status_sent_revision_ &&
      now - privacy_status_sent_at_ms_ < kStatusRepeatMs) {
    return;
  }
  RemoteAction action;
  action.type = static_cast<int32_t>(RemoteActionType::PrivacyStatus);
  action.privacy_status = status;
  const std::string text = SerializeRemoteAction(action);
  bool all_sent = true;
  for (const std::string& recipient : recipients) {
    const int result = SendControllerData(recipient, text.data(), text.size(), "control_data");
    if (result != 0) {
      BV_LOG_WARN("Privacy status send failed, ret={}", result);
      all_sent = false;
    }
  }
  if (all_sent) {
    privacy_status_sent_revision_ = status.revision;
    privacy_status_sent_at_ms_ = now;
  }
}

}  // namespace brennvale
