#pragma once

// The host's side of the automation protocol on "control_data": requests
// arrive on library threads; capabilities are answered at once, input goes
// to the remote input queue and is answered when the worker applied it, and
// desktop and system steps wait in a bounded queue that the main thread's
// tick drains one job per tick. Every accepted request gets exactly one
// "automation_result", and only to the connection that asked.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "runtime/runtime_services.h"
#include "thread_annotations/thread_annotations.h"

namespace brennvale {

class PeerEventHandler;

namespace gui_detail {

class AutomationRequests;

// Captured once per accepted request; every closure that may answer it
// carries a copy.
struct AutomationRequestContext {
  AutomationRequests* runtime = nullptr;
  std::string peer_id;
  uint64_t request_id = 0;
  std::shared_ptr<PeerEventHandler> handler;
};

// What the requests use of the session runtime; every member is set.
struct AutomationServices {
  std::function<std::shared_ptr<PeerEventHandler>(const std::string& peer)> find_handler;
  std::function<bool(const PeerEventHandler& handler)> data_allowed;
  std::function<bool(const std::string& peer)> is_active_controller;
  std::function<void(const std::string& peer, const std::string& text)> send;
  std::function<int(const std::string& peer, const RemoteAction& action, runtime::InputCompletion done)> enqueue;
  runtime::DesktopAutomationHandler* desktop = nullptr;
  runtime::ScreenLock* screen_lock = nullptr;
  std::function<std::chrono::steady_clock::time_point()> clock;
};

class AutomationRequests {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kMaxJobs = 32;
  static constexpr std::chrono::seconds kJobDeadline{2};

  explicit AutomationRequests(AutomationServices services) : services_(std::move(services)) {}

  // A parsed request of a controller; library threads.
  void HandleAutomation(const std::string& peer_id, const nlohmann::json& request);
  // At most one queued desktop or system job; main thread.
  void RunNextAutomationJob();
  void SendAutomationResult(const AutomationRequestContext& context, bool ok, const nlohmann::json& value);
  // Queued jobs are dropped unanswered and nothing more is queued.
  void Close();
  size_t QueuedJobs() const;

 private:
  // A refusal of the queue ("BUSY"), or the job appended.
  bool Queue(std::function<void()> job);
  // Steps of a job before its work: false when it must end (answered
  // expired, or silently).
  bool JobMayRun(const AutomationRequestContext& context, Clock::time_point deadline);
  void RunDesktopJob(const AutomationRequestContext& context, const nlohmann::json& arguments,
                     Clock::time_point deadline);
  void RunSystemJob(const AutomationRequestContext& context, const std::string& operation,
                    Clock::time_point deadline);

  const AutomationServices services_;
  mutable std::mutex automation_lock_;
  std::deque<std::function<void()>> automation_jobs_ GUARDED_BY(automation_lock_);
  bool automation_closing_ GUARDED_BY(automation_lock_) = false;
};

// The code a desktop step's failure message stands for.
std::string AutomationErrorCode(const std::string& message);

}  // namespace gui_detail
}  // namespace brennvale
