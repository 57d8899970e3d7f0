#include "privacy/privacy_controller.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

#include "logging/app_logger.h"

namespace brennvale {

namespace {

constexpr int64_t kAvailabilityIntervalMs = 2000;
constexpr int64_t kConnectionCaptureWaitMs = 10000;
constexpr int64_t kIsolatedFrameWaitMs = 10000;
constexpr int64_t kCoverReadyMs = 3000;
constexpr int64_t kDisplayOffReadyMs = 150000;
constexpr uint32_t kActiveWaitMs = 25;
constexpr uint32_t kIdleWaitMs = 2000;

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

PrivacyScreenController::PrivacyScreenController(PrivacyBackendFactory factory)
    : PrivacyScreenController(std::move(factory), Options{}) {}

PrivacyScreenController::PrivacyScreenController(PrivacyBackendFactory factory, Options options)
    : factory_(std::move(factory)),
      now_ms_(options.now_ms ? std::move(options.now_ms) : PrivacyClock(&SteadyMs)) {
  {
    std::lock_guard lock(mutex_);
    SetState(kPrivacyUnavailable, "Privacy screen is not available on this platform");
    // The first publication is the backend's answer, not this default.
    status_.revision = 0;
  }
  threaded_ = options.start_worker;
  if (threaded_) worker_ = std::thread([this] { Run(); });
}

PrivacyScreenController::~PrivacyScreenController() {
  Shutdown();
  std::unique_ptr<PrivacyBackend> left;
  {
    std::lock_guard lock(mutex_);
    left = std::move(backend_);
  }
}

int64_t PrivacyScreenController::Now() const { return now_ms_(); }

void PrivacyScreenController::Shutdown() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    WakeLocked();
  }
  if (worker_.joinable()) {
    worker_.join();
  } else if (backend_installed_) {
    Finish();
  }
}

PrivacyStatus PrivacyScreenController::GetStatus() {
  std::lock_guard lock(mutex_);
  return status_;
}

PrivacyScreenText PrivacyScreenController::GetText() {
  std::lock_guard lock(mutex_);
  return text_;
}

bool PrivacyScreenController::IsScreenOn() {
  std::lock_guard lock(mutex_);
  return status_.state == kPrivacyOn;
}

void PrivacyScreenController::SetText(const PrivacyScreenText& text) {
  std::lock_guard lock(mutex_);
  if (text == text_) return;
  // Availability depends on the mode.
  if (text.display_off != text_.display_off && !active) last_availability_check_ms_.reset();
  text_ = text;
  text_dirty_ = true;
  WakeLocked();
}

void PrivacyScreenController::Enable(bool block_input, bool force) {
  std::lock_guard lock(mutex_);
  if (stopping_) return;
  if (active && !restore_requested_) {
    if (force) SetState(status_.state, std::string(status_.reason));
    return;
  }
  if (restore_requested_ && !force) return;
  if (!status_.supported || (block_input && !status_.input_block_supported)) {
    SetState(kPrivacyUnavailable, "Privacy screen is unavailable");
    return;
  }
  RequestEnableLocked(block_input, false, "Enabling privacy screen");
}

void PrivacyScreenController::EnableOnConnection() {
  std::lock_guard lock(mutex_);
  EnableOnConnectionLocked();
}

void PrivacyScreenController::EnableOnConnectionLocked() {
  if (stopping_) return;
  if (active && !restore_requested_) return;
  RequestEnableLocked(true, true, "Enabling privacy on connection");
}

void PrivacyScreenController::RequestEnableLocked(bool block_input, bool on_connection, const char* message) {
  active = true;
  block_input_ = block_input;
  on_connection_ = on_connection;
  enable_requested_ = true;
  pending_reason_.clear();
  enable_time_ms_ = Now();
  SetState(kPrivacyEnabling, message);
  WakeLocked();
}

void PrivacyScreenController::Restore() {
  std::lock_guard lock(mutex_);
  RestoreLocked();
}

void PrivacyScreenController::RestoreOnDisconnect() {
  std::lock_guard lock(mutex_);
  RestoreLocked();
}

void PrivacyScreenController::RestoreLocked() {
  on_connection_ = false;
  if (stopping_) return;
  if (!active && !restore_requested_) return;
  enable_requested_ = false;
  pending_reason_.clear();
  restore_requested_ = true;
  SetState(kPrivacyRestoring, "Restoring local desktop and input");
  WakeLocked();
}

void PrivacyScreenController::Fail(const std::string& reason) {
  std::lock_guard lock(mutex_);
  FailLocked(reason);
}

void PrivacyScreenController::FailLocked(const std::string& reason) {
  if (!active || restore_requested_) return;
  pending_reason_ = reason;
  enable_requested_ = false;
  restore_requested_ = true;
  SetState(kPrivacyFailed, reason);
  WakeLocked();
}

