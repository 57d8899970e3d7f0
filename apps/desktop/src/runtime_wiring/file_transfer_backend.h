#pragma once

// The runtime's file-transfer seam backed by the real manager: received
// "file", "file_feedback" and file browser frames go to it, and it reaches
// the peers of the live sessions through the runtime (the server peer for
// controllers of this host, a remote session's own peer for its host).

#include <filesystem>
#include <memory>
#include <string>

#include "file_transfer/file_transfer_manager.h"
#include "runtime/runtime_services.h"

namespace brennvale {

class GuiRuntime;

// The peers of a GuiRuntime as the manager sees them. Handlers are only
// compared by address here; a frame goes out through the handler found
// again for the peer, so a replaced handler is never entered.
class RuntimeTransferPeers : public TransferPeers {
 public:
  explicit RuntimeTransferPeers(GuiRuntime& runtime) : runtime_(runtime) {}

  PeerEventHandler* CurrentHandler(const std::string& peer) override;
  bool IsUsable(const std::string& peer) override;
  bool ControlsPeer(const std::string& peer) override;
  int SendFrame(PeerEventHandler* handler, const std::string& peer, const std::string& label, const uint8_t* data,
                size_t size) override;
  std::string SavePath() override;

 private:
  GuiRuntime& runtime_;
};

class FileTransferBackend : public runtime::FileTransferManager {
 public:
  struct Options {
    // Where received files go without the setting; empty: the desktop.
    std::filesystem::path default_folder;
  };

  FileTransferBackend() : FileTransferBackend(Options{}) {}
  explicit FileTransferBackend(Options options) : options_(std::move(options)) {}

  void Attach(GuiRuntime& runtime) override;
  void ReceiveFileData(const char* data, size_t size, PeerEventHandler* handler, const std::string& peer) override;
  void ReceiveFileFeedback(const char* data, size_t size, PeerEventHandler* handler,
                           const std::string& peer) override;
  bool HandleBrowserMessage(const char* data, size_t size, PeerEventHandler* handler,
                            const std::string& peer) override;
  void SetPeerCapabilities(PeerEventHandler* handler, const std::string& peer, bool file_browser,
                           uint32_t platform) override;
  void CancelPeer(const PeerEventHandler* handler, const std::string& peer) override;
  void ReopenPeer(const PeerEventHandler* handler, const std::string& peer) override;
  void Tick() override;
  void Shutdown() override;

  // The manager the user interface drives; null until attached. Attach runs
  // while the runtime is built, before any peer exists, so the pointer does
  // not change while callbacks can arrive.
  brennvale::FileTransferManager* manager() { return manager_.get(); }

 private:
  const Options options_;
  // The peers outlive the manager, whose threads call them until it stopped.
  std::unique_ptr<RuntimeTransferPeers> peers_;
  std::unique_ptr<brennvale::FileTransferManager> manager_;
};

}  // namespace brennvale
