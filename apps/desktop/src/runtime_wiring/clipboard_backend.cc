#include "runtime_wiring/clipboard_backend.h"

#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "clipboard/clipboard_controller.h"
#include "logging/app_logger.h"
#include "platform/linux/clipboard/x11_clipboard.h"
#include "platform/linux/clipboard/x11_file_paste.h"
#include "runtime/gui_runtime.h"

namespace brennvale {
namespace runtime_wiring {
namespace {

using clipboard::ClipboardPeers;
using clipboard::LocalClipboard;

class X11LocalClipboard : public LocalClipboard {
 public:
  X11LocalClipboard(X11Clipboard& x11, X11FilePaste& paste) : x11_(x11), paste_(paste) {}
  int64_t ChangeCount() override { return x11_.ChangeCount(); }
  bool HasText() override { return x11_.HasText(); }
  std::optional<std::string> GetText() override { return x11_.GetText(); }
  bool SetText(const std::string& text) override { return x11_.SetText(text); }
  bool SetSecretText(const std::string& text) override { return x11_.SetSecretText(text); }
  std::string LastError() override { return x11_.LastError(); }
  std::optional<std::vector<std::string>> GetFiles(size_t limit) override { return x11_.GetFiles(limit); }
  bool PublishFiles(const std::shared_ptr<clipboard::ClipboardFilePromise>& promise, int* reason) override {
    return paste_.Publish(promise, reason);
  }
  void WithdrawFiles() override { paste_.Withdraw(); }
  bool ShowsFiles(const std::shared_ptr<clipboard::ClipboardFilePromise>& promise) override {
    return paste_.IsShown(promise);
  }

 private:
  X11Clipboard& x11_;
  X11FilePaste& paste_;
};

// What the controller sees of the runtime's sessions and controllers.
class RuntimePeers : public ClipboardPeers {
 public:
  void Attach(GuiRuntime& runtime) { runtime_ = &runtime; }

  std::vector<Viewer> Viewers() override {
    std::vector<Viewer> out;
    if (!runtime_) return out;
    const std::string target = runtime_->KeyboardTarget();
    const std::string last_target = runtime_->LastKeyboardTarget();
    for (const std::shared_ptr<GuiRuntime::RemoteSession>& s : runtime_->RemoteSessions()) {
      Viewer v;
      v.remote_id = s->remote_id;
      v.device_id = s->device_key;
      v.active = s->status.load() == 1 && !s->closing.load() && s->peer.load() != nullptr;
      v.clipboard_enabled = s->clipboard_allowed.load();
      v.candidate = s->remote_id == target && s->window_shown.load() && !s->view_only.load();
      v.window = s->window_shown.load();
      v.last_target = s->remote_id == last_target && !s->view_only.load();
      out.push_back(std::move(v));
    }
    return out;
  }

  std::vector<std::string> SetDeviceClipboard(const std::string& device_id, bool enabled) override {
    std::vector<std::string> ids;
    if (!runtime_) return ids;
    for (const std::shared_ptr<GuiRuntime::RemoteSession>& s : runtime_->RemoteSessions()) {
      if (s->device_key != device_id) continue;
      s->clipboard_allowed.store(enabled);
      ids.push_back(s->remote_id);
    }
    return ids;
  }

  std::vector<std::string> ActiveControllers() override {
    return runtime_ ? static_cast<const GuiRuntime*>(runtime_)->ActiveControllers() : std::vector<std::string>{};
  }
  bool IsActiveController(const std::string& id) override { return runtime_ && runtime_->IsActiveController(id); }

  bool IsCurrentControllerHandler(const std::string& id, const void* handler) override {
    if (!runtime_) return false;
    const std::shared_ptr<PeerEventHandler> current = runtime_->FindPeerHandler(id);
    return current && current.get() == handler && current->IsDataAllowed();
  }

  bool HasHandler(const std::string& id, bool viewer) override { return Handler(id, viewer) != nullptr; }

  bool SupportsChunks(const std::string& id, bool viewer) override {
    const std::shared_ptr<PeerEventHandler> handler = Handler(id, viewer);
    if (!handler) return false;
    std::lock_guard lock(handler->clipboard_lock);
    auto it = handler->clipboard_assemblies.find(id);
    return it != handler->clipboard_assemblies.end() && it->second && it->second->accepts_chunked_text;
  }

  int SendToViewerPeer(const std::string& id, std::string_view bytes) override {
    return runtime_ ? runtime_->SendSessionData(id, bytes.data(), bytes.size(), "clipboard") : -1;
  }
  int SendControllerData(const std::string& id, std::string_view bytes, const char* label) override {
    return runtime_ ? runtime_->SendControllerData(id, bytes.data(), bytes.size(), label) : -1;
  }

