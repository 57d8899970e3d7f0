// The transport with real listeners and clients in two network namespaces
// joined by a veth pair: host 10.77.0.1 on en0, controller 10.77.0.2 on en0.
// Loopback is no LAN address, so nothing here uses 127.0.0.1 for traffic.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lan/identity.h"
#include "lan/testing/dns_responder.h"
#include "lan/testing/memory_password_key_store.h"
#include "lan/testing/raw_tls_peer.h"
#include "lan/testing/test_certificates.h"
#include "lan/transport.h"
#include "shell/testing/temp_dir.h"
#include "testing/desktop_services.h"
#include "testing/network_namespace.h"

namespace brennvale::lan {
namespace {

namespace fs = std::filesystem;
using brennvale::testing::NetworkNamespace;
using brennvale::testing::RunCommand;
using brennvale::testing::TempDir;
using testing::Frame;
using testing::RawTlsClient;
using testing::RawTlsServer;
using ChannelPtr = std::shared_ptr<Transport::Channel>;
using Kind = Transport::EventKind;
using namespace std::chrono_literals;

// Both addresses are kept without a prefix length because the tests compare them with what
// channels report as local_address and remote_address; SetUp appends "/24" where an interface
// needs it.
constexpr char kHost[] = "10.77.0.1";
constexpr char kController[] = "10.77.0.2";
// More addresses of the controller's side, for limits per source address.
const std::vector<std::string> kMoreControllers = {"10.77.0.10", "10.77.0.11", "10.77.0.12", "10.77.0.13"};

// Collects a transport's events and waits (bounded) for a condition on them.
class Events {
 public:
  // Keeps only a reference, so the transport must live for as long as WaitFor is called. Find and
  // Messages read the collected events alone and still work after the transport has stopped.
  explicit Events(Transport& transport) : transport_(transport) {}
  // The condition sees every event collected so far, not just the new ones, so something that
  // happened before the call satisfies it at once. It is called again every round, so a condition
  // that fills a captured variable has to reset it first. It runs at least once, even when the
  // timeout is zero or already past.
  bool WaitFor(const std::function<bool(const std::vector<Transport::Event>&)>& done,
               std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // Taking events empties the transport's own queue. A test that needs events to pile up
      // there, as SixtyFourWaitingEventsHoldNewChannels does, must not call any waiting method in
      // the meantime.
      for (auto& event : transport_.TakeEvents()) all.push_back(std::move(event));
      // Tested before the deadline, so events fetched in the last round still count.
      if (done(all)) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(2ms);
    }
  }
  // Returns the oldest match; a null channel matches any channel. The pointer leads into `all`, so
  // a later WaitFor that appends events, or a clear(), can leave it dangling. Use it before
  // waiting again.
  const Transport::Event* Find(Kind kind, const ChannelPtr& channel = nullptr) const {
    for (const auto& event : all) {
      if (event.kind == kind && (!channel || event.channel == channel)) return &event;
    }
    return nullptr;
  }
  bool WaitKind(Kind kind, const ChannelPtr& channel = nullptr, std::chrono::milliseconds timeout = 10s) {
    return WaitFor([&](const auto&) { return Find(kind, channel) != nullptr; }, timeout);
  }
  // Copies the texts in the order they were taken. Messages of a closed channel stay listed until
  // `all` is cleared.
  std::vector<std::string> Messages(const ChannelPtr& channel) const {
    std::vector<std::string> out;
    for (const auto& event : all) {
      if (event.kind == Kind::Message && event.channel == channel) out.push_back(event.text);
    }
    return out;
  }
  // Public so that table tests can clear it between rows. Without that, WaitInboundOpened could
  // hand a row the channel of the row before.
  std::vector<Transport::Event> all;

