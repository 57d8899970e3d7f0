#pragma once

// The controller's unlock exchange state machine on one outgoing session:
// verified offers and results move the session's unlock state, and the
// submit seals the password for the offer's one-time key.

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "trust/trust_runtime_hooks.h"

namespace brennvale {

inline constexpr char kLinuxSubmitFailed[] = "无法提交 Linux 密码。";
inline constexpr char kWindowsSubmitFailed[] = "无法提交 Windows 密码。";
inline constexpr char kLinuxFinishAtLoginScreen[] = "请在远端登录界面完成解锁。";

// Compact ["lan", binding] or ["signal", self_hosted, host, port, remote_id];
// throws std::runtime_error "Missing LAN channel binding".
std::string UnlockBindingText(const UnlockBindingInputs& inputs, std::string_view remote_id);

// An offer or result from the host of `session`; anything unverifiable,
// mismatched or out of state is ignored.
void HandleUnlockMessage(ControllerSession& session, const PeerEventHandler* handler,
                         const nlohmann::json& message, TrustRuntimeHooks& hooks, const TrustClock& clock);

// Seals and sends the password (or the saved one when `password` is empty)
// while the state is ready to submit. With `keep` the session keeps the
// password for the result handling.
void SendUnlockSubmit(ControllerSession& session, std::shared_ptr<std::string>& password, bool keep,
                      const TrustClock& clock);

}  // namespace brennvale