  FilePeer CurrentFilePeer(const std::string& id) override {
    if (!runtime_) return {};
    if (const std::shared_ptr<GuiRuntime::RemoteSession> session = runtime_->FindRemoteSession(id)) {
      const std::shared_ptr<PeerEventHandler> handler = session->handler;
      if (session->closing.load() || !handler || !handler->IsDataAllowed()) return {};
      return {handler, true};
    }
    const std::shared_ptr<PeerEventHandler> handler = runtime_->FindPeerHandler(id);
    if (!handler || !handler->IsDataAllowed()) return {};
    return {handler, false};
  }
  int SendFileData(const std::string& id, bool controller_side, std::string_view bytes) override {
    if (!runtime_) return -1;
    if (controller_side) return runtime_->SendSessionData(id, bytes.data(), bytes.size(), "clipboard_files");
    return runtime_->SendControllerData(id, bytes.data(), bytes.size(), "clipboard_files");
  }

 private:
  std::shared_ptr<PeerEventHandler> Handler(const std::string& id, bool viewer) {
    if (!runtime_) return nullptr;
    if (!viewer) return runtime_->FindPeerHandler(id);
    const std::shared_ptr<GuiRuntime::RemoteSession> session = runtime_->FindRemoteSession(id);
    return session ? session->handler : nullptr;
  }

  GuiRuntime* runtime_ = nullptr;
};

std::span<const uint8_t> Bytes(const char* data, size_t size) {
  return {reinterpret_cast<const uint8_t*>(data), data ? size : 0};
}

class ClipboardSync : public runtime::ClipboardController {
 public:
  ClipboardSync() : paste_(x11_, {}), local_(x11_, paste_), controller_(local_, peers_) {}
  ~ClipboardSync() override { Shutdown(); }

  void Attach(GuiRuntime& runtime) override {
    runtime_ = &runtime;
    peers_.Attach(runtime);
  }

  void Tick() override {
    if (!runtime_ || shut_down_) return;
    const bool wanted = runtime_->Config() && runtime_->Config()->IsClipboardSyncEnabled();
    if (!opened_) {
      opened_ = true;
      std::string error;
      if (!x11_.Open(&error)) BV_LOG_WARN("Clipboard sharing is unavailable: {}", error);
      // Without an X clipboard the controller stays off and drops every frame.
      controller_.Start(wanted && x11_.is_open());
      return;
    }
    if (!x11_.is_open()) return;
    // Changes already queued count before sharing starts: read after the
    // switch, they would offer what was copied while it was off.
    const X11Clipboard::Changes changes = x11_.Poll();
    paste_.Poll();
    if (wanted != controller_.sync_on()) controller_.SetEnabled(wanted);
    controller_.HandleLocalUpdate(changes.other ? 2 : changes.own ? 1 : 0);
    controller_.ProcessMainThreadWork();
  }
  void OfferLocalClipboard() override {
    if (runtime_ && !shut_down_ && opened_ && x11_.is_open()) controller_.HandleLocalUpdate(1);
  }

  void ReceiveNativeText(const char* data, size_t size, const std::string& peer, PeerEventHandler* handler) override {
    const std::shared_ptr<GuiRuntime::RemoteSession> session = runtime_ ? runtime_->FindRemoteSession(peer) : nullptr;
    const bool viewer = session && session->handler.get() == handler;
    controller_.ReceiveNativeText(Bytes(data, size), peer, handler, viewer);
  }
  void ReceiveWebFrame(const char* data, size_t size, const std::string& peer, PeerEventHandler* handler) override {
    controller_.ReceiveWeb(Bytes(data, size), peer, handler);
  }
  void ReceiveFileFrame(const char* data, size_t size, const std::string& peer, PeerEventHandler* handler) override {
    controller_.ReceiveFileMessage(Bytes(data, size), peer, handler);
  }
  void SetPeerFileSupport(const std::string& peer, PeerEventHandler* handler, bool supported) override {
    controller_.SetFileSupport(peer, handler, supported);
  }
  void ForgetPeer(const std::string& peer) override { controller_.ForgetPeer(peer); }
  void DropPeerFiles(const std::string& peer) override {
    if (!shut_down_) controller_.DropPeerFiles(peer);
  }
  void SetDeviceEnabled(const std::string& device_key, bool enabled) override {
    if (!shut_down_) controller_.SetDeviceEnabled(device_key, enabled);
  }
  bool SetLocalText(const std::string& text, bool share, bool secret) override {
    if (shut_down_) return false;
    if (!opened_) Tick();
    if (!x11_.is_open()) return false;
    // A shared copy is offered to peers by the next poll, as any copy is.
    if (share) return secret ? local_.SetSecretText(text) : local_.SetText(text);
    return controller_.SetLocalTextWithoutSync(text, secret);
  }
  void Shutdown() override {
    shut_down_ = true;
    controller_.Shutdown();
  }
  clipboard::ClipboardController* notices() override { return &controller_; }

 private:
  GuiRuntime* runtime_ = nullptr;
  X11Clipboard x11_;
  X11FilePaste paste_;
  X11LocalClipboard local_;
  RuntimePeers peers_;
  clipboard::ClipboardController controller_;
  bool opened_ = false;     // main thread
  bool shut_down_ = false;  // main thread
};

}  // namespace
}  // namespace runtime_wiring

std::unique_ptr<runtime::ClipboardController> MakeClipboardSync() {
  return std::make_unique<runtime_wiring::ClipboardSync>();
}

}  // namespace brennvale