 private:
  Transport& transport_;
};

std::string TextOfSize(size_t size) { return std::string(size, 'x'); }

// SetUp builds the two linked namespaces and the host's identity but no transports. Each test
// calls StartTransports itself, since options must be chosen, and extra addresses or resolver
// answers are often set up, before the transports exist. The server side plays the host and the
// client side the controller.
class LanTransportNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    // A kernel without network namespaces skips the test, while any other problem found on the
    // next line fails it and shows its text. GoogleTest runs TearDown after a skip too, so
    // TearDown has to cope with members that were never set.
    if (!brennvale::testing::KernelHasNetworkNamespaces()) GTEST_SKIP() << "no network namespaces on this kernel";
    ASSERT_EQ(brennvale::testing::NamespaceSupportProblem(), "");
    host_ns_ = std::make_unique<NetworkNamespace>("lanhost");
    controller_ns_ = std::make_unique<NetworkNamespace>("lanctl");
    ASSERT_TRUE(host_ns_->ok() && controller_ns_->ok());
    ASSERT_TRUE(brennvale::testing::LinkNamespaces(*host_ns_, "en0", std::string(kHost) + "/24", *controller_ns_, "en0",
                                                   std::string(kController) + "/24"));
    // Linux creates a namespace with its loopback interface down. ListenErrors binds a socket on
    // it, and a dial from the controller to its own address, as in DialsByName, is routed through
    // it as well.
    ASSERT_TRUE(host_ns_->Ip({"link", "set", "lo", "up"}));
    ASSERT_TRUE(controller_ns_->Ip({"link", "set", "lo", "up"}));
    for (const std::string& address : kMoreControllers) {
      ASSERT_TRUE(controller_ns_->Ip({"addr", "add", address + "/24", "dev", "en0"}));
    }
    // The identity lives below the fixture's temporary directory, so each test starts with a newly
    // created one.
    identity_ = std::make_unique<Identity>(temp_.Path() / "host", keys_);
    identity_->LoadOrCreate();
    fingerprint_ = identity_->LocalFingerprint();
    // The tests that pin a wrong key use strings of 64 characters, so they differ from a real
    // fingerprint in content and not in length.
    ASSERT_EQ(fingerprint_.size(), 64u);
  }

  // Ends both transports while the namespaces, the identity and the key store are still there.
  // Resetting an empty pointer does nothing, which covers a skipped test and one that has already
  // reset its client.
  void TearDown() override {
    client_.reset();
    server_.reset();
  }

  // Each transport is built inside its namespace: on Linux a socket belongs to the namespace of
  // the thread that creates it, and a new thread inherits that of its creator. That is why Dial
  // can call Connect from the test's own thread and still leave from the controller's address.
  void StartTransports(Transport::Options options = {}) {
    host_ns_->Run([&] { server_ = std::make_unique<Transport>(options); });
    controller_ns_->Run([&] { client_ = std::make_unique<Transport>(options); });
    server_events_ = std::make_unique<Events>(*server_);
    client_events_ = std::make_unique<Events>(*client_);
  }

  // Port 0 lets the system choose, and the returned listener carries the port that was really
  // bound. Tests read it from there instead of assuming a fixed one.
  Transport::Listener Listen(const std::string& address = kHost, uint32_t port = 0) {
    Transport::Listener listener;
    host_ns_->Run([&] { listener = server_->Listen(*identity_, address, port); });
    return listener;
  }

  // Returns the exception's text, or an empty string when listening worked; in that case the new
  // listener keeps running and its id is dropped. The exception is caught inside the lambda, so it
  // never has to travel through Run.
  std::string ListenError(const std::string& address, uint32_t port) {
    std::string error;
    host_ns_->Run([&] {
      try {
        server_->Listen(*identity_, address, port);
      } catch (const std::exception& e) {
        error = e.what();
      }
    });
    return error;
  }

  // Returns at once with a channel that is not open yet. The outcome arrives later as an Opened or
  // Closed event in client_events_. An empty fingerprint accepts any certificate's key, as
  // PinningOutcomes shows.
  ChannelPtr Dial(uint32_t port, const std::string& fingerprint, const std::string& address = kHost) {
    return client_->Connect(DialEndpoint{DialEndpoint::Kind::Address, address, static_cast<int32_t>(port)},
                            fingerprint);
  }

  // A raw client in the controller's namespace that has upgraded.
  std::unique_ptr<RawTlsClient> RawUpgraded(uint32_t port, int* status = nullptr,
                                            const std::string& request = "", const std::string& source = "") {
    // A client is returned even when connecting fails; `code` then stays 0, which no HTTP answer
    // has. Callers that pass no `status` notice a failure only because WaitInboundOpened finds
    // nothing. `source` picks one of the controller's addresses, for the limits counted per
    // address.
    auto raw = std::make_unique<RawTlsClient>();
    int code = 0;
    controller_ns_->Run([&] {
      // Leaves only the lambda, so the status is still stored and the client still returned.
      if (!raw->Connect(kHost, static_cast<uint16_t>(port), source)) return;
      code = raw->Upgrade(request.empty()
                              ? RawTlsClient::Request(kLanPath, "Sec-WebSocket-Protocol: brennvale.lan.v2\r\n")
                              : request);
    });
    if (status != nullptr) *status = code;
    return raw;
  }

  // The server side's newest inbound channel once it has opened.
  ChannelPtr WaitInboundOpened() {
    // Searches from the newest event backwards, but an older Opened that is already recorded
    // satisfies the wait at once. When a second inbound channel is expected, `all` must be cleared
    // first, as StopListenerKeepsAcceptedChannels does before its second dial. Returns null if
    // nothing opens in time.
    ChannelPtr found;
    server_events_->WaitFor([&](const auto& all) {
      for (auto it = all.rbegin(); it != all.rend(); ++it) {
        if (it->kind == Kind::Opened && it->channel->inbound) {
          found = it->channel;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  // Members are destroyed in reverse order, so the temporary directory goes last, after the
  // identity whose files are in it and after the namespaces.
  TempDir temp_{"bv-lan-transport"};
  std::shared_ptr<testing::MemoryPasswordKeyStore> keys_ = std::make_shared<testing::MemoryPasswordKeyStore>();
  std::unique_ptr<NetworkNamespace> host_ns_;
  std::unique_ptr<NetworkNamespace> controller_ns_;
  std::unique_ptr<Identity> identity_;
  std::string fingerprint_;
  std::unique_ptr<Transport> server_;
  std::unique_ptr<Transport> client_;
  std::unique_ptr<Events> server_events_;
  std::unique_ptr<Events> client_events_;
};

// One connection followed from opening to closing, seen from both ends.
TEST_F(LanTransportNetns, OpensCarriesTextsAndBindsBothEnds) {
  StartTransports();
  const auto listener = Listen();
  ASSERT_NE(listener.id, 0u);
  ASSERT_NE(listener.port, 0u);
  const ChannelPtr outbound = Dial(listener.port, fingerprint_);
  ASSERT_TRUE(client_events_->WaitKind(Kind::Opened, outbound)) << outbound->state->reason;
  const ChannelPtr inbound = WaitInboundOpened();
  ASSERT_TRUE(inbound);
  // Until Accept the inbound channel counts against the limits on waiting channels and ends when
  // its listener stops; afterwards it does neither.
  server_->Accept(inbound);

  EXPECT_EQ(outbound->peer_fingerprint, fingerprint_);
  EXPECT_EQ(outbound->local_address, kController);
  EXPECT_EQ(outbound->remote_address, kHost);
  EXPECT_EQ(inbound->local_address, kHost);
  EXPECT_EQ(inbound->remote_address, kController);
  EXPECT_EQ(inbound->listener_id, listener.id);
  EXPECT_EQ(outbound->binding.size(), 44u);
  // Both ends must arrive at the same value for the same connection. DialsByName and
  // LinkLocalIpv6Dial check this again for the other ways to connect.
  EXPECT_EQ(outbound->binding, inbound->binding);

  // Texts both ways, the largest one too; one byte more is refused at once.
  EXPECT_TRUE(client_->Send(outbound, "hello", false));
  EXPECT_TRUE(client_->Send(outbound, TextOfSize(kMaxLanText), false));
  EXPECT_FALSE(client_->Send(outbound, TextOfSize(kMaxLanText + 1), false));
  // The two refused sends must leave the channel usable: the server receives just the two accepted
  // texts, and the "bye" further down still gets through.
  EXPECT_FALSE(client_->Send(outbound, "", false));
  EXPECT_TRUE(server_->Send(inbound, "welcome", false));
  ASSERT_TRUE(server_events_->WaitFor([&](const auto&) { return server_events_->Messages(inbound).size() == 2; }));
  EXPECT_EQ(server_events_->Messages(inbound)[0], "hello");
  EXPECT_EQ(server_events_->Messages(inbound)[1].size(), kMaxLanText);
  ASSERT_TRUE(client_events_->WaitFor([&](const auto&) { return client_events_->Messages(outbound).size() == 1; }));
  EXPECT_EQ(client_events_->Messages(outbound)[0], "welcome");

  // A "bye" followed at once by Close still leaves first; the peer's end
  // then closes with no reason.
  EXPECT_TRUE(client_->Send(outbound, "bye", false));
  client_->Close(outbound);
  // Sending is refused as soon as Close has been called, without waiting for the Closed event.
  EXPECT_FALSE(client_->Send(outbound, "late", false));
  ASSERT_TRUE(server_events_->WaitKind(Kind::Closed, inbound));
  // As the last text received, "bye" shows both that Close let the queued text out and that "late"
  // was never sent.
  EXPECT_EQ(server_events_->Messages(inbound).back(), "bye");
  EXPECT_EQ(server_events_->Find(Kind::Closed, inbound)->text, "");
  ASSERT_TRUE(client_events_->WaitKind(Kind::Closed, outbound));
}

// Two limits apply to each channel: 256 texts, and 1 MiB in total. Two channels keep them apart:
// `a` reaches the count with only 256 bytes, `b` reaches the size with only four texts.
TEST_F(LanTransportNetns, SendBudgets) {
  StartTransports();
  const auto listener = Listen();
  const ChannelPtr a = Dial(listener.port, fingerprint_);
  const ChannelPtr b = Dial(listener.port, fingerprint_);
  // A text handed to a connection that is not open yet ends it, so the
  // owner sends only after Opened.
  ASSERT_TRUE(client_events_->WaitKind(Kind::Opened, a));
  ASSERT_TRUE(client_events_->WaitKind(Kind::Opened, b));
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(client_->Send(a, "m", false)) << i;
  EXPECT_FALSE(client_->Send(a, "m", false));  // the 257th
  // Four of the largest texts make exactly 1 MiB, so kMaxLanText is 256 KiB. One more byte is
  // refused even though `b` is nowhere near 256 texts.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(client_->Send(b, TextOfSize(kMaxLanText), false)) << i;
  EXPECT_FALSE(client_->Send(b, "x", false));  // one byte over 1 MiB
  EXPECT_FALSE(client_->Send(nullptr, "x", false));
  // All 256 one-byte texts arrive.
  ASSERT_TRUE(server_events_->WaitFor([&](const auto& all) {
    // Counts by content and not by channel, because the test does not know which inbound channel
    // belongs to `a`. The large texts from `b` never equal "m". Reaching 256 also shows that
    // refusing the 257th lost none of those already taken.
    size_t count = 0;
    for (const auto& e : all) count += e.kind == Kind::Message && e.text == "m";
    return count == 256;
  }));
}

// What a peer may send: the size limit, the budgets, frames of other kinds.
TEST_F(LanTransportNetns, ReceiveRulesTable) {
  StartTransports();
  const auto listener = Listen();
  struct Row {
    const char* name;
    std::function<void(RawTlsClient&)> send;
    size_t delivered;  // texts the server reports before the connection drops
    bool dropped;
  };
  // The opcodes are those of RFC 6455: 0x1 is text, 0x2 is binary. The last two rows mirror the
  // limits in SendBudgets: 257 texts deliver 256 and then drop the connection, and four texts of
  // 256 KiB fill 1 MiB so that the single "x" goes over. What came before the offending frame is
  // still delivered.
  const std::vector<Row> rows = {
      {"text at the limit", [](RawTlsClient& c) { c.SendFrame(0x1, TextOfSize(kMaxLanText)); }, 1, false},
      {"one byte over", [](RawTlsClient& c) { c.SendFrame(0x1, TextOfSize(kMaxLanText + 1)); }, 0, true},
      {"binary", [](RawTlsClient& c) { c.SendFrame(0x2, "abc"); }, 0, true},
      {"empty text", [](RawTlsClient& c) { c.SendFrame(0x1, ""); }, 0, true},
      {"257 texts",
       [](RawTlsClient& c) {
         for (int i = 0; i < 257; ++i) c.SendFrame(0x1, "m");
       },
       256, true},
      {"1 MiB and one byte",
       [](RawTlsClient& c) {
         for (int i = 0; i < 4; ++i) c.SendFrame(0x1, TextOfSize(kMaxLanText));
         c.SendFrame(0x1, "x");
       },
       4, true},
  };
  for (const Row& row : rows) {
    int status = 0;
    auto raw = RawUpgraded(listener.port, &status);
    ASSERT_EQ(status, 101) << row.name;
    const ChannelPtr inbound = WaitInboundOpened();
    ASSERT_TRUE(inbound) << row.name;
    // Accepting takes the channel out of the waiting places, so the rows do not add up towards the
    // four that one source address may hold.
    server_->Accept(inbound);
    controller_ns_->Run([&] { row.send(*raw); });
    if (row.dropped) {
      ASSERT_TRUE(server_events_->WaitKind(Kind::Closed, inbound)) << row.name;
      // A peer that breaks these rules is dropped with an empty reason, unlike a heartbeat
      // failure, which carries a text.
      EXPECT_EQ(server_events_->Find(Kind::Closed, inbound)->text, "") << row.name;
      EXPECT_TRUE(raw->WaitClosed(5s)) << row.name;
    } else {
      ASSERT_TRUE(server_events_->WaitFor([&](const auto&) {
        return server_events_->Messages(inbound).size() == row.delivered;
      })) << row.name;
      EXPECT_EQ(server_events_->Find(Kind::Closed, inbound), nullptr) << row.name;
    }
    // For dropped rows the count is final, since the Closed event has already been seen. It
    // catches a text that was reported although it broke a limit.
    EXPECT_EQ(server_events_->Messages(inbound).size(), row.delivered) << row.name;
    // The next row must not find this row's Opened event. The Closed event of this row's client
    // may still arrive after the clear, which is why the checks name their channel.
    server_events_->all.clear();
  }
}

// A peer may send two pings per window, each with exactly 16 bytes of payload. A third ping within
// the window, or a payload of another size, ends the connection.
TEST_F(LanTransportNetns, PingFloodsAndOddPingsDrop) {
  Transport::Options options;
  // Long enough for a row's three pings to fall into one window, and short enough that the last
  // part of the test waits only about 1.6 s for the next one.
  options.peer_ping_window = 1500ms;
  StartTransports(options);
  const auto listener = Listen();
  const std::string ping(16, 'p');
  struct Row {
    const char* name;
    std::vector<std::string> pings;
    size_t pongs;
    bool dropped;
  };
  const std::vector<Row> rows = {
      {"two pings", {ping, ping}, 2, false},
      {"three pings", {ping, ping, ping}, 2, true},
      {"15 bytes", {std::string(15, 'p')}, 0, true},
      {"17 bytes", {std::string(17, 'p')}, 0, true},
  };
  for (const Row& row : rows) {
    auto raw = RawUpgraded(listener.port);
    const ChannelPtr inbound = WaitInboundOpened();
    ASSERT_TRUE(inbound) << row.name;
    size_t pongs = 0;
    controller_ns_->Run([&] {
      for (const auto& payload : row.pings) raw->SendFrame(0x9, payload);
      Frame frame;
      // Reads until no frame arrives for 500 ms or the connection is gone, and passes over frames
      // that are not pongs. In the row with three pings the first two are still answered, hence 2
      // pongs and a drop.
      while (raw->ReadFrame(frame, 500ms)) {
        if (frame.opcode == 0xA) ++pongs;
      }
    });
    EXPECT_EQ(pongs, row.pongs) << row.name;
    if (row.dropped) {
      EXPECT_TRUE(server_events_->WaitKind(Kind::Closed, inbound)) << row.name;
    } else {
      EXPECT_EQ(server_events_->Find(Kind::Closed, inbound), nullptr) << row.name;
    }
    server_events_->all.clear();
  }
  // Two pings, the window passes, two more: all answered.
  auto raw = RawUpgraded(listener.port);
  ASSERT_TRUE(WaitInboundOpened());
  size_t pongs = 0;
  controller_ns_->Run([&] {
    // Taken before the first ping leaves, so it is never later than the moment the server sees
    // that ping.
    const auto window_start = std::chrono::steady_clock::now();
    raw->SendFrame(0x9, ping);
    raw->SendFrame(0x9, ping);
    Frame frame;
    while (pongs < 2 && raw->ReadFrame(frame, 2s)) pongs += frame.opcode == 0xA;
    // Wakes 1500 + 100 = 1600 ms after window_start. The server's window begins a little later,
    // when the ping reaches it, and the 100 ms cover that delay. Waking too early would put a
    // third ping into the old window and drop the connection.
    std::this_thread::sleep_until(window_start + options.peer_ping_window + 100ms);
    raw->SendFrame(0x9, ping);
    raw->SendFrame(0x9, ping);
    while (pongs < 4 && raw->ReadFrame(frame, 2s)) pongs += frame.opcode == 0xA;
  });
  EXPECT_EQ(pongs, 4u);
}

TEST_F(LanTransportNetns, HeartbeatDropsSilentPeersAndKeepsAnsweringOnes) {
  Transport::Options options;
  // The times are shortened so that each timeout falls within the waits below: 800 ms to open and
  // 3 s for a pong, against waits of 10 s and 15 s.
  options.heartbeat_period = 100ms;
  options.ping_interval = 500ms;
  options.pong_timeout = 3000ms;
  options.open_timeout = 800ms;
  // Pings 500 ms apart put at most one into a window of 400 ms, below the two allowed. With a
  // window of several ping intervals the two transports would take each other's heartbeat for a
  // flood.
  options.peer_ping_window = 400ms;  // both ends ping each other every 500 ms here
  StartTransports(options);
  const auto listener = Listen();

  // A peer that stalls before TLS times out as not opened.
  RawTlsClient stalled;
  controller_ns_->Run([&] { ASSERT_TRUE(stalled.ConnectTcp(kHost, static_cast<uint16_t>(listener.port))); });
  // Matched by its text alone: this connection never gets as far as an Opened event, so the test
  // has no channel to ask for.
  ASSERT_TRUE(server_events_->WaitFor([&](const auto& all) {
    for (const auto& e : all) {
      if (e.kind == Kind::Closed && e.text == "ConnectionTimeout") return true;
    }
    return false;
  }));

  // A peer that withholds pongs (or answers with the wrong payload).
  auto silent = RawUpgraded(listener.port);
  const ChannelPtr silent_channel = WaitInboundOpened();
  ASSERT_TRUE(silent_channel);
  // The first frame after the upgrade has to be the server's ping with 16 bytes. The answer has
  // the right opcode and the right length but other content, so it must not count as the pong.
  controller_ns_->Run([&] {
    Frame frame;
    ASSERT_TRUE(silent->ReadFrame(frame, 3s));
    EXPECT_EQ(frame.opcode, 0x9);
    EXPECT_EQ(frame.payload.size(), 16u);
    silent->SendFrame(0xA, std::string(16, '0'));
  });
  ASSERT_TRUE(server_events_->WaitKind(Kind::Closed, silent_channel, 15s));
  EXPECT_EQ(server_events_->Find(Kind::Closed, silent_channel)->text, "HeartbeatTimeout");

  // The transport's own client answers, so its channel outlives several
  // pong timeouts.
  const ChannelPtr outbound = Dial(listener.port, fingerprint_);
  ASSERT_TRUE(client_events_->WaitKind(Kind::Opened, outbound));
  const auto until = std::chrono::steady_clock::now() + 2 * options.pong_timeout;
  // Here a wait that runs out is the success. It lasts 2 × 3000 ms = 6 s, about twelve ping
  // intervals, and a Closed event on any client channel would end it early.
  EXPECT_FALSE(client_events_->WaitFor([&](const auto&) { return client_events_->Find(Kind::Closed) != nullptr; },
                                       std::chrono::duration_cast<std::chrono::milliseconds>(
                                           until - std::chrono::steady_clock::now())));
}

// The path must match exactly, the one subprotocol must be offered alone, and the request may not
// have a body. A Content-Length of 0 announces no body and passes.
TEST_F(LanTransportNetns, UpgradeRequestTable) {
  StartTransports();
  const auto listener = Listen();
  const std::string proto = "Sec-WebSocket-Protocol: brennvale.lan.v2\r\n";
  struct Row {
    const char* name;
    std::string request;
    int status;
  };
  const std::vector<Row> rows = {
      {"exact", RawTlsClient::Request("/brennvale/lan/v2", proto), 101},
      {"content length 0", RawTlsClient::Request("/brennvale/lan/v2", proto + "Content-Length: 0\r\n"), 101},
      {"trailing slash", RawTlsClient::Request("/brennvale/lan/v2/", proto), 400},
      {"query", RawTlsClient::Request("/brennvale/lan/v2?a=1", proto), 400},
      {"upper case", RawTlsClient::Request("/Brennvale/lan/v2", proto), 400},
      {"old path", RawTlsClient::Request("/brennvale/lan/v1", proto), 400},
      {"no subprotocol", RawTlsClient::Request("/brennvale/lan/v2", ""), 400},
      {"two subprotocols",
       RawTlsClient::Request("/brennvale/lan/v2", "Sec-WebSocket-Protocol: brennvale.lan.v2, other\r\n"), 400},
      {"other subprotocol", RawTlsClient::Request("/brennvale/lan/v2", "Sec-WebSocket-Protocol: other\r\n"), 400},
      {"content length 1", RawTlsClient::Request("/brennvale/lan/v2", proto + "Content-Length: 1\r\n") + "x", 400},
      {"transfer encoding", RawTlsClient::Request("/brennvale/lan/v2", proto + "Transfer-Encoding: chunked\r\n"), 400},
  };
  for (const Row& row : rows) {
    // A failed ASSERT inside the lambda leaves only the lambda. The -1 then matches neither a
    // refusal nor 101, so the row still fails.
    int status = -1;
    std::string response;
    auto raw = std::make_unique<RawTlsClient>();
    controller_ns_->Run([&] {
      ASSERT_TRUE(raw->Connect(kHost, static_cast<uint16_t>(listener.port)));
      status = raw->Upgrade(row.request, &response);
    });
    // In the table 400 stands for any refusal; the exact code is left open.
    if (row.status == 400) {
      EXPECT_GE(status, 400) << row.name << "\n" << response;
    } else {
      EXPECT_EQ(status, row.status) << row.name << "\n" << response;
      EXPECT_NE(response.find("Sec-WebSocket-Protocol: brennvale.lan.v2"), std::string::npos) << row.name;
    }
  }
  // Refused upgrades end their inbound channels with the layer's message.
  ASSERT_TRUE(server_events_->WaitFor([&](const auto& all) {
    size_t failed = 0;
    // rfind(prefix, 0) == 0 asks whether the text starts with the prefix, a form used all through
    // these tests. Eleven rows less the two that upgrade leave 9 failed channels. The two that
    // opened end without this prefix and are not counted.
    for (const auto& e : all) failed += e.kind == Kind::Closed && e.text.rfind("ConnectionFailed: ", 0) == 0;
    return failed == rows.size() - 2;
  }));
}

TEST_F(LanTransportNetns, OnlyTls13IsSpoken) {
  StartTransports();
  const auto listener = Listen();
  const std::string target = std::string(kHost) + ":" + std::to_string(listener.port);
  std::string output;
  // s_client exits with an error when the handshake fails. Reading from /dev/null ends a
  // successful session at once, and 2>&1 brings its messages into `output`, where the TLS version
  // is looked up below.
  EXPECT_NE(RunCommand({"ip", "netns", "exec", controller_ns_->name(), "sh", "-c",
                        "openssl s_client -connect " + target + " -tls1_2 </dev/null 2>&1"},
                       &output, 20s),
            0)
      << output;
  EXPECT_EQ(RunCommand({"ip", "netns", "exec", controller_ns_->name(), "sh", "-c",
                        "openssl s_client -connect " + target + " -tls1_3 </dev/null 2>&1"},
                       &output, 20s),
            0)
      << output;
  EXPECT_NE(output.find("TLSv1.3"), std::string::npos) << output;
  RawTlsClient old;
  controller_ns_->Run([&] {
    ASSERT_TRUE(old.ConnectTcp(kHost, static_cast<uint16_t>(listener.port)));
    // Giving TLS 1.2 as both the lowest and the highest version leaves the client nothing else to
    // offer, so the handshake has to fail.
    EXPECT_FALSE(old.Handshake(TLS1_2_VERSION, TLS1_2_VERSION));
  });
}

TEST_F(LanTransportNetns, ListenErrors) {
  StartTransports();
  const auto first = Listen();
  // `first` is still listening, so its port is really taken.
  EXPECT_EQ(ListenError(kHost, first.port), "LanPortInUse");
  // 65536 is one more than a port can be. Cut down to 16 bits it would become 0, which asks for
  // any free port, so the check has to come before any such conversion.
  EXPECT_EQ(ListenError(kHost, 65536), "Invalid LAN port");
  // This address lies in the link's subnet but belongs to no interface. A host name on the next
  // line gets the same answer: only an address of this machine can be listened on.
  EXPECT_EQ(ListenError("10.77.0.9", 40000), "Selected LAN interface is unavailable");
  EXPECT_EQ(ListenError("server.lan", 40000), "Selected LAN interface is unavailable");

  // Something on the loopback port makes the wildcard listener refuse it.
  int holder = -1;
  uint16_t held_port = 0;
  host_ns_->Run([&] {
    holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port is left at 0, so the kernel picks one; getsockname then writes it back into the
    // same structure.
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length), 0);
    held_port = ntohs(address.sin_port);
  });
  EXPECT_EQ(ListenError("::", held_port), "LanPortInUse");
  ::close(holder);

  // A port whose connection attempts vanish fails the probe; one that
  // refuses them is free.
  ASSERT_TRUE(host_ns_->Nft("table inet lantest {\n chain input {\n  type filter hook input priority 0;\n"
                            "  tcp dport 40123 drop\n }\n}\n"));
  // A dropped packet brings neither a connection nor a refusal, so the probe cannot tell whether
  // the port is taken. That is reported apart from "LanPortInUse".
  EXPECT_EQ(ListenError(kHost, 40123), "LanPortCheckFailed");
  // The filter drops only 40123. Nothing listens on 40124, so the probe is refused, which means
  // free, and the listener gets exactly the port it asked for.
  const auto free_port = Listen(kHost, 40124);
  EXPECT_EQ(free_port.port, 40124u);
  const auto wildcard = Listen("::", 0);
  EXPECT_NE(wildcard.port, 0u);
  // IPv4 peers reach the all-interfaces listener.
  const ChannelPtr outbound = Dial(wildcard.port, fingerprint_);
  EXPECT_TRUE(client_events_->WaitKind(Kind::Opened, outbound)) << outbound->state->reason;
}

// A listener stopped and at once opened again on its port (a change of the
// listening address) finds the port free: the stop has run first.
TEST_F(LanTransportNetns, AListenerMovedOntoItsOwnPortFindsItFree) {
  StartTransports();
  const struct {
    const char* from;
    const char* to;
  } rows[] = {{kHost, kHost}, {"::", "::"}, {"::", kHost}};
  // Each row moves the listener once from `from` to `to` and then reopens it 19 more times on
  // `to`, so both a change of address and a plain restart are covered.
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.from) + " to " + row.to);
    Transport::Listener current = Listen(row.from, 0);
    const uint32_t port = current.port;
    for (int round = 0; round < 20; ++round) {
      server_->StopListener(current.id);
      std::string error;
      host_ns_->Run([&] {
        try {
          // `current` must take the new listener every time, because the next round stops it by
          // its id. ListenError would not do here, as it drops the id.
          current = server_->Listen(*identity_, row.to, port);
        } catch (const std::exception& e) {
          error = e.what();
        }
      });
      ASSERT_EQ(error, "") << "round " << round;
      EXPECT_EQ(current.port, port);
    }
    server_->StopListener(current.id);
  }
}

