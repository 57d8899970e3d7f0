/*
 * Builds the real RTP/RTCP channels behind the StreamChannelFactory interface. Each maker passes
 * on the parts of the environment its channel class needs and returns the result as a
 * MediaChannel, so callers do not depend on the concrete types. Two operations specific to video
 * sending recover the concrete type with a dynamic_cast. One shared instance serves all callers.
 */
#include "transport/stream_channel_factory.h"

#include "channels/audio_channel_receive.h"
#include "channels/audio_channel_send.h"
#include "channels/data_channel_receive.h"
#include "channels/data_channel_send.h"
#include "channels/video_channel_receive.h"
#include "channels/video_channel_send.h"

namespace sorvane {
namespace {

// Holds no state of its own, which is why a single instance can serve every caller.
class LibraryChannelFactory : public StreamChannelFactory {
 public:
  std::shared_ptr<MediaChannel> MakeVideoSend(const StreamChannelEnvironment& env, const std::string& label) override {
    return std::make_shared<VideoChannelSend>(label, env.clock, env.ice_agent, env.io_statistics);
  }
  std::shared_ptr<MediaChannel> MakeAudioSend(const StreamChannelEnvironment& env, const std::string& label) override {
    return std::make_shared<AudioChannelSend>(label, env.clock, env.ice_agent, env.io_statistics);
  }
  std::shared_ptr<MediaChannel> MakeDataSend(const StreamChannelEnvironment& env, const std::string& label,
                                             bool reliable) override {
    // Data channels take the task queue where the audio and video ones take the clock.
    return std::make_shared<DataChannelSend>(env.data_channel_queue, label, env.ice_agent, env.io_statistics,
                                             reliable);
  }
  std::shared_ptr<MediaChannel> MakeVideoReceive(const StreamChannelEnvironment& env, const std::string& label,
                                                 uint32_t ssrc, uint32_t rtx_ssrc, VideoFrameSink sink,
                                                 VideoAdmissionCheck admission) override {
    auto channel = std::make_shared<VideoChannelReceive>(label, ssrc, rtx_ssrc, env.clock, env.ice_agent,
                                                         env.io_statistics, std::move(sink));
    // Set before the channel is returned, so no caller ever holds one that lacks its admission
    // check.
    channel->SetAdmissionCheck(std::move(admission));
    return channel;
  }
  std::shared_ptr<MediaChannel> MakeAudioReceive(const StreamChannelEnvironment& env, const std::string& label,
                                                 uint32_t ssrc, AudioPacketSink sink) override {
    // The lambda adapts the size_t length to the sink's uint64_t. The wrapper is never empty
    // itself, so callers must pass a sink that is set; invoking an empty one throws
    // std::bad_function_call.
    return std::make_shared<AudioChannelReceive>(
        label, ssrc, env.clock, env.ice_agent, env.io_statistics,
        [sink = std::move(sink)](const uint8_t* data, size_t size, uint16_t sequence, uint32_t timestamp) {
          sink(data, size, sequence, timestamp);
        });
  }
  std::shared_ptr<MediaChannel> MakeDataReceive(const StreamChannelEnvironment& env, const std::string& label,
                                                uint32_t ssrc, DataMessageSink sink, bool reliable) override {
    return std::make_shared<DataChannelReceive>(
        env.data_channel_queue, label, ssrc, env.ice_agent, env.io_statistics,
        [sink = std::move(sink)](const uint8_t* data, size_t size) { sink(data, size); }, reliable);
  }
  void InitializeVideoSend(MediaChannel& channel, rtp::PAYLOAD_TYPE type, std::shared_ptr<PacedSender> pacer,
                           bool rtx_enabled) override {
    // A channel of another type falls back to the general Initialize, and rtx_enabled is then
    // dropped. The pacer is moved in just one of the two branches.
    if (auto* video = dynamic_cast<VideoChannelSend*>(&channel)) {
      video->Initialize(type, std::move(pacer), rtx_enabled);
    } else {
      channel.Initialize(type, std::move(pacer));
    }
  }
  void ResetVideoSendState(MediaChannel& channel) override {
    // Does nothing for a channel that is not a VideoChannelSend.
    if (auto* video = dynamic_cast<VideoChannelSend*>(&channel)) video->ResetSendState();
  }

};

}  // namespace

std::shared_ptr<StreamChannelFactory> DefaultStreamChannelFactory() {
  // A function-local static is built once, on the first call, even when several threads arrive
  // together.
  static const std::shared_ptr<StreamChannelFactory> factory = std::make_shared<LibraryChannelFactory>();
  return factory;
}

}  // namespace sorvane
