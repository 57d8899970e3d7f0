/*
 * Links media handlers into a singly linked chain and passes batches and requests along it. The
 * plain methods are do-nothing defaults for subclasses to override, while the Chain methods call
 * them on one handler and recurse through next().
 */
#include "datachannel/media_handler.h"

namespace rtc {

void MediaHandler::media(const Description::Media&) {}
void MediaHandler::incoming(message_vector&, const message_callback&) {}
void MediaHandler::outgoing(message_vector&, const message_callback&) {}
bool MediaHandler::requestKeyframe(const message_callback&) { return false; }
bool MediaHandler::requestBitrate(unsigned int, const message_callback&) { return false; }

// The handler must not be in this chain already: the new link would close a loop and last() would
// never return.
void MediaHandler::addToChain(std::shared_ptr<MediaHandler> handler) { last()->setNext(std::move(handler)); }

void MediaHandler::setNext(std::shared_ptr<MediaHandler> handler) {
  std::lock_guard lock(next_mutex_);
  next_ = std::move(handler);
}

std::shared_ptr<MediaHandler> MediaHandler::next() const {
  std::lock_guard lock(next_mutex_);
  // Returns an owning copy, so a caller can use the successor without the lock even if setNext
  // replaces it meanwhile.
  return next_;
}

std::shared_ptr<MediaHandler> MediaHandler::last() {
  // Needs the handler to be owned by a shared_ptr; otherwise this throws std::bad_weak_ptr.
  std::shared_ptr<MediaHandler> current = shared_from_this();
  while (auto following = current->next()) current = following;
  return current;
}

void MediaHandler::mediaChain(const Description::Media& description) {
  media(description);
  if (auto following = next()) following->mediaChain(description);
}

void MediaHandler::incomingChain(message_vector& messages, const message_callback& send) {
  // Recursing before the own call gives the last handler the batch first.
  if (auto following = next()) following->incomingChain(messages, send);
  incoming(messages, send);
}

void MediaHandler::outgoingChain(message_vector& messages, const message_callback& send) {
  outgoing(messages, send);
  if (auto following = next()) following->outgoingChain(messages, send);
}

bool MediaHandler::requestKeyframeChain(const message_callback& send) {
  // The first handler to return true ends the walk; later ones never see the request.
  if (requestKeyframe(send)) return true;
  auto following = next();
  return following && following->requestKeyframeChain(send);
}

bool MediaHandler::requestBitrateChain(unsigned int bitrate, const message_callback& send) {
  if (requestBitrate(bitrate, send)) return true;
  auto following = next();
  return following && following->requestBitrateChain(bitrate, send);
}

}  // namespace rtc