TEST_F(LanTransportNetns, PinningOutcomes) {
  StartTransports();
  const auto listener = Listen();
  // Any certificate when none is expected; its fingerprint is recorded.
  const ChannelPtr open_pin = Dial(listener.port, "");
  ASSERT_TRUE(client_events_->WaitKind(Kind::Opened, open_pin));
  EXPECT_EQ(open_pin->peer_fingerprint, fingerprint_);

  const std::string other(64, 'a');
  const ChannelPtr changed = Dial(listener.port, other);
  ASSERT_TRUE(client_events_->WaitKind(Kind::Closed, changed));
  // The reason carries the fingerprint the server really presented, after the colon. FailureRank
  // recognises a changed key by this longer form.
  EXPECT_EQ(client_events_->Find(Kind::Closed, changed)->text, "HostKeyChanged:" + fingerprint_);

  // Servers of our own making: an expired certificate, a chain of two, one
  // that does not select the subprotocol, one that answers 404.
  const fs::path dir = temp_.Path();
  const std::string key = identity_->PrivateKeyPath().string();
  {
    // The expired certificate and the leaf are both made for the host's own key. Every
    // RawTlsServer below is started with that one key file, which has to match the first
    // certificate of its chain.
    EVP_PKEY* host_key = testing::ReadKey(key);
    EVP_PKEY* ca_key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "prime256v1");
    ASSERT_TRUE(host_key != nullptr && ca_key != nullptr);
    // Valid from 2 × 86400 = 172800 s ago until 86400 s ago, so it ran out a day before the test.
    ASSERT_TRUE(testing::WriteCertificate((dir / "expired.pem").string(), host_key, "Brennvale LAN", -2 * 86400, -86400));
    ASSERT_TRUE(testing::WriteCertificate((dir / "ca.pem").string(), ca_key, "ca", -300, 86400, nullptr, nullptr, true));
    X509* ca = testing::ReadCertificateFile((dir / "ca.pem").string());
    ASSERT_NE(ca, nullptr);
    ASSERT_TRUE(testing::WriteCertificate((dir / "leaf.pem").string(), host_key, "leaf", -300, 86400, ca, ca_key));
    std::ofstream chain(dir / "chain.pem");
    // The leaf comes first because a TLS server's own certificate heads its chain. Leaving the
    // block destroys `chain`, which writes the file out before a server reads it.
    chain << std::ifstream(dir / "leaf.pem").rdbuf() << std::ifstream(dir / "ca.pem").rdbuf();
    X509_free(ca);
    EVP_PKEY_free(ca_key);
    EVP_PKEY_free(host_key);
  }

  struct Row {
    const char* name;
    std::string chain;
    std::string answer;
    std::string expected_fingerprint;
    std::string reason_prefix;
  };
  // Each row leaves one thing to fail. The first three have a correct HTTP answer and expect no
  // fingerprint, so only the certificate can be at fault. The last three present the host's real
  // certificate with its matching fingerprint, so only the answer can be.
  const std::vector<Row> rows = {
      {"expired", (dir / "expired.pem").string(), testing::SwitchingProtocolsAnswer(kLanSubprotocol), "",
       "InvalidCertificate"},
      {"chain of two", (dir / "chain.pem").string(), testing::SwitchingProtocolsAnswer(kLanSubprotocol), "",
       "InvalidCertificate"},
      {"leaf alone", (dir / "leaf.pem").string(), testing::SwitchingProtocolsAnswer(kLanSubprotocol), "",
       "InvalidCertificate"},
      {"no subprotocol", identity_->CertificatePath().string(), testing::SwitchingProtocolsAnswer(""), fingerprint_,
       "IncompatibleProtocol"},
      {"other subprotocol", identity_->CertificatePath().string(), testing::SwitchingProtocolsAnswer("other"),
       fingerprint_, "IncompatibleProtocol"},
      {"http 404", identity_->CertificatePath().string(), "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n",
       fingerprint_, "ConnectionFailed: "},
  };
  for (const Row& row : rows) {
    std::unique_ptr<RawTlsServer> server;
    host_ns_->Run([&] { server = std::make_unique<RawTlsServer>(kHost, row.chain, key, row.answer); });
    ASSERT_TRUE(server->ok()) << row.name;
    const ChannelPtr channel = Dial(server->port(), row.expected_fingerprint);
    ASSERT_TRUE(client_events_->WaitKind(Kind::Closed, channel)) << row.name;
    const std::string reason = client_events_->Find(Kind::Closed, channel)->text;
    EXPECT_EQ(reason.rfind(row.reason_prefix, 0), 0u) << row.name << ": " << reason;
    // A channel that fails any of these checks must not have been announced as open first.
    EXPECT_EQ(client_events_->Find(Kind::Opened, channel), nullptr) << row.name;
  }
}

