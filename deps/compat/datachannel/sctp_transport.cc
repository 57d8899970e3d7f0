#include "datachannel/sctp_transport.h"

#include "datachannel/sctp_checksum.h"

#include <usrsctp.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>

namespace rtc::impl {
namespace {

constexpr int kSocketBuffer = 1024 * 1024;
constexpr uint32_t kSendSpaceThreshold = kSocketBuffer / 2;

using Output = int (*)(void*, void*, size_t, uint8_t, uint8_t);

void InitStackOnce(Output output) {
  static std::once_flag once;
  std::call_once(once, [output] {
    // Port 0: no UDP encapsulation; every packet leaves through `output`.
    usrsctp_init(0, output, nullptr);
    usrsctp_sysctl_set_sctp_ecn_enable(0);
    usrsctp_sysctl_set_sctp_pr_enable(1);
    usrsctp_sysctl_set_sctp_reconfig_enable(1);
    // Data channels are latency-sensitive: no long waits to bundle SACKs.
    usrsctp_sysctl_set_sctp_delayed_sack_time_default(20);
    usrsctp_sysctl_set_sctp_rto_initial_default(1000);
    usrsctp_sysctl_set_sctp_rto_min_default(200);
    usrsctp_sysctl_set_sctp_rto_max_default(10000);
    usrsctp_sysctl_set_sctp_init_rto_max_default(10000);
    usrsctp_sysctl_set_sctp_heartbeat_interval_default(10000);
    // Checksums are ours: computed in WriteOut and checked in Incoming with
    // the processor's CRC instruction, rather than by the stack's tables.
    usrsctp_enable_crc32c_offload();
  });
}

// Transports that usrsctp's threads may still name as the address of an
// output or the owner of a socket upcall. A call in progress holds a use, and
// removal waits for the uses to end.
class LiveTransports {
 public:
  void Add(const void* transport) {
    std::lock_guard lock(mutex_);
    uses_[transport] = 0;
  }
  bool Acquire(const void* transport) {
    std::lock_guard lock(mutex_);
    auto it = uses_.find(transport);
    if (it == uses_.end()) return false;
    ++it->second;
    return true;
  }
  void Release(const void* transport) {
    std::lock_guard lock(mutex_);
    if (--uses_[transport] == 0) released_.notify_all();
  }
  void Remove(const void* transport) {
    std::unique_lock lock(mutex_);
    released_.wait(lock, [&] { return uses_[transport] == 0; });
    uses_.erase(transport);
  }

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  std::unordered_map<const void*, int> uses_;
};

LiveTransports& Live() {
  // Never destroyed: usrsctp's threads and transports in other static
  // objects may still look it up while the process exits.
  static LiveTransports* const live = new LiveTransports;
  return *live;
}

class Use {
 public:
  explicit Use(const void* transport) : transport_(transport), held_(Live().Acquire(transport)) {}
  ~Use() {
    if (held_) Live().Release(transport_);
  }
  explicit operator bool() const { return held_; }

 private:
  const void* transport_;
  bool held_;
};

template <typename T>
void SetOption(struct socket* socket, int level, int name, const T& value) {
  if (usrsctp_setsockopt(socket, level, name, &value, sizeof(value)) != 0) {
    TransportLog(TransportLogLevel::Warning,
                 "SCTP socket option " + std::to_string(name) + " refused: " + std::strerror(errno));
  }
}

// The transport whose call into the stack this thread is in, if any.
thread_local const void* t_in_stack_call = nullptr;

// Copied-aside packets kept for reuse, so a steady flow allocates none.
constexpr size_t kSparePackets = 256;

sockaddr_conn ConnAddress(void* transport, uint16_t port) {
  sockaddr_conn address{};
  address.sconn_family = AF_CONN;
  address.sconn_port = htons(port);
  address.sconn_addr = transport;
  return address;
}

}  // namespace

// Marks a call of ours into the stack; the packets the stack wrote during it
// leave when it ends, outside the stack's locks.
class SctpTransport::StackCall {
 public:
  explicit StackCall(SctpTransport* transport) : transport_(transport), previous_(t_in_stack_call) {
    t_in_stack_call = transport;
  }
  ~StackCall() {
    t_in_stack_call = previous_;
    transport_->SendOutput();
  }
  StackCall(const StackCall&) = delete;
  StackCall& operator=(const StackCall&) = delete;