void PrivacyScreenController::ReportError(const std::string& text) {
  std::lock_guard lock(mutex_);
  if (restore_requested_) {
    pending_reason_ = text;
    SetState(kPrivacyFailed, text);
  } else if (active) {
    SetState(status_.state, text);
  } else {
    SetState(kPrivacyFailed, text);
  }
}

void PrivacyScreenController::CancelConnectionEnable() {
  std::lock_guard lock(mutex_);
  if (on_connection_ && enable_requested_) RestoreLocked();
  on_connection_ = false;
}

void PrivacyScreenController::OnCaptureChanged(bool running) {
  std::lock_guard lock(mutex_);
  const bool connection_enable_waiting = on_connection_ && enable_requested_ && !capture_running_;
  capture_running_ = running;
  const bool display_off_enabling = display_off_in_effect_ && status_.state == kPrivacyEnabling;
  if (!running && !connection_enable_waiting && !display_off_enabling) FailLocked(kCaptureChangedReason);
  WakeLocked();
}

void PrivacyScreenController::NotifyCaptureRecovering() {
  std::lock_guard lock(mutex_);
  capture_running_ = false;
  WakeLocked();
}

void PrivacyScreenController::ResumeAfterCaptureChange() {
  std::lock_guard lock(mutex_);
  if (on_connection_ && !capture_running_ && pending_reason_ == kCaptureChangedReason) EnableOnConnectionLocked();
}

void PrivacyScreenController::SetState(int32_t state, const std::string& reason) {
  status_.state = state;
  ++status_.revision;
  const size_t length = std::min<size_t>(reason.size(), sizeof(status_.reason) - 1);
  std::memcpy(status_.reason, reason.data(), length);
  status_.reason[length] = '\0';
  BV_LOG_INFO("Privacy: state={}, overlay={}, input_blocked={}, reason={}", state, status_.overlay_active,
              status_.input_blocked, status_.reason);
}

void PrivacyScreenController::WakeLocked() {
  if (backend_) backend_->Wake();
  wake_.notify_all();
}

void PrivacyScreenController::InstallBackend() {
  backend_installed_ = true;
  std::unique_ptr<PrivacyBackend> created = factory_ ? factory_() : nullptr;
  std::unique_ptr<PrivacyBackend> previous;
  std::lock_guard lock(mutex_);
  previous = std::move(backend_);
  backend_ = std::move(created);
}

void PrivacyScreenController::Run() {
  InstallBackend();
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (!Iterate(lock)) break;
  }
  lock.unlock();
  Finish();
}

bool PrivacyScreenController::Step() {
  if (!backend_installed_) InstallBackend();
  std::unique_lock lock(mutex_);
  if (stopping_) return false;
  return Iterate(lock);
}

void PrivacyScreenController::Finish() {
  PrivacyBackend* backend;
  {
    std::lock_guard lock(mutex_);
    backend = backend_.get();
  }
  if (backend == nullptr) return;
  backend->Recover();
  std::unique_ptr<PrivacyBackend> taken;
  {
    std::lock_guard lock(mutex_);
    taken = std::move(backend_);
  }
}