TEST_F(LanTransportNetns, StopListenerKeepsAcceptedChannels) {
  StartTransports();
  const auto listener = Listen();
  const ChannelPtr first = Dial(listener.port, fingerprint_);
  ASSERT_TRUE(client_events_->WaitKind(Kind::Opened, first));
  const ChannelPtr accepted = WaitInboundOpened();
  ASSERT_TRUE(accepted);
  server_->Accept(accepted);
  // Otherwise WaitInboundOpened could return `accepted` again in place of the second channel.
  server_events_->all.clear();
  const ChannelPtr second = Dial(listener.port, fingerprint_);
  ASSERT_TRUE(client_events_->WaitKind(Kind::Opened, second));
  const ChannelPtr pending = WaitInboundOpened();
  ASSERT_TRUE(pending);
  // Separates the two kinds of inbound channel: `pending` was never accepted and ends with the
  // listener, while `accepted` has to go on carrying texts.
  server_->StopListener(listener.id);
  server_->StopListener(987654);  // unknown: nothing happens
  ASSERT_TRUE(server_events_->WaitKind(Kind::Closed, pending));
  EXPECT_EQ(server_events_->Find(Kind::Closed, pending)->text, "ListenerChanged");
  EXPECT_TRUE(server_->Send(accepted, "still here", false));
  ASSERT_TRUE(client_events_->WaitFor([&](const auto&) { return !client_events_->Messages(first).empty(); }));
  EXPECT_EQ(server_events_->Find(Kind::Closed, accepted), nullptr);

  // Stop ends every open channel with a Closed event that can still be taken.
  server_->Stop();
  // The second call must change nothing; in particular it must not throw away events that have not
  // been taken.
  server_->Stop();
  // Taken straight from the transport, to show that its queue can still be read after Stop.
  std::vector<Transport::Event> after = server_->TakeEvents();
  bool closed = false;
  for (const auto& e : after) closed = closed || (e.kind == Kind::Closed && e.channel == accepted);
  EXPECT_TRUE(closed);
  EXPECT_FALSE(server_->Send(accepted, "x", false));
}

// One transport holds at most 24 channels. One more is not queued: Connect still returns a
// channel, and that channel ends with "Busy".
TEST_F(LanTransportNetns, TheTwentyFifthChannelIsBusy) {
  StartTransports();
  // A TCP listener that never speaks: the kernel completes the connects,
  // so the channels stay attached and unopened.
  int silent = -1;
  uint16_t port = 0;
  host_ns_->Run([&] {
    silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    inet_pton(AF_INET, kHost, &address.sin_addr);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // The backlog of 64 is larger than the 24 connections, so the kernel completes them all
    // although nobody calls accept.
    ASSERT_EQ(::listen(silent, 64), 0);
    ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length), 0);
    port = ntohs(address.sin_port);
  });
  std::vector<ChannelPtr> channels;
  for (int i = 0; i < 24; ++i) channels.push_back(Dial(port, fingerprint_));
  const ChannelPtr extra = Dial(port, fingerprint_);
  ASSERT_TRUE(client_events_->WaitKind(Kind::Closed, extra));
  EXPECT_EQ(client_events_->Find(Kind::Closed, extra)->text, "Busy");
  // Refusing the extra dial must not cost any of the 24 their place.
  for (const auto& c : channels) EXPECT_EQ(client_events_->Find(Kind::Closed, c), nullptr);
  // The client goes first, so its hanging channels end before the socket they are connected to is
  // closed.
  client_.reset();
  ::close(silent);
}

// A resolver of the test's own: fixed answers, refusals, and a name that
// never answers until the test lets it go.
class TestResolver {
 public:
  // Stands in for the system lookup and answers with the EAI_ codes of getaddrinfo. The transport
  // asks with a trailing dot, so "host.test" arrives as "host.test."; the keys of `answers` and
  // the two silent names are written that way.
  int Resolve(const std::string& query, std::vector<std::string>& out) {
    // Counted before the call can block, so a test that sees the number rise knows that a lookup
    // has begun.
    ++calls;
    if (query == "drop.test." || query == "printer.local.") {
      std::unique_lock lock(mutex_);
      // Blocks the calling thread past any dial deadline, until Release. The flag is tested under
      // the lock, so a Release that comes before the wait is not missed.
      released_.wait(lock, [&] { return released_flag_; });
      return EAI_AGAIN;
    }
    auto found = answers.find(query);
    if (found == answers.end()) return EAI_NONAME;
    out = found->second;
    return 0;
  }
  void Release() {
    {
      std::lock_guard lock(mutex_);
      // The flag is never cleared: after Release even the silent names return at once.
      released_flag_ = true;
    }
    released_.notify_all();
  }
  // Read without a lock from the thread that resolves, so it must be filled before the first dial
  // and left alone afterwards.
  std::map<std::string, std::vector<std::string>> answers;
  std::atomic<int> calls{0};

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  bool released_flag_ = false;
};

