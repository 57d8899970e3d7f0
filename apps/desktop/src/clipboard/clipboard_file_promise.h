#pragma once

// The hand-over between the clipboard file receiver and the paste: the
// receiver makes a promise for an offer and fulfils it with the received
// files; a paste requests them (which starts the transfer the first time)
// and waits until they are there or the promise is closed. Any thread.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "clipboard/clipboard_file_messages.h"
#include "thread_annotations/thread_annotations.h"

namespace brennvale::clipboard {

class ClipboardFilePromise {
 public:
  // The received files in offer order, in their staging directory; the
  // directory goes, with everything in it, when the last holder lets go.
  struct Files {
    std::string staging_directory;
    std::vector<std::string> paths;
    Files() = default;
    Files(const Files&) = delete;
    Files& operator=(const Files&) = delete;
    ~Files();
  };

  explicit ClipboardFilePromise(std::vector<OfferedFile> entries);

  const std::vector<OfferedFile>& entries() const { return entries_; }

  // Only while neither closed nor requested.
  void SetRequestHandler(std::function<void()> handler);
  // Runs the handler once; true unless closed (also when closed meanwhile).
  bool Request();
  bool IsOpen() const;
  // Request, then block until the files are there; empty when the promise
  // closes first.
  std::shared_ptr<const Files> Wait();
  // Only once requested and while open.
  void Fulfil(std::shared_ptr<const Files> files);
  void Close();
  void Fail();
  bool HasFailed() const;

 private:
  const std::vector<OfferedFile> entries_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::function<void()> request_handler_ GUARDED_BY(mutex_);
  std::shared_ptr<const Files> files_ GUARDED_BY(mutex_);
  bool requested_ GUARDED_BY(mutex_) = false;
  bool closed_ GUARDED_BY(mutex_) = false;
  bool failed_ GUARDED_BY(mutex_) = false;
};

}  // namespace brennvale::clipboard
