// The connect page in IP mode: the typed address dialled over the LAN, the
// LAN password prompt and the host key a first contact presents in it.

#include <exception>
#include <string>

#include "gui/main_window/connect_actions.h"
#include "gui/ui/main_window.h"
#include "lan/endpoints.h"
#include "runtime/gui_runtime.h"

namespace brennvale {
namespace {

// The transport ends a failed dial with "ConnectionFailed: <why>"; the prompt
// words the code only, so the detail goes.
std::string LanErrorCode(std::string code) {
  if (code.rfind("ConnectionFailed", 0) == 0) code = "ConnectionFailed";
  return code;
}

}  // namespace

// ---------------------------------------------------------------- runtime adapter

bool GuiRuntimeConnect::LanReady() const { return runtime_.IsLanReady(); }

std::string GuiRuntimeConnect::LanErrorText() const { return runtime_.LanStatusText(); }

void GuiRuntimeConnect::ConnectLan(const std::string& host, int32_t port, const std::string& password,
                                   bool keep_password, bool larvion_mode) {
  runtime_.ConnectLan(host, port, password, keep_password, larvion_mode);
}

void GuiRuntimeConnect::AcceptLanHostKey(const std::string& fingerprint) { runtime_.AcceptLanHostKey(fingerprint); }

void GuiRuntimeConnect::CancelLanDial() { runtime_.CancelLanDial(); }

uint32_t GuiRuntimeConnect::LanRetryAfter(const std::string& host, int32_t port) const {
  return runtime_.LanRetryAfter(host, port);
}

std::optional<runtime::RememberedLanPassword> GuiRuntimeConnect::RememberedLanPassword(const std::string& host,
                                                                                       int32_t port) {
  return runtime_.RememberedLanPassword(host, port);
}

std::optional<ConnectRuntime::LanDialState> GuiRuntimeConnect::LanDial() const {
  const std::shared_ptr<lan::Session>& dial = runtime_.LanDial();
  if (!dial) return std::nullopt;
  LanDialState state;
  state.key = dial->key;
  state.closed = dial->closed.load();
  if (state.closed) {
    state.close_reason = dial->close_reason;
    state.host_key = dial->host_key_fingerprint;
    state.expected_key = dial->pinned_fingerprint;
  }
  const std::shared_ptr<RemoteSession> session = runtime_.FindRemoteSession(dial->key);
  state.connected = session && session->connected.load() && !session->closing.load();
  return state;
}

bool GuiRuntimeConnect::HasLanService() const { return runtime_.HasLanService(); }

std::string GuiRuntimeConnect::FindLanPeerSession(const std::string& peer_id) const {
  return runtime_.FindLanPeerSession(peer_id);
}

std::optional<std::pair<std::string, int32_t>> GuiRuntimeConnect::RecentLanEndpoint(const std::string& key) const {
  for (const runtime::RecentRecord& record : runtime_.RecentRecords()) {
    if (record.remote_id != key) continue;
    if (!record.controller_id.empty() || record.address.empty()) return std::nullopt;
    return std::make_pair(record.address, record.port);
  }
  // A device listed because it announced itself is dialled where it is heard now.
  for (const lan::DiscoveredDevice& device : runtime_.LanDiscoveredDevices()) {
    if (device.device_id == key) return std::make_pair(device.address, static_cast<int32_t>(device.port));
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- actions

void ConnectActions::ConnectFromForm(int index, const std::string& typed, const std::string& password) {
  ui::MainWindow* window = Window(index);
  if (!window || !window->get_ip_connection_mode()) {
    ConnectToDeviceId(typed, password);
    return;
  }
  ConnectLanFromForm(*window, index, typed, password);
}

void ConnectActions::ConnectLanFromForm(ui::MainWindow& window, int index, const std::string& typed,
                                        const std::string& password) {
  if (ConnectRemote(index, typed, password).empty()) {
    window.set_connect_error_text("");
    return;
  }
  // The window's own LAN connect words the refusal, or opens the password
  // prompt for a host that needs one.
  window.invoke_connect_lan_endpoint(typed, password, false);
}

std::string ConnectActions::LanBusy(int index) const {
  const ui::MainWindow* other = Window(index == kMainWindow ? kLarvionWindow : kMainWindow);
  return (other && other->get_lan_password_prompt_open()) || LanDialPending() ? "Busy" : "";
}

std::string ConnectActions::LanUnavailable() const {
  if (runtime_.LanReady()) return {};
  const std::string text = runtime_.LanErrorText();
  return text.empty() ? "Busy" : text;
}

bool ConnectActions::LanDialPending() const {
  const std::optional<ConnectRuntime::LanDialState> dial = runtime_.LanDial();
  return dial && !dial->closed && !dial->connected;
}

std::string ConnectActions::ConnectRemote(int index, const std::string& address, const std::string& password) {
  ui::MainWindow* window = Window(index);
  if (!window) return "Busy";
  if (std::string busy = LanBusy(index); !busy.empty()) return busy;
  try {
    const lan::DialEndpoint endpoint = lan::ParseDialEndpoint(TrimWhitespace(address), lan::kDefaultLanPort);
    if (std::string unavailable = LanUnavailable(); !unavailable.empty()) return unavailable;
    const std::string typed = TrimWhitespace(password);
    // Only a host on this network is asked without a password first.
    if (typed.empty() && !lan::IsPrivateNetworkAddress(endpoint.host)) return "NEED_PASSWORD";
    runtime_.AcceptLanHostKey("");
    lan_ = {index, endpoint.host, endpoint.port, typed, !typed.empty(), "", "", ""};
    runtime_.ConnectLan(endpoint.host, endpoint.port, typed, !typed.empty(), window->get_larvion_mode());
    lan_.error = runtime_.LanErrorText();
    window->set_lan_dial_pending(LanDialPending());
    return lan_.error;
  } catch (const std::exception& e) {
    return e.what();
  }
}

std::string ConnectActions::PrepareLanPrompt(int index, const std::string& address, bool use_saved_password) {
  ui::MainWindow* window = Window(index);
  if (!window) return "Busy";
  if (std::string busy = LanBusy(index); !busy.empty()) return busy;
  try {
    const lan::DialEndpoint endpoint = lan::ParseDialEndpoint(TrimWhitespace(address), lan::kDefaultLanPort);
    if (std::string unavailable = LanUnavailable(); !unavailable.empty()) return unavailable;
    runtime_.AcceptLanHostKey("");
    lan_.accepted_key.clear();
    window->set_lan_prompt_endpoint_text(lan::FormatEndpoint(endpoint.host, static_cast<uint32_t>(endpoint.port)));
    window->set_lan_prompt_host(endpoint.host);
    window->set_lan_prompt_port(std::to_string(endpoint.port));
    window->set_lan_prompt_fingerprint("");
    window->set_lan_host_key_change_text("");
    window->set_lan_prompt_lockout_seconds(
        static_cast<int32_t>(runtime_.LanRetryAfter(endpoint.host, static_cast<int32_t>(endpoint.port))));
    if (use_saved_password) UseRememberedLanPassword(*window, endpoint.host, static_cast<int32_t>(endpoint.port));
    lan_.error.clear();
    window->set_lan_connect_error("");
    return "";
  } catch (const std::exception& e) {
    return e.what();
  }
}

// A kept password goes only to the host identity it was kept for: the
// prompt's dial pins that identity.
void ConnectActions::UseRememberedLanPassword(ui::MainWindow& window, const std::string& host, int32_t port) {
  std::optional<runtime::RememberedLanPassword> kept = runtime_.RememberedLanPassword(host, port);
  if (!kept || kept->password.empty() || kept->fingerprint.empty()) return;
  runtime_.AcceptLanHostKey(kept->fingerprint);
  lan_.host = host;
  lan_.port = port;
  lan_.accepted_key = kept->fingerprint;
  window.set_lan_prompt_password(kept->password);
  window.set_lan_prompt_remember(true);
}

void ConnectActions::SyncLanPromptLockout() {
  for (int index : {kMainWindow, kLarvionWindow}) {
    ui::MainWindow* window = Window(index);
    if (!window) continue;
    int32_t seconds = 0;
    if (window->get_lan_password_prompt_open()) {
      try {
        const int32_t port = lan::ParsePort(window->get_lan_prompt_port());
        seconds = static_cast<int32_t>(runtime_.LanRetryAfter(window->get_lan_prompt_host(), port));
      } catch (const std::exception&) {
        seconds = 0;  // an unreadable port is not locked out
      }
    }
    if (window->get_lan_prompt_lockout_seconds() != seconds) window->set_lan_prompt_lockout_seconds(seconds);
  }
}

void ConnectActions::SubmitLanPassword(int index, const std::string& host, const std::string& port,
                                       const std::string& password, bool remember) {
  ui::MainWindow* window = Window(index);
  if (!window) return;
  try {
    const int32_t number = lan::ParsePort(port);
    // The key the prompt shows is the one the user answers with the password;
    // a retry of the same endpoint keeps the key accepted before, which is
    // pinned only once a password was taken.
    std::string key = window->get_lan_prompt_fingerprint();
    if (key.empty() && lan_.host == host && lan_.port == number) key = lan_.accepted_key;
    runtime_.AcceptLanHostKey(key);
    lan_ = {index, host, number, password, remember, "", "", key};
    runtime_.ConnectLan(host, number, password, remember, window->get_larvion_mode());
    lan_.error = LanErrorCode(runtime_.LanErrorText());
    if (LanDialPending()) {
      window->set_lan_prompt_fingerprint("");
      window->set_lan_host_key_change_text("");
    }
  } catch (const std::exception& e) {
    lan_.error = LanErrorCode(e.what());
  }
  window->set_lan_dial_pending(LanDialPending());
  window->set_lan_connect_error(lan_.error);
}

void ConnectActions::CancelLanPassword(int index) {
  if (LanDialPending()) runtime_.CancelLanDial();
  runtime_.AcceptLanHostKey("");
  lan_ = {};
  if (ui::MainWindow* window = Window(index)) {
    window->set_lan_dial_pending(false);
    window->set_lan_connect_error("");
    window->set_lan_prompt_fingerprint("");
    window->set_lan_host_key_change_text("");
  }
}

void ConnectActions::SyncLanDial() {
  if (lan_.window < 0) return;
  ui::MainWindow* window = Window(lan_.window);
  const std::optional<ConnectRuntime::LanDialState> dial = runtime_.LanDial();
  if (!window || !dial || dial->key == lan_.handled_key) return;
  const bool pending = !dial->closed && !dial->connected;
  if (window->get_lan_dial_pending() != pending) window->set_lan_dial_pending(pending);
  if (pending) return;
  lan_.handled_key = dial->key;
  if (dial->connected) {
    window->set_lan_password_prompt_open(false);
    window->set_lan_prompt_password("");
    window->set_lan_prompt_fingerprint("");
    window->set_lan_host_key_change_text("");
    window->set_lan_connect_error("");
    lan_.error.clear();
    lan_.window = -1;
    return;
  }
  // Ended without a session: the prompt shows why, with the host key to
  // accept when that was it (beside the key known before, when a known host
  // presents another), and keeps what was typed for the retry.
  const bool host_key = dial->close_reason == "HostKeyChanged" && !dial->host_key.empty();
  const bool changed = host_key && !dial->expected_key.empty() && dial->expected_key != dial->host_key;
  lan_.error = host_key ? std::string() : LanErrorCode(dial->close_reason);
  // A dial that sent no password was refused for the want of one: the
  // prompt asks for it instead of calling it wrong.
  if (lan_.error == "InvalidCredentials" && lan_.password.empty()) lan_.error.clear();
  window->set_lan_prompt_host(lan_.host);
  window->set_lan_prompt_port(std::to_string(lan_.port));
  window->set_lan_prompt_endpoint_text(lan::FormatEndpoint(lan_.host, static_cast<uint32_t>(lan_.port)));
  window->set_lan_prompt_fingerprint(host_key ? dial->host_key : std::string());
  window->set_lan_host_key_change_text(changed ? dial->expected_key + "\n\u2193\n" + dial->host_key : std::string());
  window->set_lan_prompt_password(lan_.password);
  window->set_lan_prompt_remember(lan_.remember);
  window->set_lan_connect_error(lan_.error);
  window->set_lan_password_prompt_open(true);
}

}  // namespace brennvale
