// The exported functions that drive a peer: argument checks here, the work
// in sorvane::PeerConnection.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/join_failure.h"
#include "common/logger.h"
#include "pc/peer_connection.h"
#include "pc/sorvane_connection.h"
#include "rtc/sorvane.h"
#include "api/native_ice_transport.h"
#include "api/transport_registry.h"
#include "api/video_frame_check.h"

namespace sorvane {
namespace {

// Turns flat C calls on an opaque handle into calls on a PeerConnection, and turns its events back
// into the application's function pointers. Creation copies the caller's settings into the handle
// and builds the connection; a later init call packs those settings into PeerConnectionParams.
// Signalling events come back through lambdas and media through trampolines, and both pass one
// CallbackGate shared by the handle and whatever still points at it. Teardown stops the
// connection, closes the gate and then frees the connection, in that order. Bad arguments are
// mostly answered with -1 or null before the connection is touched.
std::mutex g_factory_mutex;
std::shared_ptr<IceTransportFactory> g_factory;  // guarded by g_factory_mutex

// Closed by SorvaneDestroyPeer so that no application callback starts once
// it has returned; a callback already running finishes first. A callback
// that destroys its own peer closes the gate without waiting for itself.
struct CallbackGate {
  // Held shared for the length of each callback, so callbacks on several threads run side by side,
  // and held alone by a Close that comes from outside them.
  std::shared_mutex mutex;
  // Atomic because a Close from inside a callback writes it without the exclusive lock, while
  // other threads may be reading it in Run.
  std::atomic<bool> open{true};

  template <typename F>
  void Run(F&& f) {
    // Kept until f has returned; this is what makes an outside Close wait for a running callback.
    std::shared_lock lock(mutex);
    // Tested only once the lock is held. Tested before it, a Close could finish in between and f
    // would still start afterwards.
    if (!open.load()) return;
    // Marks this thread as inside the gate while f runs. The destructor takes the mark off again
    // even when f throws.
    Entered entered(this);
    f();
  }
  void Close() {
    // This thread already holds the mutex shared through Run, so asking for it exclusively here
    // would wait for itself forever.
    if (Entered::Holds(this)) {
      // Other threads' callbacks may still be running; they end on their own
      // and no new one starts.
      open.store(false);
      return;
    }
    // Granted only when every shared holder has left, so on return no callback is running, and a
    // later Run finds the gate closed.
    std::unique_lock lock(mutex);
    open.store(false);
  }
  // Whether the calling thread is inside one of this gate's callbacks.
  bool Inside() const { return Entered::Holds(this); }

