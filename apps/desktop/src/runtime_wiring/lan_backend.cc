// The runtime's LAN service backed by the LAN session manager.

#include "runtime_wiring/lan_backend.h"

#include <utility>
#include <vector>

namespace brennvale {

namespace {

class SessionManagerService : public runtime::LanService {
 public:
  SessionManagerService(const std::filesystem::path& directory, lan::SessionManager::Callbacks callbacks,
                        lan::SessionManager::Options options)
      : manager_(directory, std::move(callbacks), std::move(options)) {}

  void Poll() override { manager_.Poll(); }
  void BeginShutdown() override { manager_.BeginShutdown(); }
  bool HasPendingWork() const override { return manager_.HasPendingWork(); }
  void SetHostName(std::string name) override { manager_.SetHostName(std::move(name)); }
  std::string TakeDisplayPassword() override { return manager_.TakeDisplayPassword(); }
  std::string DescribeState() const override { return manager_.DescribeState(); }
  std::shared_ptr<lan::Session> Dial(const std::string& target, int64_t default_port, std::string password,
                                     const std::string& expected_fingerprint, bool fingerprint_required) override {
    return manager_.Dial(target, default_port, std::move(password), expected_fingerprint, fingerprint_required);
  }
  std::shared_ptr<lan::Session> DialWithAcceptedHostKey(const std::string& target, int64_t default_port,
                                                        std::string password,
                                                        const std::string& accepted_fingerprint) override {
    return manager_.DialWithAcceptedHostKey(target, default_port, std::move(password), accepted_fingerprint);
  }
  uint32_t DialRetryAfter(const std::string& target, int64_t default_port) const override {
    return manager_.DialRetryAfter(target, default_port);
  }
  void SendBye(const std::shared_ptr<lan::Session>& session, const std::string& reason) override {
    manager_.SendBye(session, reason);
  }
  bool HasHostSessions() const override { return manager_.HasHostSessions(); }
  std::vector<lan::DiscoveredDevice> DiscoveredDevices() const override { return manager_.DiscoveredDevices(); }
  void SetPassword(std::string password) override { manager_.SetPassword(std::move(password)); }
  bool PasswordDerivationRunning() const override { return manager_.PasswordDerivationRunning(); }
  void RetryPassword() override { manager_.RetryPassword(); }
  void ApplySettings(bool listen_all) override { manager_.ApplySettings(listen_all); }
  void SetPort(const std::string& address, uint32_t port) override { manager_.SetPort(address, port); }
  void SetListenInterface(const std::string& address) override { manager_.SetListenInterface(address); }
  uint32_t PortFor(const std::string& address) const override { return manager_.PortFor(address); }
  void RefreshListeners() override { manager_.RefreshListeners(); }
  std::map<std::string, uint32_t> ListenerPorts() const override { return manager_.ListenerPorts(); }
  std::string ListenerError(const std::string& address) const override { return manager_.ListenerError(address); }
  std::optional<lan::SessionManager::ListenerNotice> TakeListenerNotice() override {
    return manager_.TakeListenerNotice();
  }

 private:
  lan::SessionManager manager_;
};

}  // namespace

runtime::LanServiceFactory MakeLanServiceFactory(std::function<lan::SessionManager::Options()> options) {
  return [options = std::move(options)](const std::filesystem::path& directory,
                                        lan::SessionManager::Callbacks callbacks) -> std::unique_ptr<runtime::LanService> {
    return std::make_unique<SessionManagerService>(directory, std::move(callbacks),
                                                   options ? options() : lan::SessionManager::Options{});
  };
}

}  // namespace brennvale
