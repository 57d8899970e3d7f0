#pragma once

// The host's side of controllers changing its display resolutions: requests
// queued by the data callbacks and answered on the tick, the sizes a
// controller remembered applied before its video starts, the catalogue kept
// current at every active controller, and the modes from before the first
// change restored once no controller is active any more.

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "display_modes/display_modes.h"
#include "remote_action/remote_action.h"
#include "thread_annotations/thread_annotations.h"

namespace brennvale {

class PeerEventHandler;

namespace runtime {

// What the resolution runtime reads of the session runtime.
class DisplayResolutionHost {
 public:
  virtual ~DisplayResolutionHost() = default;
  virtual std::shared_ptr<PeerEventHandler> RegisteredHandler(const std::string& peer) = 0;
  virtual bool IsActiveController(const std::string& peer) = 0;
  virtual std::vector<std::string> ActiveControllers() = 0;
  virtual bool ShuttingDown() = 0;
  // The capture display list.
  virtual std::vector<uint32_t> CaptureDisplays() = 0;
  virtual void AnnounceHostCapabilities(const std::string& peer) = 0;
  // Host information as a host, without preferred sizes.
  virtual std::string BuildHostInformation() = 0;
  virtual void SendControllerData(const std::string& peer, const std::string& text) = 0;
  // Milliseconds of a monotonic clock.
  virtual uint64_t NowMs() = 0;
};

}  // namespace runtime

class DisplayResolutionRuntime {
 public:
  static constexpr size_t kMaxPendingRequests = 32;
  static constexpr size_t kMaxSavedModes = 32;
  static constexpr uint64_t kRememberedSizesWaitMs = 2000;
  static constexpr uint64_t kRestoreRetryMs = 2000;
  static constexpr uint64_t kBroadcastIntervalMs = 2000;

  DisplayResolutionRuntime(runtime::DisplayResolutionHost& host, runtime::DisplayModeSystem& system);
  DisplayResolutionRuntime(const DisplayResolutionRuntime&) = delete;
  DisplayResolutionRuntime& operator=(const DisplayResolutionRuntime&) = delete;

  std::vector<DisplayResolutionEntry> ListDisplayResolutions();
  void QueueDisplayResolutionRequest(const std::string& peer, PeerEventHandler* handler,
                                     const DisplayResolutionChange& change);
  void AwaitControllerDisplayResolutions(const std::string& peer, PeerEventHandler* handler);
  void StoreRememberedDisplayResolutions(const std::string& peer, PeerEventHandler* handler,
                                         std::vector<RemoteDisplayResolution> remembered);
  bool IsVideoAllowed(const std::string& peer);
  bool ApplyDisplayResolutionChange(const DisplayResolutionChange& change,
                                    const std::optional<DisplaySize>& required_pixel);
  void RestoreHostDisplayResolutions(bool force);
  void HandleDisplayResolutionChanges();

  // A controller's connection ended: its state and pending requests go.
  void ForgetController(const std::string& peer);
  // A controller disconnected: requests queued before now are never applied.
  void AdvanceControllerEpoch() { controller_epoch_.fetch_add(1, std::memory_order_acq_rel); }
  int64_t ControllerEpoch() const { return controller_epoch_.load(std::memory_order_acquire); }

  size_t SavedModeCount();
  size_t PendingRequestCount();

 private:
  struct ControllerResolutionState {
    std::weak_ptr<PeerEventHandler> handler;
    bool awaiting = false;
    bool received = false;
    bool applied = false;
    uint64_t deadline = 0;
    std::vector<RemoteDisplayResolution> remembered;
    int64_t serial = 0;
  };
  struct PendingDisplayResolutionRequest {
    std::string peer;
    std::weak_ptr<PeerEventHandler> handler;
    DisplayResolutionChange change;
    int64_t epoch = 0;
  };

  // The registered handler when it is the given one.
  std::shared_ptr<PeerEventHandler> Registered(const std::string& peer, PeerEventHandler* handler);
  ControllerResolutionState& StateFor(const std::string& peer, const std::shared_ptr<PeerEventHandler>& handler)
      REQUIRES(state_mutex_);
  bool IsHandlerCurrent(const std::string& peer, const std::weak_ptr<PeerEventHandler>& handler);
  bool IsResolutionStateCurrent(const std::string& peer, const ControllerResolutionState& copy);
  bool RestoreSavedDisplayModes();
  void ApplyRememberedSizes();
  void AnswerRequests();
  void BroadcastCatalogue();

  runtime::DisplayResolutionHost& host_;
  runtime::DisplayModeSystem& system_;
  std::atomic<int64_t> controller_epoch_{0};

  std::mutex state_mutex_;
  std::map<std::string, ControllerResolutionState> states_ GUARDED_BY(state_mutex_);
  std::deque<PendingDisplayResolutionRequest> pending_ GUARDED_BY(state_mutex_);
  int64_t serial_counter_ GUARDED_BY(state_mutex_) = 0;

  // Main thread only.
  int64_t last_seen_epoch_ = 0;
  uint64_t next_restore_time_ = 0;
  uint64_t next_broadcast_time_ = 0;
  std::vector<DisplayResolutionEntry> last_broadcast_;
  // Under DisplayModeMutex(); the count is read without it.
  std::map<std::string, DisplayRestoreFunction> saved_modes_;
  std::atomic<size_t> saved_count_{0};
};

}  // namespace brennvale