 private:
  // The gates the current thread is inside, innermost last.
  struct Entered {
    // A stack rather than one pointer, because a callback of one peer may lead into a callback of
    // another on the same thread. With gates A and then B entered the stack is [A, B], and leaving
    // B leaves A marked.
    explicit Entered(const CallbackGate* gate) { Stack().push_back(gate); }
    ~Entered() { Stack().pop_back(); }
    // Searches the whole stack, not just its top, so a peer destroyed from a nested callback of
    // another peer is still recognised.
    static bool Holds(const CallbackGate* gate) {
      const auto& stack = Stack();
      return std::find(stack.begin(), stack.end(), gate) != stack.end();
    }
    static std::vector<const CallbackGate*>& Stack() {
      // Each thread has its own stack, so reading and changing it needs no lock.
      thread_local std::vector<const CallbackGate*> stack;
      return stack;
    }
  };
};

// The application's media and traffic functions behind the peer's gate.
// The transport calls these trampolines with the record as user data; the
// record lives as long as any copy of the callbacks that point at it.
struct GatedMedia {
  // A reference of the record's own, so the trampolines reach the gate without going through the
  // SorvanePeer handle.
  std::shared_ptr<CallbackGate> gate;
  MediaCallbacks app;  // the application's own functions and user data
};

// The cast holds only because MakeParams stores a GatedMedia as the user data of the callbacks it
// installs; the application's own pointer sits one level deeper, in app.user_data.
GatedMedia& Media(void* record) { return *static_cast<GatedMedia*>(record); }

// Calls the application's function without a null test, as do the other trampolines: MakeParams
// installs a trampoline only where the matching function is set.
void GatedAudio(const char* data, size_t size, const char* id, size_t id_size, const char* label,
                size_t label_size, void* record) {
  auto& m = Media(record);
  m.gate->Run([&] {
    m.app.on_receive_audio_buffer(data, size, id, id_size, label, label_size, m.app.user_data);
  });
}

void GatedData(const char* data, size_t size, const char* id, size_t id_size, const char* label,
               size_t label_size, void* record) {
  auto& m = Media(record);
  m.gate->Run([&] {
    m.app.on_receive_data_buffer(data, size, id, id_size, label, label_size, m.app.user_data);
  });
}

void GatedVideo(const SorvaneDecodedVideoFrame* frame, const char* id, size_t id_size, const char* label,
                size_t label_size, void* record) {
  auto& m = Media(record);
  m.gate->Run([&] {
    m.app.on_receive_video_frame(frame, id, id_size, label, label_size, m.app.user_data);
  });
}

// After destroy no key frame is asked for.
int32_t GatedBitstream(const char* data, size_t size, int64_t timestamp, const char* id,
                       size_t id_size, const char* label, size_t label_size, void* record) {
  auto& m = Media(record);
  // Returned as it stands when the gate is closed and the application's function does not run.
  int32_t result = 0;
  m.gate->Run([&] {
    result = m.app.on_receive_video_bitstream(data, size, timestamp, id, id_size, label,
                                              label_size, m.app.user_data);
  });
  return result;
}

// One of two ways into on_net_status_report; the other is the login report built in MakeCallbacks.
void GatedTrafficReport(const char* id, size_t id_size, SorvaneTraversalMode mode,
                        const SorvaneNetTrafficStats* stats, const char* user_id,
                        size_t user_id_size, void* record) {
  auto& m = Media(record);
  m.gate->Run([&] {
    m.app.on_net_status_report(id, id_size, mode, stats, user_id, user_id_size, m.app.user_data);
  });
}

}  // namespace

// Affects peers created afterwards, since creation asks for the factory once. Passing null goes
// back to the built-in transport.
void SetDefaultIceTransportFactory(std::shared_ptr<IceTransportFactory> factory) {
  std::lock_guard lock(g_factory_mutex);
  g_factory = std::move(factory);
}

std::shared_ptr<IceTransportFactory> DefaultIceTransportFactory() {
  std::lock_guard lock(g_factory_mutex);
  // The pointer is copied under the lock, so the caller keeps its factory alive even if another
  // one is installed right after.
  if (g_factory) return g_factory;
  // Without one installed, peers get the media transport.
  static const std::shared_ptr<IceTransportFactory> native = MakeNativeIceTransportFactory();
  // Built on the first call that finds nothing installed, then shared by later callers for the
  // rest of the process.
  return native;
}

}  // namespace sorvane

using sorvane::PeerConnection;

// What the application holds as an opaque pointer. SorvaneCreatePeerWithVideoCodec allocates it
// and SorvaneDestroyPeer frees it; the lambdas from MakeCallbacks keep its raw address, so it must
// not be moved or copied elsewhere.
struct SorvanePeer {
  // Declared first and so destroyed last if left to the implicit destructor; SorvaneDestroyPeer
  // resets it by hand while the other members still exist.
  std::unique_ptr<PeerConnection> pc;
  std::shared_ptr<sorvane::CallbackGate> gate = std::make_shared<sorvane::CallbackGate>();
  // The parameters SorvaneInit hands on: the caller's texts by pointer, the
  // inline settings by value.
  uint8_t use_config_file = 0;
  // This text, the host and the user id are not copied at creation. The caller's storage must stay
  // valid until the init call has read them.
  const char* config_file_path = nullptr;
  const char* signal_server_host = nullptr;
  int32_t signal_server_port = 0;
  bool hardware_acceleration = false;
  bool native_video_output = false;
  uint8_t video_codec = 0;
  uint8_t turn_mode = 0;
  bool enable_srtp = true;
  uint8_t video_content_type = 1;
  uint32_t video_quality = 2;
  uint32_t video_frame_rate = 60;
  uint8_t video_degradation_preference = 1;
  int32_t direct_start_bitrate_bps = 0;
  int32_t relay_start_bitrate_bps = 0;
  bool disable_receiver_padding_probing = false;
  uint8_t disable_desktop_realtime_rate_control = 0;
  void* reserved_callback = nullptr;
  SorvaneOnReceiveBuffer on_receive_audio_buffer = nullptr;
  SorvaneOnReceiveBuffer on_receive_data_buffer = nullptr;
  SorvaneOnReceiveVideoFrame on_receive_video_frame = nullptr;
  SorvaneOnSignalStatus on_signal_status = nullptr;
  SorvaneOnSignalMessage on_signal_message = nullptr;
  SorvaneOnConnectionStatus on_connection_status = nullptr;
  SorvaneOnNetStatusReport on_net_status_report = nullptr;
  const char* user_id = nullptr;
  void* user_data = nullptr;
  SorvaneOnSignalExchange on_signal_exchange = nullptr;
  SorvaneOnReceiveVideoBitstream on_receive_video_bitstream = nullptr;
  // Held by value, unlike the other texts, because it comes from a local buffer in
  // SorvaneCreatePeerWithSignalingProxy.
  std::string proxy;
};

