#include "gui/main_window/connect_actions.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "gui/ui/main_window.h"
#include "i18n/translation.h"
#include "lan/endpoints.h"
#include "logging/app_logger.h"
#include "recent_connections/thumbnail.h"
#include "runtime/gui_runtime.h"

namespace brennvale {

// From the stream window code, whose header cannot share a unit with the
// main window's generated classes.
std::string ConnectionStatusText(int32_t code, int32_t language);

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Status values that end an attempt without a session.
bool AttemptFailed(int32_t status) { return status == 3 || status == 4 || status == 5 || status == 7 || status == 8; }

std::string ThrottledText(uint32_t retry_after, int32_t language) {
  const std::string seconds = std::to_string(retry_after);
  if (language == 0) {
    return retry_after >= 1 ? "服务端验证过于频繁（冷却约 " + seconds + " 秒），请稍后重试" : "服务端验证过于频繁，请稍后重试";
  }
  return retry_after >= 1 ? "Server rate limit active (~" + seconds + "s), please retry later"
                          : "Server rate limit active, please retry later";
}

std::string WrongPasswordText(uint32_t attempts, int32_t language) {
  const std::string n = std::to_string(std::max<uint32_t>(1, attempts));
  if (language == 0) return "密码错误（第 " + n + " 次）\n请核对密码，并确认两端连到同一服务器";
  return "Incorrect password (attempt #" + n + ")\nCheck password and server settings";
}

// The text's "%d" filled in; a translation is never used as a format.
std::string RetryAfterText(int64_t seconds, int32_t language) {
  std::string text = LocalizeText("connection_retry_after", language);
  if (const size_t at = text.find("%d"); at != std::string::npos) text.replace(at, 2, std::to_string(seconds));
  if (text.size() > 255) text.resize(255);
  return text;
}

}  // namespace

std::string TrimWhitespace(std::string_view text) {
  size_t begin = 0, end = text.size();
  while (begin < end && IsBlank(text[begin])) ++begin;
  while (end > begin && IsBlank(text[end - 1])) --end;
  return std::string(text.substr(begin, end - begin));
}

bool IsDeviceId(std::string_view text) { return Thumbnail::IsDeviceId(text); }

std::string NormalizeDeviceIdInput(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto byte = [&](size_t at) { return static_cast<unsigned char>(text[at]); };
    const char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (i + 2 < text.size() && byte(i) == 0xEF && byte(i + 1) == 0xBC && byte(i + 2) >= 0x90 && byte(i + 2) <= 0x99) {
      out += static_cast<char>('0' + (byte(i + 2) - 0x90));
      i += 2;
      continue;
    }
    if (i + 2 < text.size() && byte(i) == 0xE3 && byte(i + 1) == 0x80 && byte(i + 2) == 0x80) {
      i += 2;
      continue;
    }
    out += c;
  }
  return out;
}

std::string FormatDeviceIdInput(std::string_view text) {
  std::string digits;
  for (char c : NormalizeDeviceIdInput(text)) {
    if (c >= '0' && c <= '9' && digits.size() < 9) digits += c;
  }
  if (digits.size() > 3) digits.insert(3, 1, ' ');
  if (digits.size() > 7) digits.insert(7, 1, ' ');
  return digits;
}

// ---------------------------------------------------------------- runtime adapter

bool GuiRuntimeConnect::IsIdConnectionAllowed() const { return runtime_.IsIdConnectionAllowed(); }

std::shared_ptr<ConnectRuntime::RemoteSession> GuiRuntimeConnect::FindRemoteSession(const std::string& remote_id) const {
  return runtime_.FindRemoteSession(remote_id);
}

int GuiRuntimeConnect::ConnectTo(const std::string& remote_id, const std::string& password, bool keep_password,
                                 bool skip_probe, bool larvion_mode) {
  return runtime_.ConnectTo(remote_id, password.c_str(), keep_password, skip_probe, larvion_mode);
}

bool GuiRuntimeConnect::ProbeActive() const { return runtime_.ProbeActive(); }

std::optional<std::string> GuiRuntimeConnect::TakeError() { return runtime_.TakeError(); }

bool GuiRuntimeConnect::CleanupPending(const std::string& remote_id) const { return runtime_.CleanupPending(remote_id); }

std::string GuiRuntimeConnect::RememberedPassword(const std::string& remote_id) {
  return store_ ? store_->RememberedPassword(remote_id, false, "") : runtime_.RememberedPassword(remote_id);
}

int32_t GuiRuntimeConnect::Language() const {
  const ConfigCenter* config = runtime_.Config();
  return ResolveLanguage(config ? config->GetLanguage() : kFollowSystemLanguage);
}

