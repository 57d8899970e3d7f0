#pragma once

// The LAN protocol's carrier: WebSocket connections over TLS 1.3 between two
// installations, run on one network thread owned by the transport. The
// owner (the main thread) opens listeners, dials, sends texts, closes and
// accepts channels, and takes the produced events in bulk.
//
// This header is C++20-safe; the WebSocket layer stays inside transport.cc.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "lan/endpoints.h"
#include "thread_annotations/thread_annotations.h"

namespace brennvale::lan {

class Identity;

inline constexpr char kLanPath[] = "/brennvale/lan/v2";
inline constexpr char kLanSubprotocol[] = "brennvale.lan.v2";
inline constexpr char kLanExporterLabel[] = "EXPORTER-Brennvale-Windows-Unlock-v1";
inline constexpr size_t kMaxLanText = 262144;
inline constexpr uint64_t kMaxLanMessages = 256;
inline constexpr uint64_t kMaxLanBytes = 1048576;

class Transport {
 public:
  enum class EventKind : int32_t { Opened = 0, Message = 1, Closed = 2 };

  using SteadyTime = std::chrono::steady_clock::time_point;

  struct Channel {
    struct State {
      std::atomic<bool> closing{false};
      std::mutex send_mutex;
      uint64_t sent_messages GUARDED_BY(send_mutex) = 0;
      uint64_t sent_bytes GUARDED_BY(send_mutex) = 0;
      // Everything below belongs to the network thread.
      uint64_t received_messages = 0;
      uint64_t received_bytes = 0;
      bool accepted = false;
      bool open = false;
      bool closed = false;
      SteadyTime created_at{};
      SteadyTime last_ping_at{};
      SteadyTime ping_sent_at{};
      SteadyTime peer_ping_window_start{};
      uint32_t peer_pings = 0;
      std::string ping_payload;
      std::string reason;
      std::function<void(std::string)> send;
      std::function<void(const std::string&)> ping;
      std::function<void()> abort;
      std::function<void()> close;
      std::shared_ptr<Channel> parent;
      std::string expected_address;
      bool adopted = false;
    };

    uint64_t id = 0;
    uint64_t listener_id = 0;
    bool inbound = false;
    // Written on the network thread before the channel's Opened event.
    std::string local_address;
    std::string remote_address;
    std::string peer_fingerprint;
    std::string statistics;
    std::string binding;
    std::shared_ptr<State> state;
  };

  struct Event {
    EventKind kind = EventKind::Opened;
    std::shared_ptr<Channel> channel;
    std::string text;
  };

  struct Listener {
    uint64_t id = 0;
    uint32_t port = 0;
  };

  // Answers a name query: the resolver's error value (0 on success) and the
  // answer's addresses as text (IPv6 link-local with "%" and the scope id).
  // Runs on a resolver thread and may block.
  using NameResolver = std::function<int(const std::string& query, uint32_t port, std::vector<std::string>& addresses)>;

  // The transport's clock-driven limits and its name resolver. Tests shorten
  // the times and bring their own resolver; the product uses the defaults
  // (the system resolver).
  struct Options {
    std::chrono::milliseconds heartbeat_period{1000};
    std::chrono::milliseconds open_timeout{8000};
    std::chrono::milliseconds ping_interval{5000};
    std::chrono::milliseconds pong_timeout{15000};
    std::chrono::milliseconds peer_ping_window{5000};
    std::chrono::milliseconds dial_deadline{8000};
    std::chrono::milliseconds port_probe_timeout{200};
    NameResolver resolve;
  };

  Transport();
  explicit Transport(Options options);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  void Stop();
  // Blocks until the listen step has run; throws the listener error texts.
  Listener Listen(const Identity& identity, const std::string& address, uint32_t port);
  void StopListener(uint64_t id);
  std::shared_ptr<Channel> Connect(const DialEndpoint& endpoint, const std::string& expected_fingerprint);
  bool Send(const std::shared_ptr<Channel>& channel, std::string text, bool drop_if_closing);
  void Accept(const std::shared_ptr<Channel>& channel);
  void Close(const std::shared_ptr<Channel>& channel);
  std::vector<Event> TakeEvents();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The listener's check of a WebSocket opening request, on its parsed parts:
// the exact path, no body, no transfer coding, no content length but "0",
// and exactly our subprotocol offered.
bool IsLanUpgradeRequest(const std::string& target, const std::string& body, const std::string& transfer_encoding,
                         const std::string& content_length, const std::vector<std::string>& subprotocols);

// The candidates a name answer adds to a dial: IPv4-mapped, invalid and
// already known addresses skipped, the families alternating from the first
// one's, at most 16; each one taken is added to known_addresses.
std::vector<std::string> OrderCandidates(const std::vector<std::string>& addresses,
                                         std::set<std::string>& known_addresses);

// 0 for the empty text, 1 general, 2 protocol or path, 3 certificate,
// 4 a changed host key: the most telling failure of a dial wins.
int FailureRank(const std::string& reason);

}  // namespace brennvale::lan