TEST_F(LanTransportNetns, DialsByName) {
  for (const char* extra : {"10.77.0.5/24", "10.77.0.6/24"}) ASSERT_TRUE(host_ns_->Ip({"addr", "add", extra, "dev", "en0"}));
  auto resolver = std::make_shared<TestResolver>();
  Transport::Options options;
  options.dial_deadline = 1500ms;
  // Captured as a shared pointer by value, so the resolver lives as long as any copy of the
  // function, even while a lookup is still blocked in it.
  options.resolve = [resolver](const std::string& query, uint32_t, std::vector<std::string>& out) {
    return resolver->Resolve(query, out);
  };
  StartTransports(options);
  const auto listener = Listen();
  resolver->answers["host.test."] = {kHost};
  resolver->answers["mapped.test."] = {"::ffff:10.77.0.1"};
  // The first address is the controller's own, where nothing listens, and the second is the real
  // host. One dial therefore meets both a refusal and a server with another key than expected.
  resolver->answers["mixed.test."] = {kController, kHost};
  resolver->answers["refusing.test."] = {"10.77.0.5", "10.77.0.6", kController};

  const auto dial = [&](const std::string& name, const std::string& fingerprint) {
    return client_->Connect(DialEndpoint{DialEndpoint::Kind::Name, name, static_cast<int32_t>(listener.port)},
                            fingerprint);
  };
  const ChannelPtr good = dial("host.test", fingerprint_);
  ASSERT_TRUE(client_events_->WaitKind(Kind::Opened, good)) << good->state->reason;
  EXPECT_EQ(good->remote_address, kHost);
  EXPECT_EQ(good->peer_fingerprint, fingerprint_);
  EXPECT_EQ(good->binding.size(), 44u);
  // Only the parts that do not depend on timing are compared. The one address gives one candidate
  // and one attempt, and that attempt is chosen.
  EXPECT_NE(good->statistics.find(" resolver_error=0 candidates=1 mdns=0 attempts=1 selected=IPv4 total_ms="),
            std::string::npos)
      << good->statistics;
  EXPECT_EQ(good->statistics.rfind("dns_ms=", 0), 0u);
  // The connection was made by an attempt below this channel and handed over to it. Texts both
  // ways and equal bindings show that the caller's channel really is that connection.
  EXPECT_TRUE(client_->Send(good, "over the adopted attempt", false));
  const ChannelPtr inbound = WaitInboundOpened();
  ASSERT_TRUE(inbound);
  EXPECT_EQ(inbound->binding, good->binding);
  ASSERT_TRUE(server_events_->WaitFor([&](const auto&) { return !server_events_->Messages(inbound).empty(); }));
  EXPECT_TRUE(server_->Send(inbound, "back", false));
  ASSERT_TRUE(client_events_->WaitFor([&](const auto&) { return !client_events_->Messages(good).empty(); }));

  struct Row {
    const char* name;
    std::string target;
    std::string fingerprint;
    std::string reason;  // prefix
  };
  // Names ending in .local have reasons of their own, as the two silent rows show. In the last row
  // both addresses fail, and the changed key (rank 4 in FailureRank) is reported over the refusal
  // (rank 1).
  const std::vector<Row> rows = {
      {"refused name", "nowhere.test", fingerprint_, "DnsFailed"},
      {"mapped only", "mapped.test", fingerprint_, "DnsNoUsableAddress"},
      {"silent resolver", "drop.test", fingerprint_, "DnsTimeout"},
      {"silent local name", "printer.local", fingerprint_, "LocalNameTimeout"},
      {"refusing candidates", "refusing.test", fingerprint_, "DirectPortUnreachable"},
      {"changed key beats refusal", "mixed.test", std::string(64, 'b'), "HostKeyChanged:" + fingerprint_},
  };
  for (const Row& row : rows) {
    const ChannelPtr channel = dial(row.target, row.fingerprint);
    ASSERT_TRUE(client_events_->WaitKind(Kind::Closed, channel, 10s)) << row.name;
    EXPECT_EQ(client_events_->Find(Kind::Closed, channel)->text.rfind(row.reason, 0), 0u)
        << row.name << ": " << client_events_->Find(Kind::Closed, channel)->text;
    EXPECT_NE(channel->statistics.find("selected=none"), std::string::npos) << row.name << ": " << channel->statistics;
  }
  // Closing a dial while its name is being resolved ends it with the error
  // it had (none yet).
  const int calls_before = resolver->calls;
  const ChannelPtr cancelled = dial("drop.test", fingerprint_);
  // Waits until the lookup has started, so that Close meets a dial that is still resolving.
  ASSERT_TRUE(client_events_->WaitFor([&](const auto&) { return resolver->calls > calls_before; }));
  client_->Close(cancelled);
  ASSERT_TRUE(client_events_->WaitKind(Kind::Closed, cancelled));
  EXPECT_EQ(client_events_->Find(Kind::Closed, cancelled)->text, "");
  // Lets the lookups that still hang return before the fixture is torn down; nothing else would
  // wake them.
  resolver->Release();
}

// Names through the system resolver: the probe dials from a mount namespace
// of its own whose /etc/hosts and /etc/resolv.conf the test wrote, in the
// controller's network namespace; the resolv.conf points at a DNS responder
// in the host's namespace.
TEST_F(LanTransportNetns, NamesThroughHostsFileAndSystemResolver) {
  StartTransports();
  const auto listener = Listen();
  std::unique_ptr<testing::DnsResponder> dns;
  host_ns_->Run([&] { dns = std::make_unique<testing::DnsResponder>(kHost, kHost); });
  ASSERT_TRUE(dns->ok());
  const fs::path hosts = temp_.Path() / "hosts";
  const fs::path resolv = temp_.Path() / "resolv.conf";
  // The temporary stream closes at the end of the statement, so the file is complete before a
  // probe is started.
  std::ofstream(hosts) << "10.77.0.1 studio.brennvale.test\n";
  // One 3 s try per query: a swallowed query outlasts a 1.5 s deadline. The
  // search list must never be tried: targets are absolute names.
  std::ofstream(resolv) << "nameserver 10.77.0.1\nsearch brennvale.test\noptions timeout:3 attempts:1\n";

  struct Row {
    std::string target;
    int deadline_ms;  // 0: the transport's own
    std::string outcome;  // prefix of the probe's line
  };
  const std::vector<Row> rows = {
      {"studio.brennvale.test", 0, "Opened 10.77.0.1 "},
      {"answer.brennvale.test", 0, "Opened 10.77.0.1 "},
      {"drop.brennvale.test", 1500, "Closed DnsTimeout|"},
      {"drop.printer.local", 1500, "Closed LocalNameTimeout|"},
      {"refuse.brennvale.test", 0, "Closed DnsFailed|"},
      {"servfail.brennvale.test", 0, "Closed DnsFailed|"},
      {"refuse.printer.local", 0, "Closed LocalNameFailed|"},
  };
  // Searches for the key with a space before it and "=" after it, so a key that is only the end of
  // a longer one does not match. For " total_ms=12" the match is at 0 and the value starts at 0 +
  // 8 + 2 = 10. A value at the very end of the line is returned whole.
  const auto field = [](const std::string& line, const std::string& key) {
    const size_t at = line.find(" " + key + "=");
    if (at == std::string::npos) return std::string("?");
    const size_t start = at + key.size() + 2;
    return line.substr(start, line.find_first_of(" \n", start) - start);
  };
  for (const Row& row : rows) {
    std::vector<std::string> argv = {BV_LAN_DIAL_PROBE, "--netns", controller_ns_->name(), "--hosts", hosts.string(),
                                     "--resolv", resolv.string()};
    if (row.deadline_ms > 0) argv.insert(argv.end(), {"--deadline-ms", std::to_string(row.deadline_ms)});
    argv.insert(argv.end(), {row.target, std::to_string(listener.port), fingerprint_});
    std::string output;
    // The probe exits with 0 for a dial that fails as well as for one that opens. Any other code
    // means the probe itself did not work.
    ASSERT_EQ(RunCommand(argv, &output, 30s), 0) << row.target << ": " << output;
    // Puts a space back in front, which field() needs to find the first key as well.
    const std::string line = " " + output.substr(output.find(' ') + 1);  // fields after the first word
    EXPECT_EQ(output.rfind(row.outcome, 0), 0u) << row.target << ": " << output;
    const long total_ms = std::strtol(field(line, "total_ms").c_str(), nullptr, 10);
    if (row.outcome.rfind("Opened", 0) == 0) {
      EXPECT_NE(output.find("candidates=1 mdns=0 attempts=1 selected=IPv4"), std::string::npos) << output;
    } else if (row.deadline_ms > 0) {
      // Still resolving at the deadline: no resolver error, nothing tried.
      EXPECT_EQ(field(line, "resolver_error"), "0") << output;
      EXPECT_NE(output.find("candidates=0 mdns=0 attempts=0 selected=none"), std::string::npos) << output;
      // The dial has to use its whole time: ending sooner would mean that the swallowed query was
      // taken for an answer.
      EXPECT_GE(total_ms, row.deadline_ms) << output;
    } else {
      // A refusal is an answer: it ends the dial long before the 8 s.
      EXPECT_NE(field(line, "resolver_error"), "0") << output;
      EXPECT_LT(total_ms, 4000) << output;
    }
  }
  // The name in the hosts file never reached DNS; every other one did, as
  // it was written.
  const std::vector<std::string> queries = dns->Queries();
  std::set<std::string> expected;
  for (const Row& row : rows) expected.insert(row.target);
  expected.erase("studio.brennvale.test");
  // Compared as sets, since the resolver may ask for one name several times. A name with the
  // search domain attached, such as "refuse.brennvale.test.brennvale.test", would show up as an
  // extra element.
  EXPECT_EQ(std::set<std::string>(queries.begin(), queries.end()), expected);
  // Both opened dials reached the listener from the controller.
  ASSERT_TRUE(server_events_->WaitFor([&](const auto& all) {
    size_t opened = 0;
    for (const auto& e : all) opened += e.kind == Kind::Opened && e.channel->remote_address == kController;
    return opened == 2;
  }));
}

