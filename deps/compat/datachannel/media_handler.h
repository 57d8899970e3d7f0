// Handler chains between a track and its transport. The first handler is the
// one nearest the application: outgoing runs front to back, incoming back to
// front. A handler removes from the batch what it takes; the rest goes on.
#pragma once

#include <memory>
#include <mutex>

#include "datachannel/description.h"
#include "datachannel/message.h"
#include "thread_annotations/thread_annotations.h"

namespace rtc {

class MediaHandler : public std::enable_shared_from_this<MediaHandler> {
 public:
  MediaHandler() = default;
  MediaHandler(const MediaHandler&) = delete;
  MediaHandler& operator=(const MediaHandler&) = delete;
  virtual ~MediaHandler() = default;

  virtual void media(const Description::Media& description);
  // `send` sends one message straight to the transport, skipping the chain.
  virtual void incoming(message_vector& messages, const message_callback& send);
  virtual void outgoing(message_vector& messages, const message_callback& send);
  // True when the handler took care of the request.
  virtual bool requestKeyframe(const message_callback& send);
  virtual bool requestBitrate(unsigned int bitrate, const message_callback& send);

  void addToChain(std::shared_ptr<MediaHandler> handler);  // appends at the end
  void setNext(std::shared_ptr<MediaHandler> handler);
  std::shared_ptr<MediaHandler> next() const;
  std::shared_ptr<MediaHandler> last();

  void mediaChain(const Description::Media& description);
  void incomingChain(message_vector& messages, const message_callback& send);
  void outgoingChain(message_vector& messages, const message_callback& send);
  bool requestKeyframeChain(const message_callback& send);
  bool requestBitrateChain(unsigned int bitrate, const message_callback& send);

 private:
  mutable std::mutex next_mutex_;
  std::shared_ptr<MediaHandler> next_ GUARDED_BY(next_mutex_);
};

}  // namespace rtc