int GuiRuntimeConnect::SetConnectionMode(int32_t mode) {
  ConfigCenter* config = runtime_.Config();
  return config ? config->SetConnectionMode(mode) : -1;
}

// ---------------------------------------------------------------- actions

void ConnectActions::Bind(ui::MainWindow& window, int index) {
  if (index != kMainWindow && index != kLarvionWindow) return;
  windows_[index] = &window;
  window.on_connect_to_device([this, index](const std::string& typed) { ConnectFromForm(index, typed, ""); });
  window.on_connect_recent_device([this, index](const std::string& id) { ConnectRecentDevice(index, id); });
  window.on_connect_to_device_with_password([this, index](const std::string& typed, const std::string& password) {
    ConnectFromForm(index, typed, password);
  });
  window.on_connect_remote([this, index](const std::string& address, const std::string& password) {
    return ConnectRemote(index, address, password);
  });
  window.on_connect_lan([this, index](const std::string& address, bool use_saved_password) {
    return PrepareLanPrompt(index, address, use_saved_password);
  });
  window.on_submit_lan_password(
      [this, index](const std::string& host, const std::string& port, const std::string& password, bool remember) {
        SubmitLanPassword(index, host, port, password, remember);
      });
  window.on_cancel_lan_password([this, index] { CancelLanPassword(index); });
  window.on_format_device_id([](const std::string& text) { return FormatDeviceIdInput(text); });
  window.on_submit_connection_password(
      [this](const std::string& password, bool remember) { SubmitConnectionPassword(password, remember); });
  window.on_cancel_password_prompt([this] { CancelConnection(); });
  window.on_close_password_prompt([this] { DismissConnectionFailure(); });
  window.on_connection_mode_changed([this, index](int mode) { ConnectionModeChanged(index, mode); });
  window.on_disconnect_remote_session([this](const std::string& key) { DisconnectDevice(key); });
}

void ConnectActions::ConnectionModeChanged(int index, int32_t mode) {
  if (!runtime_.IsIdConnectionAllowed()) return;
  if (runtime_.SetConnectionMode(mode != 0 ? 1 : 0) == 0) return;
  BV_LOG_WARN("Could not save connection mode preference");
  if (ui::MainWindow* window = Window(index)) {
    window->set_notice_text(
        LookupTranslation("无法保存连接模式，下次启动可能不会恢复当前模式。", runtime_.Language()));
  }
}

void ConnectActions::DisconnectDevice(const std::string& key) {
  static constexpr std::string_view kLanPeer = "lan-peer:";
  std::string remote_id;
  if (key.starts_with(kLanPeer) && runtime_.HasLanService()) {
    remote_id = runtime_.FindLanPeerSession(key.substr(kLanPeer.size()));
  } else if (const std::shared_ptr<RemoteSession> session = runtime_.FindRemoteSession(key);
             session && session->status.load() == 1 && !session->closing.load()) {
    remote_id = session->remote_id;
  }
  if (remote_id.empty()) return;
  views_.OnStreamWindowClosed(remote_id);
  if (sync_device_list_) sync_device_list_();
}

void ConnectActions::ConnectToDeviceId(const std::string& typed_id, const std::string& typed_password) {
  prompt_.prompt_device.clear();
  ui::MainWindow* main = Window(kMainWindow);
  const int32_t language = runtime_.Language();
  const auto show_error = [&](const std::string& text) {
    if (main) main->set_connect_error_text(text);
  };
  if (!runtime_.IsIdConnectionAllowed()) {
    show_error(LocalizeText("ip_only_id_disabled", language));
    return;
  }
  const std::string id = NormalizeDeviceIdInput(typed_id);
  if (!IsDeviceId(id)) {
    show_error(LookupTranslation("请输入有效的 9 位设备 ID", language));
    return;
  }
  show_error("");
  if (std::shared_ptr<RemoteSession> session = runtime_.FindRemoteSession(id);
      session && !session->closing.load() && session->connected.load()) {
    FocusSessionWindow(*session);
    return;
  }
  // A password is kept only for a device whose password the user asked to
  // remember; a password typed on the connect page alone is not.
  const std::string remembered = runtime_.RememberedPassword(id);
  std::string password = TrimWhitespace(typed_password);
  if (password.empty()) password = remembered;
  const bool keep = !remembered.empty();
  prompt_.main_prompt_device = id;
  prompt_.prompt_flag = true;
  prompt_.validating = false;
  SetConnecting(true);
  runtime_.ConnectTo(id, password, keep, false, false);
}