// A connection between addresses that are no listed local LAN addresses
// (IPv4 link-local here) is refused on both ends, while the same listener
// carries the LAN address; for a name it outranks a refused candidate.
TEST_F(LanTransportNetns, UnsupportedNetworkPath) {
  ASSERT_TRUE(host_ns_->Ip({"addr", "add", "169.254.7.1/16", "dev", "en0"}));
  ASSERT_TRUE(controller_ns_->Ip({"addr", "add", "169.254.7.2/16", "dev", "en0"}));
  Transport::Options options;
  // Answers one name only. Its first address is the controller's own, the second is the host's
  // link-local one.
  options.resolve = [](const std::string& query, uint32_t, std::vector<std::string>& out) {
    if (query != "mixed-path.test.") return EAI_NONAME;
    out = {kController, "169.254.7.1"};  // nothing listens on the controller: refused
    return 0;
  };
  StartTransports(options);
  const auto wildcard = Listen("::", 0);

  const ChannelPtr link_local = Dial(wildcard.port, fingerprint_, "169.254.7.1");
  ASSERT_TRUE(client_events_->WaitKind(Kind::Closed, link_local));
  EXPECT_EQ(client_events_->Find(Kind::Closed, link_local)->text, "UnsupportedNetworkPath");
  EXPECT_EQ(client_events_->Find(Kind::Opened, link_local), nullptr);
  // No channel is named because none ever opened on the server; this connection is the only one it
  // has seen so far, so any Closed event is its end.
  ASSERT_TRUE(server_events_->WaitKind(Kind::Closed));
  const Transport::Event* inbound_end = server_events_->Find(Kind::Closed);
  EXPECT_EQ(inbound_end->text, "UnsupportedNetworkPath");
  EXPECT_TRUE(inbound_end->channel->inbound);
  EXPECT_EQ(server_events_->Find(Kind::Opened), nullptr);

  // The listener must have survived the refused connection, and the LAN address must work on that
  // same port.
  const ChannelPtr lan = Dial(wildcard.port, fingerprint_);
  ASSERT_TRUE(client_events_->WaitKind(Kind::Opened, lan)) << lan->state->reason;

  const ChannelPtr named = client_->Connect(
      DialEndpoint{DialEndpoint::Kind::Name, "mixed-path.test", static_cast<int32_t>(wildcard.port)}, fingerprint_);
  ASSERT_TRUE(client_events_->WaitKind(Kind::Closed, named));
  // Of the two failures the refusal has rank 1 and the unsupported path rank 2, so the second is
  // reported. Both candidates were tried, as the statistics show.
  EXPECT_EQ(client_events_->Find(Kind::Closed, named)->text, "UnsupportedNetworkPath");
  EXPECT_NE(named->statistics.find("candidates=2 mdns=0 attempts=2 selected=none"), std::string::npos)
      << named->statistics;
}

// At most 16 inbound channels wait for Accept; the 17th connection is
// dropped before TLS. An accepted or ended one makes room. Four source
// addresses hold four each, the most one address may hold.
TEST_F(LanTransportNetns, SixteenPendingInboundChannels) {
  StartTransports();
  const auto listener = Listen();
  std::vector<std::unique_ptr<RawTlsClient>> raws;
  for (int i = 0; i < 16; ++i) {
    int status = 0;
    // i / 4 maps 0–3 to the first address, 4–7 to the second and so on, so that no address goes
    // over its own limit of four.
    raws.push_back(RawUpgraded(listener.port, &status, "", kMoreControllers[i / 4]));
    ASSERT_EQ(status, 101) << i;
  }
  std::vector<ChannelPtr> inbound;
  ASSERT_TRUE(server_events_->WaitFor([&](const auto& all) {
    // Rebuilt on every call, because WaitFor passes the whole history each time. The clients
    // connect one after another, so inbound[i] belongs to raws[i]; the steps below rely on that.
    inbound.clear();
    for (const auto& e : all) {
      if (e.kind == Kind::Opened) inbound.push_back(e.channel);
    }
    return inbound.size() == 16;
  }));
  const auto refused = [&] {
    RawTlsClient extra;
    bool handshake = true;
    controller_ns_->Run([&] {
      ASSERT_TRUE(extra.ConnectTcp(kHost, static_cast<uint16_t>(listener.port)));
      handshake = extra.Handshake();
    });
    return !handshake;
  };
  EXPECT_TRUE(refused());

  server_->Accept(inbound.front());
  int status = 0;
  // Comes from the address of the accepted channel, the only one that now holds three and not
  // four. The total is 16 again, so the next connection is refused.
  raws.push_back(RawUpgraded(listener.port, &status, "", inbound.front()->remote_address));
  EXPECT_EQ(status, 101);
  EXPECT_TRUE(refused());

  // A pending channel that ends frees its place too.
  raws[1].reset();
  // The place is free only once the server has noticed the end, so the test waits for the event
  // before it connects again.
  ASSERT_TRUE(server_events_->WaitKind(Kind::Closed, inbound[1]));
  raws.push_back(RawUpgraded(listener.port, &status, "", inbound[1]->remote_address));
  EXPECT_EQ(status, 101);
  EXPECT_TRUE(refused());
  // The accepted channel must be untouched by all the refusals.
  EXPECT_EQ(server_events_->Find(Kind::Closed, inbound[0]), nullptr);
}

// One source address holds at most four inbound channels that wait for
// Accept: the fifth from it is dropped before TLS, another address is
// served, and an accepted or ended one frees a place for its address.
TEST_F(LanTransportNetns, FourPendingInboundChannelsPerSourceAddress) {
  StartTransports();
  const auto listener = Listen();
  // Returns true when the TCP connection was made but the TLS handshake then failed. If the TCP
  // connect itself fails, `handshake` stays true and the check fails.
  const auto dropped_before_tls = [&](const std::string& source) {
    RawTlsClient extra;
    bool handshake = true;
    controller_ns_->Run([&] {
      ASSERT_TRUE(extra.ConnectTcp(kHost, static_cast<uint16_t>(listener.port), source));
      handshake = extra.Handshake();
    });
    return !handshake;
  };
  std::vector<std::unique_ptr<RawTlsClient>> raws;
  for (int i = 0; i < 4; ++i) {
    int status = 0;
    raws.push_back(RawUpgraded(listener.port, &status, "", kController));
    ASSERT_EQ(status, 101) << i;
  }
  std::vector<ChannelPtr> inbound;
  ASSERT_TRUE(server_events_->WaitFor([&](const auto& all) {
    inbound.clear();
    for (const auto& e : all) {
      if (e.kind == Kind::Opened) inbound.push_back(e.channel);
    }
    return inbound.size() == 4;
  }));
  EXPECT_TRUE(dropped_before_tls(kController));
  int status = 0;
  // Only five channels would then wait in all, far below 16, so the refusal just before can come
  // only from the limit per address.
  auto other = RawUpgraded(listener.port, &status, "", kMoreControllers[0]);
  EXPECT_EQ(status, 101);

  server_->Accept(inbound[0]);
  // Accept takes effect on the transport's side after the call returns, so the test waits until
  // the state shows it before it uses the freed place.
  ASSERT_TRUE(server_events_->WaitFor([&](const auto&) { return inbound[0]->state->accepted; }));
  raws.push_back(RawUpgraded(listener.port, &status, "", kController));
  EXPECT_EQ(status, 101);
  EXPECT_TRUE(dropped_before_tls(kController));
  raws[1].reset();
  ASSERT_TRUE(server_events_->WaitKind(Kind::Closed, inbound[1]));
  raws.push_back(RawUpgraded(listener.port, &status, "", kController));
  EXPECT_EQ(status, 101);
}

// Forty connections from one address that send nothing, not even TLS: it
// keeps its share of the places that wait for Accept until they time out,
// the rest are closed at once, and meanwhile a controller from another
// address is served.
TEST_F(LanTransportNetns, IdleFloodFromOneAddressLeavesRoomForOthers) {
  constexpr size_t kFlood = 40;
  constexpr size_t kShare = 4;
  StartTransports();
  const auto listener = Listen();
  const std::string& flooder = kMoreControllers[0];
  std::vector<std::unique_ptr<RawTlsClient>> idle;
  controller_ns_->Run([&] {
    for (size_t i = 0; i < kFlood; ++i) {
      idle.push_back(std::make_unique<RawTlsClient>());
      ASSERT_TRUE(idle.back()->ConnectTcp(kHost, static_cast<uint16_t>(listener.port), flooder)) << i;
    }
  });
  // The host ends all but the share at once; the share would time out
  // after 5 s (the TLS handshake's own timer).
  std::vector<bool> ended(kFlood, false);
  size_t ended_count = 0;
  // Kept to the 5 s after which the share would time out as well; later than that, a connection
  // closed at once could not be told from one that timed out.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  // Looks at each open connection for about 1 ms in turn, so one pass takes some 40 ms at most. A
  // pass always runs to its end, so if more than the expected 40 − 4 = 36 were closed, the count
  // would go over and the check after the loop would fail.
  while (ended_count < kFlood - kShare && std::chrono::steady_clock::now() < deadline) {
    for (size_t i = 0; i < kFlood; ++i) {
      if (!ended[i] && idle[i]->TcpEnded(1ms)) {
        ended[i] = true;
        ++ended_count;
      }
    }
  }
  ASSERT_EQ(ended_count, kFlood - kShare);

  const ChannelPtr controller = Dial(listener.port, fingerprint_);
  ASSERT_TRUE(client_events_->WaitKind(Kind::Opened, controller, 5s)) << controller->state->reason;
  // Shows that this dial came from another address than the flooder and so had a share of its own.
  EXPECT_EQ(controller->local_address, kController);
  const ChannelPtr inbound = WaitInboundOpened();
  ASSERT_TRUE(inbound);
  EXPECT_EQ(inbound->remote_address, kController);
  // A forty-first from the flooder is still closed at once, not held.
  RawTlsClient more;
  controller_ns_->Run([&] { ASSERT_TRUE(more.ConnectTcp(kHost, static_cast<uint16_t>(listener.port), flooder)); });
  EXPECT_TRUE(more.TcpEnded(2s));
  // The flooder's share was held all the while.
  for (size_t i = 0; i < kFlood; ++i) {
    // The connections not marked as ended are the flooder's four. A wait of 0 ms only looks at
    // their present state.
    if (!ended[i]) {
      EXPECT_FALSE(idle[i]->TcpEnded(0ms)) << i;
    }
  }
}

