/*
 * Wraps an engine session in its receiving role and connects it to a target folder and two
 * callbacks. Feedback bytes from the session are decoded in RelayAck and passed on as a
 * FileTransferAck, while receive states go straight to the progress callback.
 */
#include "file_transfer/file_receiver.h"

#include <cstdlib>
#include <system_error>

#include "logging/app_logger.h"

namespace brennvale {

// A folder that cannot be created is logged, and its path is still returned.
std::filesystem::path GetDefaultDesktopPath() {
  const char* home = std::getenv("HOME");
  if (home == nullptr) return {};
  std::filesystem::path desktop = std::filesystem::path(home) / "Desktop";
  std::error_code error;
  std::filesystem::create_directories(desktop, error);
  if (error) BV_LOG_ERROR("FileReceiver: failed to create desktop directory: {}", error.message());
  return desktop;
}

namespace {
file_transfer::Session::Options ReceiverOptions(bool expected_only) {
  file_transfer::Session::Options options;
  options.expected_only = expected_only;
  return options;
}
}  // namespace

// The session is the last member, so the callbacks its lambdas use are built before it and
// destroyed after it.
FileReceiver::FileReceiver(const std::filesystem::path& folder, bool expected_only)
    : directory_(folder),
      session([this](const std::string&, const uint8_t* bytes, size_t size) { return RelayAck(bytes, size); },
              nullptr, ReceiverOptions(expected_only),
              [this](const file_transfer::ReceiveState& state) {
                if (progress_callback_) progress_callback_(state);
              }) {
  session.SetReceiveDirectory(folder);
}

FileReceiver::FileReceiver() : FileReceiver(GetDefaultDesktopPath()) {}

std::filesystem::path FileReceiver::Directory() const {
  std::lock_guard lock(mutex_);
  return directory_;
}

void FileReceiver::SetDirectory(const std::filesystem::path& folder) {
  // Held over both writes so that directory_ and the session's folder agree.
  std::lock_guard lock(mutex_);
  directory_ = folder;
  session.SetReceiveDirectory(folder);
}

int FileReceiver::RelayAck(const uint8_t* bytes, size_t size) {
  // Without a callback the result is 0, not an error.
  if (!ack_callback_) return 0;
  file_transfer::FeedbackRecord record;
  if (!file_transfer::DecodeFeedback(bytes, size, &record)) return 0;
  return ack_callback_(FileTransferAck{record.id, record.received, record.total, record.status});
}

}  // namespace brennvale
