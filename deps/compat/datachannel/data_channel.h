#pragma once

// rtc::DataChannel and the set of channels on one SCTP association: DCEP
// open and ack in-band (RFC 8832), stream ids by DTLS role, stream reset on
// close, buffered amount with a low-water callback.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "datachannel/dtls_transport.h"
#include "datachannel/message.h"
#include "datachannel/sctp_dcep.h"
#include "datachannel/sctp_transport.h"
#include "thread_annotations/thread_annotations.h"

namespace rtc {

struct DataChannelInit {
  Reliability reliability;
  // Negotiated out of band: no DCEP, both sides create it with `id`.
  bool negotiated = false;
  std::optional<uint16_t> id;
  std::string protocol;
};

namespace impl {
class DataChannelSet;
}

class DataChannel {
 public:
  // A channel not yet on an association; DataChannelSet::Adopt gives it
  // its stream.
  DataChannel(std::string label, std::string protocol, Reliability reliability);
  ~DataChannel();
  DataChannel(const DataChannel&) = delete;
  DataChannel& operator=(const DataChannel&) = delete;

  std::optional<uint16_t> stream() const EXCLUDES(mutex_);
  uint16_t id() const { return stream().value_or(0); }
  std::string label() const { return label_; }
  std::string protocol() const { return protocol_; }
  Reliability reliability() const { return reliability_; }
  bool isOpen() const EXCLUDES(mutex_);
  bool isClosed() const EXCLUDES(mutex_);
  size_t maxMessageSize() const;
  size_t bufferedAmount() const EXCLUDES(mutex_);
  void setBufferedAmountLowThreshold(size_t amount) EXCLUDES(mutex_);

  // False (nothing sent) while the channel is still opening; throws
  // std::runtime_error once it is closed or for a message above the limit.
  bool send(message_variant message);
  bool send(const std::byte* data, size_t size);
  bool send(const std::string& text) { return send(message_variant(text)); }
  void close();

  void onOpen(std::function<void()> callback) EXCLUDES(mutex_);
  void onClosed(std::function<void()> callback) EXCLUDES(mutex_);
  void onError(std::function<void(std::string)> callback) EXCLUDES(mutex_);
  void onMessage(std::function<void(message_variant)> callback) EXCLUDES(mutex_);
  void onMessage(std::function<void(binary)> binary_callback, std::function<void(std::string)> string_callback);
  void onBufferedAmountLow(std::function<void()> callback) EXCLUDES(mutex_);

 private:
  friend class impl::DataChannelSet;
  enum class Phase { Connecting, Open, Closing, Closed };

  void Attach(std::weak_ptr<impl::DataChannelSet> set, uint16_t stream) EXCLUDES(mutex_);
  std::shared_ptr<impl::DataChannelSet> Set() const EXCLUDES(mutex_);
  void Opened() EXCLUDES(mutex_);
  void Closed() EXCLUDES(mutex_);
  void Received(message_variant message) EXCLUDES(mutex_);
  void BufferedAmountDropped(size_t previous, size_t amount) EXCLUDES(mutex_);
  template <typename Callback, typename... Args>
  void Call(const Callback& callback, Args&&... args) const;

  const std::string label_;
  const std::string protocol_;
  const Reliability reliability_;

  mutable std::mutex mutex_;
  std::weak_ptr<impl::DataChannelSet> set_ GUARDED_BY(mutex_);
  std::optional<uint16_t> stream_ GUARDED_BY(mutex_);
  Phase phase_ GUARDED_BY(mutex_) = Phase::Connecting;
  size_t low_threshold_ GUARDED_BY(mutex_) = 0;
  std::function<void()> on_open_ GUARDED_BY(mutex_);
  std::function<void()> on_closed_ GUARDED_BY(mutex_);
  std::function<void(std::string)> on_error_ GUARDED_BY(mutex_);
  std::function<void(message_variant)> on_message_ GUARDED_BY(mutex_);
  std::function<void()> on_buffered_amount_low_ GUARDED_BY(mutex_);
};

namespace impl {

// The channels of one association, over the DTLS layer that carries it.
class DataChannelSet : public std::enable_shared_from_this<DataChannelSet> {
 public:
  using ChannelCallback = std::function<void(std::shared_ptr<DataChannel>)>;
  using StateCallback = std::function<void(SctpTransport::State)>;