 private:
  SctpTransport* const transport_;
  const void* const previous_;
};

const char* SctpStateName(SctpTransport::State state) {
  switch (state) {
    case SctpTransport::State::New: return "New";
    case SctpTransport::State::Connecting: return "Connecting";
    case SctpTransport::State::Connected: return "Connected";
    case SctpTransport::State::Disconnected: return "Disconnected";
    case SctpTransport::State::Failed: return "Failed";
  }
  return "Unknown";
}

SctpTransport::SctpTransport(Transport* lower, Config config, Callbacks callbacks)
    : lower_(lower), config_(config), callbacks_(std::move(callbacks)) {
  InitStackOnce(&SctpTransport::WriteOut);
  Live().Add(this);
  usrsctp_register_address(this);
  socket_ = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, &SctpTransport::ReceiveFromStack,
                           &SctpTransport::SendSpaceFreed, kSendSpaceThreshold, this);
  if (socket_ == nullptr) {
    usrsctp_deregister_address(this);
    Live().Remove(this);
    throw std::runtime_error("Failed to create the SCTP socket");
  }
  Configure();
  lower_->OnReceive([this](std::span<const uint8_t> packet) { Incoming(packet); });
}

void SctpTransport::Configure() {
  usrsctp_set_non_blocking(socket_, 1);
  // Stop aborts at once instead of lingering for a graceful shutdown.
  const linger abort_on_close{1, 0};
  SetOption(socket_, SOL_SOCKET, SO_LINGER, abort_on_close);
  SetOption(socket_, SOL_SOCKET, SO_SNDBUF, kSocketBuffer);
  SetOption(socket_, SOL_SOCKET, SO_RCVBUF, kSocketBuffer);
  const int on = 1;
  SetOption(socket_, IPPROTO_SCTP, SCTP_RECVRCVINFO, on);
  SetOption(socket_, IPPROTO_SCTP, SCTP_NODELAY, on);
  sctp_assoc_value reset{};
  reset.assoc_id = SCTP_ALL_ASSOC;
  reset.assoc_value = SCTP_ENABLE_RESET_STREAM_REQ | SCTP_ENABLE_CHANGE_ASSOC_REQ;
  SetOption(socket_, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, reset);
  sctp_initmsg init{};
  init.sinit_num_ostreams = kMaxStreams;
  init.sinit_max_instreams = kMaxStreams;
  SetOption(socket_, IPPROTO_SCTP, SCTP_INITMSG, init);
  sctp_paddrparams path{};
  path.spp_assoc_id = SCTP_FUTURE_ASSOC;
  path.spp_flags = SPP_PMTUD_DISABLE;
  path.spp_pathmtu = static_cast<uint32_t>(config_.mtu);
  SetOption(socket_, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, path);
  // No send-failed events: usrsctp delivers them while it holds the
  // association's send lock, and its callback drops and retakes the
  // association lock around them. An abort that fails the queued messages
  // then deadlocks against a send or a timer holding the association lock
  // and waiting for the send lock. Nothing here needs them.
  for (uint16_t type : {SCTP_ASSOC_CHANGE, SCTP_STREAM_RESET_EVENT, SCTP_REMOTE_ERROR, SCTP_SHUTDOWN_EVENT}) {
    sctp_event event{};
    event.se_assoc_id = SCTP_FUTURE_ASSOC;
    event.se_on = 1;
    event.se_type = type;
    SetOption(socket_, IPPROTO_SCTP, SCTP_EVENT, event);
  }
  sockaddr_conn local = ConnAddress(this, config_.local_port);
  if (usrsctp_bind(socket_, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
    TransportLog(TransportLogLevel::Error, std::string("SCTP bind failed: ") + std::strerror(errno));
  }
}

SctpTransport::~SctpTransport() { Stop(); }

void SctpTransport::Start() {
  {
    std::lock_guard lock(mutex_);
    if (connecting_ || stopped_) return;
    connecting_ = true;
  }
  SetState(State::Connecting);
  sockaddr_conn remote = ConnAddress(this, config_.remote_port);
  int connected = 0;
  int error = 0;
  {
    StackCall call(this);
    connected = usrsctp_connect(socket_, reinterpret_cast<sockaddr*>(&remote), sizeof(remote));
    error = errno;
  }
  if (connected != 0 && error != EINPROGRESS) {
    TransportLog(TransportLogLevel::Error, std::string("SCTP connect failed: ") + std::strerror(error));
    SetState(State::Failed);
    return;
  }
  // Packets that came before the socket was connecting would have been
  // answered with an ABORT; they are read now, and later ones directly.
  for (;;) {
    std::vector<std::vector<uint8_t>> early;
    {
      std::lock_guard lock(mutex_);
      if (early_packets_.empty()) {
        started_ = true;
        return;
      }
      early.swap(early_packets_);
    }
    for (auto& packet : early) {
      StackCall call(this);
      usrsctp_conninput(this, packet.data(), packet.size(), 0);
    }
  }
}

void SctpTransport::Stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
  }
  lower_->OnReceive({});
  usrsctp_close(socket_);
  // Waits for an output or upcall of usrsctp's threads still under way, and
  // for packets being handed on by another thread.
  Live().Remove(this);
  detached_ = true;
  { std::lock_guard sending(output_send_mutex_); }
  usrsctp_deregister_address(this);
  std::lock_guard lock(mutex_);
  if (state_ == State::Connecting || state_ == State::Connected) state_ = State::Disconnected;
}

