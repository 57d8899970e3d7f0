#pragma once

// The runtime's view of the LAN direct-connection stack: the operations of
// the session manager it drives from the main thread. The product wraps
// lan::SessionManager (runtime_wiring/); tests give a stand-in.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "lan/session_manager.h"

namespace brennvale::runtime {

class LanService {
 public:
  virtual ~LanService() = default;
  // Runs the manager's decisions; the callbacks run inside, on this thread.
  virtual void Poll() = 0;
  // Closes every LAN session; HasPendingWork turns false once all are gone.
  virtual void BeginShutdown() = 0;
  virtual bool HasPendingWork() const = 0;
  virtual void SetHostName(std::string name) = 0;
  // The access password controllers must give this host, once it is new
  // (made in the background); empty otherwise.
  virtual std::string TakeDisplayPassword() = 0;
  virtual std::string DescribeState() const = 0;
  // A dial without a pinned fingerprint sends no password: it ends with
  // "HostKeyChanged" and the presented fingerprint.
  virtual std::shared_ptr<lan::Session> Dial(const std::string& target, int64_t default_port, std::string password,
                                             const std::string& expected_fingerprint, bool fingerprint_required) = 0;
  virtual std::shared_ptr<lan::Session> DialWithAcceptedHostKey(const std::string& target, int64_t default_port,
                                                                std::string password,
                                                                const std::string& accepted_fingerprint) = 0;
  // Whole seconds, rounded up, until the host's authentication back-off for
  // the endpoint ends; 0 when it may be dialled now.
  virtual uint32_t DialRetryAfter(const std::string& target, int64_t default_port) const = 0;
  // Ends one of its sessions now; with an empty reason the peer is told
  // "bye". The session's on_closed runs inside. One the manager does not
  // hold is marked failed instead.
  virtual void SendBye(const std::shared_ptr<lan::Session>& session, const std::string& reason) {}
  // A session where this installation hosts exists, however far it got.
  virtual bool HasHostSessions() const { return false; }
  // The installations heard announcing themselves on this network in the
  // last seconds; none without discovery.
  virtual std::vector<lan::DiscoveredDevice> DiscoveredDevices() const { return {}; }
  // The access password: a new one is checked and its verifier derived in
  // the background; TakeDisplayPassword gives it once it is in use. Throws
  // the manager's error for an invalid one.
  virtual void SetPassword(std::string password) {}
  // That derivation (or the first start's) is still running.
  virtual bool PasswordDerivationRunning() const { return false; }
  // Derives the current password's verifier again after a failure; nothing
  // while a derivation runs.
  virtual void RetryPassword() {}
  // Listen on every interface or the chosen one; restarts the listener and
  // may throw with a message.
  virtual void ApplySettings(bool listen_all) {}
  // Moves the listener of an address (of every interface while listening
  // on all) to the port, closing the old one; throws with the message.
  virtual void SetPort(const std::string& address, uint32_t port) {
    throw std::runtime_error("LAN service unavailable");
  }
  // Keeps the address as the chosen interface; throws for an unknown one.
  virtual void SetListenInterface(const std::string& address) {
    throw std::runtime_error("LAN service unavailable");
  }
  // The port kept for the address (for every interface while listening on all).
  virtual uint32_t PortFor(const std::string& address) const { return 52888; }
  // Opens again the listeners that failed or are missing.
  virtual void RefreshListeners() {}
  // The listeners' addresses and ports, and an address's listener error.
  virtual std::map<std::string, uint32_t> ListenerPorts() const { return {}; }
  virtual std::string ListenerError(const std::string& address) const { return {}; }
  // A listener failure not yet shown to the user, each one once.
  virtual std::optional<lan::SessionManager::ListenerNotice> TakeListenerNotice() { return std::nullopt; }
};

// The host keys the user accepted, by dialled host and port. A key is
// pinned only once a dial that presented it was answered.
class LanHostKeyStore {
 public:
  virtual ~LanHostKeyStore() = default;
  // Empty when the host was never connected to.
  virtual std::string Find(const std::string& host, int64_t port) = 0;
  virtual void Pin(const std::string& host, int64_t port, const std::string& fingerprint) = 0;
};

class Thumbnail;

// The pins of this run first, then the key that the recent-connection
// record of the endpoint keeps from its last connection, so a host is still
// known after a restart and a changed key is refused, not taken for a new
// host. The record gets the key when the connected session is saved.
class RecordLanHostKeyStore final : public LanHostKeyStore {
 public:
  // Without records only the pins of this run are known.
  explicit RecordLanHostKeyStore(std::shared_ptr<Thumbnail> records) : records_(std::move(records)) {}
  std::string Find(const std::string& host, int64_t port) override;
  void Pin(const std::string& host, int64_t port, const std::string& fingerprint) override;

 private:
  const std::shared_ptr<Thumbnail> records_;
  std::mutex mutex_;
  std::map<std::pair<std::string, int64_t>, std::string> pins_;
};

// Makes the service over a data directory; may throw std::exception. The
// manager may call on_error while it is made.
using LanServiceFactory = std::function<std::unique_ptr<LanService>(const std::filesystem::path& directory,
                                                                    lan::SessionManager::Callbacks callbacks)>;

}  // namespace brennvale::runtime
