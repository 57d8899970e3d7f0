#pragma once

// The gallery's queue of connections and file sends. Gallery actions and
// the add-device form only append requests; each wall rebuild works the
// queue off: at most four run at a time, a connection that makes no
// progress for 30 s is abandoned with its session, LAN devices go to the
// gallery window's LAN connect flow one per pass, and finished requests
// leave the queue. A typed password is wiped wherever a request lets go of
// it. Main thread only.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brennvale {

namespace gui_detail {
struct RemoteSession;
}

struct PendingGalleryAction {
  enum State : uint32_t { kQueued = 0, kRunning = 1, kAwaitingPassword = 2, kFinished = 3 };

  std::string key;     // device ID or LAN key
  std::string action;  // "connect" or "file"
  std::string argument;  // the file's path for "file"
  std::optional<std::string> password;  // typed in the add-device form
  bool password_flag = false;
  uint32_t state = kQueued;
  uint32_t transfer_id = 0;  // "file": the send's ID
  std::weak_ptr<gui_detail::RemoteSession> session;
  int64_t started = 0;  // steady ns of the last start
};

// What the queue does to the session runtime and the gallery window.
class HubRequestRuntime {
 public:
  using Session = gui_detail::RemoteSession;
  virtual ~HubRequestRuntime() = default;
  virtual bool IsIdConnectionAllowed() const = 0;
  virtual bool IpDirectOnly() const = 0;
  virtual bool SignalingConnected() const = 0;
  // The device's previous peer is still being torn down.
  virtual bool PeerBeingDestroyed(const std::string& key) const = 0;
  virtual std::shared_ptr<Session> FindRemoteSession(const std::string& key) const = 0;
  // Marks it a gallery session and mutes it.
  virtual void AdoptHubSession(const std::shared_ptr<Session>& session) = 0;
  // A hub session without a presence probe.
  virtual void ConnectTo(const std::string& key, const std::string& password, bool password_supplied) = 0;
  virtual std::string RememberedPassword(const std::string& key) const = 0;
  virtual bool QueueFile(const std::shared_ptr<Session>& session, const std::string& path, uint32_t transfer_id) = 0;
  // The send's state (file transfer numbering); none when it is gone.
  virtual std::optional<uint32_t> TransferState(const std::shared_ptr<Session>& session, uint32_t transfer_id) = 0;
  // Ends the device's session and all that waits for it.
  virtual void CloseSession(const std::string& key) = 0;
  virtual bool IsLanReady() const = 0;
  // A LAN dial, LAN password prompt (either window), LAN connect flow or
  // password prompt of the gallery is under way.
  virtual bool LanConnectBusy() const = 0;
  virtual void ConnectLanEndpoint(const std::string& endpoint, const std::string& password, bool remember) = 0;
  // The gallery's notices: no ID connections while IP direct only is set,
  // and the LAN stack not ready.
  virtual void ShowIdConnectionsOff() = 0;
  virtual void ShowLanNotReady() = 0;
};

class HubRequestQueue {
 public:
  static constexpr size_t kMaxRunning = 4;
  static constexpr std::chrono::seconds kStallLimit{30};
  // A file job: what a send distributes, kept until its request ends.
  struct FileJob {
    std::string key;
    std::string path;
  };

  explicit HubRequestQueue(HubRequestRuntime& runtime) : runtime_(runtime) {}
  ~HubRequestQueue();

  void Add(PendingGalleryAction request) { requests_.push_back(std::move(request)); }
  // A file send with its job; the job is dropped when the request ends.
  void AddFile(const std::string& key, const std::string& path, uint32_t transfer_id);
  // One pass; `lan_endpoints` maps LAN keys to their addresses.
  void Work(std::chrono::steady_clock::time_point now, const std::map<std::string, std::string>& lan_endpoints);
  // Every request of the device ends (its session was closed).
  void Finish(const std::string& key);
  // The file send with that id ends while it still waits for its start
  // (the user cancelled it); false when no such send waits.
  bool FinishQueuedFile(uint32_t transfer_id);
  // The device's connections still waiting for a password end: a new one
  // from the add-device form replaces them.
  void RetireAwaitingPassword(const std::string& key);
  // Every request, its file job and the prompt's target go (another
  // server's history comes in).
  void Clear();

  const std::vector<PendingGalleryAction>& requests() const { return requests_; }
  const std::map<uint32_t, FileJob>& file_jobs() const { return file_jobs_; }
  // The device whose connection the gallery started: its password prompt
  // goes to the gallery. The prompt's device once the host asked.
  std::string connect_target;
  std::string password_prompt_device;
  bool password_prompt_wanted = false;
  void ForgetPasswordPrompt() {
    password_prompt_device.clear();
    password_prompt_wanted = false;
  }

 private:
  void FollowUp(PendingGalleryAction& request, int64_t now);
  void Finish(PendingGalleryAction& request);

  HubRequestRuntime& runtime_;
  std::vector<PendingGalleryAction> requests_;
  std::map<uint32_t, FileJob> file_jobs_;
};

// Overwrites and drops a held password.
void WipePassword(std::optional<std::string>& password);

}  // namespace brennvale