SctpTransport::State SctpTransport::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

void SctpTransport::SetRemoteMaxMessageSize(size_t size) {
  std::lock_guard lock(mutex_);
  // RFC 8841: zero means the peer takes messages of any size.
  remote_max_message_size_ = size == 0 ? SIZE_MAX : size;
}

size_t SctpTransport::RemoteMaxMessageSize() const {
  std::lock_guard lock(mutex_);
  return remote_max_message_size_;
}

size_t SctpTransport::BufferedAmount(uint16_t stream) const {
  std::lock_guard lock(mutex_);
  auto it = buffered_.find(stream);
  return it == buffered_.end() ? 0 : it->second;
}

bool SctpTransport::Send(uint16_t stream, Ppid ppid, std::span<const uint8_t> message,
                         const Reliability& reliability) {
  // Copied before the lock is taken: the stack's send-space upcall waits
  // for it.
  Outgoing outgoing{stream, ppid, {message.begin(), message.end()}, reliability};
  // An empty message travels as one zero byte under its own identifier.
  if (message.empty()) {
    if (ppid == Ppid::String) outgoing.ppid = Ppid::StringEmpty;
    if (ppid == Ppid::Binary) outgoing.ppid = Ppid::BinaryEmpty;
    outgoing.data.assign(1, 0);
  }
  {
    std::lock_guard lock(mutex_);
    if (stopped_ || stream >= kMaxStreams || message.size() > remote_max_message_size_ ||
        state_ == State::Disconnected || state_ == State::Failed) {
      return false;
    }
    buffered_[stream] += message.size();
    queue_.push_back(std::move(outgoing));
  }
  Flush();
  return true;
}

bool SctpTransport::ResetStream(uint16_t stream) {
  {
    std::lock_guard lock(mutex_);
    if (stopped_ || stream >= kMaxStreams) return false;
    pending_resets_.push_back(stream);
  }
  Flush();
  return true;
}

