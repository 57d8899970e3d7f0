/*
 * Moves media packets between the application, a track's handler chain and the SRTP layer.
 * Outgoing frames pass the handler and leave through the shared TrackSink; incoming packets pass
 * the handler and end in the message callback. The phase goes from Connecting to Open to Closed,
 * or straight to Closed, and never back. Handlers and callbacks are copied under the mutex but run
 * after it is released, so they can call the track's own methods without deadlock.
 */
#include "datachannel/track.h"

#include <stdexcept>
#include <utility>

#include "datachannel/srtp_transport.h"

namespace rtc {
namespace impl {

void TrackSink::Attach(DtlsSrtpTransport* srtp) {
  std::lock_guard lock(mutex_);
  srtp_ = srtp;
}

bool TrackSink::Send(const Message& packet) {
  std::lock_guard lock(mutex_);
  // The lock is held through SendMedia, so Attach can't swap the pointer until the send returns.
  // With no transport attached the packet is dropped and the result is false.
  return srtp_ && srtp_->SendMedia({reinterpret_cast<const uint8_t*>(packet.data()), packet.size()});
}

}  // namespace impl

Track::Track(Description::Media description, std::shared_ptr<impl::TrackSink> sink)
    : description_(std::make_unique<Description::Media>(std::move(description))), sink_(std::move(sink)) {}

Track::~Track() = default;

Description::Media Track::description() const { return *description_; }
std::string Track::mid() const { return description_->mid(); }

bool Track::isOpen() const {
  std::lock_guard lock(mutex_);
  return phase_ == Phase::Open;
}

bool Track::isClosed() const {
  std::lock_guard lock(mutex_);
  return phase_ == Phase::Closed;
}

void Track::setMediaHandler(std::shared_ptr<MediaHandler> handler) {
  if (handler) handler->mediaChain(*description_);
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

std::shared_ptr<MediaHandler> Track::getMediaHandler() const {
  std::lock_guard lock(mutex_);
  return handler_;
}

message_callback Track::Sender() {
  // Handlers may keep this and call it later from their own threads; it
  // drops once the track is gone or closed.
  return [weak = weak_from_this()](message_ptr packet) {
    // A weak reference keeps a handler that stores this callback from keeping alive the track that
    // owns it.
    auto track = weak.lock();
    if (track && packet && !track->isClosed()) track->sink_->Send(*packet);
  };
}

bool Track::sendFrame(const std::byte* data, size_t size, FrameInfo info) {
  if (isClosed()) throw std::runtime_error("Track is closed");
  message_vector batch{make_message(data, data + size, Message::Binary)};
  batch.front()->frameInfo = std::make_shared<FrameInfo>(std::move(info));
  const message_callback send = Sender();
  // The chain may rewrite the batch, for example one frame into many packets, or empty it, in
  // which case the result is true.
  if (auto handler = getMediaHandler()) handler->outgoingChain(batch, send);
  bool sent = true;
  // Send comes before `sent` in the condition, so a failure doesn't stop the rest: if the second
  // of three packets fails, the third still goes out and the result is false.
  for (const auto& packet : batch) sent = packet && sink_->Send(*packet) && sent;
  return sent;
}

bool Track::send(const std::byte* data, size_t size) {
  if (isClosed()) throw std::runtime_error("Track is closed");
  return sink_->Send(Message(data, data + size, Message::Binary));
}

void Track::close() {
  std::function<void()> callback;
  {
    std::lock_guard lock(mutex_);
    // A second close returns here, so the closed callback runs at most once.
    if (phase_ == Phase::Closed) return;
    phase_ = Phase::Closed;
    callback = on_closed_;
  }
  impl::GuardedCall("Track closed", callback);
}

void Track::onOpen(std::function<void()> callback) {
  bool open_now = false;
  {
    std::lock_guard lock(mutex_);
    on_open_ = callback;
    // Storing the callback and reading the phase under one lock means that either this call or
    // Opened runs it, not both and not neither.
    open_now = phase_ == Phase::Open;
  }
  if (open_now) impl::GuardedCall("Track open", callback);
}

void Track::onClosed(std::function<void()> callback) {
  std::lock_guard lock(mutex_);
  on_closed_ = std::move(callback);
}

void Track::onMessage(std::function<void(message_ptr)> callback) {
  std::lock_guard lock(mutex_);
  on_message_ = std::move(callback);
}

void Track::Opened() {
  std::function<void()> callback;
  {
    std::lock_guard lock(mutex_);
    // A track closed before the connection came up stays closed.
    if (phase_ != Phase::Connecting) return;
    phase_ = Phase::Open;
    callback = on_open_;
  }
  impl::GuardedCall("Track open", callback);
}

void Track::Incoming(message_ptr packet) {
  std::shared_ptr<MediaHandler> handler;
  std::function<void(message_ptr)> callback;
  {
    std::lock_guard lock(mutex_);
    if (phase_ == Phase::Closed) return;
    handler = handler_;
    callback = on_message_;
  }
  message_vector batch{std::move(packet)};
  // The handler can remove, replace or add messages; what remains in the batch goes to the
  // callback one by one.
  if (handler) handler->incomingChain(batch, Sender());
  for (auto& message : batch) impl::GuardedCall("Track message", callback, message);
}

}  // namespace rtc