// Only RFC 6455 opening handshakes: the drafts before it (hybi-00 sends no
// version and has frames without a length) and other versions get 426 with
// the version to use, before anything after the request is read, and no
// channel opens.
TEST_F(LanTransportNetns, OpeningHandshakesOtherThanRfc6455AreRefused) {
  StartTransports();
  const auto listener = Listen();
  // Everything the rows have in common, without the blank line that ends a request. Path and
  // subprotocol are right, so only the handshake's version can be the reason for a refusal.
  const std::string lan = std::string("GET ") + kLanPath +
                          " HTTP/1.1\r\nHost: 10.77.0.1\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Protocol: brennvale.lan.v2\r\n";
  struct Row {
    const char* name;
    std::string request;
    int status;
  };
  // In hybi-00 eight more bytes follow the blank line: the first row sends them, the second does
  // not. A server that waited for them would never answer the second row, so the refusal has to
  // come from the headers alone.
  const std::vector<Row> rows = {
      {"hybi-00 with its key", lan + "Upgrade: WebSocket\r\nSec-WebSocket-Key1: 4 @1  46546xW%0l 1 5\r\n"
                                     "Sec-WebSocket-Key2: 12998 5 Y3 1  .P00\r\nOrigin: http://x\r\n\r\n^n:ds[4U",
       426},
      {"hybi-00 key still to come", lan + "Upgrade: WebSocket\r\nSec-WebSocket-Key1: 4 @1  46546xW%0l 1 5\r\n"
                                          "Sec-WebSocket-Key2: 12998 5 Y3 1  .P00\r\n\r\n",
       426},
      {"version 8", lan + "Upgrade: websocket\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                          "Sec-WebSocket-Version: 8\r\n\r\n",
       426},
      {"version 13", lan + "Upgrade: websocket\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                           "Sec-WebSocket-Version: 13\r\n\r\n",
       101},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RawTlsClient raw;
    int status = 0;
    std::string response;
    bool closed = false;
    controller_ns_->Run([&] {
      ASSERT_TRUE(raw.Connect(kHost, static_cast<uint16_t>(listener.port)));
      status = raw.Upgrade(row.request, &response);
      // Only a refused connection is expected to be closed by the server; the accepted one stays
      // open.
      if (status != 101) closed = raw.WaitClosed(5s);
    });
    EXPECT_EQ(status, row.status) << response;
    if (row.status == 426) {
      EXPECT_NE(response.find("Sec-WebSocket-Version: 13"), std::string::npos) << response;
      EXPECT_TRUE(closed);
    }
  }
  ASSERT_TRUE(server_events_->WaitKind(Kind::Opened));
  size_t opened = 0;
  for (const auto& e : server_events_->all) opened += e.kind == Kind::Opened;
  // Exactly the version 13 row; an Opened event for any refused handshake would raise the count.
  EXPECT_EQ(opened, 1u);
  // The refused ones ended and hold no place: the address gets its four.
  size_t refused = 0;
  ASSERT_TRUE(server_events_->WaitFor([&](const auto& all) {
    refused = 0;
    for (const auto& e : all) refused += e.kind == Kind::Closed && e.text == "IncompatibleProtocol";
    // Four rows less the one that upgrades leave 3 refusals.
    return refused == rows.size() - 1;
  })) << refused;
  std::vector<std::unique_ptr<RawTlsClient>> raws;
  for (int i = 0; i < 4; ++i) {
    int status = 0;
    // The rows above connected from this address too, so a place still held by a refused
    // connection would make one of these four fail.
    raws.push_back(RawUpgraded(listener.port, &status, "", kController));
    EXPECT_EQ(status, 101) << i;
  }
}

// With 64 events waiting to be taken no channel is made: an inbound
// connection is dropped and a dial ends "Busy"; taking them makes room.
TEST_F(LanTransportNetns, SixtyFourWaitingEventsHoldNewChannels) {
  StartTransports();
  const auto listener = Listen();
  // From here the server's events are left waiting until said otherwise.
  int status = 0;
  auto first = RawUpgraded(listener.port, &status);  // 1 event: Opened
  ASSERT_EQ(status, 101);
  // A pong comes after what the server was given before its ping has been
  // handled, the channel's opening included: the 101 reply can reach us
  // before the server has queued the channel's Opened event.
  const auto pong = [&](RawTlsClient& raw) {
    bool answered = false;
    controller_ns_->Run([&] {
      raw.SendFrame(0x9, std::string(16, 'p'));
      Frame frame;
      while (!answered && raw.ReadFrame(frame, 5s)) answered = frame.opcode == 0xA;
    });
    return answered;
  };
  // The Opened event and 62 texts make 63 waiting events, one short of the limit.
  controller_ns_->Run([&] {
    for (int i = 0; i < 62; ++i) first->SendFrame(0x1, "m");
  });
  ASSERT_TRUE(pong(*first));
  // Its Opened event is the 64th. From here on nothing new is admitted until the events are taken.
  auto sixty_fourth = RawUpgraded(listener.port, &status);  // 63 waiting: still admitted
  ASSERT_EQ(status, 101);
  ASSERT_TRUE(pong(*sixty_fourth));

  // Steps run in the order they reach the network thread: the dial's step
  // before the accept of the connection made after it.
  const ChannelPtr busy = server_->Connect(DialEndpoint{DialEndpoint::Kind::Address, kController, 9}, "");
  RawTlsClient dropped;
  // Only two inbound channels wait for Accept here, below the limit of four for one address, so
  // the full event queue is what drops this connection.
  bool handshake = true;
  controller_ns_->Run([&] {
    ASSERT_TRUE(dropped.ConnectTcp(kHost, static_cast<uint16_t>(listener.port)));
    handshake = dropped.Handshake();
  });
  EXPECT_FALSE(handshake);

  // The first wait on the server's events: it takes all of them and so makes room. The end of the
  // refused dial is queued although the limit had been reached, so its caller still learns of it.
  ASSERT_TRUE(server_events_->WaitKind(Kind::Closed, busy));
  EXPECT_EQ(server_events_->Find(Kind::Closed, busy)->text, "Busy");
  size_t opened = 0;
  for (const auto& e : server_events_->all) opened += e.kind == Kind::Opened;
  EXPECT_EQ(opened, 2u);
  // The oldest event is the Opened of `first`, so its channel must own all 62 texts: the limit
  // holds back new channels and loses no event.
  EXPECT_EQ(server_events_->Messages(server_events_->all.front().channel).size(), 62u);
  // With the queue emptied, a new connection is admitted again.
  auto after = RawUpgraded(listener.port, &status);
  EXPECT_EQ(status, 101);
}

// TCP listeners on several addresses of one port that never speak TLS; the
// kernel completes the connects, so attempts hang. Records when each
// address is connected to and when that connection is dropped.
class SilentListeners {
 public:
  // All addresses share one port, because a name is dialled with a single port for all its
  // candidates. An address that cannot be bound is left out, and ok() then returns false.
  SilentListeners(const NetworkNamespace& ns, const std::vector<std::string>& addresses) {
    ns.Run([&] {
      for (const std::string& address : addresses) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        // 0 for the first address, so the kernel picks a port; port_ then keeps that one for all
        // the others.
        sa.sin_port = htons(port_);
        inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
        const int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 8) != 0) {
          ::close(fd);
          continue;
        }
        socklen_t length = sizeof sa;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &length);
        port_ = ntohs(sa.sin_port);
        listening_.push_back({fd, address});
      }
    });
    ok_ = listening_.size() == addresses.size();
    // Started only once listening_ is complete. The list never changes afterwards, so Serve reads
    // it without the lock. The sockets stay in the namespace they were made in, wherever this
    // thread runs.
    thread_ = std::thread([this] { Serve(); });
  }
  ~SilentListeners() {
    // The thread is stopped and joined before any descriptor is closed, since it polls them all.
    // It looks at the flag at least every 20 ms while nothing happens.
    stop_ = true;
    thread_.join();
    for (const auto& [fd, address] : listening_) ::close(fd);
    for (const auto& [fd, address] : accepted_) ::close(fd);
  }
  bool ok() const { return ok_; }
  uint16_t port() const { return port_; }
  struct Connection {
    std::string address;
    std::chrono::steady_clock::time_point connected;
    // Keeps its default value while the connection is open; the pacing test takes that value to
    // mean "not dropped yet".
    std::chrono::steady_clock::time_point dropped{};
  };
  // Returns a copy, so the caller can go through it while the thread goes on recording.
  std::vector<Connection> Connections() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  void Serve() {
    while (!stop_) {
      // Built anew each round, listening sockets first and accepted ones after them; the loop
      // below tells the two apart by position.
      std::vector<pollfd> fds;
      for (const auto& [fd, address] : listening_) fds.push_back({fd, POLLIN, 0});
      for (const auto& [fd, index] : accepted_) fds.push_back({fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      const auto now = std::chrono::steady_clock::now();
      // Works on the list made before the poll, so a connection accepted now is looked at in the
      // next round. New connections come before dropped ones, so a descriptor number freed in this
      // pass cannot be handed out again within it.
      for (size_t i = 0; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        if (i < listening_.size()) {
          const int fd = ::accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
          if (fd < 0) continue;
          std::lock_guard lock(mutex_);
          accepted_[fd] = seen_.size();
          seen_.push_back({listening_[i].second, now});
        } else {
          char buffer[4096];
          // Data from the client is read and left unanswered. A result of 0 means the client
          // closed, a negative one that the connection broke; both are recorded as a drop.
          if (::read(fds[i].fd, buffer, sizeof buffer) > 0) continue;  // a client hello: ignored
          std::lock_guard lock(mutex_);
          seen_[accepted_[fds[i].fd]].dropped = now;
          ::close(fds[i].fd);
          accepted_.erase(fds[i].fd);
        }
      }
    }
  }
  uint16_t port_ = 0;
  bool ok_ = false;
  std::vector<std::pair<int, std::string>> listening_;
  std::map<int, size_t> accepted_;  // network thread only, seen_ index under mutex_
  mutable std::mutex mutex_;
  std::vector<Connection> seen_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Attempts are paced by the real clock, so the test measures the spacing of
// the connects it sees: the second 250 ms after the first; with two running
// and more waiting, the oldest is given up after the time left until the
// deadline shared among the waiting ones and one more, 250 ms to 2 s.
TEST_F(LanTransportNetns, DialAttemptPacing) {
  const std::vector<std::string> addresses = {"10.77.0.5", "10.77.0.6", "10.77.0.7", "10.77.0.8"};
  for (const auto& address : addresses) ASSERT_TRUE(host_ns_->Ip({"addr", "add", address + "/24", "dev", "en0"}));
  // "three.test" gets the first three addresses and any other name all four, always in the same
  // order, so the test knows which attempt belongs to which address.
  const auto resolve = [addresses](const std::string& query, uint32_t, std::vector<std::string>& out) {
    out = addresses;
    if (query == "three.test.") out.resize(3);
    return 0;
  };
  using Ms = std::chrono::milliseconds;
  const auto ms = [](auto d) { return std::chrono::duration_cast<Ms>(d).count(); };
  // Worked for the row of 4 s: the second attempt starts at about 250 ms with two candidates
  // waiting, so the next delay is 3750 / 3 = 1250 ms. One is then left waiting with about 2500 ms
  // to go, and 2500 / 2 is 1250 again. In the row of 8 s it is 7750 / 2 = 3875, cut to 2000.
  const auto delay = [](int64_t left_ms, size_t waiting) {
    return std::clamp<int64_t>(left_ms / static_cast<int64_t>(waiting + 1), 250, 2000);
  };

  struct Row {
    const char* name;
    std::chrono::milliseconds deadline;
    size_t candidates;
  };
  // 4 s: the shared time decides (about 1.25 s); 8 s, the product's: 2 s cap.
  for (const Row& row : {Row{"four.test", 4000ms, 4}, Row{"three.test", 8000ms, 3}}) {
    // New for each row, so its record starts empty and position i is the row's attempt i.
    SilentListeners silent(*host_ns_, addresses);
    ASSERT_TRUE(silent.ok());
    Transport::Options options;
    options.dial_deadline = row.deadline;
    options.resolve = resolve;
    std::unique_ptr<Transport> client;
    controller_ns_->Run([&] { client = std::make_unique<Transport>(options); });
    Events events(*client);
    const auto called = std::chrono::steady_clock::now();
    const ChannelPtr parent =
        client->Connect(DialEndpoint{DialEndpoint::Kind::Name, row.name, silent.port()}, fingerprint_);
    // The last connect is due after about 2.75 s in the first row (250 + 1250 + 1250) and 2.25 s
    // in the second (250 + 2000), before either deadline.
    ASSERT_TRUE(events.WaitFor([&](const auto&) { return silent.Connections().size() == row.candidates; }, 10s)) << row.name;
    client->Close(parent);
    ASSERT_TRUE(events.WaitKind(Kind::Closed, parent)) << row.name;
    // By now earlier attempts have been given up, and their failure is what Close leaves as the
    // reason. A dial closed before anything has failed ends with an empty one, as in DialsByName.
    EXPECT_EQ(events.Find(Kind::Closed, parent)->text, "DirectPortUnreachable") << row.name;
    const auto seen = silent.Connections();
    for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i].address, addresses[i]) << row.name;

    // The parent is made in Connect, between `called` and the first connect.
    const int64_t gap1 = ms(seen[1].connected - seen[0].connected);
    // 25 ms under the nominal 250: times are recorded when the listener's thread wakes, so a first
    // connect noticed late makes the gap look shorter.
    EXPECT_GE(gap1, 225) << row.name;
    // Upper bounds leave room for a loaded machine; the lower ones are exact.
    EXPECT_LE(gap1, 250 + 600) << row.name;
    for (size_t i = 2; i < seen.size(); ++i) {
      // For four candidates this gives 2 at i = 2 and 1 at i = 3: those still queued once attempt
      // i − 1 has started.
      const size_t waiting = row.candidates - i;  // queued when the timer was armed
      // The deadline counts from a moment the test cannot see, somewhere between `called` and the
      // first connect. Taking `called` gives the least time left and so the lower bound; taking
      // the first connect gives the most and so the upper one.
      const auto left_at = [&](auto created) { return ms(created + row.deadline - seen[i - 1].connected); };
      const int64_t gap = ms(seen[i].connected - seen[i - 1].connected);
      EXPECT_GE(gap, delay(left_at(called), waiting) - 25) << row.name << " attempt " << i;
      EXPECT_LE(gap, delay(left_at(seen[0].connected), waiting) + 600) << row.name << " attempt " << i;
      // The one given up is the oldest still running, just before the next.
      ASSERT_NE(seen[i - 2].dropped, std::chrono::steady_clock::time_point{}) << row.name << " attempt " << i;
      // The drop and the next connect reach the listener's thread separately and may be seen in
      // either order, so the difference is bounded on both sides.
      EXPECT_LE(ms(seen[i].connected - seen[i - 2].dropped), 300) << row.name << " attempt " << i;
      EXPECT_GE(ms(seen[i].connected - seen[i - 2].dropped), -300) << row.name << " attempt " << i;
    }
    EXPECT_NE(parent->statistics.find("attempts=" + std::to_string(row.candidates) + " selected=none"),
              std::string::npos)
        << parent->statistics;
    controller_ns_->Run([&] { client.reset(); });
  }
}

