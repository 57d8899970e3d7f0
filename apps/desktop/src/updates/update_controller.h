#pragma once

// Carries one in-app update from the user's confirmation to the hand-over to
// the update helper, and after the restart recognises how it ended. The UI
// tick calls ConfirmInstalledUpdate once and WaitForHelper on every refresh;
// the window handlers call CanInstall, Start and Cancel. Everything but the
// preparation job runs on the UI thread.
//
// Work folder files: "request.json", the package and the helper copy (ours);
// "ready" and "result.json" (the helper's); "commit" or "cancel" (ours, the
// helper's cue); "started" (the updated application's). "last-update" in the
// state folder names the work folder of an update handed over.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <string>

#include "updates/package_download.h"

namespace brennvale::updater {

// Test seams; the defaults are this build's settings and the real clock.
struct ControllerEnvironment {
  std::filesystem::path executable;  // empty: CurrentExecutablePath()
  std::filesystem::path supported_installation;  // empty: SupportedInstallationPath()
  std::string public_key = UpdatePublicKey();
  std::string current_version = CurrentVersion();
  DownloadHost download = DefaultDownloadHost();
  std::filesystem::path work_parent = "/tmp";
  std::function<std::chrono::steady_clock::time_point()> now;  // empty: steady_clock
};

inline constexpr std::chrono::seconds kHelperReadyLimit{300};

// Reads at most `limit` bytes; throws "Cannot read update metadata" or
// "Invalid update metadata size".
std::string ReadSmallFile(const std::filesystem::path& path, size_t limit);
// Creates or truncates the file and writes `text` (default permissions);
// throws "Cannot write update state".
void WriteStateFile(const std::filesystem::path& path, const std::string& text);

class Controller {
 public:
  enum class State : int32_t { Idle = 0, Preparing = 1, WaitingForHelper = 2, Committed = 3, Failed = 4 };

  explicit Controller(std::filesystem::path state_dir);
  Controller(std::filesystem::path state_dir, ControllerEnvironment environment);
  ~Controller();
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  void ConfirmInstalledUpdate() noexcept;
  bool CanInstall(const std::string& envelope) noexcept;
  void Start(const std::string& envelope) noexcept;
  // True exactly when this call handed the update over (state Committed).
  bool WaitForHelper() noexcept;
  void Cancel() noexcept;

  State state() const { return state_; }
  const std::string& message() const { return message_; }
  int32_t progress() const { return progress_.load(); }
  // The current update's work folder, once the job has yielded it.
  const std::filesystem::path& work_dir() const { return work_dir_; }

 private:
  // The outcome of an earlier update attempt, read once at construction.
  void ReadLastUpdate();
  std::filesystem::path Prepare(std::string envelope);
  std::filesystem::path Executable() const;
  std::chrono::steady_clock::time_point Now() const;
  bool Supported(const std::filesystem::path& executable) const;

  const ControllerEnvironment env_;
  std::filesystem::path state_dir_;
  std::filesystem::path work_dir_;
  State state_ = State::Idle;
  std::string message_;
  std::string cached_envelope_;
  bool cache_valid_ = false;
  bool cached_result_ = false;
  // Shared with the preparation job, which only stores progress and reads
  // the cancel flag.
  std::atomic<int32_t> progress_{0};
  std::atomic<bool> cancel_requested_{false};
  std::future<std::filesystem::path> job_;
  std::chrono::steady_clock::time_point helper_deadline_{};
};

}  // namespace brennvale::updater