void SctpTransport::Flush() {
  // Whoever holds the send lock sends what is queued; a caller that finds it
  // held leaves a note first, which the holder reads after unlocking, so a
  // flush asked for while one ends is never lost (the stack's send-space
  // upcall comes only once).
  std::vector<BufferedChange> changed;
  flush_again_ = true;
  while (flush_again_.load()) {
    std::unique_lock sending(send_mutex_, std::try_to_lock);
    if (!sending.owns_lock()) break;
    flush_again_ = false;
    FlushLocked(changed);
  }
  if (callbacks_.on_buffered_amount) {
    for (const BufferedChange& change : changed) {
      callbacks_.on_buffered_amount(change.stream, change.previous, change.amount);
    }
  }
}

void SctpTransport::FlushLocked(std::vector<BufferedChange>& changed) {
  {
    std::unique_lock lock(mutex_);
    if (state_ != State::Connected) return;
    // The stack refused for want of space and has freed none since.
    const uint64_t space_freed = space_freed_.load();
    while (!queue_.empty() && refused_at_ != space_freed) {
      Outgoing& next = queue_.front();
      sctp_sendv_spa spa{};
      spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
      spa.sendv_sndinfo.snd_sid = next.stream;
      spa.sendv_sndinfo.snd_ppid = htonl(static_cast<uint32_t>(next.ppid));
      spa.sendv_sndinfo.snd_flags = SCTP_EOR | (next.reliability.unordered ? SCTP_UNORDERED : 0);
      if (next.reliability.maxRetransmits) {
        spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
        spa.sendv_prinfo.pr_policy = SCTP_PR_SCTP_RTX;
        spa.sendv_prinfo.pr_value = *next.reliability.maxRetransmits;
      } else if (next.reliability.maxPacketLifeTime) {
        spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
        spa.sendv_prinfo.pr_policy = SCTP_PR_SCTP_TTL;
        spa.sendv_prinfo.pr_value = static_cast<uint32_t>(next.reliability.maxPacketLifeTime->count());
      }
      lock.unlock();
      ssize_t sent = 0;
      int error = 0;
      {
        StackCall call(this);
        sent = usrsctp_sendv(socket_, next.data.data(), next.data.size(), nullptr, 0, &spa, sizeof(spa),
                             SCTP_SENDV_SPA, 0);
        error = errno;
      }
      lock.lock();
      if (sent < 0 && (error == EWOULDBLOCK || error == EAGAIN)) {
        refused_at_ = space_freed;
        break;
      }
      if (sent < 0) {
        TransportLog(TransportLogLevel::Warning,
                     "SCTP send on stream " + std::to_string(next.stream) + " failed: " + std::strerror(error));
      }
      const bool empty_marker = next.ppid == Ppid::StringEmpty || next.ppid == Ppid::BinaryEmpty;
      size_t& amount = buffered_[next.stream];
      const size_t previous = amount;
      amount -= empty_marker ? 0 : next.data.size();
      changed.push_back({next.stream, previous, amount});
      queue_.pop_front();
    }
    // Resets wait for the stream's messages still in our own queue.
    std::vector<uint16_t> ready;
    for (auto it = pending_resets_.begin(); it != pending_resets_.end();) {
      bool queued = false;
      for (const auto& outgoing : queue_) queued = queued || outgoing.stream == *it;
      if (queued) {
        ++it;
      } else {
        ready.push_back(*it);
        it = pending_resets_.erase(it);
      }
    }
    lock.unlock();
    for (uint16_t stream : ready) {
      std::vector<uint8_t> buffer(sizeof(sctp_reset_streams) + sizeof(uint16_t));
      auto* reset = reinterpret_cast<sctp_reset_streams*>(buffer.data());
      reset->srs_assoc_id = SCTP_ALL_ASSOC;
      reset->srs_flags = SCTP_STREAM_RESET_OUTGOING;
      reset->srs_number_streams = 1;
      reset->srs_stream_list[0] = stream;
      int reset_result = 0;
      int error = 0;
      {
        StackCall call(this);
        reset_result = usrsctp_setsockopt(socket_, IPPROTO_SCTP, SCTP_RESET_STREAMS, buffer.data(),
                                          static_cast<socklen_t>(buffer.size()));
        error = errno;
      }
      if (reset_result != 0) {
        TransportLog(TransportLogLevel::Warning,
                     "SCTP stream reset of " + std::to_string(stream) + " failed: " + std::strerror(error));
      }
    }
  }
}

