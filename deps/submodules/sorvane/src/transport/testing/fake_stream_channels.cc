/*
 * Implements channels, a channel factory and a codec that record what they are asked to do and
 * answer with results the test has scripted. Sending a video frame stores its description and,
 * once a pacer was given, pushes one synthetic RTP packet through it; the packet's return is
 * counted and wakes waiting tests. The factory files its channels and the receive sinks by label,
 * so a test can look up a stream and inject received media. The codec turns each input into one
 * output of fixed content.
 */
#include "transport/testing/fake_stream_channels.h"

#include <algorithm>

namespace sorvane {

std::vector<uint8_t> MakeRtpBytes(uint8_t payload_type, uint16_t sequence, uint32_t timestamp, uint32_t ssrc,
                                  size_t payload_size) {
  // The fixed RTP header takes 12 bytes; the rest is filler.
  std::vector<uint8_t> bytes(12 + payload_size, 0xAB);
  // The top two bits hold RTP version 2, with no padding, extension or CSRC.
  bytes[0] = 0x80;
  // Masking keeps the marker bit clear.
  bytes[1] = payload_type & 0x7F;
  // Network byte order: sequence 0x1234 is stored as 0x12, 0x34.
  bytes[2] = static_cast<uint8_t>(sequence >> 8);
  bytes[3] = static_cast<uint8_t>(sequence);
  // Shifts of 24, 16, 8 and 0 write the timestamp to bytes 4 to 7 and the SSRC to bytes 8 to 11,
  // highest byte first.
  for (int i = 0; i < 4; ++i) {
    bytes[4 + i] = static_cast<uint8_t>(timestamp >> (24 - 8 * i));
    bytes[8 + i] = static_cast<uint8_t>(ssrc >> (24 - 8 * i));
  }
  return bytes;
}

void FakeMediaChannel::Initialize(rtp::PAYLOAD_TYPE type, std::shared_ptr<PacedSender> pacer) {
  // SendVideo copies pacer_ under this mutex, possibly on another thread.
  std::lock_guard lock(mutex_);
  initialize_calls.fetch_add(1);
  payload_type = type;
  got_pacer = pacer != nullptr;
  pacer_ = std::move(pacer);
}

// Leaves the pacer unset, so SendVideo on such a channel records frames without queueing packets.
void FakeMediaChannel::Initialize(rtp::PAYLOAD_TYPE type) {
  initialize_calls.fetch_add(1);
  payload_type = type;
}

void FakeMediaChannel::SetFecProtection(const FecProtectionSettings&) { fec_settings_count.fetch_add(1); }

int FakeMediaChannel::SendVideo(const EncodedFrame& frame, uint32_t* rtp_timestamp_out) {
  // Copied out so that the enqueue below runs without the mutex. OnSentRtpPacket takes the same
  // non-recursive mutex, and a pacer that called it from inside the enqueue would otherwise
  // deadlock.
  std::shared_ptr<PacedSender> pacer;
  uint16_t sequence;
  {
    std::lock_guard lock(mutex_);
    frames_.push_back({frame.frame_type, frame.size, frame.capture_time_us, frame.encoded_width,
                       frame.encoded_height});
    pacer = pacer_;
    sequence = sequence_++;
    changed_.notify_all();
  }
  // Integer division: 33000 us gives 3000. The packet built below carries timestamp 0 instead.
  if (rtp_timestamp_out) *rtp_timestamp_out = static_cast<uint32_t>(frame.capture_time_us / 11);
  // Checked after recording, so a scripted failure still adds a frame and uses up a sequence
  // number, but queues nothing.
  if (send_result.load() != 0) return send_result.load();
  if (pacer) {
    auto packet = std::make_unique<webrtc::RtpPacketToSend>();
    // Payload type 96 is fixed, whatever type Initialize received. With 200 payload bytes the
    // packet is 212 bytes long.
    const std::vector<uint8_t> bytes = MakeRtpBytes(96, sequence, 0, ssrc_, 200);
    packet->Build(bytes.data(), bytes.size());
    packet->kind = webrtc::RtpPacketToSend::Kind::kVideo;
    packet->label = label_;
    packet->capture_time = frame.capture_time_us;
    // One packet stands for the whole frame, so it is also the first.
    packet->first_packet_of_frame = true;
    packet->key_frame = frame.frame_type == kKeyFrameType;
    PacedSender::PacketList list;
    list.push_back(std::move(packet));
    return pacer->EnqueuePackets(std::move(list), webrtc::Timestamp::Micros(frame.capture_time_us), label_);
  }
  return 0;
}

// Keeps a copy of the audio and, when a send function is set, emits a packet of matching length
// holding filler instead of the audio. The send function runs with mutex_ held, so it must not
// call back into a method that locks it, such as OnSentRtpPacket.
int FakeMediaChannel::SendAudio(const uint8_t* data, size_t size, uint32_t, int64_t) {
  std::lock_guard lock(mutex_);
  data_sent.emplace_back(data, data + size);
  changed_.notify_all();
  if (send_func_) {
    const std::vector<uint8_t> bytes = MakeRtpBytes(111, sequence_++, 0, ssrc_, size);
    return send_func_(bytes.data(), bytes.size());
  }
  return 0;
}

int FakeMediaChannel::SendData(const uint8_t* data, size_t size) {
  std::lock_guard lock(mutex_);
  data_sent.emplace_back(data, data + size);
  changed_.notify_all();
  return static_cast<int>(size);
}

// Shares data_sent with SendData; reliable_sent tells how many entries came this way.
int FakeMediaChannel::SendReliableData(const uint8_t* data, size_t size) {
  std::lock_guard lock(mutex_);
  ++reliable_sent;
  data_sent.emplace_back(data, data + size);
  return static_cast<int>(size);
}

int FakeMediaChannel::OnReceiveRtpPacket(const uint8_t*, size_t size) {
  received_packets.fetch_add(1);
  return static_cast<int>(size);
}

// The packet is taken by value and destroyed on return; just the count remains.
void FakeMediaChannel::OnSentRtpPacket(std::unique_ptr<webrtc::RtpPacketToSend>) {
  std::lock_guard lock(mutex_);
  ++sent_packets_;
  changed_.notify_all();
}

void FakeMediaChannel::OnRtpPacketSendFailed(const webrtc::RtpPacketToSend&) { send_failed.fetch_add(1); }

void FakeMediaChannel::OnReceiveNack(const std::vector<uint16_t>& sequence_numbers) {
  std::lock_guard lock(mutex_);
  last_nack = sequence_numbers;
}

MediaChannel::PacketList FakeMediaChannel::GeneratePadding(uint32_t, int64_t) {
  padding_requests.fetch_add(1);
  return {};
}

// Counts all frames since the channel was made, so frames sent before the call satisfy it at once.
// Returns false if the timeout passes first.
bool FakeMediaChannel::WaitForFrames(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return frames_.size() >= n; });
}

