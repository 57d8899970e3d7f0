/*
 * Carries one peer connection from configuration through negotiation and media flow to teardown.
 * The setters and AddLocal* calls come first, InitIceTransmission then builds the working objects,
 * and after that descriptions and candidates are exchanged. Libnice events arrive through static
 * functions that lead back to the instance, and received datagrams pass through the demultiplexer
 * and return through the private sink overrides. Work is split between a worker thread, the agent
 * thread, application threads and a statistics thread. Connection flags and the route are
 * therefore atomic or mutex-guarded, while descriptions and negotiated values are plain members
 * that belong to the worker thread.
 */
#pragma once

// The ICE session of one native connection (one remote user of a
// transmission): local and remote descriptions and candidates, the ICE
// component state, DTLS start, the route ICE chose, the send entry points
// and the receive demultiplexing. Owns its IceAgent, IOStatistics and
// IceTransportController from InitIceTransmission on.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/ice_server_configuration.h"
#include "common/io_statistics.h"
#include "common/log_rate_limiter.h"
#include "common/mutex.h"
#include "common/system_clock.h"
#include "common/thread_annotations.h"
#include "ice/ice_agent.h"
#include "rtc/sorvane.h"
#include "transport/ice_transport_controller.h"
#include "transport/remote_description.h"
#include "transport/rtp_demuxer.h"
#include "transport/session_description.h"
#include "transport/signal_sender.h"
#include "transport/traffic_statistics.h"

