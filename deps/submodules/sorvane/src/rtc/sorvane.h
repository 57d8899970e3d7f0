#ifndef SORVANE_RTC_SORVANE_H_
#define SORVANE_RTC_SORVANE_H_

/* The media library's function interface. The application includes nothing
 * else from the library; records here are shared with it byte for byte. */

#include <stddef.h>
#include <stdbool.h>
#include <stdint.h>

#if defined(__GNUC__)
#define SORVANE_EXPORT __attribute__((visibility("default")))
#else
#define SORVANE_EXPORT
#endif

#ifdef __cplusplus
#define SORVANE_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
extern "C" {
#else
#define SORVANE_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

/* First argument of the connection-status callback (32-bit). */
typedef enum SorvaneConnectionStatus {
  SORVANE_CONNECTION_CONNECTING = 0,
  SORVANE_CONNECTION_CONNECTED = 1,
  SORVANE_CONNECTION_GATHERING = 2,
  SORVANE_CONNECTION_DISCONNECTED = 3,
  SORVANE_CONNECTION_FAILED = 4,
  SORVANE_CONNECTION_CLOSED = 5,
  SORVANE_CONNECTION_INCORRECT_PASSWORD = 6,
  SORVANE_CONNECTION_NO_SUCH_TRANSMISSION_ID = 7,
  SORVANE_CONNECTION_REMOTE_UNAVAILABLE = 8
} SorvaneConnectionStatus;

/* Values of SorvaneJoinFailure.code. */
enum {
  SORVANE_JOIN_FAILURE_PASSWORD_REQUIRED = 0,
  SORVANE_JOIN_FAILURE_AUTHENTICATION_FAILED = 1,
  SORVANE_JOIN_FAILURE_NO_SUCH_TRANSMISSION = 2,
  SORVANE_JOIN_FAILURE_REMOTE_UNAVAILABLE = 3,
  SORVANE_JOIN_FAILURE_AUTHENTICATION_THROTTLED = 4,
  SORVANE_JOIN_FAILURE_CREDENTIAL_SERVICE_BUSY = 5,
  SORVANE_JOIN_FAILURE_NOT_AUTHENTICATED = 6,
  SORVANE_JOIN_FAILURE_UNKNOWN = 7
};

/* The classified reason of a refused join. */
typedef struct SorvaneJoinFailure {
  uint8_t code;        /* SORVANE_JOIN_FAILURE_* */
  int32_t status;      /* the SorvaneConnectionStatus reporting it */
  int32_t retry_after; /* seconds to wait before trying again; 0 when none */
} SorvaneJoinFailure;

/* A signalling server address split into host (IPv6 literals keep their
 * brackets), path (empty or starting with "/") and port (0 when none). */
typedef struct SorvaneSignalServerAddress {
  char host[256];
  char path[256];
  int32_t port;
} SorvaneSignalServerAddress;

typedef enum SorvaneVideoQuality {
  SORVANE_VIDEO_QUALITY_LOW = 0,
  SORVANE_VIDEO_QUALITY_MEDIUM = 1,
  SORVANE_VIDEO_QUALITY_HIGH = 2
} SorvaneVideoQuality;

typedef enum SorvaneVideoDegradationPreference {
  SORVANE_DEGRADATION_MAINTAIN_FRAME_RATE = 0,
  SORVANE_DEGRADATION_MAINTAIN_RESOLUTION = 1,
  SORVANE_DEGRADATION_BALANCED = 2
} SorvaneVideoDegradationPreference;

/* Route of a connection in a traffic report; the login report uses 2. */
typedef int32_t SorvaneTraversalMode;

/* Why a direct session failed; passed to SorvaneDirectOptions.on_error. */
typedef int32_t SorvaneDirectError;
enum {
  SORVANE_DIRECT_ERROR_INVALID_SIGNAL = 1,              /* a received message was refused */
  SORVANE_DIRECT_ERROR_SIGNAL_SEND_FAILED = 2,          /* send_signal failed */
  SORVANE_DIRECT_ERROR_DTLS_HANDSHAKE_FAILED = 3,       /* DTLS handshake failed or timed out */
  SORVANE_DIRECT_ERROR_REQUIRED_CRYPTO_UNSUPPORTED = 4, /* no usable SRTP protection profile */
  SORVANE_DIRECT_ERROR_SRTP_INSTALL_FAILED = 5,         /* SRTP keys could not be installed */
  SORVANE_DIRECT_ERROR_NETWORK_POLICY_FAILED = 6,       /* addresses or description refused */
  SORVANE_DIRECT_ERROR_FINGERPRINT_MISSING = 7,         /* the description carries no fingerprint */
  SORVANE_DIRECT_ERROR_FINGERPRINT_MISMATCH = 8,        /* the peer's certificate differs from it */
  SORVANE_DIRECT_ERROR_SRTP_KEY_EXPORT_FAILED = 9       /* keying material export failed */
};

/* Traffic of one media kind over one reporting interval. */
typedef struct SorvaneTrafficCounters {
  uint32_t inbound_bitrate_bps;
  uint32_t inbound_packets;
  float inbound_loss_rate; /* 0..1 (0..3 in the total) */
  uint32_t outbound_bitrate_bps; /* 0xFFFFFFFF when the byte count overflowed */
  uint32_t outbound_packets;
} SorvaneTrafficCounters;

/* One connection's traffic report, once a second and on every route change.
 * Texts are NUL-terminated; a measurement without a value is -1.0. The
 * record lives only for the duration of the callback. */
typedef struct SorvaneNetTrafficStats {
  SorvaneTrafficCounters video;
  SorvaneTrafficCounters audio;
  SorvaneTrafficCounters data;
  SorvaneTrafficCounters total;
  uint8_t srtp_ready;
  uint8_t reserved0[7];
  double rtt_ms;
  char video_encoder_names[128];   /* " / "-joined */
  char video_decoder_names[128];
  char local_endpoint[64];         /* "address:port", IPv6 in brackets; empty when relayed */
  char remote_endpoint[64];
  char capable_video_stream[128];
  char relay_transport[8];         /* "UDP", "TCP", "TLS" or empty */
} SorvaneNetTrafficStats;

/* Values of SorvaneNativeVideoFrame.format. */
enum {
  SORVANE_NATIVE_FORMAT_BIPLANAR = 1,     /* plane0 luma, plane1 interleaved chroma */
  SORVANE_NATIVE_FORMAT_TRIPLANAR = 2,    /* plane0 luma, plane1 and plane2 chroma */
  SORVANE_NATIVE_FORMAT_PIXEL_BUFFER = 3, /* plane0 and handle: a platform pixel buffer */
  SORVANE_NATIVE_FORMAT_SCALABLE = 5,     /* two planes and a scale function */
  SORVANE_NATIVE_FORMAT_PLATFORM = 6      /* plane0: another platform buffer */
};

/* A picture that lives outside the library. retain, release and copy_planes
 * act on handle; copy_planes writes contiguous NV12 (luma rows, then
 * interleaved chroma rows, both at stride width) and returns 0, or -1. */
typedef struct SorvaneNativeVideoFrame {
  uint32_t struct_size;
  int32_t format;
  int32_t width;
  int32_t height;
  const void* plane0;
  const void* plane1;
  uint32_t stride0;
  uint32_t stride1;
  union {
    const void* plane2; /* formats 1-3 and 6 */
    /* Format 5: a new descriptor of the given size, or null. The caller
     * gives its one reference back through that descriptor's release. */
    struct SorvaneNativeVideoFrame* (*scale)(void* handle, uint32_t width, uint32_t height);
  };
  void* handle;
  void (*retain)(void* handle);
  void (*release)(void* handle);
  int32_t (*copy_planes)(void* handle, uint8_t* destination, size_t capacity);
} SorvaneNativeVideoFrame;

typedef struct SorvaneVideoFrame {
  const uint8_t* data;
  size_t size;
  uint32_t width;
  uint32_t height;
  int64_t timestamp_us;
  const SorvaneNativeVideoFrame* native_frame;
} SorvaneVideoFrame;

/* A decoded picture with its times, as the media transport produces it:
 * capture time (0 when unknown), receive time and decode time in
 * microseconds of the library clock. native_frame is set for pictures that
 * stay in a platform buffer. full_range and bt709 (0 or 1) describe the
 * pixels' colour signal as the stream signals it; they are not converted. */
typedef struct SorvaneDecodedVideoFrame {
  const uint8_t* data;
  uint64_t size;
  int32_t width;
  int32_t height;
  int64_t capture_time_us;
  int64_t receive_time_us;
  int64_t decode_time_us;
  uint8_t full_range;
  uint8_t bt709;
  uint8_t reserved[6];
  const SorvaneNativeVideoFrame* native_frame;
} SorvaneDecodedVideoFrame;

typedef struct SorvaneAudioFrame {
  const char* data;
  size_t size;
  int64_t timestamp_us;
} SorvaneAudioFrame;

typedef void (*SorvaneOnReceiveBuffer)(const char* data, size_t size, const char* remote_user_id,
                                       size_t remote_user_id_size, const char* label,
                                       size_t label_size, void* user_data);
/* Decoded video with its capture, receive and decode times. */
typedef void (*SorvaneOnReceiveVideoFrame)(const SorvaneDecodedVideoFrame* frame,
                                           const char* remote_user_id,
                                           size_t remote_user_id_size, const char* label,
                                           size_t label_size, void* user_data);
typedef void (*SorvaneOnSignalStatus)(int32_t status, const char* user_id, size_t user_id_size,
                                      void* user_data);
typedef void (*SorvaneOnSignalMessage)(const char* message, size_t size, void* user_data);
typedef void (*SorvaneOnConnectionStatus)(SorvaneConnectionStatus status, const char* id,
                                          size_t id_size, void* user_data);
typedef void (*SorvaneOnNetStatusReport)(const char* id, size_t id_size,
                                         SorvaneTraversalMode mode,
                                         const SorvaneNetTrafficStats* stats,
                                         const char* user_id, size_t user_id_size,
                                         void* user_data);
typedef int32_t (*SorvaneOnSignalExchange)(int32_t direction, const char* message, size_t size,
                                           char* reply, size_t reply_capacity, void* user_data);
typedef int32_t (*SorvaneOnReceiveVideoBitstream)(const char* data, size_t size,
                                                  int64_t timestamp, const char* id,
                                                  size_t id_size, const char* label,
                                                  size_t label_size, void* user_data);

/* The creation record. */
typedef struct SorvaneParams {
  uint8_t use_config_file;
  char config_file_path[256];
  char signal_server_host[256];
  int32_t signal_server_port;
  char log_path[256];
  bool hardware_acceleration;
  bool native_video_output;
  uint8_t turn_mode;
  bool enable_srtp;
  uint8_t video_content_type;
  uint32_t video_quality;
  uint32_t video_frame_rate;
  uint8_t video_degradation_preference;
  void* reserved_callback;
  SorvaneOnReceiveBuffer on_receive_audio_buffer;
  SorvaneOnReceiveBuffer on_receive_data_buffer;
  SorvaneOnReceiveVideoFrame on_receive_video_frame;
  SorvaneOnSignalStatus on_signal_status;
  SorvaneOnSignalMessage on_signal_message;
  SorvaneOnConnectionStatus on_connection_status;
  SorvaneOnNetStatusReport on_net_status_report;
  const char* user_id;
  void* user_data;
  SorvaneOnSignalExchange on_signal_exchange;
  SorvaneOnReceiveVideoBitstream on_receive_video_bitstream;
  int32_t direct_start_bitrate_bps;
  int32_t relay_start_bitrate_bps;
  bool disable_receiver_padding_probing;
  uint8_t disable_desktop_realtime_rate_control;
} SorvaneParams;

typedef struct SorvaneConnectionParams {
  uint8_t video_codec;
  uint8_t hardware_acceleration;
  uint8_t turn_mode;
  uint8_t disable_desktop_realtime_rate_control;
} SorvaneConnectionParams;

typedef struct SorvaneDirectOptions {
  uint32_t struct_size;
  int32_t version;
  const char* local_user_id;
  const char* remote_user_id;
  const char* session_id;
  const char* local_address;
  const char* remote_address;
  uint8_t offerer;
  int32_t (*send_signal)(const char* message, size_t size, void* user_data);
  void (*on_error)(SorvaneDirectError error, void* user_data);
  void* user_data;
} SorvaneDirectOptions;

typedef struct SorvanePeer SorvanePeer;

SORVANE_STATIC_ASSERT(sizeof(void*) == 8 && sizeof(size_t) == 8, "64-bit pointers");
SORVANE_STATIC_ASSERT(offsetof(SorvaneParams, config_file_path) == 1, "params layout");
SORVANE_STATIC_ASSERT(offsetof(SorvaneParams, signal_server_host) == 257, "params layout");
SORVANE_STATIC_ASSERT(offsetof(SorvaneParams, signal_server_port) == 516, "params layout");
SORVANE_STATIC_ASSERT(offsetof(SorvaneParams, log_path) == 520, "params layout");
SORVANE_STATIC_ASSERT(offsetof(SorvaneParams, hardware_acceleration) == 776, "params layout");
SORVANE_STATIC_ASSERT(offsetof(SorvaneParams, video_content_type) == 780, "params layout");
SORVANE_STATIC_ASSERT(offsetof(SorvaneParams, video_quality) == 784, "params layout");
SORVANE_STATIC_ASSERT(offsetof(SorvaneParams, video_frame_rate) == 788, "params layout");
SORVANE_STATIC_ASSERT(offsetof(SorvaneParams, video_degradation_preference) == 792,
                      "params layout");
SORVANE_STATIC_ASSERT(offsetof(SorvaneParams, reserved_callback) == 800, "params layout");
SORVANE_STATIC_ASSERT(offsetof(SorvaneParams, user_id) == 864, "params layout");
SORVANE_STATIC_ASSERT(offsetof(SorvaneParams, user_data) == 872, "params layout");
SORVANE_STATIC_ASSERT(offsetof(SorvaneParams, on_receive_video_bitstream) == 888,
                      "params layout");
SORVANE_STATIC_ASSERT(offsetof(SorvaneParams, direct_start_bitrate_bps) == 896, "params layout");
SORVANE_STATIC_ASSERT(offsetof(SorvaneParams, relay_start_bitrate_bps) == 900, "params layout");
SORVANE_STATIC_ASSERT(offsetof(SorvaneParams, disable_receiver_padding_probing) == 904,
                      "params layout");
SORVANE_STATIC_ASSERT(offsetof(SorvaneParams, disable_desktop_realtime_rate_control) == 905,
                      "params layout");
SORVANE_STATIC_ASSERT(sizeof(SorvaneParams) == 912, "params layout");
SORVANE_STATIC_ASSERT(sizeof(SorvaneConnectionParams) == 4, "connection params layout");
SORVANE_STATIC_ASSERT(offsetof(SorvaneVideoFrame, width) == 16, "video frame layout");
SORVANE_STATIC_ASSERT(offsetof(SorvaneVideoFrame, timestamp_us) == 24, "video frame layout");
SORVANE_STATIC_ASSERT(sizeof(SorvaneVideoFrame) == 40, "video frame layout");
SORVANE_STATIC_ASSERT(sizeof(SorvaneTrafficCounters) == 20, "traffic record layout");
SORVANE_STATIC_ASSERT(offsetof(SorvaneNetTrafficStats, srtp_ready) == 80, "traffic record layout");
SORVANE_STATIC_ASSERT(offsetof(SorvaneNetTrafficStats, rtt_ms) == 88, "traffic record layout");
SORVANE_STATIC_ASSERT(offsetof(SorvaneNetTrafficStats, video_encoder_names) == 96, "traffic record layout");
SORVANE_STATIC_ASSERT(offsetof(SorvaneNetTrafficStats, video_decoder_names) == 224, "traffic record layout");
SORVANE_STATIC_ASSERT(offsetof(SorvaneNetTrafficStats, local_endpoint) == 352, "traffic record layout");
SORVANE_STATIC_ASSERT(offsetof(SorvaneNetTrafficStats, remote_endpoint) == 416, "traffic record layout");
SORVANE_STATIC_ASSERT(offsetof(SorvaneNetTrafficStats, capable_video_stream) == 480, "traffic record layout");
SORVANE_STATIC_ASSERT(offsetof(SorvaneNetTrafficStats, relay_transport) == 608, "traffic record layout");
SORVANE_STATIC_ASSERT(sizeof(SorvaneNetTrafficStats) == 616, "traffic record layout");
SORVANE_STATIC_ASSERT(offsetof(SorvaneDecodedVideoFrame, width) == 16, "decoded frame layout");
SORVANE_STATIC_ASSERT(offsetof(SorvaneDecodedVideoFrame, capture_time_us) == 24, "decoded frame layout");
SORVANE_STATIC_ASSERT(offsetof(SorvaneDecodedVideoFrame, decode_time_us) == 40, "decoded frame layout");
SORVANE_STATIC_ASSERT(offsetof(SorvaneDecodedVideoFrame, full_range) == 48, "decoded frame layout");
SORVANE_STATIC_ASSERT(offsetof(SorvaneDecodedVideoFrame, native_frame) == 56, "decoded frame layout");
SORVANE_STATIC_ASSERT(sizeof(SorvaneDecodedVideoFrame) == 64, "decoded frame layout");
SORVANE_STATIC_ASSERT(offsetof(SorvaneNativeVideoFrame, plane0) == 16, "native frame layout");
SORVANE_STATIC_ASSERT(offsetof(SorvaneNativeVideoFrame, stride0) == 32, "native frame layout");
SORVANE_STATIC_ASSERT(offsetof(SorvaneNativeVideoFrame, plane2) == 40, "native frame layout");
SORVANE_STATIC_ASSERT(offsetof(SorvaneNativeVideoFrame, scale) == 40, "native frame layout");
SORVANE_STATIC_ASSERT(offsetof(SorvaneNativeVideoFrame, handle) == 48, "native frame layout");
SORVANE_STATIC_ASSERT(offsetof(SorvaneNativeVideoFrame, retain) == 56, "native frame layout");
SORVANE_STATIC_ASSERT(offsetof(SorvaneNativeVideoFrame, copy_planes) == 72, "native frame layout");
SORVANE_STATIC_ASSERT(sizeof(SorvaneNativeVideoFrame) == 80, "native frame layout");
SORVANE_STATIC_ASSERT(sizeof(SorvaneAudioFrame) == 24, "audio frame layout");
SORVANE_STATIC_ASSERT(offsetof(SorvaneDirectOptions, local_user_id) == 8, "direct options layout");
SORVANE_STATIC_ASSERT(offsetof(SorvaneDirectOptions, offerer) == 48, "direct options layout");
SORVANE_STATIC_ASSERT(offsetof(SorvaneDirectOptions, send_signal) == 56, "direct options layout");
SORVANE_STATIC_ASSERT(sizeof(SorvaneDirectOptions) == 80, "direct options layout");

SORVANE_STATIC_ASSERT(sizeof(SorvaneConnectionStatus) == 4, "connection status is 32-bit");
SORVANE_STATIC_ASSERT(offsetof(SorvaneJoinFailure, code) == 0, "join failure layout");
SORVANE_STATIC_ASSERT(offsetof(SorvaneJoinFailure, status) == 4, "join failure layout");
SORVANE_STATIC_ASSERT(offsetof(SorvaneJoinFailure, retry_after) == 8, "join failure layout");
SORVANE_STATIC_ASSERT(sizeof(SorvaneJoinFailure) == 12, "join failure layout");
SORVANE_STATIC_ASSERT(offsetof(SorvaneSignalServerAddress, path) == 256, "address layout");
SORVANE_STATIC_ASSERT(offsetof(SorvaneSignalServerAddress, port) == 512, "address layout");
SORVANE_STATIC_ASSERT(sizeof(SorvaneSignalServerAddress) == 516, "address layout");

/* Classifies a refused join from its JSON message. Never fails: unusable
 * input gives code UNKNOWN, status FAILED and no retry delay. */
SORVANE_EXPORT SorvaneJoinFailure SorvaneParseJoinFailure(const char* message, size_t length);

/* 0 and *out filled, or -1 when the address is not a usable signalling
 * address ("wss://" or "https://" scheme, or none). */
SORVANE_EXPORT int32_t SorvaneParseSignalServerAddress(const char* address, size_t length,
                                                       SorvaneSignalServerAddress* out);

/* Rewrites a contiguous NV12 picture (width x height luma bytes, then the
 * interleaved chroma) in place from the given colour description to
 * limited-range BT.601, for readers that assume it; nothing when both flags
 * are 0 or the picture is empty. */
SORVANE_EXPORT void SorvaneNormalizeNv12Colors(uint8_t full_range, uint8_t bt709, uint8_t* nv12,
                                               int32_t width, int32_t height);

/* Writes "http://host:port" (or "" for no proxy) with its NUL into out;
 * -1 when the text is no usable HTTP proxy or out is too small. */
SORVANE_EXPORT int32_t SorvaneNormalizeSignalingProxy(const char* proxy, size_t length,
                                                      char* out, size_t capacity);

/* Writes the canonical text of a direct-session peer address with its NUL;
 * -1 when the address is refused or out is too small. */
SORVANE_EXPORT int32_t SorvaneNormalizeDirectAddress(const char* address, size_t length,
                                                     char* out, size_t capacity);

/* 1 when the two addresses can form a direct session, else 0. */
SORVANE_EXPORT int32_t SorvaneIsDirectAddressPair(const char* first, size_t first_length,
                                                  const char* second, size_t second_length);

/* Peer lifecycle. */
SORVANE_EXPORT SorvanePeer* SorvaneCreatePeerWithVideoCodec(const SorvaneParams* params,
                                                            const char* log_folder,
                                                            uint32_t video_codec);
SORVANE_EXPORT SorvanePeer* SorvaneCreatePeerWithSignalingProxy(const SorvaneParams* params,
                                                                const char* log_folder,
                                                                uint32_t video_codec,
                                                                const char* proxy);
SORVANE_EXPORT int32_t SorvaneInit(SorvanePeer* peer);
SORVANE_EXPORT int32_t SorvaneInitDirectPeer(SorvanePeer* peer,
                                             const SorvaneDirectOptions* options);
SORVANE_EXPORT void SorvaneDestroyPeer(SorvanePeer** peer);

/* Signalling sessions. */
SORVANE_EXPORT int32_t SorvaneJoinConnection(SorvanePeer* peer, const char* transmission_id);
SORVANE_EXPORT int32_t SorvaneLeaveConnection(SorvanePeer* peer, const char* transmission_id);
SORVANE_EXPORT int32_t SorvaneDisconnectPeerConnection(SorvanePeer* peer,
                                                       const char* transmission_id,
                                                       const char* remote_user_id);
SORVANE_EXPORT int32_t SorvaneUpdateConnectionParams(SorvanePeer* peer,
                                                     const SorvaneConnectionParams* params);
SORVANE_EXPORT int32_t SorvaneSendSignalMessage(SorvanePeer* peer, const char* message,
                                                uint64_t size);
SORVANE_EXPORT int32_t SorvaneReconnectSignal(SorvanePeer* peer);
SORVANE_EXPORT int32_t SorvaneSetAnnouncementCacheDirectory(SorvanePeer* peer,
                                                            const char* directory);
SORVANE_EXPORT int64_t SorvaneGetSystemTimeMicros(SorvanePeer* peer);

/* Direct sessions. */
SORVANE_EXPORT int32_t SorvaneStartDirectSession(SorvanePeer* peer, int32_t offerer);
SORVANE_EXPORT int32_t SorvaneReceiveDirectSignal(SorvanePeer* peer, const char* message,
                                                  uint64_t size);
SORVANE_EXPORT int32_t SorvaneCloseDirectSession(SorvanePeer* peer);

/* Streams, registered before SorvaneInit. */
SORVANE_EXPORT int32_t SorvaneAddVideoStream(SorvanePeer* peer, const char* label);
SORVANE_EXPORT int32_t SorvaneAddAudioStream(SorvanePeer* peer, const char* label);
SORVANE_EXPORT int32_t SorvaneAddDataStream(SorvanePeer* peer, const char* label,
                                            int32_t reliable);

/* Sending to every connection. */
SORVANE_EXPORT int32_t SorvaneSendDataFrame(SorvanePeer* peer, const char* data, uint64_t size,
                                            const char* label);
SORVANE_EXPORT int32_t SorvaneSendReliableDataFrame(SorvanePeer* peer, const char* data,
                                                    uint64_t size, const char* label);
SORVANE_EXPORT int32_t SorvaneRequestVideoKeyFrame(SorvanePeer* peer, const char* label);

/* Results of SorvaneFlushReliableData. */
enum {
  SORVANE_FLUSH_DRAINED = 0,
  SORVANE_FLUSH_NO_PEER = -1,       /* no peer, or a negative timeout */
  SORVANE_FLUSH_NOT_CONNECTED = -2, /* no connection is up, or one ended while waiting */
  SORVANE_FLUSH_TIMED_OUT = -3,     /* messages still unacknowledged at the time-out */
  SORVANE_FLUSH_IN_CALLBACK = -4    /* called from inside one of this peer's callbacks */
};

/* Waits, at most timeout_ms, until every reliable message already sent on
 * the peer's connections has been acknowledged, so that leaving right after
 * does not drop it: 0 when each connection that stayed up drained, else a
 * SORVANE_FLUSH_* code. Connections that are not up are skipped. Returns at
 * once from inside one of the peer's own callbacks, whose thread may be the
 * one that takes the acknowledgements in. */
SORVANE_EXPORT int32_t SorvaneFlushReliableData(SorvanePeer* peer, int32_t timeout_ms);

/* Sending to one remote user. */
SORVANE_EXPORT int32_t SorvaneSendVideoFrameToPeer(SorvanePeer* peer,
                                                   const SorvaneVideoFrame* frame,
                                                   const char* label,
                                                   const char* remote_user_id,
    size_t remote_user_id_size);
SORVANE_EXPORT int32_t SorvaneSendAudioFrameToPeer(SorvanePeer* peer,
                                                   const SorvaneAudioFrame* frame,
                                                   const char* label,
                                                   const char* remote_user_id,
    size_t remote_user_id_size);
SORVANE_EXPORT int32_t SorvaneSendReliableDataFrameToPeer(SorvanePeer* peer, const char* data,
                                                          uint64_t size, const char* label,
                                                          const char* remote_user_id,
    size_t remote_user_id_size);

/* Per-remote-user media controls. */
SORVANE_EXPORT int32_t SorvaneUpdateVideoSettings(SorvanePeer* peer, const char* remote_user_id,
                                                  size_t remote_user_id_size, uint32_t quality,
                                                  int32_t frame_rate,
                                                  uint32_t degradation_preference);
SORVANE_EXPORT int32_t SorvaneUpdateVideoBitrateLimit(SorvanePeer* peer,
                                                      const char* remote_user_id,
                                                      size_t remote_user_id_size,
                                                      uint32_t bitrate_bps);
SORVANE_EXPORT int32_t SorvaneSetVideoSendPaused(SorvanePeer* peer, const char* remote_user_id,
                                                 size_t remote_user_id_size, int32_t paused);
SORVANE_EXPORT int32_t SorvaneSetAudioSendPaused(SorvanePeer* peer, const char* remote_user_id,
                                                 size_t remote_user_id_size, int32_t paused);
SORVANE_EXPORT int32_t SorvaneUpdateVideoResolution(SorvanePeer* peer,
                                                    const char* remote_user_id,
                                                    size_t remote_user_id_size, uint32_t width,
                                                    uint32_t height);

#ifdef __cplusplus
}  /* extern "C" */
#endif

#endif /* SORVANE_RTC_SORVANE_H_ */
