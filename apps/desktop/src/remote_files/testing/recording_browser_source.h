#pragma once

// A file browser source for the window's tests: it records what the window
// asks for and hands back the events and task records a test queues.

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "remote_files/file_browser_source.h"

namespace brennvale::testing {

class RecordingBrowserSource : public FileBrowserSource {
 public:
  struct ListCall {
    std::string path;
    bool local = false;
    uint32_t id = 0;
  };
  struct CopyCall {
    std::vector<std::string> paths;
    std::string destination;
    bool from_remote = false;
  };

  bool CanTransferWith(const std::string&) override { return usable; }
  uint64_t GenerationOf(const std::string&) override { return generation; }
  std::vector<FileBrowser::Event> TakeEvents(const std::string&) override { return std::exchange(events, {}); }
  uint32_t List(const std::string&, const std::string& path, bool local) override {
    lists.push_back({path, local, next_id});
    return next_id++;
  }
  void CloseListing(const std::string&, uint32_t id) override { closed.push_back(id); }
  bool StartBrowserCopy(const std::string&, const std::vector<std::string>& paths, const std::string& destination,
                        bool from_remote) override {
    copies.push_back({paths, destination, from_remote});
    return accept_copies;
  }
  std::vector<file_transfer::TransferRecord> BrowserTasks(const std::string&) override { return tasks; }
  void CancelBrowserTask(const std::string&, uint32_t id) override { cancelled.push_back(id); }

  // The id of the latest listing asked for a side with that path.
  uint32_t LastList(bool local) const {
    for (auto it = lists.rbegin(); it != lists.rend(); ++it) {
      if (it->local == local) return it->id;
    }
    return 0;
  }
  void Reply(uint32_t id, nlohmann::json message) { events.emplace_back(id, std::move(message)); }

  bool usable = true;
  uint64_t generation = 1;
  bool accept_copies = true;
  uint32_t next_id = 1;
  std::vector<FileBrowser::Event> events;
  std::vector<file_transfer::TransferRecord> tasks;
  std::vector<ListCall> lists;
  std::vector<uint32_t> closed;
  std::vector<CopyCall> copies;
  std::vector<uint32_t> cancelled;
};

}  // namespace brennvale::testing
