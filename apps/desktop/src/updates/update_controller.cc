/*
 * Moves one update through a small state machine and talks to the helper process only through
 * files in a private work folder. Start launches Prepare on a second thread, which verifies,
 * downloads and launches the helper; WaitForHelper then polls from the UI thread, collects the
 * job's folder and writes the commit cue. The job touches only const settings and two atomics, so
 * state_ and message_ need no lock. The marker "last-update" outlives the process, letting the
 * constructor and ConfirmInstalledUpdate judge the outcome later.
 */
#include "updates/update_controller.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "base/unique_fd.h"
#include "updates/maintenance_status.h"
#include "updates/update_envelope.h"
#include "updates/update_helper.h"

namespace brennvale::updater {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr size_t kLastUpdateLimit = 32768;
constexpr size_t kJsonLimit = 65536;

// Looks at the link itself, so a dangling symlink counts as present; a path that cannot be
// examined counts as absent.
bool Exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

json ReadJson(const fs::path& path) { return json::parse(ReadSmallFile(path, kJsonLimit)); }

// Only a JSON true counts: a missing member, the number 1 or a document that is not an object all
// give false without throwing.
bool Succeeded(const json& result) {
  const auto it = result.find("success");
  return it != result.end() && it->is_boolean() && it->get<bool>();
}

std::string ErrorText(const json& result, const char* fallback) {
  const auto it = result.find("error");
  return it != result.end() ? it->get<std::string>() : fallback;
}

}  // namespace

std::string ReadSmallFile(const fs::path& path, size_t limit) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) throw std::runtime_error("Cannot read update metadata");
  std::string out;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd.Get(), buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error("Invalid update metadata size");
    if (n == 0) break;
    out.append(buffer, static_cast<size_t>(n));
    // Checked after each chunk, so an endless file costs at most the limit plus one buffer;
    // exactly `limit` bytes still pass.
    if (out.size() > limit) throw std::runtime_error("Invalid update metadata size");
  }
  return out;
}

void WriteStateFile(const fs::path& path, const std::string& text) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Closing first flushes the buffer, so the one check below covers a failed open, write or flush.
  file.close();
  if (!file) throw std::runtime_error("Cannot write update state");
}

// The default environment is made in place: a temporary one handed over
// would be one more object to construct and unwind.
Controller::Controller(fs::path state_dir) : state_dir_(std::move(state_dir)) { ReadLastUpdate(); }

Controller::Controller(fs::path state_dir, ControllerEnvironment environment)
    : env_(std::move(environment)), state_dir_(std::move(state_dir)) {
  ReadLastUpdate();
}

void Controller::ReadLastUpdate() {
  try {
    const fs::path work = ReadSmallFile(state_dir_ / "last-update", kLastUpdateLimit);
    const fs::path result = work / "result.json";
    if (!Exists(result)) {
      state_ = State::Failed;
      message_ = "The previous update was interrupted. Download and retry.\n" + work.string();
      return;
    }
    const json parsed = ReadJson(result);
    if (Succeeded(parsed)) {
      // Only the updated application's own start removes the marker.
      if (Exists(work / "started")) fs::remove(state_dir_ / "last-update");
    } else {
      // Fetched before state_ changes: an "error" that is not a string throws here and leaves the
      // controller Idle.
      const std::string error = ErrorText(parsed, "Update did not complete");
      state_ = State::Failed;
      message_ = error + "\n" + work.string();
    }
  } catch (const std::exception&) {
    // An unreadable record of the last update is no reason not to start.
  }
}

Controller::~Controller() {
  // The flag must be set before get() below, which blocks until the job ends. A job that still
  // succeeds has launched a helper nobody will commit, so its folder gets the cancel file. After a
  // hand-over job_ is no longer valid and nothing is written.
  Cancel();
  if (job_.valid()) {
    try {
      const fs::path work = job_.get();
      WriteStateFile(work / "cancel", "cancel\n");
    } catch (const std::exception&) {
    }
  }
}

fs::path Controller::Executable() const {
  return env_.executable.empty() ? CurrentExecutablePath() : env_.executable;
}

std::chrono::steady_clock::time_point Controller::Now() const {
  return env_.now ? env_.now() : std::chrono::steady_clock::now();
}

bool Controller::Supported(const fs::path& executable) const {
  return IsSupportedInstallation(executable, env_.supported_installation.empty() ? SupportedInstallationPath()
                                                                                 : env_.supported_installation);
}

void Controller::ConfirmInstalledUpdate() noexcept {
  try {
    const fs::path work = ReadSmallFile(state_dir_ / "last-update", kLastUpdateLimit);
    if (!Succeeded(ReadJson(work / "result.json"))) return;
    const std::string envelope = ReadJson(work / "request.json").at("envelope").get<std::string>();
    // Version 0.0.0: any valid package passes the "newer" rule; only which
    // package it was matters here.
    const fs::path exe = Executable();
    const Artifact artifact = VerifyEnvelope(envelope, env_.public_key, CurrentPlatform(exe.string()), "0.0.0");
    // Envelope versions carry no prefix, so a running "v1.8.0" is compared as "1.8.0".
    std::string running = env_.current_version;
    if (!running.empty() && running[0] == 'v') running.erase(0, 1);
    if (artifact.version != running) return;
    // Written before the marker goes: if the removal fails, the next construction finds "started"
    // and removes the marker itself.
    WriteStateFile(work / "started", "started\n");
    fs::remove(state_dir_ / "last-update");
  } catch (const std::exception&) {
  }
}

