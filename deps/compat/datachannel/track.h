#pragma once

// rtc::Track: one media section of a peer connection. Frames go through the
// track's handler chain (packetizer, reporters) and leave as SRTP; received
// RTP and RTCP, once unprotected, run the chain the other way.

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

#include "datachannel/description.h"
#include "datachannel/media_handler.h"
#include "datachannel/message.h"
#include "thread_annotations/thread_annotations.h"

namespace rtc {
namespace impl {
class DtlsSrtpTransport;

// Where a track's packets leave; emptied by the peer connection before its
// SRTP layer goes, so a send in progress finishes first.
class TrackSink {
 public:
  void Attach(DtlsSrtpTransport* srtp) EXCLUDES(mutex_);
  bool Send(const Message& packet) EXCLUDES(mutex_);

 private:
  std::mutex mutex_;
  DtlsSrtpTransport* srtp_ GUARDED_BY(mutex_) = nullptr;
};
}  // namespace impl

class Track : public std::enable_shared_from_this<Track> {
 public:
  Track(Description::Media description, std::shared_ptr<impl::TrackSink> sink);
  ~Track();
  Track(const Track&) = delete;
  Track& operator=(const Track&) = delete;

  Description::Media description() const;
  std::string mid() const;
  bool isOpen() const EXCLUDES(mutex_);
  bool isClosed() const EXCLUDES(mutex_);

  void setMediaHandler(std::shared_ptr<MediaHandler> handler) EXCLUDES(mutex_);
  std::shared_ptr<MediaHandler> getMediaHandler() const EXCLUDES(mutex_);

  // Runs the frame through the handler chain and sends what it leaves;
  // throws std::runtime_error once the track is closed.
  bool sendFrame(const std::byte* data, size_t size, FrameInfo info);
  // One RTP or RTCP packet past the chain.
  bool send(const std::byte* data, size_t size);
  void close() EXCLUDES(mutex_);

  void onOpen(std::function<void()> callback) EXCLUDES(mutex_);
  void onClosed(std::function<void()> callback) EXCLUDES(mutex_);
  // Messages the chain leaves of what was received (RTCP as Control).
  void onMessage(std::function<void(message_ptr)> callback) EXCLUDES(mutex_);

  // From the peer connection.
  void Opened() EXCLUDES(mutex_);
  void Incoming(message_ptr packet) EXCLUDES(mutex_);

 private:
  enum class Phase { Connecting, Open, Closed };
  message_callback Sender();

  const std::unique_ptr<Description::Media> description_;
  const std::shared_ptr<impl::TrackSink> sink_;
  mutable std::mutex mutex_;
  Phase phase_ GUARDED_BY(mutex_) = Phase::Connecting;
  std::shared_ptr<MediaHandler> handler_ GUARDED_BY(mutex_);
  std::function<void()> on_open_ GUARDED_BY(mutex_);
  std::function<void()> on_closed_ GUARDED_BY(mutex_);
  std::function<void(message_ptr)> on_message_ GUARDED_BY(mutex_);
};

}  // namespace rtc
