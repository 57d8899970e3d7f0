#include "runtime_wiring/file_transfer_backend.h"

#include <utility>

#include "platform/linux/automation/drop_folder.h"
#include "runtime/gui_runtime.h"

namespace brennvale {

PeerEventHandler* RuntimeTransferPeers::CurrentHandler(const std::string& peer) {
  if (std::shared_ptr<GuiRuntime::RemoteSession> session = runtime_.FindRemoteSession(peer)) {
    return session->handler.get();
  }
  return runtime_.FindPeerHandler(peer).get();
}

bool RuntimeTransferPeers::IsUsable(const std::string& peer) {
  if (runtime_.QuitRequested()) return false;
  if (std::shared_ptr<GuiRuntime::RemoteSession> session = runtime_.FindRemoteSession(peer)) {
    return session->handler && session->handler->IsDataAllowed() && !session->closing.load() &&
           session->clipboard_allowed.load() && session->connected.load();
  }
  std::shared_ptr<PeerEventHandler> handler = runtime_.FindPeerHandler(peer);
  return handler && handler->IsDataAllowed() && runtime_.IsActiveController(peer);
}

bool RuntimeTransferPeers::ControlsPeer(const std::string& peer) { return runtime_.FindRemoteSession(peer) != nullptr; }

int RuntimeTransferPeers::SendFrame(PeerEventHandler* handler, const std::string& peer, const std::string& label,
                                    const uint8_t* data, size_t size) {
  if (handler == nullptr || data == nullptr || size == 0) return -1;
  const char* bytes = reinterpret_cast<const char*>(data);
  if (std::shared_ptr<GuiRuntime::RemoteSession> session = runtime_.FindRemoteSession(peer)) {
    // The host of a session of ours: that session's own peer. Its close
    // shuts the gate before it takes the peer away.
    PeerEventHandler* own = session->handler.get();
    if (own != handler) return -1;
    CallbackGate::Guard guard = own->gate.Enter();
    if (!guard || !own->IsDataAllowed() || session->closing.load()) return -1;
    SorvanePeer* connection = session->peer.load();
    if (connection == nullptr) return -1;
    const std::string remote = own->RemoteUserId(peer);
    return SorvaneSendReliableDataFrameToPeer(connection, bytes, size, label.c_str(), remote.data(), remote.size());
  }
  // A controller of this host: the server peer, inside its handler's gate.
  return runtime_.WithControllerPeer(
      peer,
      [&](SorvanePeer* connection, const std::string& remote) {
        // The server peer may have been replaced since the manager chose
        // this handler; its frames never go to the new one's controllers.
        if (runtime_.FindPeerHandler(peer).get() != handler) return -1;
        return SorvaneSendReliableDataFrameToPeer(connection, bytes, size, label.c_str(), remote.data(),
                                                  remote.size());
      },
      true);
}

std::string RuntimeTransferPeers::SavePath() {
  ConfigCenter* config = runtime_.Config();
  return config ? config->GetFileTransferSavePath() : std::string();
}

void FileTransferBackend::Attach(GuiRuntime& runtime) {
  if (manager_) return;
  peers_ = std::make_unique<RuntimeTransferPeers>(runtime);
  brennvale::FileTransferManager::Options options;
  options.default_folder = options_.default_folder;
  // A controller's files dropped at a point of this desktop go to the folder there.
  options.directory_at_point = [](int x, int y) { return FinderDropDirectoryAt(x, y); };
  manager_ = std::make_unique<brennvale::FileTransferManager>(*peers_, std::move(options));
}

void FileTransferBackend::ReceiveFileData(const char* data, size_t size, PeerEventHandler* handler,
                                          const std::string& peer) {
  if (manager_ && data) manager_->HandleFileData(reinterpret_cast<const uint8_t*>(data), size, handler, peer);
}

void FileTransferBackend::ReceiveFileFeedback(const char* data, size_t size, PeerEventHandler* handler,
                                              const std::string& peer) {
  if (manager_ && data) manager_->HandleFeedback(reinterpret_cast<const uint8_t*>(data), size, handler, peer);
}

bool FileTransferBackend::HandleBrowserMessage(const char* data, size_t size, PeerEventHandler* handler,
                                               const std::string& peer) {
  return manager_ && data &&
         manager_->HandleBrowserMessage(reinterpret_cast<const uint8_t*>(data), size, handler, peer);
}

void FileTransferBackend::SetPeerCapabilities(PeerEventHandler* handler, const std::string& peer, bool file_browser,
                                              uint32_t platform) {
  if (!manager_) return;
  // The announced codes are the browser's; anything newer is unknown.
  const HostPlatform known = platform <= static_cast<uint32_t>(HostPlatform::HarmonyOS)
                                 ? static_cast<HostPlatform>(platform)
                                 : HostPlatform::Unknown;
  manager_->RegisterPeerInfo(handler, peer, file_browser, known);
}

// The manager keys its tables by the handler's address and never calls
// through it, so the runtime's const view of the handler is enough.
void FileTransferBackend::CancelPeer(const PeerEventHandler* handler, const std::string& peer) {
  if (manager_) manager_->CancelPeer(const_cast<PeerEventHandler*>(handler), peer);
}

void FileTransferBackend::ReopenPeer(const PeerEventHandler* handler, const std::string& peer) {
  if (manager_) manager_->ReopenPeer(const_cast<PeerEventHandler*>(handler), peer);
}

void FileTransferBackend::Tick() {
  if (manager_) manager_->PollReceivers();
}

void FileTransferBackend::Shutdown() {
  if (manager_) manager_->Stop();
}

}  // namespace brennvale