bool FakeMediaChannel::WaitForSentPackets(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return sent_packets_ >= n; });
}

std::vector<FakeMediaChannel::SentFrame> FakeMediaChannel::frames() {
  std::lock_guard lock(mutex_);
  return frames_;
}

// Labels in failing give null and use up no SSRC. A zero ssrc asks for fresh ones: if the first
// channel is a video sender it gets 0x1000 and 0x1001, and an audio sender made next gets 0x1002.
std::shared_ptr<MediaChannel> FakeStreamChannelFactory::Make(const std::string& kind, const std::string& label,
                                                             uint32_t ssrc, uint32_t rtx_ssrc) {
  std::lock_guard lock(mutex_);
  if (std::find(failing.begin(), failing.end(), label) != failing.end()) return nullptr;
  if (ssrc == 0) {
    ssrc = next_ssrc_++;
    if (kind == "video_send") rtx_ssrc = next_ssrc_++;
  }
  auto channel = std::make_shared<FakeMediaChannel>(kind, label, ssrc, rtx_ssrc);
  // Two keys: with the kind, a sender and a receiver of the same label stay apart; the bare label
  // finds the channel made last.
  channels_[label + "/" + kind] = channel;
  channels_[label] = channel;
  return channel;
}

std::shared_ptr<MediaChannel> FakeStreamChannelFactory::MakeVideoSend(const StreamChannelEnvironment&,
                                                                      const std::string& label) {
  return Make("video_send", label, 0, 0);
}
std::shared_ptr<MediaChannel> FakeStreamChannelFactory::MakeAudioSend(const StreamChannelEnvironment&,
                                                                      const std::string& label) {
  return Make("audio_send", label, 0, 0);
}
std::shared_ptr<MediaChannel> FakeStreamChannelFactory::MakeDataSend(const StreamChannelEnvironment&,
                                                                     const std::string& label, bool) {
  return Make("data_send", label, 0, 0);
}
std::shared_ptr<MediaChannel> FakeStreamChannelFactory::MakeVideoReceive(const StreamChannelEnvironment&,
                                                                         const std::string& label, uint32_t ssrc,
                                                                         uint32_t rtx_ssrc, VideoFrameSink frame_sink,
                                                                         VideoAdmissionCheck admission) {
  auto channel = Make("video_receive", label, ssrc, rtx_ssrc);
  // Taken after Make has returned, because Make locks the same non-recursive mutex. The sinks are
  // stored even when Make gave null.
  std::lock_guard lock(mutex_);
  video_sinks[label] = std::move(frame_sink);
  admissions[label] = std::move(admission);
  return channel;
}
std::shared_ptr<MediaChannel> FakeStreamChannelFactory::MakeAudioReceive(const StreamChannelEnvironment&,
                                                                         const std::string& label, uint32_t ssrc,
                                                                         AudioPacketSink sink) {
  auto channel = Make("audio_receive", label, ssrc, 0);
  std::lock_guard lock(mutex_);
  audio_sinks[label] = std::move(sink);
  return channel;
}
std::shared_ptr<MediaChannel> FakeStreamChannelFactory::MakeDataReceive(const StreamChannelEnvironment&,
                                                                        const std::string& label, uint32_t ssrc,
                                                                        DataMessageSink sink, bool) {
  auto channel = Make("data_receive", label, ssrc, 0);
  std::lock_guard lock(mutex_);
  data_sinks[label] = std::move(sink);
  return channel;
}