  // `role` is the DTLS role: the client takes even stream ids, the server
  // odd ones.
  static std::shared_ptr<DataChannelSet> Create(Transport* dtls, DtlsTransport::Role role,
                                                SctpTransport::Config config, StateCallback on_state,
                                                ChannelCallback on_remote_channel);
  ~DataChannelSet();

  // Connects the association; the DTLS layer below is connected.
  void Start();
  // Closes every channel and the association; no callback follows.
  void Stop() EXCLUDES(mutex_);

  // Opens a channel now, or as soon as the association is up. Throws
  // std::runtime_error when no stream id is left or `init.id` is taken or
  // of the other side's parity.
  std::shared_ptr<DataChannel> CreateChannel(std::string label, DataChannelInit init) EXCLUDES(mutex_);
  // Gives a channel made before the association existed its stream, as
  // CreateChannel does.
  void Adopt(const std::shared_ptr<DataChannel>& channel, const DataChannelInit& init) EXCLUDES(mutex_);
  SctpTransport::State state() const;
  // Held by a channel, or still being reset.
  bool IsStreamInUse(uint16_t stream) const EXCLUDES(mutex_);
  void SetRemoteMaxMessageSize(size_t size) { sctp_->SetRemoteMaxMessageSize(size); }
  size_t maxMessageSize() const { return max_message_size_; }
  // What the peer accepts (its description's max-message-size).
  size_t RemoteMaxMessageSize() const { return sctp_->RemoteMaxMessageSize(); }
  size_t BufferedAmount(uint16_t stream) const { return sctp_->BufferedAmount(stream); }

 private:
  friend class rtc::DataChannel;

  DataChannelSet(DtlsTransport::Role role, size_t max_message_size, StateCallback on_state,
                 ChannelCallback on_remote_channel);
  void OnState(SctpTransport::State state) EXCLUDES(mutex_);
  void OnMessage(uint16_t stream, Ppid ppid, std::span<const uint8_t> message) EXCLUDES(mutex_);
  void OnRemoteOpen(uint16_t stream, std::span<const uint8_t> message) EXCLUDES(mutex_);
  void OnStreamReset(uint16_t stream, bool incoming) EXCLUDES(mutex_);
  void OnBufferedAmount(uint16_t stream, size_t previous, size_t amount) EXCLUDES(mutex_);
  void SendOpen(const DataChannel& channel);
  bool SendMessage(uint16_t stream, const message_variant& message, const Reliability& reliability);
  void CloseChannel(uint16_t stream) EXCLUDES(mutex_);
  std::shared_ptr<DataChannel> Find(uint16_t stream) const EXCLUDES(mutex_);

  const DtlsTransport::Role role_;
  const size_t max_message_size_;
  const StateCallback on_state_;
  const ChannelCallback on_remote_channel_;
  std::unique_ptr<SctpTransport> sctp_;

  mutable std::mutex mutex_;
  std::map<uint16_t, std::shared_ptr<DataChannel>> channels_ GUARDED_BY(mutex_);
  // Opened by this side and waiting for the association.
  std::vector<std::shared_ptr<DataChannel>> unannounced_ GUARDED_BY(mutex_);
  std::map<uint16_t, bool> negotiated_ GUARDED_BY(mutex_);
  // Streams whose outgoing side is still being reset: not free for a new
  // channel of ours, whose first message would otherwise race the reset.
  std::map<uint16_t, bool> resetting_ GUARDED_BY(mutex_);
  bool connected_ GUARDED_BY(mutex_) = false;
};

}  // namespace impl
}  // namespace rtc
