#pragma once

// The user data of every peer the application creates in the media library.
// Each library callback enters the handler's gate first; a closed gate makes
// it a no-op, and a peer is destroyed only after its gate was closed and
// drained, so no callback runs on a destroyed peer or a freed handler.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "rtc/sorvane.h"
#include "runtime/callback_gate.h"
#include "runtime/device_login.h"
#include "thread_annotations/thread_annotations.h"

namespace brennvale {

class GuiRuntime;
namespace runtime {
class Thumbnail;
}  // namespace runtime
namespace lan {
struct Session;
}  // namespace lan

// What the clipboard side keeps per remote peer of a handler.
struct ClipboardAssembly {
  bool accepts_chunked_text = false;
};

class PeerEventHandler {
 public:
  PeerEventHandler(GuiRuntime* runtime, std::shared_ptr<runtime::Thumbnail> history_store);
  PeerEventHandler(const PeerEventHandler&) = delete;
  PeerEventHandler& operator=(const PeerEventHandler&) = delete;

  GuiRuntime* runtime() const { return runtime_; }
  const std::shared_ptr<runtime::Thumbnail>& history_store() const { return history_store_; }

  // Whether data may be exchanged with the handler's peer now.
  bool IsDataAllowed() const;
  // The key under which the runtime files the peer a callback reports.
  std::string RuntimePeerId(const std::string& user_id) const;
  // The ID under which the library knows the remote peer when sending.
  std::string RemoteUserId(const std::string& peer_id) const;

  // The recent-connection history key of a peer, empty when it is not
  // remembered.
  std::string HistoryKey(const std::string& user_id) const;
  // Files a controller that connected for the incoming history; the caller
  // holds the runtime's controllers_mutex_ exclusively.
  void RecordIncomingController(const std::string& key, int64_t connect_time);

  // Control frames of a LAN session that arrive before the session manager
  // has marked it connected are held back (bounded) and replayed once it is;
  // true: the caller must not process the buffer now.
  bool QueueEarlyLanData(const char* data, uint64_t size, const char* label, size_t label_size);
  void ReplayEarlyLanData();
  // Whether the LAN session is connected and not closed, and its key (the
  // LAN peer ID the runtime files it under).
  bool LanSessionLive() const;
  std::string LanPeerId() const;
  // The LAN channel's TLS binding (base64), empty without one.
  std::string LanChannelBinding() const;

  // LAN peers are made by the LAN session code; a LAN handler without a live
  // session allows nothing. Both are set before the session's peer exists.
  bool is_lan = false;
  std::weak_ptr<lan::Session> lan_session;
  SorvanePeer* peer = nullptr;

  static constexpr size_t kMaxEarlyLanBuffers = 16;
  static constexpr uint64_t kMaxEarlyLanBufferBytes = 8192;
  static constexpr uint64_t kMaxEarlyLanBytes = 65536;
  std::mutex early_data_mutex;
  std::vector<std::string> early_data GUARDED_BY(early_data_mutex);
  uint64_t early_data_bytes GUARDED_BY(early_data_mutex) = 0;

  std::mutex clipboard_lock;
  std::unordered_map<std::string, std::shared_ptr<ClipboardAssembly>> clipboard_assemblies GUARDED_BY(clipboard_lock);

  CallbackGate gate;
  // The device login of the handler's peer on the signalling connection.
  DeviceLoginState login;

 private:
  GuiRuntime* const runtime_;
  const std::shared_ptr<runtime::Thumbnail> history_store_;
};

// The callbacks of SorvaneParams; the last argument is the PeerEventHandler.
void OnReceiveDataBuffer(const char* data, size_t size, const char* user_id, size_t user_id_size, const char* label,
                         size_t label_size, void* user_data);
void OnReceiveAudioFrame(const char* data, size_t size, const char* user_id, size_t user_id_size, const char* label,
                         size_t label_size, void* user_data);
void OnReceiveVideoFrame(const SorvaneDecodedVideoFrame* frame, const char* user_id, size_t user_id_size, const char* label,
                         size_t label_size, void* user_data);
void OnConnectionStatus(SorvaneConnectionStatus status, const char* user_id, size_t user_id_size, void* user_data);
void OnSignalStatus(int32_t status, const char* user_id, size_t user_id_size, void* user_data);
void OnSignalMessage(const char* message, size_t size, void* user_data);
// The signalling adapter: rewrites the login and answers its challenge.
int32_t OnSignalExchange(int32_t kind, const char* message, size_t size, char* out, size_t capacity,
                         void* user_data);
void OnNetStatusReport(const char* id, size_t id_size, SorvaneTraversalMode mode, const SorvaneNetTrafficStats* stats,
                       const char* user_id, size_t user_id_size, void* user_data);

}  // namespace brennvale