void FakeStreamChannelFactory::InitializeVideoSend(MediaChannel& channel, rtp::PAYLOAD_TYPE type,
                                                   std::shared_ptr<PacedSender> pacer, bool rtx_enabled) {
  // An unchecked cast: the channel must come from this factory.
  auto& fake = static_cast<FakeMediaChannel&>(channel);
  // Set before Initialize raises initialize_calls, so a test that sees the count can read the
  // switch.
  fake.rtx_enabled = rtx_enabled;
  fake.Initialize(type, std::move(pacer));
}

void FakeStreamChannelFactory::ResetVideoSendState(MediaChannel& channel) {
  static_cast<FakeMediaChannel&>(channel).reset_send_state.fetch_add(1);
}

std::shared_ptr<FakeMediaChannel> FakeStreamChannelFactory::channel(const std::string& label) {
  std::lock_guard lock(mutex_);
  const auto it = channels_.find(label);
  return it == channels_.end() ? nullptr : it->second;
}

int FakeVideoCodec::Encode(RawFrame& frame, VideoEncodeCallback callback) {
  // Runs before the key flag is read, so a key frame requested from this hook applies to the
  // current frame.
  if (on_encode) on_encode();
  last_width = static_cast<int32_t>(frame.width);
  last_height = static_cast<int32_t>(frame.height);
  EncodedFrame out;
  // Reads and clears the request in one step; one that arrives later stays pending for the next
  // frame.
  const bool key = force_key_.exchange(false);
  out.frame_type = key ? kKeyFrameType : kDeltaFrameType;
  std::vector<uint8_t> bytes(key ? key_bytes : delta_bytes, 0x11);
  out.SetPayload(bytes.data(), bytes.size());
  out.capture_time_us = frame.capture_time_us;
  out.width = out.encoded_width = static_cast<int32_t>(frame.width);
  out.height = out.encoded_height = static_cast<int32_t>(frame.height);
  // Counted before the callback, so a frame the callback rejects is included.
  encoded.fetch_add(1);
  return callback(out) < 0 ? -1 : 0;
}

int FakeVideoCodec::Decode(std::unique_ptr<ReceivedFrame> frame, VideoDecodeCallback callback) {
  // Counts failed decodes too.
  decoded.fetch_add(1);
  if (decode_result != 0) return decode_result;
  DecodedFrame picture;
  // A 4:2:0 picture of 64 by 36 takes 2304 luma and 1152 chroma bytes, 3456 in all. The size does
  // not depend on the input.
  picture.AssignBuffer(64 * 36 * 3 / 2, 64, 36);
  picture.receive_time_us = frame->receive_time_us;
  picture.timestamp = frame->timestamp;
  picture.decode_time_us = decode_time_us;
  picture.full_range = full_range;
  picture.bt709 = bt709;
  // The picture lives on this stack frame, so the callback must not keep the pointer.
  callback(&picture);
  return 0;
}

}  // namespace sorvane