// fe80:: addresses on the en0 links, each end with its own interface index
// as the scope.
TEST_F(LanTransportNetns, LinkLocalIpv6Dial) {
  // nodad skips duplicate address detection. Without it the address would stay tentative for a
  // while, and listening on it could fail.
  ASSERT_TRUE(host_ns_->Ip({"addr", "add", "fe80::77:1/64", "dev", "en0", "nodad"}));
  ASSERT_TRUE(controller_ns_->Ip({"addr", "add", "fe80::77:2/64", "dev", "en0", "nodad"}));
  unsigned host_index = 0;
  unsigned controller_index = 0;
  // Interface indexes are numbered per namespace, so en0 need not have the same one on both ends.
  // Each lookup runs where its index is going to be used.
  host_ns_->Run([&] { host_index = if_nametoindex("en0"); });
  controller_ns_->Run([&] { controller_index = if_nametoindex("en0"); });
  ASSERT_NE(host_index, 0u);
  ASSERT_NE(controller_index, 0u);
  const std::string host_side = "fe80::77:1%" + std::to_string(host_index);
  // The host's address again, but with the controller's index: this is how the controller has to
  // name it, while host_side is the form the listener needs.
  const std::string controller_side = "fe80::77:1%" + std::to_string(controller_index);
  Transport::Options options;
  options.resolve = [controller_side](const std::string& query, uint32_t, std::vector<std::string>& out) {
    if (query != "studio-v6.test.") return EAI_NONAME;
    out = {controller_side};
    return 0;
  };
  StartTransports(options);
  const auto listener = Listen(host_side, 0);
  DialEndpoint target;
  // The brackets keep the colons of the address apart from the one before the port. The checks
  // below show that they are removed and that the scope is kept.
  controller_ns_->Run([&] { target = ParseDialEndpoint("[" + controller_side + "]:" + std::to_string(listener.port), 1); });
  ASSERT_EQ(target.kind, DialEndpoint::Kind::Address);
  ASSERT_EQ(target.host, controller_side);

  const ChannelPtr outbound = client_->Connect(target, fingerprint_);
  ASSERT_TRUE(client_events_->WaitKind(Kind::Opened, outbound)) << outbound->state->reason;
  const ChannelPtr inbound = WaitInboundOpened();
  ASSERT_TRUE(inbound);
  const std::string scope = "%" + std::to_string(controller_index);
  EXPECT_EQ(outbound->remote_address, controller_side);
  // Only the prefix is compared, because the kernel may also give en0 a link-local address of its
  // own and choose that as the source.
  EXPECT_EQ(outbound->local_address.rfind("fe80::", 0), 0u) << outbound->local_address;
  EXPECT_EQ(outbound->local_address.substr(outbound->local_address.size() - scope.size()), scope);
  EXPECT_EQ(inbound->local_address, host_side);
  // Compares the end of the address; the extra 1 is for the "%". With index 2 these are the last
  // two characters, "%2".
  EXPECT_EQ(inbound->remote_address.substr(inbound->remote_address.size() - std::to_string(host_index).size() - 1),
            "%" + std::to_string(host_index));
  EXPECT_EQ(outbound->binding.size(), 44u);
  EXPECT_EQ(outbound->binding, inbound->binding);
  EXPECT_TRUE(client_->Send(outbound, "over the link", false));
  ASSERT_TRUE(server_events_->WaitFor([&](const auto&) { return !server_events_->Messages(inbound).empty(); }));
  EXPECT_EQ(server_events_->Messages(inbound)[0], "over the link");

  const ChannelPtr named = client_->Connect(
      DialEndpoint{DialEndpoint::Kind::Name, "studio-v6.test", static_cast<int32_t>(listener.port)}, fingerprint_);
  ASSERT_TRUE(client_events_->WaitKind(Kind::Opened, named)) << named->state->reason;
  EXPECT_EQ(named->remote_address, controller_side);
  // A scoped address from the resolver works as a candidate just like a typed one, and its scope
  // stays part of remote_address.
  EXPECT_NE(named->statistics.find("candidates=1 mdns=0 attempts=1 selected=IPv6"), std::string::npos)
      << named->statistics;
}

// Candidates alternate between the families, beginning with the family of the first answer, and
// within a family they keep the order of the answer.
TEST(LanTransport, CandidateOrder) {
  const std::string a6 = "2001:db8::a6", b6 = "2001:db8::b6", a4 = "10.0.0.4", b4 = "10.0.0.5";
  for (const auto& answer : {std::vector<std::string>{a6, a4, b6, b4}, std::vector<std::string>{a6, b6, a4, b4}}) {
    // A fresh set for each answer: addresses already in it are left out of the result, so a shared
    // one would leave the second answer with no candidates.
    std::set<std::string> known;
    EXPECT_EQ(OrderCandidates(answer, known), (std::vector<std::string>{a6, a4, b6, b4}));
  }
  std::set<std::string> known;
  // The repeated address is listed once, and the IPv4-mapped one, the loopback one and the text
  // that is no address are dropped. IPv4 comes first here because the answer starts with it.
  EXPECT_EQ(OrderCandidates({a4, a4, "::ffff:10.0.0.9", "127.0.0.1", "not an address", a6}, known),
            (std::vector<std::string>{a4, a6}));
  std::vector<std::string> twenty;
  for (int i = 1; i <= 20; ++i) twenty.push_back("10.1.0." + std::to_string(i));
  std::set<std::string> many;
  // Of the twenty, 16 are kept, and just those are recorded in `many`. Offering them again then
  // yields nothing.
  const auto first = OrderCandidates(twenty, many);
  EXPECT_EQ(first.size(), 16u);
  EXPECT_EQ(many.size(), 16u);
  EXPECT_TRUE(OrderCandidates(std::vector<std::string>(twenty.begin(), twenty.begin() + 16), many).empty());
  std::set<std::string> none;
  EXPECT_TRUE(OrderCandidates({"::ffff:10.77.0.1"}, none).empty());
}

TEST(LanTransport, FailureRanks) {
  // When several attempts of one dial fail, the higher rank is the one reported: a changed key (4)
  // over a bad certificate (3), then a protocol or path that does not fit (2), then the remaining
  // failures (1). No error at all is 0. "HostKeyChanged" without a fingerprint does not count as a
  // changed key and gets 1.
  const std::vector<std::pair<std::string, int>> rows = {
      {"", 0},
      {"Busy", 1},
      {"ConnectionFailed: x", 1},
      {"DirectPortUnreachable", 1},
      {"IncompatibleProtocol", 2},
      {"UnsupportedNetworkPath", 2},
      {"InvalidCertificate", 3},
      {"FingerprintMissing", 3},
      {"HostKeyChanged:" + std::string(64, 'a'), 4},
      {"HostKeyChanged", 1}};
  for (const auto& [text, rank] : rows) EXPECT_EQ(FailureRank(text), rank) << text;
}

}  // namespace
}  // namespace brennvale::lan