bool Controller::CanInstall(const std::string& envelope) noexcept {
  if (cache_valid_ && cached_envelope_ == envelope) return cached_result_;
  try {
    // The refusal is stored before the checks, so an early return or an exception leaves false
    // cached for this text. cache_valid_ keeps an empty envelope from matching the initial empty
    // cache.
    cache_valid_ = true;
    cached_envelope_ = envelope;
    cached_result_ = false;
    const fs::path exe = Executable();
    if (!Supported(exe)) return false;
    VerifyEnvelope(envelope, env_.public_key, CurrentPlatform(exe.string()), env_.current_version);
    cached_result_ = true;
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void Controller::Start(const std::string& envelope) noexcept {
  if (state_ == State::Preparing || state_ == State::WaitingForHelper || state_ == State::Committed) return;
  message_.clear();
  progress_.store(0);
  // Both atomics are reset before the job exists; doing it later could erase a cancel or progress
  // of the new run.
  cancel_requested_.store(false);
  state_ = State::Preparing;
  try {
    job_ = std::async(std::launch::async, [this, copy = envelope] { return Prepare(copy); });
  } catch (const std::exception& e) {
    message_ = e.what();
    state_ = State::Failed;
  }
}

fs::path Controller::Prepare(std::string envelope) {
  const fs::path exe = Executable();
  if (!Supported(exe)) throw std::runtime_error("Unsupported installation");
  const Artifact artifact =
      VerifyEnvelope(envelope, env_.public_key, CurrentPlatform(exe.string()), env_.current_version);
  // Made only after the envelope is verified, so a refused update leaves no folder behind.
  const fs::path work = CreatePrivateWorkDirectory(env_.work_parent);
  const std::string request =
      json{{"application", exe.string()}, {"envelope", envelope}, {"restart_arguments", RestartArguments()}}.dump();
  WriteStateFile(work / "request.json", request);
  // The file name passed every rule of the signed envelope; it is a plain
  // name inside our work folder, never a path of its own.
  const fs::path package = work / artifact.filename;
  DownloadPackage(artifact, package, progress_, cancel_requested_, env_.download);
  try {
    // Catches a cancel that came as the download finished, before any helper runs.
    if (cancel_requested_.load()) throw std::runtime_error("Update cancelled");
    const fs::path helper = CopyHelper(HelperPath(exe), work);
    LaunchHelper(helper, {"--coordinate", work.string()});
  } catch (...) {
    // A whole package left in the temporary folder would stay there for
    // every failed or cancelled try, and a retry downloads it again anyway.
    std::error_code ignored;
    fs::remove(package, ignored);
    throw;
  }
  return work;
}

bool Controller::WaitForHelper() noexcept {
  try {
    if (state_ == State::Preparing) {
      if (!job_.valid()) return false;
      // A zero wait only polls, so a UI refresh does not block on the download.
      if (job_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return false;
      work_dir_ = job_.get();
      // The limit runs from the refresh that collects the job, not from the helper's launch. The
      // same call then goes on to look for the helper's answer.
      helper_deadline_ = Now() + kHelperReadyLimit;
      state_ = State::WaitingForHelper;
    }
    if (state_ != State::WaitingForHelper) return false;
    if (cancel_requested_.load()) throw std::runtime_error("Update cancelled");
    const fs::path result = work_dir_ / "result.json";
    if (Exists(result)) throw std::runtime_error(ErrorText(ReadJson(result), "Update preparation failed"));
    if (Exists(work_dir_ / "ready")) {
      // The marker comes before the cue: once the helper sees "commit" it may install and restart
      // the application, which needs the marker to find this folder. If this write fails, no cue
      // is given.
      WriteStateFile(state_dir_ / "last-update", work_dir_.string());
      WriteStateFile(work_dir_ / "commit", "install\n");
      state_ = State::Committed;
      return true;
    }
    // Reaching the deadline already counts as late: collected at 1000 s, the helper is still
    // awaited at 1299 s and given up at 1300 s.
    if (Now() < helper_deadline_) return false;
    throw std::runtime_error("Update helper did not become ready");
  } catch (const std::exception& e) {
    // Read before Cancel(), which sets the same flag and would make every failure look like the
    // user's cancel.
    const bool cancelled = cancel_requested_.load();
    if (state_ == State::WaitingForHelper) Cancel();
    message_ = cancelled ? std::string() : std::string(e.what());
    state_ = cancelled ? State::Idle : State::Failed;
    return false;
  }
}

void Controller::Cancel() noexcept {
  cancel_requested_.store(true);
  // While Preparing, the flag alone stops the job; once Committed, no cancel file may follow the
  // commit. state_ stays as it is until the next WaitForHelper turns it to Idle.
  if (state_ != State::WaitingForHelper || work_dir_.empty()) return;
  try {
    WriteStateFile(work_dir_ / "cancel", "cancel\n");
  } catch (const std::exception&) {
  }
}

}  // namespace brennvale::updater