void ConnectActions::ConnectRecentDevice(int index, const std::string& id) {
  const std::optional<std::pair<std::string, int32_t>> endpoint = runtime_.RecentLanEndpoint(id);
  ui::MainWindow* window = Window(index);
  if (!endpoint || !window) {
    ConnectToDeviceId(id, "");
    return;
  }
  if (std::shared_ptr<RemoteSession> session = runtime_.FindRemoteSession(id);
      session && !session->closing.load() && session->connected.load()) {
    FocusSessionWindow(*session);
    return;
  }
  ConnectLanFromForm(*window, index, lan::FormatEndpoint(endpoint->first, static_cast<uint32_t>(endpoint->second)),
                     "");
}

void ConnectActions::FocusSessionWindow(RemoteSession& session) {
  // A gallery session started without a window or its video: the window
  // asked for now wants both, else the stream-view upkeep never makes it.
  session.video_wanted.store(true, std::memory_order_release);
  session.window_wanted.store(true, std::memory_order_release);
  const std::optional<int> pending = views_.StreamViewPendingOperations(session.remote_id);
  // A window still being made is shown by the next stream-view upkeep.
  if (!pending || *pending > 0) return;
  views_.BringStreamWindowToFront(session.remote_id);
}

void ConnectActions::SubmitConnectionPassword(const std::string& password, bool remember) {
  const std::shared_ptr<RemoteSession> session = runtime_.FindRemoteSession(PendingDevice());
  const std::string trimmed = TrimWhitespace(password);
  if (!session) {
    BV_LOG_WARN("Ignore password submit without active remote session");
    return;
  }
  if (trimmed.empty() || trimmed.size() > 6) {
    if (ui::MainWindow* window = PromptWindow()) {
      window->set_password_prompt_has_error(true);
      window->set_password_prompt_error_text(runtime_.Language() == 0 ? "请输入 1～6 位有效连接密码"
                                                                      : "Please enter a valid 1-6 character password");
    }
    return;
  }
  {
    std::lock_guard lock(session->credential.lock);
    session->credential.password_required = false;
    session->credential.password_rejected = false;
    session->credential.remote_unresponsive = false;
    // The count stays: the prompt numbers each refusal of this session.
    session->credential.failure_kind = 7;
    session->credential.failure_value = 0;
    session->credential.cooldown_until = {};
    session->credential.password_present = true;
  }
  session->password = trimmed;
  session->keep_password.store(remember);
  session->join_retry = false;
  BV_LOG_INFO("Submitting connection password (len={})", trimmed.size());
  prompt_.validating = true;
  prompt_.prompt_flag = true;
  SyncCredentialError();
  runtime_.ConnectTo(session->remote_id, session->password, remember, true, session->larvion_mode.load());
}

void ConnectActions::CancelConnection() { ClosePending(false); }

void ConnectActions::DismissConnectionFailure() { ClosePending(true); }

void ConnectActions::ClosePending(bool only_failed) {
  const std::string device = PendingDevice();
  const std::shared_ptr<RemoteSession> session = device.empty() ? nullptr : runtime_.FindRemoteSession(device);
  if (session && (!only_failed || AttemptFailed(session->status.load()))) {
    views_.OnStreamWindowClosed(session->remote_id);
    views_.RequestConnectFormReset();
    if (prompt_.prompt_device == device) prompt_.prompt_device.clear();
    if (prompt_.main_prompt_device == device) prompt_.main_prompt_device.clear();
    prompt_.prompt_flag = false;
    prompt_.validating = false;
    prompt_.prefilled = false;
    HidePanels();
  }
  prompt_.connect_in_progress = false;
  SetConnecting(false);
}