namespace {

bool Missing(const SorvanePeer* peer) { return peer == nullptr || !peer->pc; }

// Returns from the function that uses it, so it belongs before the first use of peer->pc. The
// do/while makes it a single statement that is safe after an if without braces.
#define SV_REQUIRE_PEER(peer, result)                 \
  do {                                                \
    if (Missing(peer)) {                              \
      SV_LOG_ERROR("Peer connection not created");    \
      return result;                                  \
    }                                                 \
  } while (0)

// Wraps just the functions the application has set and leaves the other members at their defaults.
// It looks at the handle's fields when called, so they must be filled in before.
sorvane::PeerConnectionCallbacks MakeCallbacks(SorvanePeer* peer) {
  // The handle outlives its peer connection, so the lambdas may use it.
  sorvane::PeerConnectionCallbacks c;
  auto gate = peer->gate;
  if (peer->on_signal_status) {
    c.on_signal_status = [peer, gate](int32_t status, const std::string& bare) {
      gate->Run([&] { peer->on_signal_status(status, bare.data(), bare.size(), peer->user_data); });
    };
  }
  if (peer->on_signal_message) {
    c.on_signal_message = [peer, gate](const std::string& text) {
      gate->Run([&] { peer->on_signal_message(text.data(), text.size(), peer->user_data); });
    };
  }
  if (peer->on_connection_status) {
    c.on_connection_status = [peer, gate](int32_t status, const std::string& id) {
      gate->Run([&] {
        peer->on_connection_status(static_cast<SorvaneConnectionStatus>(status), id.data(),
                                   id.size(), peer->user_data);
      });
    };
  }
  if (peer->on_net_status_report) {
    c.on_login_report = [peer, gate](const std::string& user_id, int32_t mode,
                                     const std::string& bare) {
      // A login report has no traffic figures to give: the statistics are value-initialised and
      // the round-trip time is set to -1, which cannot be mistaken for a measured time.
      SorvaneNetTrafficStats stats{};
      stats.rtt_ms = -1.0;
      gate->Run([&] {
        peer->on_net_status_report(user_id.data(), user_id.size(), mode, &stats, bare.data(),
                                   bare.size(), peer->user_data);
      });
    };
  }
  if (peer->on_signal_exchange) {
    c.on_signal_exchange = [peer, gate](int32_t direction, const std::string& text, char* reply,
                                        size_t size) {
      // Stays -1 when the gate is closed, so the caller sees a failure instead of a reply buffer
      // that nobody filled.
      int32_t result = -1;
      gate->Run([&] {
        result = peer->on_signal_exchange(direction, text.data(), text.size(), reply, size,
                                          peer->user_data);
      });
      return result;
    };
  }
  return c;
}

// Builds the connection's parameters anew from the handle on each init call, for both server and
// direct sessions. Null texts become empty strings.
sorvane::PeerConnectionParams MakeParams(const SorvanePeer& h) {
  sorvane::PeerConnectionParams p;
  // Only exactly 1 selects the file; a value of 2 takes the inline settings, matching the test
  // made at creation.
  p.use_config_file = h.use_config_file == 1;
  p.signaling_proxy = h.proxy;
  // With a file, the inline settings are not handed on, so p keeps its own defaults for them. The
  // proxy, callbacks and user id apply in both cases.
  if (p.use_config_file) {
    p.config_file_path = h.config_file_path ? h.config_file_path : "";
  } else {
    p.signal_server_host = h.signal_server_host ? h.signal_server_host : "";
    p.signal_server_port = h.signal_server_port;
    p.hardware_acceleration = h.hardware_acceleration;
    p.native_video_output = h.native_video_output;
    p.video_codec = h.video_codec;
    p.turn_mode = h.turn_mode;
    p.enable_srtp = h.enable_srtp;
    p.video_content_type = h.video_content_type;
    p.video_quality = static_cast<int32_t>(h.video_quality);
    p.video_frame_rate = static_cast<int32_t>(h.video_frame_rate);
    p.degradation_preference = h.video_degradation_preference;
    p.direct_start_bitrate_bps = h.direct_start_bitrate_bps;
    p.relay_start_bitrate_bps = h.relay_start_bitrate_bps;
    p.disable_receiver_padding_probing = h.disable_receiver_padding_probing;
    p.disable_desktop_realtime_rate_control = h.disable_desktop_realtime_rate_control != 0;
  }
  // A fresh record for every call, owned by the callbacks that go out with p and not by the
  // handle.
  auto media = std::make_shared<sorvane::GatedMedia>();
  media->gate = h.gate;
  // Filled by position, so the order here must follow the members of MediaCallbacks.
  media->app = {h.on_receive_audio_buffer,    h.on_receive_data_buffer, h.on_receive_video_frame,
                h.on_receive_video_bitstream, h.on_net_status_report,   h.user_data, nullptr};
  // Only the functions the application set: connections read which are.
  if (h.on_receive_audio_buffer) p.media.on_receive_audio_buffer = sorvane::GatedAudio;
  if (h.on_receive_data_buffer) p.media.on_receive_data_buffer = sorvane::GatedData;
  if (h.on_receive_video_frame) p.media.on_receive_video_frame = sorvane::GatedVideo;
  if (h.on_receive_video_bitstream) p.media.on_receive_video_bitstream = sorvane::GatedBitstream;
  if (h.on_net_status_report) p.media.on_net_status_report = sorvane::GatedTrafficReport;
  // Must come before the move on the next line, which leaves media empty and would make this
  // pointer null.
  p.media.user_data = media.get();
  p.media.owner = std::move(media);
  p.on_signal_status = h.on_signal_status;
  p.on_signal_message = h.on_signal_message;
  p.on_connection_status = h.on_connection_status;
  p.on_signal_exchange = h.on_signal_exchange;
  p.user_id = h.user_id ? h.user_id : "";
  return p;
}

// Uses the given length, so an id needs no terminating zero and may even contain zero bytes.
std::string UserKey(const char* id, size_t size) { return std::string(id, size); }

// Covers the peer check as well, so callers need no SV_REQUIRE_PEER. An id of length 0 counts as
// missing.
bool UserIdMissing(const SorvanePeer* peer, const char* id, size_t size) {
  return peer == nullptr || id == nullptr || size == 0 || !peer->pc;
}

}  // namespace