void SctpTransport::Incoming(std::span<const uint8_t> packet) {
  // The stack no longer checks sums itself; a damaged packet goes no further.
  if (!SctpPacketIntact(packet)) return;
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    if (!started_) {
      if (early_packets_.size() < 64) early_packets_.emplace_back(packet.begin(), packet.end());
      return;
    }
  }
  StackCall call(this);
  usrsctp_conninput(this, packet.data(), packet.size(), 0);
}

int SctpTransport::WriteOut(void* address, void* data, size_t length, uint8_t /*tos*/, uint8_t /*set_df*/) {
  auto* self = static_cast<SctpTransport*>(address);
  // Inside our own call the transport is alive; the packet leaves when the
  // call returns.
  if (t_in_stack_call == address) {
    self->QueueOutput(data, length);
    return 0;
  }
  // The stack's timer thread (retransmissions, delayed acknowledgements).
  Use use(address);
  if (!use) return -1;
  self->QueueOutput(data, length);
  self->SendOutput();
  return 0;
}

void SctpTransport::QueueOutput(const void* data, size_t length) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  std::lock_guard lock(output_mutex_);
  std::vector<uint8_t> packet;
  if (!spare_.empty()) {
    packet = std::move(spare_.back());
    spare_.pop_back();
  }
  packet.assign(bytes, bytes + length);
  output_.push_back(std::move(packet));
  output_again_ = true;
}

void SctpTransport::SendOutput() {
  // Like Flush: whoever holds the send lock hands on what is queued, and
  // comes round again for packets queued while it was busy.
  std::vector<std::vector<uint8_t>> batch;
  while (output_again_.load()) {
    std::unique_lock sending(output_send_mutex_, std::try_to_lock);
    if (!sending.owns_lock()) return;
    output_again_ = false;
    {
      std::lock_guard lock(output_mutex_);
      batch.swap(output_);
    }
    if (batch.empty()) continue;
    // Stop waits for the send lock, and nothing leaves after it.
    if (!detached_.load()) {
      for (std::vector<uint8_t>& packet : batch) {
        SealSctpPacket(packet.data(), packet.size());
        // A packet the layer below cannot take yet is SCTP's to retransmit.
        lower_->Send(packet);
      }
    }
    std::lock_guard lock(output_mutex_);
    for (std::vector<uint8_t>& packet : batch) {
      if (spare_.size() >= kSparePackets) break;
      spare_.push_back(std::move(packet));
    }
    batch.clear();
  }
}

int SctpTransport::ReceiveFromStack(struct socket* /*socket*/, union sctp_sockstore /*address*/, void* data,
                                    size_t length, struct sctp_rcvinfo info, int flags, void* user) {
  Use use(user);
  if (!use || data == nullptr) {
    std::free(data);
    return use ? 1 : 0;
  }
  auto* self = static_cast<SctpTransport*>(user);
  // Read in place: the stack's buffer is ours until freed.
  const std::span<const uint8_t> bytes(static_cast<const uint8_t*>(data), length);
  if (flags & MSG_NOTIFICATION) {
    self->HandleNotification(bytes);
  } else {
    self->HandleData(bytes, info.rcv_sid, ntohl(info.rcv_ppid), (flags & MSG_EOR) != 0);
  }
  std::free(data);
  return 1;
}

int SctpTransport::SendSpaceFreed(struct socket* /*socket*/, uint32_t /*free_space*/, void* user) {
  Use use(user);
  if (!use) return 0;
  auto* self = static_cast<SctpTransport*>(user);
  ++self->space_freed_;
  self->Flush();
  return 0;
}

