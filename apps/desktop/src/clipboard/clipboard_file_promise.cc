/*
 * Hands over files that are produced only once someone asks for them. Request runs the handler at
 * most once, Wait blocks until Fulfil delivers or Close ends the promise, and closing is final.
 * One mutex guards the shared state.
 */
#include "clipboard/clipboard_file_promise.h"

#include <filesystem>
#include <system_error>
#include <utility>

namespace brennvale::clipboard {

// Runs when the last shared owner lets go, so a reader keeps the staged files even after Close.
// The error_code overload reports failure without throwing from the destructor.
ClipboardFilePromise::Files::~Files() {
  if (staging_directory.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(staging_directory, ignored);
}

ClipboardFilePromise::ClipboardFilePromise(std::vector<OfferedFile> entries) : entries_(std::move(entries)) {}

void ClipboardFilePromise::SetRequestHandler(std::function<void()> handler) {
  std::lock_guard lock(mutex_);
  if (closed_ || requested_) return;
  request_handler_ = std::move(handler);
}

bool ClipboardFilePromise::Request() {
  std::function<void()> handler;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    if (requested_) return true;
    if (!request_handler_) return false;
    requested_ = true;
    handler = std::move(request_handler_);
    request_handler_ = nullptr;
  }
  // Called unlocked because the handler may call Fulfil or Close, which take the mutex. requested_
  // is already set, so such a Fulfil is accepted.
  handler();
  std::lock_guard lock(mutex_);
  return !closed_;
}

bool ClipboardFilePromise::IsOpen() const {
  std::lock_guard lock(mutex_);
  return !closed_;
}

std::shared_ptr<const ClipboardFilePromise::Files> ClipboardFilePromise::Wait() {
  if (!Request()) return nullptr;
  std::unique_lock lock(mutex_);
  // Testing state rather than the signal means a Fulfil that came before the wait is not missed.
  changed_.wait(lock, [&]() REQUIRES(mutex_) { return closed_ || files_ != nullptr; });
  return closed_ ? nullptr : files_;
}

void ClipboardFilePromise::Fulfil(std::shared_ptr<const Files> files) {
  {
    std::lock_guard lock(mutex_);
    if (!requested_ || closed_) return;
    files_ = std::move(files);
  }
  changed_.notify_all();
}

void ClipboardFilePromise::Close() {
  std::function<void()> handler;
  std::shared_ptr<const Files> files;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    handler = std::move(request_handler_);
    request_handler_ = nullptr;
    files = std::move(files_);
    files_ = nullptr;
  }
  changed_.notify_all();
  // The handler and the files are released outside the lock.
}

void ClipboardFilePromise::Fail() {
  {
    std::lock_guard lock(mutex_);
    // Set before Close so that a waiter woken with null already sees HasFailed() return true.
    failed_ = true;
  }
  Close();
}

bool ClipboardFilePromise::HasFailed() const {
  std::lock_guard lock(mutex_);
  return failed_;
}

}  // namespace brennvale::clipboard
