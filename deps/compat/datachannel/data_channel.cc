/*
 * Runs data channels over one SCTP association: it hands out stream ids, opens channels by DCEP or
 * by prior agreement, moves messages both ways and closes channels by stream reset. The set owns
 * the transport and shares ownership of its channels, while a channel holds only a weak pointer
 * back. SCTP events enter through the On... methods of the set, which look up the channel by
 * stream and drive its phase from Connecting through Open and Closing to Closed. Set and channel
 * each have a mutex; user callbacks run with neither held, so they may call back in.
 */
#include "datachannel/data_channel.h"

#include <exception>
#include <stdexcept>
#include <utility>

namespace rtc {

using impl::TransportLog;
using impl::TransportLogLevel;

DataChannel::DataChannel(std::string label, std::string protocol, Reliability reliability)
    : label_(std::move(label)),
      protocol_(std::move(protocol)),
      reliability_(std::move(reliability)) {}

DataChannel::~DataChannel() = default;

std::optional<uint16_t> DataChannel::stream() const {
  std::lock_guard lock(mutex_);
  return stream_;
}

void DataChannel::Attach(std::weak_ptr<impl::DataChannelSet> set, uint16_t stream) {
  std::lock_guard lock(mutex_);
  set_ = std::move(set);
  stream_ = stream;
}

std::shared_ptr<impl::DataChannelSet> DataChannel::Set() const {
  std::lock_guard lock(mutex_);
  return set_.lock();
}

bool DataChannel::isOpen() const {
  std::lock_guard lock(mutex_);
  return phase_ == Phase::Open;
}

bool DataChannel::isClosed() const {
  std::lock_guard lock(mutex_);
  return phase_ == Phase::Closed;
}

// Without a set, before adoption or once the set is gone, the limit reads as 0.
size_t DataChannel::maxMessageSize() const {
  auto set = Set();
  return set ? set->RemoteMaxMessageSize() : 0;
}

size_t DataChannel::bufferedAmount() const {
  auto set = Set();
  return set ? set->BufferedAmount(id()) : 0;
}

void DataChannel::setBufferedAmountLowThreshold(size_t amount) {
  std::lock_guard lock(mutex_);
  low_threshold_ = amount;
}

// Set() and id() lock mutex_ themselves and std::mutex is not recursive, so both are called
// outside the locked block. The shared pointer from Set() keeps the set alive until the message
// has been handed over.
bool DataChannel::send(message_variant message) {
  auto set = Set();
  {
    std::lock_guard lock(mutex_);
    if (phase_ == Phase::Closing || phase_ == Phase::Closed) throw std::runtime_error("DataChannel is closed");
    if (phase_ != Phase::Open || !set) return false;
  }
  const size_t size = std::visit([](const auto& m) { return m.size(); }, message);
  if (size > set->RemoteMaxMessageSize()) throw std::runtime_error("Message size exceeds limit");
  return set->SendMessage(id(), message, reliability_);
}

bool DataChannel::send(const std::byte* data, size_t size) { return send(binary(data, data + size)); }

// Only starts the close: send() throws from here on, but the phase becomes Closed, and onClosed
// runs, when the peer's reset arrives or the association ends. A second call does nothing.
void DataChannel::close() {
  {
    std::lock_guard lock(mutex_);
    if (phase_ == Phase::Closing || phase_ == Phase::Closed) return;
    phase_ = Phase::Closing;
  }
  if (auto set = Set()) set->CloseChannel(id());
}

void DataChannel::onOpen(std::function<void()> callback) {
  bool open_now = false;
  {
    std::lock_guard lock(mutex_);
    on_open_ = std::move(callback);
    open_now = phase_ == Phase::Open;
  }
  // A channel of the peer is open before its owner can attach this.
  if (open_now) Call(on_open_);
}

void DataChannel::onClosed(std::function<void()> callback) {
  std::lock_guard lock(mutex_);
  on_closed_ = std::move(callback);
}

void DataChannel::onError(std::function<void(std::string)> callback) {
  std::lock_guard lock(mutex_);
  on_error_ = std::move(callback);
}

void DataChannel::onMessage(std::function<void(message_variant)> callback) {
  std::lock_guard lock(mutex_);
  on_message_ = std::move(callback);
}

// Wraps both handlers in one variant callback, so this replaces a handler set through the other
// overload. A message of a kind whose handler is empty is dropped.
void DataChannel::onMessage(std::function<void(binary)> binary_callback,
                            std::function<void(std::string)> string_callback) {
  onMessage([binary_callback = std::move(binary_callback),
             string_callback = std::move(string_callback)](message_variant message) {
    if (auto* data = std::get_if<binary>(&message)) {
      if (binary_callback) binary_callback(std::move(*data));
    } else if (string_callback) {
      string_callback(std::move(std::get<std::string>(message)));
    }
  });
}

void DataChannel::onBufferedAmountLow(std::function<void()> callback) {
  std::lock_guard lock(mutex_);
  on_buffered_amount_low_ = std::move(callback);
}

// Takes the member by reference and copies it under the lock, because another thread may be
// replacing it. The copy then runs unlocked, so a callback can send, close or set handlers without
// deadlock.
template <typename Callback, typename... Args>
void DataChannel::Call(const Callback& callback, Args&&... args) const {
  Callback copy;
  {
    std::lock_guard lock(mutex_);
    copy = callback;
  }
  impl::GuardedCall("DataChannel", copy, std::forward<Args>(args)...);
}

// Only a connecting channel can open. A repeated ack changes nothing, and an ack that arrives
// after close() does not reopen the channel.
void DataChannel::Opened() {
  {
    std::lock_guard lock(mutex_);
    if (phase_ != Phase::Connecting) return;
    phase_ = Phase::Open;
  }
  Call(on_open_);
}

// Stop(), a lost association and a stream reset can all end up here for one channel; the phase
// check lets only the first of them run the callback.
void DataChannel::Closed() {
  {
    std::lock_guard lock(mutex_);
    if (phase_ == Phase::Closed) return;
    phase_ = Phase::Closed;
  }
  Call(on_closed_);
}

// Messages are still delivered while the channel is Closing, since the peer may have sent them
// before it saw the reset.
void DataChannel::Received(message_variant message) {
  if (isClosed()) return;
  Call(on_message_, std::move(message));
}

void DataChannel::BufferedAmountDropped(size_t previous, size_t amount) {
  bool low = false;
  {
    std::lock_guard lock(mutex_);
    // Fires on the crossing, not on the level. With a threshold of 1000, a drop from 1500 to 900
    // fires and the next one from 900 to 400 does not. With the default of 0 it fires when the
    // buffer runs empty.
    low = previous > low_threshold_ && amount <= low_threshold_;
  }
  if (low) Call(on_buffered_amount_low_);
}

namespace impl {

std::shared_ptr<DataChannelSet> DataChannelSet::Create(Transport* dtls, DtlsTransport::Role role,
                                                       SctpTransport::Config config, StateCallback on_state,
                                                       ChannelCallback on_remote_channel) {
  // The constructor is private, so make_shared cannot be used. The set has to exist before its
  // transport, whose callbacks need its address.
  std::shared_ptr<DataChannelSet> set(
      new DataChannelSet(role, config.max_message_size, std::move(on_state), std::move(on_remote_channel)));
  DataChannelSet* raw = set.get();
  SctpTransport::Callbacks callbacks;
  // These lambdas hold a raw pointer on purpose: a shared one kept by the transport, which the set
  // owns, would be a cycle that keeps both alive.
  callbacks.on_state = [raw](SctpTransport::State state) { raw->OnState(state); };
  callbacks.on_message = [raw](uint16_t stream, Ppid ppid, std::span<const uint8_t> message) {
    raw->OnMessage(stream, ppid, message);
  };
  callbacks.on_stream_reset = [raw](uint16_t stream, bool incoming) { raw->OnStreamReset(stream, incoming); };
  callbacks.on_buffered_amount = [raw](uint16_t stream, size_t previous, size_t amount) {
    raw->OnBufferedAmount(stream, previous, amount);
  };
  set->sctp_ = std::make_unique<SctpTransport>(dtls, config, std::move(callbacks));
  return set;
}

DataChannelSet::DataChannelSet(DtlsTransport::Role role, size_t max_message_size, StateCallback on_state,
                               ChannelCallback on_remote_channel)
    : role_(role),
      max_message_size_(max_message_size),
      on_state_(std::move(on_state)),
      on_remote_channel_(std::move(on_remote_channel)) {}

DataChannelSet::~DataChannelSet() { Stop(); }

void DataChannelSet::Start() { sctp_->Start(); }

void DataChannelSet::Stop() {
  // The transport stops before the channels are taken, and outside the lock, because its callbacks
  // lock mutex_ too. sctp_ is still null when building the transport threw in Create and the
  // destructor runs this.
  if (sctp_) sctp_->Stop();
  std::map<uint16_t, std::shared_ptr<DataChannel>> channels;
  {
    std::lock_guard lock(mutex_);
    channels.swap(channels_);
    unannounced_.clear();
    connected_ = false;
  }
  // The channels were swapped out under the lock and are closed without it, since onClosed may
  // call into the set. A second Stop() finds the map empty.
  for (auto& [stream, channel] : channels) channel->Closed();
}

SctpTransport::State DataChannelSet::state() const { return sctp_->state(); }

bool DataChannelSet::IsStreamInUse(uint16_t stream) const {
  std::lock_guard lock(mutex_);
  return channels_.count(stream) > 0 || resetting_.count(stream) > 0;
}

std::shared_ptr<DataChannel> DataChannelSet::CreateChannel(std::string label, DataChannelInit init) {
  auto channel = std::make_shared<DataChannel>(std::move(label), init.protocol, init.reliability);
  Adopt(channel, init);
  return channel;
}

// Picks and records the stream, then announces the channel now or leaves that to OnState. Both
// throws come before anything is recorded, so a refused channel stays unattached.
void DataChannelSet::Adopt(const std::shared_ptr<DataChannel>& channel, const DataChannelInit& init) {
  const uint16_t parity = role_ == DtlsTransport::Role::Client ? 0 : 1;
  bool announce_now = false;
  {
    std::lock_guard lock(mutex_);
    uint16_t stream = 0;
    if (init.id) {
      stream = *init.id;
      // Out-of-band ids are the application's choice on both sides.
      if (stream >= SctpTransport::kMaxStreams || channels_.count(stream) || resetting_.count(stream) ||
          (!init.negotiated && stream % 2 != parity)) {
        throw std::runtime_error("Data channel stream id " + std::to_string(stream) + " is not available");
      }
    } else {
      // Steps through the ids of this side's parity to the first free one. A client with 0 and 2
      // in use gets 4; a server with no channels gets 1.
      stream = parity;
      while (stream < SctpTransport::kMaxStreams && (channels_.count(stream) || resetting_.count(stream))) {
        stream += 2;
      }
      if (stream >= SctpTransport::kMaxStreams) throw std::runtime_error("No data channel stream id left");
    }
    // This takes the channel's lock inside the set's lock. Channel code therefore must not call
    // into the set while holding its own mutex.
    channel->Attach(weak_from_this(), stream);
    channels_[stream] = channel;
    negotiated_[stream] = init.negotiated;
    // connected_ is read under the same lock in which OnState sets it and takes the waiting list,
    // so a channel cannot slip between the two.
    if (connected_) {
      announce_now = true;
    } else {
      unannounced_.push_back(channel);
    }
  }
  if (announce_now) {
    if (init.negotiated) {
      channel->Opened();
    } else {
      SendOpen(*channel);
    }
  }
}

// The label, protocol and reliability are const members, so they are read here without the
// channel's lock.
void DataChannelSet::SendOpen(const DataChannel& channel) {
  const auto open = SerializeDcepOpen(DcepOpenFor(channel.reliability_, channel.label_, channel.protocol_));
  // DCEP messages are always reliable and ordered (RFC 8832 section 6).
  sctp_->Send(channel.id(), Ppid::Dcep, open, Reliability{});
}

void DataChannelSet::OnState(SctpTransport::State state) {
  std::vector<std::shared_ptr<DataChannel>> announce;
  std::map<uint16_t, std::shared_ptr<DataChannel>> closed;
  std::map<uint16_t, bool> negotiated;
  {
    std::lock_guard lock(mutex_);
    if (state == SctpTransport::State::Connected) {
      connected_ = true;
      announce.swap(unannounced_);
      negotiated = negotiated_;
    } else if (state == SctpTransport::State::Disconnected || state == SctpTransport::State::Failed) {
      connected_ = false;
      closed.swap(channels_);
      unannounced_.clear();
    }
  }
  // Negotiated channels open at once, as no DCEP is exchanged for them. The others stay Connecting
  // until the peer's ack reaches OnMessage.
  for (const auto& channel : announce) {
    if (negotiated[channel->id()]) {
      channel->Opened();
    } else {
      SendOpen(*channel);
    }
  }
  for (auto& [stream, channel] : closed) channel->Closed();
  // Runs last, so the owner hears of the new state after the channels have been announced or
  // closed.
  if (on_state_) on_state_(state);
}

void DataChannelSet::OnMessage(uint16_t stream, Ppid ppid, std::span<const uint8_t> message) {
  if (ppid == Ppid::Dcep) {
    if (IsDcepAck(message)) {
      if (auto channel = Find(stream)) channel->Opened();
    } else {
      OnRemoteOpen(stream, message);
    }
    return;
  }
  // Data for a stream without a channel is dropped, as is data with a payload type other than
  // String or Binary.
  auto channel = Find(stream);
  if (!channel) return;
  if (ppid == Ppid::String) {
    channel->Received(std::string(message.begin(), message.end()));
  } else if (ppid == Ppid::Binary) {
    const auto* bytes = reinterpret_cast<const std::byte*>(message.data());
    channel->Received(binary(bytes, bytes + message.size()));
  }
}

void DataChannelSet::OnRemoteOpen(uint16_t stream, std::span<const uint8_t> message) {
  const auto open = ParseDcepOpen(message);
  if (!open) {
    TransportLog(TransportLogLevel::Warning, "Malformed DCEP message on stream " + std::to_string(stream));
    return;
  }
  // The peer opens streams of the opposite parity: when this side is the client, the peer may use
  // 1, 3, 5 and so on.
  const uint16_t remote_parity = role_ == DtlsTransport::Role::Client ? 1 : 0;
  std::shared_ptr<DataChannel> channel;
  {
    std::lock_guard lock(mutex_);
    if (stream % 2 != remote_parity || channels_.count(stream)) {
      TransportLog(TransportLogLevel::Warning, "DCEP open on a stream the peer may not use: " + std::to_string(stream));
      return;
    }
    channel = std::make_shared<DataChannel>(open->label, open->protocol, ReliabilityOf(*open));
    channel->Attach(weak_from_this(), stream);
    channels_[stream] = channel;
    negotiated_[stream] = false;
  }
  // The ack goes out before the owner gets the channel, and so ahead of the owner's first message.
  // The new channel has no onOpen handler yet; onOpen() sees the Open phase and calls the handler
  // when it is attached.
  const uint8_t ack[] = {kDcepAck};
  sctp_->Send(stream, Ppid::Dcep, ack, Reliability{});
  channel->Opened();
  GuardedCall("Data channel", on_remote_channel_, channel);
}

bool DataChannelSet::SendMessage(uint16_t stream, const message_variant& message, const Reliability& reliability) {
  if (const auto* text = std::get_if<std::string>(&message)) {
    return sctp_->Send(stream, Ppid::String,
                       {reinterpret_cast<const uint8_t*>(text->data()), text->size()}, reliability);
  }
  const auto& data = std::get<binary>(message);
  return sctp_->Send(stream, Ppid::Binary, {reinterpret_cast<const uint8_t*>(data.data()), data.size()},
                     reliability);
}

void DataChannelSet::CloseChannel(uint16_t stream) {
  {
    std::lock_guard lock(mutex_);
    // Marked before the reset is requested, since its completion erases the mark and may come at
    // once. Only the key counts; the stored bool is not read.
    resetting_[stream] = true;
  }
  sctp_->ResetStream(stream);
}

// The two directions end separately. After a local close of stream 2, the outgoing event clears
// resetting_[2], while the incoming one removes the channel and runs onClosed. The id is free
// again when both have happened.
void DataChannelSet::OnStreamReset(uint16_t stream, bool incoming) {
  std::shared_ptr<DataChannel> channel;
  {
    std::lock_guard lock(mutex_);
    if (!incoming) {
      resetting_.erase(stream);
      return;
    }
    auto it = channels_.find(stream);
    if (it == channels_.end()) return;
    channel = it->second;
    channels_.erase(it);
    negotiated_.erase(stream);
  }
  bool closing = false;
  {
    std::lock_guard lock(channel->mutex_);
    closing = channel->phase_ == DataChannel::Phase::Closing;
  }
  // The peer closed first: close our side of the stream too.
  if (!closing) CloseChannel(stream);
  channel->Closed();
}

void DataChannelSet::OnBufferedAmount(uint16_t stream, size_t previous, size_t amount) {
  if (auto channel = Find(stream)) channel->BufferedAmountDropped(previous, amount);
}

std::shared_ptr<DataChannel> DataChannelSet::Find(uint16_t stream) const {
  std::lock_guard lock(mutex_);
  auto it = channels_.find(stream);
  return it == channels_.end() ? nullptr : it->second;
}

}  // namespace impl
}  // namespace rtc