void SctpTransport::HandleData(std::span<const uint8_t> data, uint16_t stream, uint32_t ppid, bool end_of_record) {
  // A message the stack handed over in pieces, put together here.
  std::vector<uint8_t> joined;
  {
    std::lock_guard lock(mutex_);
    auto partial = partial_.find(stream);
    if (partial != partial_.end() || !end_of_record) {
      Partial& whole = partial_[stream];
      if (!whole.discarding && whole.bytes.size() + data.size() > config_.max_message_size) {
        // Too large to accept: the rest of it is dropped as it arrives.
        TransportLog(TransportLogLevel::Warning, "SCTP message above the maximum message size dropped");
        whole = Partial{{}, true};
      }
      if (!whole.discarding) whole.bytes.insert(whole.bytes.end(), data.begin(), data.end());
      if (!end_of_record) return;
      const bool discarded = whole.discarding;
      joined = std::move(whole.bytes);
      partial_.erase(stream);
      if (discarded) return;
      data = joined;
    } else if (data.size() > config_.max_message_size) {
      return;
    }
  }
  Ppid kind = static_cast<Ppid>(ppid);
  if (kind == Ppid::StringEmpty || kind == Ppid::BinaryEmpty) {
    data = {};
    kind = kind == Ppid::StringEmpty ? Ppid::String : Ppid::Binary;
  }
  if (callbacks_.on_message) callbacks_.on_message(stream, kind, data);
}

void SctpTransport::HandleNotification(std::span<const uint8_t> bytes) {
  sctp_notification notification{};
  if (bytes.size() < sizeof(notification.sn_header)) return;
  std::memcpy(&notification, bytes.data(), std::min(bytes.size(), sizeof(notification)));
  switch (notification.sn_header.sn_type) {
    case SCTP_ASSOC_CHANGE:
      switch (notification.sn_assoc_change.sac_state) {
        case SCTP_COMM_UP:
          SetState(State::Connected);
          Flush();
          break;
        case SCTP_COMM_LOST:
        case SCTP_SHUTDOWN_COMP:
          SetState(State::Disconnected);
          break;
        case SCTP_CANT_STR_ASSOC:
          SetState(State::Failed);
          break;
        default:
          break;
      }
      break;
    case SCTP_SHUTDOWN_EVENT:
      SetState(State::Disconnected);
      break;
    case SCTP_STREAM_RESET_EVENT: {
      const sctp_stream_reset_event& reset = notification.sn_strreset_event;
      const bool incoming = (reset.strreset_flags & SCTP_STREAM_RESET_INCOMING_SSN) != 0;
      const bool outgoing = (reset.strreset_flags & SCTP_STREAM_RESET_OUTGOING_SSN) != 0;
      if ((!incoming && !outgoing) ||
          (reset.strreset_flags & (SCTP_STREAM_RESET_DENIED | SCTP_STREAM_RESET_FAILED))) {
        break;
      }
      const size_t header = offsetof(sctp_stream_reset_event, strreset_stream_list);
      if (reset.strreset_length < header) break;
      const size_t count = std::min<size_t>((reset.strreset_length - header) / sizeof(uint16_t),
                                            (bytes.size() - header) / sizeof(uint16_t));
      for (size_t i = 0; i < count; ++i) {
        uint16_t stream = 0;
        std::memcpy(&stream, bytes.data() + header + i * sizeof(uint16_t), sizeof(stream));
        if (incoming) {
          std::lock_guard lock(mutex_);
          partial_.erase(stream);
        }
        if (callbacks_.on_stream_reset) callbacks_.on_stream_reset(stream, incoming);
      }
      break;
    }
    default:
      break;
  }
}

void SctpTransport::SetState(State state) {
  {
    std::lock_guard lock(mutex_);
    if (state_ == state || stopped_) return;
    state_ = state;
  }
  TransportLog(TransportLogLevel::Info, std::string("SCTP state: ") + SctpStateName(state));
  if (callbacks_.on_state) callbacks_.on_state(state);
}

}  // namespace rtc::impl
