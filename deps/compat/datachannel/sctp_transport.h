#pragma once

// SCTP over DTLS (RFC 8261) with usrsctp in AF_CONN mode: whole messages per
// stream with a payload protocol identifier and per-message reliability,
// stream resets (RFC 6525) and the amount each stream still has queued.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <span>
#include <vector>

#include "datachannel/sctp_dcep.h"
#include "datachannel/transport.h"
#include "thread_annotations/thread_annotations.h"

struct socket;
union sctp_sockstore;
struct sctp_rcvinfo;

namespace rtc::impl {

class SctpTransport {
 public:
  enum class State { New, Connecting, Connected, Disconnected, Failed };

  struct Callbacks {
    std::function<void(State)> on_state;
    // One whole message; the bytes are valid for the call only.
    std::function<void(uint16_t stream, Ppid ppid, std::span<const uint8_t> message)> on_message;
    // A side of `stream` was reset: the peer's outgoing one (`incoming`),
    // or ours once the peer confirmed it.
    std::function<void(uint16_t stream, bool incoming)> on_stream_reset;
    // The amount still queued on `stream` has dropped from `previous` to
    // `amount`.
    std::function<void(uint16_t stream, size_t previous, size_t amount)> on_buffered_amount;
  };

  struct Config {
    uint16_t local_port = 5000;
    uint16_t remote_port = 5000;
    // What this side accepts, and announces as "a=max-message-size".
    size_t max_message_size = kDefaultMaxMessageSize;
    size_t mtu = 1200;
  };
  static constexpr size_t kDefaultMaxMessageSize = 256 * 1024;
  static constexpr uint16_t kMaxStreams = 1024;

  // `lower` carries the SCTP packets (the DTLS layer); it must outlive this.
  SctpTransport(Transport* lower, Config config, Callbacks callbacks);
  ~SctpTransport();
  SctpTransport(const SctpTransport&) = delete;
  SctpTransport& operator=(const SctpTransport&) = delete;

  // Connects; called once the layer below can carry packets. Packets that
  // arrive earlier are kept and read then.
  void Start() EXCLUDES(mutex_);
  // Aborts the association and detaches; no callback runs after it returns.
  // Must not be called from one of this transport's callbacks.
  void Stop() EXCLUDES(mutex_);

  // Queues one message. False when it is larger than the peer accepts, the
  // stream id is out of range or the transport is closed.
  bool Send(uint16_t stream, Ppid ppid, std::span<const uint8_t> message, const Reliability& reliability)
      EXCLUDES(mutex_);
  // Resets the outgoing side of `stream` once its queued messages are out.
  bool ResetStream(uint16_t stream) EXCLUDES(mutex_);
  size_t BufferedAmount(uint16_t stream) const EXCLUDES(mutex_);
  State state() const EXCLUDES(mutex_);
  // The peer's limit from its description; messages above it are refused.
  void SetRemoteMaxMessageSize(size_t size) EXCLUDES(mutex_);
  size_t RemoteMaxMessageSize() const EXCLUDES(mutex_);

 private:
  struct Outgoing {
    uint16_t stream;
    Ppid ppid;
    std::vector<uint8_t> data;
    Reliability reliability;
  };

  static int WriteOut(void* address, void* data, size_t length, uint8_t tos, uint8_t set_df);
  static int ReceiveFromStack(struct socket* socket, union sctp_sockstore address, void* data, size_t length,
                              struct sctp_rcvinfo info, int flags, void* user);
  static int SendSpaceFreed(struct socket* socket, uint32_t free_space, void* user);

  void Incoming(std::span<const uint8_t> packet) EXCLUDES(mutex_);
  void HandleData(std::span<const uint8_t> data, uint16_t stream, uint32_t ppid, bool end_of_record)
      EXCLUDES(mutex_);
  void HandleNotification(std::span<const uint8_t> notification) EXCLUDES(mutex_);
  void Flush() EXCLUDES(mutex_, send_mutex_);
  // A stream's queued amount that dropped, reported once the send lock is
  // released.
  struct BufferedChange {
    uint16_t stream;
    size_t previous;
    size_t amount;
  };
  void FlushLocked(std::vector<BufferedChange>& changed) REQUIRES(send_mutex_) EXCLUDES(mutex_);
  void SetState(State state) EXCLUDES(mutex_);
  void Configure();

  // The stack writes packets while it holds the association's lock, which
  // its input path waits for (holding the stack's global lock meanwhile).
  // Inside our own calls into the stack a packet is only copied aside, and
  // sealed and handed to the layer below once the call has returned.
  class StackCall;
  void QueueOutput(const void* data, size_t length) EXCLUDES(output_mutex_);
  void SendOutput() EXCLUDES(output_mutex_, output_send_mutex_);

  Transport* const lower_;
  const Config config_;
  const Callbacks callbacks_;
  struct socket* socket_ = nullptr;

  mutable std::mutex mutex_;
  State state_ GUARDED_BY(mutex_) = State::New;
  bool connecting_ GUARDED_BY(mutex_) = false;
  bool started_ GUARDED_BY(mutex_) = false;
  bool stopped_ GUARDED_BY(mutex_) = false;
  std::vector<std::vector<uint8_t>> early_packets_ GUARDED_BY(mutex_);
  std::deque<Outgoing> queue_ GUARDED_BY(mutex_);
  std::map<uint16_t, size_t> buffered_ GUARDED_BY(mutex_);
  struct Partial {
    std::vector<uint8_t> bytes;
    bool discarding = false;
  };
  std::map<uint16_t, Partial> partial_ GUARDED_BY(mutex_);
  std::vector<uint16_t> pending_resets_ GUARDED_BY(mutex_);
  size_t remote_max_message_size_ GUARDED_BY(mutex_) = kDefaultMaxMessageSize;

  // One thread hands the queue to usrsctp at a time; a wake-up that finds it
  // busy asks that thread to go round once more.
  std::mutex send_mutex_;
  std::atomic<bool> flush_again_{false};
  // Counts the stack's send-space upcalls. A send the stack refused for want
  // of space is tried again only once another upcall came, not on every
  // message queued meanwhile (each try takes the association's lock).
  std::atomic<uint64_t> space_freed_{0};
  uint64_t refused_at_ GUARDED_BY(send_mutex_) = UINT64_MAX;

  std::mutex output_mutex_;
  std::vector<std::vector<uint8_t>> output_ GUARDED_BY(output_mutex_);
  std::vector<std::vector<uint8_t>> spare_ GUARDED_BY(output_mutex_);
  // One thread hands the copied packets on at a time, in the stack's order.
  std::mutex output_send_mutex_;
  std::atomic<bool> output_again_{false};
  // Set by Stop: what is still copied aside is dropped.
  std::atomic<bool> detached_{false};
};

const char* SctpStateName(SctpTransport::State state);

}  // namespace rtc::impl