bool PrivacyScreenController::Iterate(std::unique_lock<std::mutex>& lock) {
  PrivacyBackend* const backend = backend_.get();

  // Availability, while idle at most every 2 s.
  int64_t now = Now();
  if (!last_availability_check_ms_ || (!active && now - *last_availability_check_ms_ >= kAvailabilityIntervalMs)) {
    last_availability_check_ms_ = now;
    const bool display_off = text_.display_off;
    PrivacyAvailability answer;
    if (backend) {
      lock.unlock();
      answer = backend->Availability(display_off);
      lock.lock();
      if (stopping_) return false;
    }
    const bool changed = answer.available != status_.supported ||
                         answer.input_block_supported != status_.input_block_supported;
    status_.supported = answer.available;
    status_.input_block_supported = answer.input_block_supported;
    if (!active) {
      const bool failure_cleared = status_.state == kPrivacyFailed && answer.available && capture_running_ &&
                                   (answer.input_block_supported || !block_input_);
      if (changed || status_.revision == 0 || failure_cleared) {
        SetState(answer.available ? kPrivacyOff : kPrivacyUnavailable, answer.message);
      }
    }
  }

  // Restore.
  if (restore_requested_) {
    bool recovering = false;
    if (backend) {
      lock.unlock();
      backend->Recover();
      recovering = backend->IsRecovering();
      lock.lock();
      if (stopping_) return false;
    }
    if (recovering) {
      lock.unlock();
      backend->Wait(kActiveWaitMs);
      lock.lock();
      return !stopping_;
    }
    restore_requested_ = false;
    display_off_in_effect_ = false;
    bool recovered = true;
    if (backend) {
      lock.unlock();
      recovered = backend->IsRecovered();
      lock.lock();
      if (stopping_) return false;
    }
    if (!recovered) {
      restore_requested_ = true;
      enable_requested_ = false;
      if (status_.state != kPrivacyFailed) SetState(kPrivacyFailed, "Could not release every privacy resource");
    } else {
      status_.overlay_active = false;
      status_.input_blocked = false;
      if (!enable_requested_) {
        active = false;
        if (!pending_reason_.empty()) {
          SetState(kPrivacyFailed, pending_reason_);
        } else {
          SetState(kPrivacyOff, "Privacy screen is off");
        }
      }
    }
  }

  // Enable.
  if (enable_requested_ && !restore_requested_) {
    const bool display_off = text_.display_off;
    PrivacyAvailability answer;
    if (backend) {
      lock.unlock();
      answer = backend->Availability(display_off);
      lock.lock();
      if (stopping_) return false;
    }
    status_.supported = answer.available;
    status_.input_block_supported = answer.input_block_supported;
    if (!enable_requested_ || restore_requested_) return true;
    now = Now();
    if (!answer.available || (block_input_ && !answer.input_block_supported)) {
      FailLocked("Privacy screen unavailable: " + answer.message);
    } else if (capture_running_) {
      enable_requested_ = false;
      const PrivacyScreenText text = text_;
      display_off_in_effect_ = text.display_off;
      black_screen_in_effect_ = text.black_screen;
      enable_start_ms_ = now;
      first_ready_ms_.reset();
      const bool block_input = block_input_;
      std::string error;
      lock.unlock();
      const bool enabled = backend != nullptr && backend->Enable(block_input, text, error);
      lock.lock();
      if (stopping_) return false;
      if (enabled) {
        status_.overlay_active = true;
        status_.input_blocked = block_input;
        enable_time_ms_ = Now();
      } else {
        FailLocked(error);
      }
    } else if (!on_connection_ || now - enable_time_ms_ > kConnectionCaptureWaitMs) {
      FailLocked("No desktop capture available for privacy screen");
    }
  }

  // Text.
  if (text_dirty_ && backend) {
    PrivacyScreenText text = text_;
    // The mode cannot switch while the cover is up.
    if (status_.overlay_active && text.display_off != display_off_in_effect_) {
      text.display_off = display_off_in_effect_;
      text.black_screen = black_screen_in_effect_;
    }
    text_dirty_ = false;
    lock.unlock();
    backend->UpdateText(text);
    lock.lock();
    if (stopping_) return false;
  }

  // Poll.
  const bool held_before = active && !restore_requested_;
  PrivacyPollResult poll;
  if (backend) {
    lock.unlock();
    poll = backend->Poll();
    lock.lock();
    if (stopping_) return false;
  } else {
    poll.ready = true;
  }
  if (held_before && active && !restore_requested_) {
    if (poll.local_unlock && text_.allow_local_unlock) {
      ++status_.local_unlock_revision;
      on_connection_ = false;
      pending_reason_.clear();
      enable_requested_ = false;
      restore_requested_ = true;
      SetState(kPrivacyRestoring, "Local shortcut: restoring desktop and input");
    } else if (!poll.message.empty()) {
      FailLocked(poll.message);
    } else if (!enable_requested_ && status_.state == kPrivacyEnabling) {
      now = Now();
      if (display_off_in_effect_ && poll.ready && !first_ready_ms_) first_ready_ms_ = now;
      if (poll.ready && !display_off_in_effect_) {
        SetState(kPrivacyOn, "Privacy screen is on");
      } else if (poll.ready && display_off_in_effect_ &&
                 static_cast<int64_t>(last_isolated_frame_ms.load()) > enable_start_ms_) {
        BV_LOG_INFO("Privacy: isolated desktop frame confirmed");
        SetState(kPrivacyOn, "Privacy screen is on");
      } else if (first_ready_ms_ && now - *first_ready_ms_ > kIsolatedFrameWaitMs) {
        FailLocked("No captured frame from the isolated desktop");
      } else if (now - enable_time_ms_ > (display_off_in_effect_ ? kDisplayOffReadyMs : kCoverReadyMs)) {
        FailLocked("Privacy screen did not become ready");
      }
    }
  }

  // Wait.
  if (backend) {
    const uint32_t wait_ms = (active || restore_requested_) ? kActiveWaitMs : kIdleWaitMs;
    lock.unlock();
    backend->Wait(wait_ms);
    lock.lock();
  } else if (threaded_) {
    wake_.wait(lock, [&]() REQUIRES(mutex_) { return enable_requested_ || restore_requested_ || stopping_; });
  }
  return !stopping_;
}

}  // namespace brennvale
