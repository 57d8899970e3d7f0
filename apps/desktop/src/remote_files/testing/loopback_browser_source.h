#pragma once

// A file browser source whose both sides list folders of this machine
// through the real browser service, for tests of the window that want real
// listings.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "remote_files/file_browser_source.h"

namespace brennvale::testing {

// Both sides listed on this machine by the real service: the remote pane's
// default folder is a second temporary tree. Copies and cancels are
// recorded; the task records are what the test sets.
class LoopbackSource : public FileBrowserSource {
 public:
  LoopbackSource(std::string local_home, std::string remote_home)
      : local_home_(std::move(local_home)), remote_home_(std::move(remote_home)) {}

  bool CanTransferWith(const std::string&) override { return true; }
  uint64_t GenerationOf(const std::string& peer) override { return browser_.GenerationOf(peer); }
  std::vector<FileBrowser::Event> TakeEvents(const std::string& peer) override { return browser_.TakeEvents(peer); }
  uint32_t List(const std::string& peer, const std::string& path, bool local) override {
    return browser_.List(peer, path.empty() ? (local ? local_home_ : remote_home_) : path, true);
  }
  void CloseListing(const std::string& peer, uint32_t id) override { browser_.CloseListing(peer, id); }
  bool StartBrowserCopy(const std::string&, const std::vector<std::string>& paths, const std::string& destination,
                        bool from_remote) override {
    copies.push_back({paths, destination, from_remote});
    return true;
  }
  std::vector<file_transfer::TransferRecord> BrowserTasks(const std::string&) override { return tasks; }
  void CancelBrowserTask(const std::string&, uint32_t id) override { cancelled.push_back(id); }

  struct Copy {
    std::vector<std::string> paths;
    std::string destination;
    bool from_remote = false;
  };
  std::vector<Copy> copies;
  std::vector<uint32_t> cancelled;
  std::vector<file_transfer::TransferRecord> tasks;

 private:
  const std::string local_home_;
  const std::string remote_home_;
  FileBrowser browser_{FileBrowser::Callbacks{}};
};

}  // namespace brennvale::testing
