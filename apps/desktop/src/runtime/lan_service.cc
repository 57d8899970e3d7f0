// The runtime's LAN service: one session manager while IP direct is on,
// started, replaced or removed to match the connection settings, ticked on
// the main thread and drained when the application quits.

#include <exception>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "lan/endpoints.h"
#include "lan/identity.h"
#include "lan/local_addresses.h"
#include "logging/app_logger.h"
#include "runtime/gui_runtime.h"
#include "shell/standard_directories.h"

namespace brennvale {

namespace runtime {

std::string RecordLanHostKeyStore::Find(const std::string& host, int64_t port) {
  {
    std::lock_guard lock(mutex_);
    if (auto it = pins_.find({host, port}); it != pins_.end()) return it->second;
  }
  if (!records_) return {};
  std::vector<RecentRecord> records;
  records_->LoadRecords(records);
  for (const RecentRecord& record : records) {
    // Outgoing LAN records only: a controller's or a device ID's record
    // names no host key.
    if (record.address != host || record.port != port || !record.controller_id.empty() ||
        record.remote_id.rfind("lan-", 0) != 0) {
      continue;
    }
    if (!record.spki_sha256.empty()) return record.spki_sha256;
  }
  return {};
}

void RecordLanHostKeyStore::Pin(const std::string& host, int64_t port, const std::string& fingerprint) {
  std::lock_guard lock(mutex_);
  pins_[{host, port}] = fingerprint;
}

}  // namespace runtime

std::filesystem::path GuiRuntime::LanDirectory() const {
  const std::filesystem::path base =
      config_directory_.empty() ? GetConfigDirectory(application_name_) : config_directory_;
  return base / "lan";
}

lan::SessionManager::Callbacks GuiRuntime::LanCallbacks() {
  lan::SessionManager::Callbacks callbacks;
  callbacks.prepare = [this](const std::shared_ptr<lan::Session>& session) { return PrepareLanSession(session); };
  callbacks.on_prepared = [this](const std::shared_ptr<lan::Session>& session) { OnLanPeerPrepared(session); };
  callbacks.on_connected = [this](const std::shared_ptr<lan::Session>& session) { OnLanSessionConnected(session); };
  callbacks.on_closed = [this](const std::shared_ptr<lan::Session>& session) { OnLanSessionClosed(session); };
  callbacks.on_error = [this](const std::string& text) { OnLanStatus(text); };
  callbacks.on_dial_trace = [this](const std::string& text) { OnLanDial(text); };
  return callbacks;
}

void GuiRuntime::InitializeLan() {
  if (shutdown_begun_.load() || lan_manager_ || !config_ || !config_->IsIpDirectEnabled() || !lan_factory_) return;
  lan_status_text_.clear();
  const std::filesystem::path directory = LanDirectory();
  try {
    lan_manager_ = lan_factory_(directory, LanCallbacks());
    if (!lan_manager_) return;
    lan_manager_directory_ = directory;
    lan_manager_->SetHostName(host_name_);
  } catch (const std::exception& e) {
    lan_status_text_ = e.what();
    BV_LOG_ERROR("LAN initialization failed: {}", e.what());
  }
}

void GuiRuntime::ReconcileLanService() {
  const bool enabled = config_ && config_->IsIpDirectEnabled();
  if (enabled && !lan_manager_) return InitializeLan();
  if (enabled && lan_manager_directory_ == LanDirectory()) return;
  lan_dial_.reset();
  lan_status_text_.clear();
  if (lan_manager_ && !lan_stopping_) {
    lan_stopping_ = true;
    lan_manager_->BeginShutdown();
  }
}

void GuiRuntime::TickLan() {
  if (lan_manager_) lan_manager_->Poll();
  if (lan_manager_) {
    if (std::string shown = lan_manager_->TakeDisplayPassword(); !shown.empty()) {
      PasswordChangeState::Wipe(lan_password_);
      lan_password_ = std::move(shown);
    }
  }
  // A derivation that failed ends as one that succeeded: the page takes
  // edits again.
  lan_password_updating_ = lan_manager_ && lan_manager_->PasswordDerivationRunning();
  if (lan_manager_ && lan_stopping_ && !lan_manager_->HasPendingWork()) {
    lan_manager_.reset();
    lan_stopping_ = false;
    InitializeLan();
  }
}

bool GuiRuntime::SetLanPassword(const std::string& password) {
  if (!IsLanReady()) return false;
  try {
    lan_status_text_.clear();
    lan_manager_->SetPassword(password);
    // The current password again starts no derivation.
    lan_password_updating_ = lan_manager_->PasswordDerivationRunning();
    return true;
  } catch (const std::exception& e) {
    lan_status_text_ = e.what();
    return false;
  }
}

void GuiRuntime::RetryLanPassword() {
  if (!IsLanReady()) return;
  lan_status_text_.clear();
  lan_manager_->RetryPassword();
  lan_password_updating_ = lan_manager_->PasswordDerivationRunning();
}

bool GuiRuntime::LanListenAll() const {
  const std::filesystem::path path = LanDirectory() / "identity.json";
  std::error_code error;
  if (!std::filesystem::exists(path, error)) return true;
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("LAN identity unreadable");
  const nlohmann::json document = nlohmann::json::parse(in, nullptr, false);
  if (!document.is_object()) throw std::runtime_error("LAN identity unreadable");
  const auto settings = document.find("settings");
  if (settings == document.end() || !settings->is_object()) return true;
  const auto listen_all = settings->find("listen_all");
  return listen_all == settings->end() || !listen_all->is_boolean() || listen_all->get<bool>();
}

void GuiRuntime::ApplyLanListenAll(bool listen_all, bool ip_direct_on) {
  if (IsLanReady() && ip_direct_on) {
    lan_manager_->ApplySettings(listen_all);
    return;
  }
  if (LanListenAll() == listen_all) return;
  // Not running: the identity keeps the choice for the next start.
  lan::Identity identity(LanDirectory());
  identity.LoadOrCreate();
  nlohmann::json document = identity.document;
  if (!document["settings"].is_object()) document["settings"] = nlohmann::json::object();
  document["settings"]["listen_all"] = listen_all;
  identity.Save(document);
}

std::vector<std::string> GuiRuntime::LanInterfaceAddresses() const {
  std::vector<std::string> addresses;
  for (const lan::LocalAddress& local : lan::ListLocalAddresses(lan::LocalAddressFilter::AnyInterface))
    addresses.push_back(local.address);
  return addresses;
}

GuiRuntime::LanListenChange GuiRuntime::ChooseLanListenAddress(const std::string& address,
                                                              std::optional<uint32_t> port) {
  LanListenChange change;
  if (!IsLanReady()) {
    change.error = lan_status_text_.empty() ? std::string("Busy") : lan_status_text_;
    return change;
  }
  try {
    lan_manager_->SetListenInterface(address);
    if (port) {
      lan_manager_->SetPort(address, *port);
      lan_status_text_.clear();
    }
    change.port = port ? *port : lan_manager_->PortFor(address);
  } catch (const std::exception& e) {
    change.error = e.what();
  }
  return change;
}

void GuiRuntime::RestartLanListener() {
  if (!IsLanReady() || !config_ || !config_->IsIpDirectEnabled()) return;
  lan_status_text_.clear();
  lan_manager_->RefreshListeners();
}

std::pair<std::string, uint32_t> GuiRuntime::LanListenEndpoint() const {
  if (!IsLanReady()) return {};
  for (const auto& [address, port] : lan_manager_->ListenerPorts()) {
    if (port != 0) return {address, port};
  }
  return {};
}

std::string GuiRuntime::LanReachableEndpoint() const {
  auto [address, port] = LanListenEndpoint();
  if (address.empty() || port == 0) return {};
  if (address == "::" || address == "0.0.0.0") {
    const std::vector<lan::LocalAddress> local = lan::ListLocalAddresses(lan::LocalAddressFilter::AnyInterface);
    if (local.empty()) return {};
    address = local.front().address;
  }
  return lan::FormatEndpoint(address, port);
}

std::string GuiRuntime::LanListenStatus() const {
  if (!IsLanReady()) return {};
  // The manager files a failure under "::" while it listens on every
  // interface, else under the chosen address.
  std::string status = lan_manager_->ListenerError("::");
  if (status.empty()) {
    for (const auto& [address, port] : lan_manager_->ListenerPorts()) {
      if (!(status = lan_manager_->ListenerError(address)).empty()) break;
    }
  }
  return status;
}

std::optional<lan::SessionManager::ListenerNotice> GuiRuntime::TakeLanListenerNotice() {
  if (!IsLanReady()) return std::nullopt;
  return lan_manager_->TakeListenerNotice();
}

bool GuiRuntime::IsLanReady() const { return lan_manager_ && !lan_stopping_ && !shutdown_begun_.load(); }

void GuiRuntime::OnLanStatus(const std::string& text) {
  if (lan_stopping_ || shutdown_begun_.load()) return;
  lan_status_text_ = text;
}

void GuiRuntime::OnLanDial(const std::string& text) { BV_LOG_INFO("LAN dial {}", text); }

void GuiRuntime::StopLanService() {
  if (!lan_manager_) return;
  lan_manager_->BeginShutdown();
  lan_manager_.reset();  // waits, bounded, for the manager's jobs
  lan_stopping_ = false;
}

bool GuiRuntime::LanDrained() const { return !lan_manager_ || !lan_manager_->HasPendingWork(); }

}  // namespace brennvale
