/*
 * Separates the choice of channel class from the code that registers streams. A caller fills one
 * environment, asks the factory for a channel per stream, and for outgoing video then passes the
 * channel back to the same factory to initialize or reset it. Received media leaves through the
 * sink callbacks given at creation.
 */
#pragma once

// Makes the channel of each stream the controller registers, so tests can
// put recording channels in place of the RTP/RTCP ones.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "media/media_codec.h"
#include "rtp/rtp_payload_type.h"

namespace sorvane {

// Forward declarations are enough here, because the header uses these types just through pointers,
// references and shared_ptr.
class IceAgent;
class IOStatistics;
class MediaChannel;
class PacedSender;
class SystemClock;
class TaskQueue;

// Passed by const reference to every maker; copying a shared_ptr member keeps that service alive
// for the channel.
struct StreamChannelEnvironment {
  std::shared_ptr<SystemClock> clock;
  std::shared_ptr<IceAgent> ice_agent;
  std::shared_ptr<IOStatistics> io_statistics;
  // A plain pointer that owns nothing, unlike the members above, so the queue must outlive the
  // data channels that use it.
  TaskQueue* data_channel_queue = nullptr;
};

using VideoAdmissionCheck = std::function<bool(bool key_frame)>;
using VideoFrameSink = std::function<void(std::unique_ptr<ReceivedFrame> frame)>;
using AudioPacketSink =
    std::function<void(const uint8_t* data, uint64_t size, uint16_t sequence_number, uint32_t timestamp)>;
using DataMessageSink = std::function<void(const uint8_t* data, uint64_t size)>;

// The send makers take no SSRC, since the channel reports its own through GetSsrc; the receive
// makers are told which one to expect. Pass InitializeVideoSend and ResetVideoSendState a channel
// made by the same factory, because an implementation may downcast it unchecked, as the fake one
// does.
class StreamChannelFactory {
 public:
  virtual ~StreamChannelFactory() = default;
  virtual std::shared_ptr<MediaChannel> MakeVideoSend(const StreamChannelEnvironment& env,
                                                      const std::string& label) = 0;
  virtual std::shared_ptr<MediaChannel> MakeAudioSend(const StreamChannelEnvironment& env,
                                                      const std::string& label) = 0;
  virtual std::shared_ptr<MediaChannel> MakeDataSend(const StreamChannelEnvironment& env, const std::string& label,
                                                     bool reliable) = 0;
  virtual std::shared_ptr<MediaChannel> MakeVideoReceive(const StreamChannelEnvironment& env,
                                                         const std::string& label, uint32_t ssrc, uint32_t rtx_ssrc,
                                                         VideoFrameSink frame_sink,
                                                         VideoAdmissionCheck admission) = 0;
  virtual std::shared_ptr<MediaChannel> MakeAudioReceive(const StreamChannelEnvironment& env,
                                                         const std::string& label, uint32_t ssrc,
                                                         AudioPacketSink sink) = 0;
  virtual std::shared_ptr<MediaChannel> MakeDataReceive(const StreamChannelEnvironment& env,
                                                        const std::string& label, uint32_t ssrc,
                                                        DataMessageSink sink, bool reliable) = 0;
  // Video send channels take the retransmission switch with the pacer.
  virtual void InitializeVideoSend(MediaChannel& channel, rtp::PAYLOAD_TYPE type, std::shared_ptr<PacedSender> pacer,
                                   bool rtx_enabled) = 0;
  // Clears sequence, FEC and history state of a video send channel (pausing).
  virtual void ResetVideoSendState(MediaChannel& channel) = 0;
};

// The library's channel classes.
std::shared_ptr<StreamChannelFactory> DefaultStreamChannelFactory();

}  // namespace sorvane
