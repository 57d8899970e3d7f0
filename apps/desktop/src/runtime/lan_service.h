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
#include <string>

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
  // The access password: a new one is checked and its verifier derived in
  // the background; TakeDisplayPassword gives it once it is in use. Throws
  // the manager's error for an invalid one.
  virtual void SetPassword(std::string password) {}
  // Listen on every interface or the chosen one; restarts the listener and
  // may throw with a message.
  virtual void ApplySettings(bool listen_all) {}
  // The listeners' addresses and ports, and an address's listener error.
  virtual std::map<std::string, uint32_t> ListenerPorts() const { return {}; }
  virtual std::string ListenerError(const std::string& address) const { return {}; }
};

// The host keys the user accepted, by dialled endpoint ("host:port"). A key
// is pinned only once a dial that presented it was answered.
class LanHostKeyStore {
 public:
  virtual ~LanHostKeyStore() = default;
  virtual std::string Find(const std::string& endpoint) = 0;
  virtual void Pin(const std::string& endpoint, const std::string& fingerprint) = 0;
};

// Makes the service over a data directory; may throw std::exception. The
// manager may call on_error while it is made.
using LanServiceFactory = std::function<std::unique_ptr<LanService>(const std::filesystem::path& directory,
                                                                    lan::SessionManager::Callbacks callbacks)>;

// Keeps the pins for the process's life.
class MemoryLanHostKeyStore : public LanHostKeyStore {
 public:
  std::string Find(const std::string& endpoint) override {
    std::lock_guard lock(mutex_);
    auto it = pins_.find(endpoint);
    return it == pins_.end() ? std::string() : it->second;
  }
  void Pin(const std::string& endpoint, const std::string& fingerprint) override {
    std::lock_guard lock(mutex_);
    pins_[endpoint] = fingerprint;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::string> pins_;
};

}  // namespace brennvale::runtime