namespace sorvane {

// Values SetParameters copies (constructor defaults).
struct IceTransportSettings {
  uint8_t hardware_acceleration = 0;
  uint8_t native_video_output = 0;
  uint8_t trickle_ice = 1;
  uint8_t reliable_mode = 0;
  uint8_t turn_mode = 0;
  // A number used as a flag: srtp_enabled() treats any nonzero value as on.
  uint8_t srtp_enabled = 1;
  uint8_t content_type = 1;
  int32_t video_quality = 2;
  int32_t frame_rate = 60;
  uint8_t degradation_preference = 1;
  int32_t preferred_video_payload_type = 0;
  // The braces select the initializer-list constructor, so this is two entries, 96 and 99. Written
  // with parentheses, the same arguments would give 96 entries that all hold 99.
  std::vector<int32_t> video_payload_types{96, 99};
  std::vector<int32_t> audio_payload_types{111};
  // In bits per second, with separate starting points for a direct and a relayed path. At the
  // default 60 frames per second, 2500000 leaves about 41667 bits (5.2 kB) per frame, and the
  // relay value of 1500000 leaves 25000 bits (about 3.1 kB).
  int32_t direct_start_bitrate_bps = 2500000;
  int32_t relay_start_bitrate_bps = 1500000;
  uint8_t disable_receiver_padding_probing = 0;
  uint8_t desktop_realtime_rate_control = 1;
};

// Seams of the session; the defaults are the production ones.
struct IceTransportEnvironment {
  IceAgentEnvironment agent;
  // A default-constructed std::function is empty, and calling an empty one throws
  // std::bad_function_call, so it has to be filled in or tested before use.
  std::function<int64_t()> now_unix_s;  // wall clock for credential expiry
  // Makes the stream channels and codecs of the controller; library ones when empty.
  std::shared_ptr<StreamChannelFactory> channel_factory;
  // The direct-session check of a finished local description against this
  // side's direct address; a direct session is refused without one.
  std::function<bool(const std::string& sdp, const std::string& local_direct_address)> direct_sdp_check;
};

// The sink and report-handler bases are private, so only the class itself can hand out a pointer
// to those interfaces; outside callers cannot inject packets through them. Instances have to be
// owned by a std::shared_ptr, because shared_from_this throws std::bad_weak_ptr on an object that
// no shared_ptr manages, and that includes calls made during construction.
class IceTransport : public std::enable_shared_from_this<IceTransport>,
                     private RtpDemuxSink,
                     private ExtendedReportHandler {
 public:
  using StateCallback = std::function<void(const std::string& state, const std::string& remote_user_id)>;
  using TrafficStatsCallback =
      std::function<void(const char* user_id, size_t user_id_size, SorvaneTraversalMode route,
                         const SorvaneNetTrafficStats* stats, const char* remote_user_id, size_t remote_user_id_size,
                         void* user_data)>;
  using RouteChangeCallback = std::function<void(bool relay)>;
  using DirectErrorCallback = std::function<void(int32_t code)>;

  // The media receive callbacks handed to the controller unchanged.
  struct MediaCallbacks {
    ControllerVideoCallback video_frame = nullptr;
    ControllerEncodedVideoCallback encoded_video = nullptr;
    SorvaneOnReceiveBuffer audio_frame = nullptr;
    SorvaneOnReceiveBuffer data = nullptr;
    // Separate from the user_data passed to the constructor; the two may point to different
    // objects.
    void* user_data = nullptr;
    std::function<void()> first_video_frame;
  };

  // Role, user ids and clock are const members and stay fixed for the life of the session. The
  // transmission id can still be changed through SetTransmissionId.
  IceTransport(std::shared_ptr<SystemClock> clock, bool offerer, std::string transmission_id, std::string user_id,
               std::string remote_user_id, std::shared_ptr<SignalSender> signal_sender, StateCallback state_callback,
               void* user_data, IceTransportEnvironment environment = {});
  ~IceTransport() override;
  // Deleting the copy operations also suppresses the implicit moves, so the object keeps one
  // address for life. Code that stores a raw pointer to it relies on that.
  IceTransport(const IceTransport&) = delete;
  IceTransport& operator=(const IceTransport&) = delete;

  // Set up by the connection before InitIceTransmission.
  int32_t SetParameters(const IceTransportSettings& settings);
  // Like the other inline setters, this replaces the whole stored value without a lock. Calling it
  // while another thread may be invoking the old callback would be a data race, which is why these
  // calls belong before initialisation.
  void SetMediaCallbacks(MediaCallbacks callbacks) { media_callbacks_ = std::move(callbacks); }
  void SetRouteChangeCallback(RouteChangeCallback callback) { route_change_callback_ = std::move(callback); }
  void SetTrafficStatsCallback(TrafficStatsCallback callback) { traffic_callback_ = std::move(callback); }
  void SetTraversal(TraversalRecord traversal) { traversal_ = std::move(traversal); }
  void SetDirectErrorCallback(DirectErrorCallback callback) { direct_error_callback_ = std::move(callback); }
  int32_t AddLocalVideoStream(const std::string& label);
  int32_t AddLocalAudioStream(const std::string& label, int32_t music_mode);
  int32_t AddLocalDataStream(const std::string& label, bool reliable);

  int32_t InitIceTransmission(const IceServerConfiguration& configuration);
  // Assigns a plain string with no lock, so it must not run at the same time as code that reads
  // the id on another thread.
  void SetTransmissionId(const std::string& transmission_id) { transmission_id_ = transmission_id; }
  int32_t SendOffer();
  int32_t SendAnswer();
  int32_t GatherCandidates();
  int32_t SetRemoteSdp(const std::string& remote);
  // With trickle ICE a candidate can arrive before the description it belongs to, hence the queue
  // in queued_candidates_. The ufrag ties a candidate to one set of ICE credentials, so candidates
  // of different ICE generations can be told apart.
  int32_t AddRemoteCandidate(const std::string& candidate, const std::string& ufrag);
  int32_t SetRemoteCandidateGatheringDone(const std::string& ufrag);
  int32_t DestroyIceTransmission();

  // Application threads.
  int32_t SendVideoFrame(const SorvaneVideoFrame& frame, const std::string& label);
  int32_t SendAudioFrame(const SorvaneAudioFrame& frame, const std::string& label);
  int32_t SendDataFrame(const uint8_t* data, size_t length, const std::string& label);
  int32_t SendReliableDataFrame(const uint8_t* data, size_t length, const std::string& label);
  // A SORVANE_FLUSH_* result: whether the reliable messages sent so far were
  // acknowledged by `deadline`.
  int32_t FlushReliableData(std::chrono::steady_clock::time_point deadline);
  int32_t UpdateVideoBitrateLimit(int32_t bitrate_bps);
  int32_t SetVideoSendPaused(bool paused);
  int32_t SetAudioSendPaused(bool paused);
  int32_t UpdateVideoResolution(int32_t width, int32_t height);
  int32_t UpdateVideoSettings(int32_t quality, int32_t frame_rate, int32_t preference);
  int32_t RequestKeyFrames();
  int32_t RequestKeyFrame(const std::string& label);

  // Agent thread.
  void OnIceStateChange(guint stream_id, guint component, guint state);
  void OnNewLocalCandidate(NiceAgent* agent, NiceCandidate* candidate);
  void OnGatheringDone(NiceAgent* agent, guint stream_id);
  void OnNewSelectedPair(NiceAgent* agent, guint stream_id, guint component);
  // `from` is the datagram's source address (null when unknown).
  void OnReceiveBuffer(guint stream_id, guint component, guint length, gchar* bytes,
                       const NiceAddress* from = nullptr);
  // RTCP datagrams refused because they did not come from the selected pair.
  uint64_t foreign_rtcp_dropped() const { return foreign_rtcp_dropped_.load(); }
  void OnDtlsHandshakeDone();

  // Statistics thread: one interval's counters.
  void OnTrafficStats(const IOStatistics::NetTrafficStats& traffic);
  std::array<uint8_t, kRrtrPacketSize> RecordRrtr(uint32_t ssrc, uint64_t ntp, int64_t now_us);
  void ReportNetTrafficStats(SorvaneNetTrafficStats& record);
  // Under RFC 3611 the round trip is the time since the matching receiver reference time report,
  // less the time the peer held it, which is given in units of 1/65536 s. A block received 560 ms
  // after that report with a delay of 32768 (500 ms) gives 60 ms. An empty result means there is
  // no measurement, which differs from a round trip of zero.
  std::optional<int64_t> ComputeDlrrRoundTrip(const DlrrSubBlock& block, uint32_t ssrc, int64_t receipt_us);

  // Description building and negotiation.
  int32_t BuildOfferMedia();
  int32_t BuildAnswerMedia();
  void AppendAudioDataSrtpAttribute();
  LocalSsrcBlocks AppendLocalSsrcLines(bool rtx);
  std::string GetRemoteCapabilities(const std::string& remote);
  bool NegotiateSrtp(const std::string& remote, bool has_fingerprint);

  // Views.
  const std::string& local_description() const { return local_description_; }
  const std::string& remote_description() const { return remote_description_; }
  const std::string& local_ufrag() const { return local_ufrag_; }
  bool ice_connected() const { return ice_connected_.load(); }
  // State and connected flag are two separate atomics, so a caller that reads both may see one
  // updated before the other.
  int32_t ice_state() const { return ice_state_.load(); }
  bool srtp_enabled() const { return settings_.srtp_enabled != 0; }
  bool audio_data_srtp() const { return audio_data_srtp_.load(); }
  bool media_negotiated() const { return media_negotiated_; }
  int32_t video_payload_type() const { return video_payload_type_; }
  int32_t audio_payload_type() const { return audio_payload_type_; }
  int32_t data_payload_type() const { return data_payload_type_; }
  // An empty optional is distinct from ids whose value happens to be zero, so test for presence
  // before use.
  std::optional<AbsSendTimeIds> video_abs_send_time() const { return video_ids_; }
  std::optional<AbsSendTimeIds> audio_abs_send_time() const { return audio_ids_; }
  const std::map<std::string, uint32_t>& remote_video_streams() const { return remote_video_; }
  const std::map<std::string, uint32_t>& remote_audio_streams() const { return remote_audio_; }
  const std::map<std::string, uint32_t>& remote_data_streams() const { return remote_data_; }
  SorvaneTraversalMode route() const;
  uint32_t local_ssrc() const { return local_ssrc_; }
  size_t queued_remote_candidates() const { return queued_candidates_.size(); }
  const IceTransportSettings& settings() const { return settings_; }
  // Returns a copy of the shared_ptr, null before initialisation. A caller that keeps it keeps the
  // agent alive, possibly beyond this session.
  std::shared_ptr<IceAgent> agent() const { return agent_; }
  std::shared_ptr<IceTransportController> controller() const { return controller_; }
  RtpDemuxer::Counters demux_counters() const { return demuxer_.counters(); }

 private:
  // RtpDemuxSink: the controller's receive side.
  int UnprotectRtpPacket(uint8_t* data, int32_t* length, uint32_t* ssrc) override;
  void OnReceiveVideoRtpPacket(const uint8_t* data, size_t length, uint32_t ssrc) override;
  void OnReceiveAudioRtpPacket(const uint8_t* data, size_t length, uint32_t ssrc) override;
  void OnReceiveSendStreamRtpPacket(const uint8_t* data, size_t length, const std::string& label) override;
  void OnReceiveDataRtpPacket(const uint8_t* data, size_t length, uint32_t ssrc) override;
  void OnSenderReport(const SenderReport& report) override;
  void OnReceiveNack(uint32_t media_ssrc, const std::vector<uint16_t>& sequence_numbers) override;
  void OnCongestionControlFeedback(const webrtc::rtcp::CongestionControlFeedback& feedback) override;
  void FullIntraRequest(uint32_t ssrc) override;
  void OnReceiverReportBlocks(const std::vector<ReportBlock>& blocks) override;
  // ExtendedReportHandler.
  bool HandleExtendedReport(const CommonHeader& header) override;

  // A C library can store only plain function pointers, so these are static and find their session
  // through the trailing data argument. A gpointer keeps nothing alive, so whatever it refers to
  // must outlive the registration. The unnamed parameters are values the function does not use.
  static void OnIceStateChangeStatic(NiceAgent*, guint stream_id, guint component, guint state, gpointer data);
  static void OnNewLocalCandidateStatic(NiceAgent* agent, NiceCandidate* candidate, gpointer data);
  static void OnGatheringDoneStatic(NiceAgent* agent, guint stream_id, gpointer data);
  static void OnNewSelectedPairStatic(NiceAgent* agent, guint stream_id, guint component, const char*, const char*,
                                      gpointer data);
  static void OnReceiveBufferStatic(NiceAgent*, guint stream_id, guint component, guint length, gchar* bytes,
                                    const NiceAddress* from, gpointer data);
  static void OnDtlsHandshakeDoneStatic(gpointer data);

  int32_t SendDescription(bool offer);
  int SendSignal(const std::string& type, const std::string& sdp, bool with_ufrag);
  void ReportState(const std::string& state);
  bool direct_mode() const { return traversal_.mode == kDirectTraversalMode; }
  std::string StateName(int32_t state) const;
  void CreateControllerStreams(const std::string& remote);
  int32_t SendNotConnected();

  // Members are initialised in declaration order and destroyed in reverse, whatever order the
  // constructor lists them in. Moving a declaration can therefore change what is still alive
  // during teardown.
  const std::shared_ptr<SystemClock> clock_;
  const bool offerer_;
  std::string transmission_id_;
  const std::string user_id_;
  const std::string remote_user_id_;
  std::shared_ptr<SignalSender> signal_sender_;
  StateCallback state_callback_;
  // Only the pointer is const. The session cannot delete through a void pointer, so the object
  // behind it stays the caller's responsibility.
  void* const user_data_;
  IceTransportEnvironment environment_;

  IceTransportSettings settings_;
  std::vector<int32_t> data_payload_types_{kDataPayloadType};
  MediaCallbacks media_callbacks_;
  RouteChangeCallback route_change_callback_;
  TrafficStatsCallback traffic_callback_;
  TraversalRecord traversal_;
  DirectErrorCallback direct_error_callback_;

  std::vector<std::string> local_video_labels_;
  // A vector keeps insertion order and would accept a repeated label, whereas the data streams
  // below sit in a map, which holds one entry per label and iterates in sorted order.
  std::vector<std::pair<std::string, int32_t>> local_audio_streams_;
  std::map<std::string, bool> local_data_streams_;
  std::map<std::string, uint32_t> local_video_ssrcs_;
  std::map<std::string, uint32_t> local_audio_ssrcs_;
  std::map<std::string, uint32_t> local_data_ssrcs_;

  // Connection's ICE worker thread.
  std::string local_description_;
  std::string remote_description_;
  std::string local_ufrag_;
  std::string remote_ufrag_;
  uint8_t media_negotiated_ = 0;
  int32_t video_payload_type_ = 0;
  int32_t audio_payload_type_ = 0;
  int32_t data_payload_type_ = 0;
  std::optional<AbsSendTimeIds> video_ids_;
  std::optional<AbsSendTimeIds> audio_ids_;
  std::map<std::string, uint32_t> remote_video_;
  std::map<std::string, uint32_t> remote_video_rtx_;
  std::map<std::string, uint32_t> remote_audio_;
  std::map<std::string, uint32_t> remote_data_;
  std::map<std::string, bool> remote_data_reliable_;
  std::unordered_set<std::string> applied_remote_candidates_;
  std::vector<std::pair<std::string, std::string>> queued_candidates_;
  bool remote_end_of_candidates_ = false;
  std::atomic<bool> audio_data_srtp_{false};

  // Owned from InitIceTransmission on; not replaced afterwards.
  std::shared_ptr<IceAgent> agent_;
  std::shared_ptr<IOStatistics> statistics_;
  std::shared_ptr<IceTransportController> controller_;

  std::atomic<int32_t> ice_state_{0};
  std::atomic<bool> ice_connected_{false};
  std::atomic<bool> closing_{false};
  std::atomic<bool> secure_ready_reported_{false};
  std::atomic<bool> statistics_started_{false};
  const uint32_t local_ssrc_;

  RrtrHistory rrtr_history_;
  RtpDemuxer demuxer_;
  // Application threads send per frame: one line every five seconds.
  LogRateLimiter not_connected_log_{5000, 1};
  // Anyone who learnt a checked candidate can send these; one line a second.
  LogRateLimiter foreign_rtcp_log_{1000, 1};
  std::atomic<uint64_t> foreign_rtcp_dropped_{0};

  Mutex candidate_mutex_;
  // A set holds each string once, so the same candidate reported twice can be recognised. It
  // shares its mutex with the end-of-candidates flag so that both can be checked or changed in one
  // step. GUARDED_BY is checked by Clang at compile time and takes no lock itself.
  std::unordered_set<std::string> signalled_candidates_ GUARDED_BY(candidate_mutex_);
  bool local_end_of_candidates_ GUARDED_BY(candidate_mutex_) = false;

  // Mutable so that the const route() can lock it. The route, both endpoints and the relay
  // transport share this one mutex; read them under a single lock, since separate locks could mix
  // values from two selected pairs.
  mutable Mutex route_mutex_;
  SorvaneTraversalMode route_ GUARDED_BY(route_mutex_) = 2;
  std::string local_endpoint_ GUARDED_BY(route_mutex_);
  std::string remote_endpoint_ GUARDED_BY(route_mutex_);
  std::string relay_transport_ GUARDED_BY(route_mutex_);
};

}  // namespace sorvane