extern "C" {

SorvanePeer* SorvaneCreatePeerWithVideoCodec(const SorvaneParams* params, const char* log_folder,
                                             uint32_t video_codec) {
  // Tested on the full 32 bits, before the casts to uint8_t below: 256 would otherwise be cut down
  // to 0 and pass as a valid codec.
  if (video_codec > 3) return nullptr;
  if (params == nullptr) {
    // Goes to stderr because the logger is not set up until the folder is known.
    std::fputs("Params is null\n", stderr);
    return nullptr;
  }
  // The flag matters only among the inline settings, where it must be 0 or 1. With a config file
  // it is neither checked nor copied.
  if (params->use_config_file != 1 && params->disable_desktop_realtime_rate_control > 1) {
    return nullptr;
  }
  try {
    // A folder argument wins even when it is empty: "" ends up as "logs" below, not as
    // params->log_path. strnlen keeps the read inside the array should it have no terminating
    // zero.
    std::string folder = log_folder ? std::string(log_folder)
                                    : std::string(params->log_path,
                                                  strnlen(params->log_path, sizeof params->log_path));
    if (folder.empty()) folder = "logs";
    sorvane::InitLogger(folder);
    SV_LOG_INFO("Video codec [{}]", sorvane::VideoCodecName(static_cast<uint8_t>(video_codec)));

    // Owned here until the release at the end, so an exception from building the connection frees
    // the handle too.
    auto peer = std::make_unique<SorvanePeer>();
    peer->use_config_file = params->use_config_file;
    if (params->use_config_file == 1) {
      peer->config_file_path = params->config_file_path;
    } else {
      peer->signal_server_host = params->signal_server_host;
      peer->signal_server_port = params->signal_server_port;
      peer->hardware_acceleration = params->hardware_acceleration;
      peer->native_video_output = params->native_video_output;
      peer->video_codec = static_cast<uint8_t>(video_codec);
      peer->turn_mode = params->turn_mode;
      peer->enable_srtp = params->enable_srtp;
      peer->video_content_type = params->video_content_type;
      peer->video_quality = params->video_quality;
      peer->video_frame_rate = params->video_frame_rate;
      peer->video_degradation_preference = params->video_degradation_preference;
      peer->direct_start_bitrate_bps = params->direct_start_bitrate_bps;
      peer->relay_start_bitrate_bps = params->relay_start_bitrate_bps;
      peer->disable_receiver_padding_probing = params->disable_receiver_padding_probing;
      peer->disable_desktop_realtime_rate_control = params->disable_desktop_realtime_rate_control;
    }
    // From here on the fields are taken whether or not a config file is used, since functions and
    // user data cannot come from a file.
    peer->reserved_callback = params->reserved_callback;
    peer->on_receive_audio_buffer = params->on_receive_audio_buffer;
    peer->on_receive_data_buffer = params->on_receive_data_buffer;
    peer->on_receive_video_frame = params->on_receive_video_frame;
    peer->on_signal_status = params->on_signal_status;
    peer->on_signal_message = params->on_signal_message;
    peer->on_connection_status = params->on_connection_status;
    peer->on_net_status_report = params->on_net_status_report;
    peer->user_id = params->user_id;
    peer->user_data = params->user_data;
    peer->on_signal_exchange = params->on_signal_exchange;
    peer->on_receive_video_bitstream = params->on_receive_video_bitstream;

    sorvane::PeerConnectionDeps deps;
    // The transport factory is chosen now, not at init, so a replacement has to be installed
    // before the peer is created.
    deps.connection_factory = std::make_shared<sorvane::NativeConnectionFactory>(
        sorvane::DefaultIceTransportFactory());
    deps.classify_join_failure = [](const std::string& message) {
      return sorvane::ParseJoinFailure(message).status;
    };
    // Comes after all callback fields are set, because MakeCallbacks skips those that are null at
    // this moment. The address it captures stays the same after release().
    peer->pc = std::make_unique<PeerConnection>("", MakeCallbacks(peer.get()), std::move(deps));
    return peer.release();
  } catch (const std::exception& e) {
    // The logger itself may be what failed.
    std::fprintf(stderr, "Peer creation failed: %s\n", e.what());
    return nullptr;
  }
}

SorvanePeer* SorvaneCreatePeerWithSignalingProxy(const SorvaneParams* params,
                                                 const char* log_folder, uint32_t video_codec,
                                                 const char* proxy) {
  if (proxy == nullptr) return nullptr;
  char normalized[272] = {};
  // Done before a peer exists, so a refused proxy leaves nothing to clean up.
  if (SorvaneNormalizeSignalingProxy(proxy, strlen(proxy), normalized, sizeof normalized) != 0) {
    return nullptr;
  }
  SorvanePeer* peer = SorvaneCreatePeerWithVideoCodec(params, log_folder, video_codec);
  // Early enough although the connection is already built: the proxy is first read by MakeParams
  // during init.
  if (peer) peer->proxy = normalized;
  return peer;
}

int32_t SorvaneInit(SorvanePeer* peer) {
  SV_REQUIRE_PEER(peer, -1);
  return peer->pc->Init(MakeParams(*peer));
}

int32_t SorvaneInitDirectPeer(SorvanePeer* peer, const SorvaneDirectOptions* options) {
  if (Missing(peer) || options == nullptr) return -1;
  // Turns any exception into -1 so that none leaves through the C interface.
  try {
    return peer->pc->InitDirect(MakeParams(*peer), *options);
  } catch (...) {
    return -1;
  }
}

// Clears the caller's pointer first, so a second call through the same variable does nothing. The
// caller must see to it that no other call is using the handle, which is freed on return.
void SorvaneDestroyPeer(SorvanePeer** peer) {
  if (peer == nullptr || *peer == nullptr) return;
  std::unique_ptr<SorvanePeer> owned(*peer);
  *peer = nullptr;
  // The gate is still open here, so callbacks raised while the connection shuts down can reach the
  // application.
  if (owned->pc) owned->pc->Destroy();
  owned->gate->Close();
  // Done while the handle's other members are alive, because the connection's lambdas read the
  // functions and user data stored there.
  owned->pc.reset();
}

int32_t SorvaneJoinConnection(SorvanePeer* peer, const char* transmission_id) {
  SV_REQUIRE_PEER(peer, -1);
  return peer->pc->Join(transmission_id ? transmission_id : "");
}

int32_t SorvaneLeaveConnection(SorvanePeer* peer, const char* transmission_id) {
  SV_REQUIRE_PEER(peer, -1);
  SV_LOG_INFO("LeaveConnection");
  peer->pc->Leave(transmission_id ? transmission_id : "");
  // Reports 0 for any existing peer; the outcome of Leave itself is not passed on.
  return 0;
}

int32_t SorvaneDisconnectPeerConnection(SorvanePeer* peer, const char* transmission_id,
                                        const char* remote_user_id) {
  if (Missing(peer) || !transmission_id || !*transmission_id || !remote_user_id ||
      !*remote_user_id) {
    return -1;
  }
  return peer->pc->DisconnectPeer(transmission_id, remote_user_id);
}

int32_t SorvaneUpdateConnectionParams(SorvanePeer* peer, const SorvaneConnectionParams* params) {
  if (Missing(peer) || params == nullptr || params->disable_desktop_realtime_rate_control > 1) {
    return -1;
  }
  // The last argument has the opposite sense of the field: 0 in
  // disable_desktop_realtime_rate_control passes true, 1 passes false. MakeParams hands the same
  // setting on without turning it round.
  return peer->pc->UpdateConnectionParams(params->hardware_acceleration != 0, params->video_codec,
                                          params->turn_mode,
                                          params->disable_desktop_realtime_rate_control == 0);
}

int32_t SorvaneSendSignalMessage(SorvanePeer* peer, const char* message, uint64_t size) {
  SV_REQUIRE_PEER(peer, -1);
  if (message == nullptr) return -1;
  return peer->pc->SendSignalMessage(message, static_cast<size_t>(size));
}

int32_t SorvaneReconnectSignal(SorvanePeer* peer) {
  SV_REQUIRE_PEER(peer, -1);
  return peer->pc->ForceSignalReconnect();
}

int32_t SorvaneSetAnnouncementCacheDirectory(SorvanePeer* peer, const char* directory) {
  if (Missing(peer) || directory == nullptr || *directory == '\0') return -1;
  try {
    return peer->pc->SetAnnouncementCacheDirectory(directory);
  } catch (...) {
    return -1;
  }
}

int64_t SorvaneGetSystemTimeMicros(SorvanePeer* peer) {
  SV_REQUIRE_PEER(peer, -1);
  return peer->pc->GetSystemTimeMicros();
}

int32_t SorvaneStartDirectSession(SorvanePeer* peer, int32_t offerer) {
  if (Missing(peer)) return -1;
  try {
    return peer->pc->StartDirectSession(offerer);
  } catch (...) {
    return -1;
  }
}

int32_t SorvaneReceiveDirectSignal(SorvanePeer* peer, const char* message, uint64_t size) {
  if (Missing(peer)) return -1;
  try {
    return peer->pc->ReceiveDirectSignal(message, size);
  } catch (...) {
    // A message whose handling throws also fails the direct session, instead of leaving it
    // half-way through that message.
    peer->pc->FailDirectSession(1);
    return -1;
  }
}

int32_t SorvaneCloseDirectSession(SorvanePeer* peer) {
  if (Missing(peer)) return -1;
  return peer->pc->CloseDirectSession();
}

int32_t SorvaneAddVideoStream(SorvanePeer* peer, const char* label) {
  SV_REQUIRE_PEER(peer, -1);
  if (label == nullptr) return -1;
  return peer->pc->AddVideoStream(label);
}

int32_t SorvaneAddAudioStream(SorvanePeer* peer, const char* label) {
  // An empty label is refused here, whereas the video and data variants test for null alone.
  if (Missing(peer) || label == nullptr || *label == '\0') return -1;
  return peer->pc->AddAudioStream(label, false);
}

int32_t SorvaneAddDataStream(SorvanePeer* peer, const char* label, int32_t reliable) {
  SV_REQUIRE_PEER(peer, -1);
  if (label == nullptr) return -1;
  return peer->pc->AddDataStream(label, reliable != 0);
}

int32_t SorvaneSendDataFrame(SorvanePeer* peer, const char* data, uint64_t size,
                             const char* label) {
  SV_REQUIRE_PEER(peer, -1);
  if (data == nullptr || size == 0) {
    SV_LOG_ERROR("Invaild data");
    return -1;
  }
  return peer->pc->SendDataFrame(reinterpret_cast<const uint8_t*>(data), size, label ? label : "");
}

int32_t SorvaneSendReliableDataFrame(SorvanePeer* peer, const char* data, uint64_t size,
                                     const char* label) {
  SV_REQUIRE_PEER(peer, -1);
  if (data == nullptr || size == 0) {
    SV_LOG_ERROR("Invaild data");
    return -1;
  }
  return peer->pc->SendReliableDataFrame(reinterpret_cast<const uint8_t*>(data), size,
                                         label ? label : "");
}

int32_t SorvaneFlushReliableData(SorvanePeer* peer, int32_t timeout_ms) {
  // A negative time-out gets the same answer as a missing peer; 0 is accepted and passed on.
  if (Missing(peer) || timeout_ms < 0) return SORVANE_FLUSH_NO_PEER;
  // The callback's thread may be the one that would take the acknowledgements in.
  if (peer->gate->Inside()) return SORVANE_FLUSH_IN_CALLBACK;
  return peer->pc->FlushReliableData(std::chrono::milliseconds(timeout_ms));
}

int32_t SorvaneRequestVideoKeyFrame(SorvanePeer* peer, const char* label) {
  SV_REQUIRE_PEER(peer, -1);
  return peer->pc->RequestKeyFrame(label ? label : "");
}

int32_t SorvaneSendVideoFrameToPeer(SorvanePeer* peer, const SorvaneVideoFrame* frame,
                                    const char* label, const char* remote_user_id,
                                    size_t remote_user_id_size) {
  SV_REQUIRE_PEER(peer, -1);
  if (frame == nullptr || !sorvane::IsUsableVideoFrame(*frame)) {
    SV_LOG_ERROR("Invalid video frame");
    return -1;
  }
  // Only the pointer is tested, so a length of 0 hands on an empty key.
  if (remote_user_id == nullptr) return -1;
  // -1 when no connection exists for the user: the frame was dropped.
  return peer->pc->SendVideoFrameToPeer(*frame, label ? label : "",
                                        UserKey(remote_user_id, remote_user_id_size));
}

int32_t SorvaneSendAudioFrameToPeer(SorvanePeer* peer, const SorvaneAudioFrame* frame,
                                    const char* label, const char* remote_user_id,
                                    size_t remote_user_id_size) {
  SV_REQUIRE_PEER(peer, -1);
  if (frame == nullptr || frame->data == nullptr || frame->size == 0) {
    SV_LOG_ERROR("Invalid audio frame");
    return -1;
  }
  if (remote_user_id == nullptr) return -1;
  return peer->pc->SendAudioFrameToPeer(*frame, label ? label : "",
                                        UserKey(remote_user_id, remote_user_id_size));
}

int32_t SorvaneSendReliableDataFrameToPeer(SorvanePeer* peer, const char* data, uint64_t size,
                                           const char* label, const char* remote_user_id,
                                           size_t remote_user_id_size) {
  SV_REQUIRE_PEER(peer, -1);
  if (data == nullptr || size == 0 || remote_user_id == nullptr) return -1;
  return peer->pc->SendReliableDataFrameToPeer(reinterpret_cast<const uint8_t*>(data), size,
                                               label ? label : "",
                                               UserKey(remote_user_id, remote_user_id_size));
}

int32_t SorvaneUpdateVideoSettings(SorvanePeer* peer, const char* remote_user_id,
                                   size_t remote_user_id_size, uint32_t quality,
                                   int32_t frame_rate, uint32_t degradation_preference) {
  if (UserIdMissing(peer, remote_user_id, remote_user_id_size)) return -1;
  // Both values are cast to enums below, so anything outside 0 to 2 is stopped here.
  if (quality > 2 || degradation_preference > 2) return -1;
  // Accepts just those rates that NormalizeFrameRate leaves unchanged. Others are refused rather
  // than silently adjusted, so the caller knows which rate is in force.
  if (sorvane::NormalizeFrameRate(frame_rate) != frame_rate) return -1;
  return peer->pc->UpdateVideoSettings(
      UserKey(remote_user_id, remote_user_id_size), static_cast<SorvaneVideoQuality>(quality),
      frame_rate, static_cast<SorvaneVideoDegradationPreference>(degradation_preference));
}

int32_t SorvaneUpdateVideoBitrateLimit(SorvanePeer* peer, const char* remote_user_id,
                                       size_t remote_user_id_size, uint32_t bitrate_bps) {
  if (UserIdMissing(peer, remote_user_id, remote_user_id_size)) return -1;
  // The ceiling of 100,000,000 is far below the int32_t maximum of 2,147,483,647, so the cast
  // below cannot turn negative. A limit of 0 passes.
  if (bitrate_bps > 100000000u) return -1;
  return peer->pc->UpdateVideoBitrateLimit(UserKey(remote_user_id, remote_user_id_size),
                                           static_cast<int32_t>(bitrate_bps));
}

int32_t SorvaneSetVideoSendPaused(SorvanePeer* peer, const char* remote_user_id,
                                  size_t remote_user_id_size, int32_t paused) {
  if (UserIdMissing(peer, remote_user_id, remote_user_id_size)) return -1;
  return peer->pc->SetVideoSendPaused(UserKey(remote_user_id, remote_user_id_size), paused != 0);
}

int32_t SorvaneSetAudioSendPaused(SorvanePeer* peer, const char* remote_user_id,
                                  size_t remote_user_id_size, int32_t paused) {
  if (UserIdMissing(peer, remote_user_id, remote_user_id_size)) return -1;
  return peer->pc->SetAudioSendPaused(UserKey(remote_user_id, remote_user_id_size), paused != 0);
}

int32_t SorvaneUpdateVideoResolution(SorvanePeer* peer, const char* remote_user_id,
                                     size_t remote_user_id_size, uint32_t width,
                                     uint32_t height) {
  if (UserIdMissing(peer, remote_user_id, remote_user_id_size)) return -1;
  // 0 x 0 is let through as a pair, but a single zero is not: 1920 x 1080 and 0 x 0 pass, 0 x 1080
  // fails. The upper bound also keeps both casts to int32_t exact.
  const bool both_zero = width == 0 && height == 0;
  const auto in_range = [](uint32_t v) { return v >= 2 && v <= 16384; };
  if (!both_zero && !(in_range(width) && in_range(height))) return -1;
  return peer->pc->UpdateVideoResolution(UserKey(remote_user_id, remote_user_id_size),
                                         static_cast<int32_t>(width), static_cast<int32_t>(height));
}

}  // extern "C"