void ConnectActions::SyncCredentialError() {
  if (std::optional<std::string> error = runtime_.TakeError()) {
    if (ui::MainWindow* main = Window(kMainWindow)) main->set_connect_error_text(*error);
  }
  const std::string device = PendingDevice();
  const std::shared_ptr<RemoteSession> session = device.empty() ? nullptr : runtime_.FindRemoteSession(device);
  const bool gone = !session || session->closing.load();
  // The session comes later: from the presence probe's answer, or replayed
  // once the clean-up of the ID's last one is done.
  if (prompt_.prompt_flag && gone &&
      ((prompt_.prompt_device.empty() && runtime_.ProbeActive()) || (!device.empty() && runtime_.CleanupPending(device)))) {
    return;
  }
  if (!prompt_.prompt_flag || gone || session->connected.load()) {
    if (!gone && session->connected.load()) prompt_.prompt_device.clear();
    prompt_.prompt_flag = false;
    prompt_.prefilled = false;
    prompt_.validating = false;
    prompt_.connect_in_progress = false;
    // Written once: the tick runs this while nothing is shown.
    if (prompt_.panel_shown) HidePanels();
    return;
  }
  const bool on_hub = !prompt_.prompt_device.empty();
  if (session->remote_id != prompt_.last_remote_id || on_hub != prompt_.last_on_hub) prompt_.prefilled = false;
  prompt_.last_remote_id = session->remote_id;
  prompt_.last_on_hub = on_hub;
  if (ui::MainWindow* other = Window(on_hub ? kMainWindow : kLarvionWindow)) {
    other->set_id_connecting(false);
    other->set_password_prompt_visible(false);
  }
  ui::MainWindow* target = Window(on_hub ? kLarvionWindow : kMainWindow);

  bool needed = false, rejected = false, unresponsive = false, checking = false, received = false;
  uint8_t kind = 7;
  uint32_t retry_after = 0, attempts = 0;
  std::chrono::steady_clock::time_point cooldown_until{};
  {
    std::lock_guard lock(session->credential.lock);
    needed = session->credential.password_required;
    rejected = session->credential.password_rejected;
    unresponsive = session->credential.remote_unresponsive;
    checking = session->credential.join_undelivered;
    received = session->credential.join_delivered;
    kind = session->credential.failure_kind;
    retry_after = session->credential.failure_value;
    attempts = session->credential.failure_count;
    cooldown_until = session->credential.cooldown_until;
  }
  // The host answered the submitted password.
  if (needed) prompt_.validating = false;
  // The cooldown is the shown session's own: another device's never shows here.
  const auto now = clock_();
  const int64_t remaining =
      cooldown_until > now ? std::chrono::ceil<std::chrono::seconds>(cooldown_until - now).count() : 0;
  const int32_t status = session->status.load();
  const int32_t language = runtime_.Language();
  const bool input_visible = needed || (prompt_.validating && status == 6);
  bool error = false, busy = false;
  std::string message;
  if (input_visible) {
    if (prompt_.validating) {
      message = LocalizeText("validate_password", language);
    } else if (kind == 4) {
      error = true;
      message = ThrottledText(retry_after, language);
    } else if (rejected) {
      error = true;
      message = WrongPasswordText(attempts, language);
    } else {
      message = LocalizeText("input_password", language);
    }
  } else {
    busy = status == 0 || status == 2;
    if (unresponsive) {
      error = true;
      message = LocalizeText("join_unresponsive", language);
    } else if (busy && checking) {
      message = LocalizeText("join_checking", language);
    } else if (busy && received) {
      message = LocalizeText("join_received", language);
    } else if (kind == 4 || kind == 5 || kind == 6) {
      error = true;
      message = LocalizeText(kind == 4   ? "connection_auth_throttled"
                             : kind == 5 ? "connection_service_busy"
                                         : "connection_not_authenticated",
                             language);
    } else {
      message = ConnectionStatusText(status, language);
    }
  }
  if (remaining >= 1) {
    message += "\n";
    message += RetryAfterText(remaining, language);
  }
  prompt_.connect_in_progress = !on_hub && busy;
  if (!target) return;
  prompt_.panel_shown = true;
  target->set_password_prompt_visible(true);
  target->set_password_prompt_error_text(message);
  target->set_password_prompt_has_error(error);
  target->set_id_connecting(busy);
  target->set_password_prompt_required(input_visible);
  target->set_password_prompt_verifying(prompt_.validating);
  if (input_visible && !prompt_.validating && !prompt_.prefilled) {
    target->set_password_prompt_password(session->password);
    target->set_password_prompt_remember(session->keep_password.load());
    prompt_.prefilled = true;
  } else if (!input_visible) {
    prompt_.prefilled = false;
  }
}

ui::MainWindow* ConnectActions::PromptWindow() const {
  return Window(prompt_.prompt_device.empty() ? kMainWindow : kLarvionWindow);
}

const std::string& ConnectActions::PendingDevice() const {
  return prompt_.prompt_device.empty() ? prompt_.main_prompt_device : prompt_.prompt_device;
}

void ConnectActions::HidePanels() {
  prompt_.panel_shown = false;
  for (ui::MainWindow* window : windows_) {
    if (!window) continue;
    window->set_password_prompt_visible(false);
    window->set_id_connecting(false);
  }
}

void ConnectActions::SetConnecting(bool connecting) {
  prompt_.connect_in_progress = connecting;
  if (connecting) prompt_.panel_shown = true;
  if (ui::MainWindow* main = Window(kMainWindow)) main->set_id_connecting(connecting);
}

}  // namespace brennvale
