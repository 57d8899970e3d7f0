/*
 * Declares the calls a file browser window makes, each addressed by a peer string, as an abstract
 * class, and implements them by plain forwarding. Listings, their events and the generation number
 * go to the manager's browser service, while the transfer check, copies and their tasks go to the
 * manager itself. The forwarding class keeps no state besides its reference to the manager, so
 * results and any ordering between calls are those of the manager and its service.
 */
#pragma once

// What the file browser window uses of the file transfer manager and its
// browser service, as one seam: the manager in the application, a
// recording stand-in in the window's tests.

#include <cstdint>
#include <string>
#include <vector>

#include "file_browser/file_browser.h"
#include "file_transfer/file_transfer_manager.h"

namespace brennvale {

class FileBrowserSource {
 public:
  // Virtual, so that deleting an implementation through a pointer to this class runs its own
  // destructor.
  virtual ~FileBrowserSource() = default;

  virtual bool CanTransferWith(const std::string& peer) = 0;
  virtual uint64_t GenerationOf(const std::string& peer) = 0;
  virtual std::vector<FileBrowser::Event> TakeEvents(const std::string& peer) = 0;
  virtual uint32_t List(const std::string& peer, const std::string& path, bool local) = 0;
  virtual void CloseListing(const std::string& peer, uint32_t listing_id) = 0;
  // `from_remote` gives the direction of the copy, so it also decides which side `paths` and
  // `destination` belong to.
  virtual bool StartBrowserCopy(const std::string& peer, const std::vector<std::string>& paths,
                                const std::string& destination, bool from_remote) = 0;
  virtual std::vector<file_transfer::TransferRecord> BrowserTasks(const std::string& peer) = 0;
  virtual void CancelBrowserTask(const std::string& peer, uint32_t id) = 0;
};

// The manager as the window's source; the manager outlives the source.
class ManagerBrowserSource : public FileBrowserSource {
 public:
  // Binds the reference without copying the manager or taking ownership.
  explicit ManagerBrowserSource(FileTransferManager& manager) : manager_(manager) {}

  bool CanTransferWith(const std::string& peer) override { return manager_.CanTransferWith(peer); }
  // The service is asked for on each call and not kept, so this class holds no second reference
  // whose lifetime would need care.
  uint64_t GenerationOf(const std::string& peer) override { return manager_.browser().GenerationOf(peer); }
  std::vector<FileBrowser::Event> TakeEvents(const std::string& peer) override {
    return manager_.browser().TakeEvents(peer);
  }
  uint32_t List(const std::string& peer, const std::string& path, bool local) override {
    return manager_.browser().List(peer, path, local);
  }
  void CloseListing(const std::string& peer, uint32_t listing_id) override {
    manager_.browser().CloseListing(peer, listing_id);
  }
  bool StartBrowserCopy(const std::string& peer, const std::vector<std::string>& paths,
                        const std::string& destination, bool from_remote) override {
    return manager_.StartBrowserCopy(peer, paths, destination, from_remote);
  }
  std::vector<file_transfer::TransferRecord> BrowserTasks(const std::string& peer) override {
    return manager_.BrowserTasks(peer);
  }
  void CancelBrowserTask(const std::string& peer, uint32_t id) override { manager_.CancelBrowserTask(peer, id); }

 private:
  // Not owned. Being a reference, it cannot be null or pointed at another manager later.
  FileTransferManager& manager_;
};

}  // namespace brennvale
