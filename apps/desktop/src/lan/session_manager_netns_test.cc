// Two installations' session managers in two network namespaces joined by a
// veth pair: discovery, first contact with the host key, authentication and
// a live direct session carrying video, every way a session can fail, the
// time-outs on a fake clock (one in real time), and a capture of the LAN
// port. Scripted peers made of a bare transport stand in for the other side
// where a test needs it to stop half-way.

#include "lan/session_manager.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <sstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/unique_fd.h"
#include "lan/identity.h"
#include "lan/password.h"
#include "lan/protocol.h"
#include "lan/testing/memory_password_key_store.h"
#include "lan/transport.h"
#include "shell/testing/temp_dir.h"
#include "testing/desktop_services.h"
#include "testing/network_namespace.h"
#include "testing/wait_until.h"

namespace brennvale::lan {
namespace {

using brennvale::testing::NetworkNamespace;
using brennvale::testing::TempDir;
using brennvale::testing::WaitUntil;
using nlohmann::json;
using SessionPtr = SessionManager::SessionPtr;
using namespace std::chrono_literals;

constexpr char kHost[] = "10.80.0.1";
constexpr char kController[] = "10.80.0.2";
// Cuts the media path and leaves the LAN channel (TCP) alone.
constexpr char kDropUdp[] = "table inet cut {\n chain input {\n  type filter hook input priority 0;\n  meta l4proto udp drop\n }\n}\n";

// Steady time plus an offset that tests move forward.
class FakeClock {
 public:
  // Real time keeps running underneath the offset, so Advance sets a minimum and not an exact age:
  // after Advance(9s) a 10 s deadline is at most one real second away, and a further Advance(1s)
  // is certain to pass it.
  std::chrono::steady_clock::time_point Now() const {
    return std::chrono::steady_clock::now() + std::chrono::nanoseconds(offset_.load());
  }
  void Advance(std::chrono::nanoseconds step) { offset_ += step.count(); }

 private:
  // Atomic because the manager's limiter reads this clock too and is shared with verification
  // jobs, so a read may coincide with Advance on the test thread.
  std::atomic<int64_t> offset_{0};
};

// What a prepared direct peer shares with its session: the runtime's part
// of forwarding statuses, and a count of the video that arrived.
struct PeerOwner {
  // Weak because the session itself holds this object through its owner pointer; a strong pointer
  // back would form a cycle and neither would be freed.
  std::weak_ptr<Session> session;
  // The library reads texts of its creation record for the peer's life.
  SorvaneParams params{};
  // Raised in the library's video callback and read by the test's polling loop, so it has to be
  // atomic.
  std::atomic<int> frames{0};

  // user_data is the bare PeerOwner pointer that MakePeer put into the creation record. Once the
  // session is gone the lock yields null and the status is dropped.
  static void OnStatus(SorvaneConnectionStatus status, const char*, size_t, void* user_data) {
    auto* self = static_cast<PeerOwner*>(user_data);
    if (auto session = self->session.lock()) NoteDirectStatus(*session, status);
  }
  static void OnVideo(const SorvaneDecodedVideoFrame*, const char*, size_t, const char*, size_t, void* user_data) {
    static_cast<PeerOwner*>(user_data)->frames++;
  }
};

// Builds the direct peer of one session and returns it together with the object its callbacks
// point to. The creation record lives in that owner and not on the stack, because the library goes
// on reading it after creation; whoever holds the peer must therefore keep the owner until the
// peer is disposed of. A null peer is passed on as it is, for the manager to deal with.
SessionManager::Prepared MakePeer(const SessionPtr& session) {
  auto owner = std::make_shared<PeerOwner>();
  owner->session = session;
  SorvaneParams& params = owner->params;
  std::snprintf(params.signal_server_host, sizeof params.signal_server_host, "wss://127.0.0.1:1/");
  params.enable_srtp = true;
  params.video_content_type = 1;
  params.video_quality = 2;
  params.video_frame_rate = 30;
  params.video_degradation_preference = 1;
  params.on_connection_status = PeerOwner::OnStatus;
  params.on_receive_video_frame = PeerOwner::OnVideo;
  params.user_data = owner.get();
  SorvanePeer* peer = SorvaneCreatePeerWithVideoCodec(&params, nullptr, 0);
  // StreamVideo names the same "screen" stream when it sends, so the two strings have to change
  // together.
  if (peer != nullptr) SorvaneAddVideoStream(peer, "screen");
  // No clean-up function is given: this peer has nothing to release beyond itself and its owner.
  return {peer, owner, nullptr};
}

// One installation under test: a manager with its own directory and key store, plus a record of
// what its callbacks reported. The directory and the keys outlast a Stop, so a later manager on
// the same Side finds the stored password and port again. The namespace is held by reference and
// must outlive the Side.
struct Side {
  explicit Side(const NetworkNamespace& ns, const std::string& name) : ns(ns) { directory = temp.Path() / name; }

  // A null clock leaves the option empty, so the manager runs on its default clock. The budget is
  // the number of password verifications per minute, and address_limit the number of failures one
  // address may have before it is locked out.
  void Start(FakeClock* clock, bool discovery = true, uint64_t budget = 20, uint64_t address_limit = 5) {
    SessionManager::Options options;
    if (clock != nullptr) options.clock = [clock] { return clock->Now(); };
    options.key_store = keys;
    options.discovery = discovery;
    options.verification_budget = budget;
    options.address_failure_limit = address_limit;
    SessionManager::Callbacks callbacks;
    // Preparation has two stages. The outer call just counts and hands back the work; the returned
    // function is what runs on a job thread, and its copy of the pointer keeps the session alive
    // until the peer is built.
    callbacks.prepare = [this](const SessionPtr& session) {
      ++prepares;
      return std::function<SessionManager::Prepared()>([session] { return MakePeer(session); });
    };
    callbacks.on_prepared = [](const SessionPtr&) {};
    callbacks.on_connected = [this](const SessionPtr& session) { connected.push_back(session); };
    callbacks.on_closed = [this](const SessionPtr& session) { closed.push_back(session); };
    callbacks.on_error = [this](const std::string& text) { errors.push_back(text); };
    callbacks.on_dial_trace = [](const std::string&) {};
    // On Linux a socket belongs to the namespace of the thread that creates it, so construction,
    // polling and destruction of the manager all go through Run. Called directly, they would act
    // on the network of the test process.
    ns.Run([&] { manager = std::make_unique<SessionManager>(directory, std::move(callbacks), std::move(options)); });
  }
  void Poll() {
    ns.Run([&] { manager->Poll(); });
  }
  void Stop() {
    if (manager) ns.Run([&] { manager.reset(); });
  }
  // Finds a session in which this side is the host, whether it has ended or still runs. Closed
  // ones are searched first and in order of closing, so after a host session has ended the same
  // one keeps coming back until the test clears closed. Tests that go through several sessions do
  // that between their steps.
  SessionPtr HostSession() const {
    for (auto& session : closed) {
      if (session->is_host) return session;
    }
    for (auto& session : manager->Sessions()) {
      if (session->is_host) return session;
    }
    return nullptr;
  }

  const NetworkNamespace& ns;
  TempDir temp;
  std::filesystem::path directory;
  std::shared_ptr<testing::MemoryPasswordKeyStore> keys = std::make_shared<testing::MemoryPasswordKeyStore>();
  std::unique_ptr<SessionManager> manager;
  std::vector<SessionPtr> connected;
  std::vector<SessionPtr> closed;
  std::vector<std::string> errors;
  int prepares = 0;
};

// A bare transport in a namespace that plays the other side by script.
struct ScriptedPeer {
  explicit ScriptedPeer(const NetworkNamespace& ns) : ns(ns) {
    ns.Run([&] { transport = std::make_unique<Transport>(); });
  }
  ~ScriptedPeer() {
    ns.Run([&] { transport.reset(); });
  }
  // Appends to what was taken before, so Messages()[0] and Messages()[1] keep meaning the first
  // and second message however many polls lie between.
  void Take() {
    for (auto& event : transport->TakeEvents()) events.push_back(std::move(event));
  }
  std::vector<json> Messages() const {
    std::vector<json> out;
    for (const auto& event : events) {
      if (event.kind == Transport::EventKind::Message) out.push_back(json::parse(event.text));
    }
    return out;
  }
  // True from the first opened channel on. A test with several channels has to count the Opened
  // events itself, as ThirdAuthWhileTwoVerificationsRunIsBusy does.
  bool Opened() const {
    for (const auto& event : events) {
      if (event.kind == Transport::EventKind::Opened) return true;
    }
    return false;
  }
  const NetworkNamespace& ns;
  std::unique_ptr<Transport> transport;
  std::vector<Transport::Event> events;
};

// The controller's first message, built by hand so that a test can send it and then fall silent.
// The request id is the same fixed text for each call; the host repeats it in answers that belong
// to this request.
json AuthMessage(const std::string& password) {
  return {{"type", "auth"},
          {"version", 2},
          {"request_id", "0123456789abcdef0123456789abcdef"},
          {"password", password},
          {"lan_direct", false},
          {"capabilities", ControllerCapabilities()}};
}

// Builds the two namespaces, the link and an idle Side in each; a test starts the managers it
// needs. Managers, scripted peer and callbacks are driven from the test thread through PollUntil,
// which is why the vectors in Side need no lock.
class LanSessionNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!brennvale::testing::KernelHasNetworkNamespaces()) GTEST_SKIP() << "no network namespaces on this kernel";
    // A kernel without network namespaces skips the test above, but a kernel that has them and
    // still reports a problem fails it, so a badly set up machine is not mistaken for one that
    // cannot run these tests.
    ASSERT_EQ(brennvale::testing::NamespaceSupportProblem(), "");
    host_ns_ = std::make_unique<NetworkNamespace>("lsmhost");
    controller_ns_ = std::make_unique<NetworkNamespace>("lsmctl");
    ASSERT_TRUE(host_ns_->ok() && controller_ns_->ok());
    ASSERT_TRUE(brennvale::testing::LinkNamespaces(*host_ns_, "en0", std::string(kHost) + "/24", *controller_ns_,
                                                   "en0", std::string(kController) + "/24"));
    // The loopback device of a new namespace starts down, and the signalling address in MakePeer
    // is on 127.0.0.1.
    ASSERT_TRUE(host_ns_->Ip({"link", "set", "lo", "up"}));
    ASSERT_TRUE(controller_ns_->Ip({"link", "set", "lo", "up"}));
    host_ = std::make_unique<Side>(*host_ns_, "host");
    controller_ = std::make_unique<Side>(*controller_ns_, "controller");
  }
  // Runs after a skipped or failed SetUp too, when the sides may not exist yet, hence the null
  // checks. The managers are stopped here and not left to Side's destructor: the vectors their
  // callbacks write to are declared after the manager, so they would be destroyed before it.
  void TearDown() override {
    if (controller_) controller_->Stop();
    if (host_) host_->Stop();
  }

  // Polls every running manager until done holds.
  bool PollUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 20s) {
    // The polls come before the check, so done sees the state after a full round, and a condition
    // that holds at once still costs one round. Tests use PollUntil with a constant true to let
    // the managers act once on an advanced clock. A side whose manager has been stopped is passed
    // over.
    return WaitUntil(
        timeout,
        [&] {
          if (host_ && host_->manager) host_->Poll();
          if (controller_ && controller_->manager) controller_->Poll();
          if (scripted_) scripted_->Take();
          return done();
        },
        2ms);
  }

  // The host with a known password and an open listener.
  void StartHost(FakeClock* clock, bool discovery = true, uint64_t budget = 20, uint64_t address_limit = 5) {
    host_->Start(clock, discovery, budget, address_limit);
    ASSERT_TRUE(PollUntil([&] {
      // The manager hands out the display password once and an empty string after that, so the
      // text is kept here and not asked for again. The wait needs both parts, because the tests
      // use the password and the listener's port straight away.
      if (password_.empty()) password_ = host_->manager->TakeDisplayPassword();
      return !password_.empty() && !host_->manager->ListenerPorts().empty();
    }));
    port_ = host_->manager->ListenerPorts().begin()->second;
    fingerprint_ = host_->manager->LocalFingerprint();
    ASSERT_EQ(fingerprint_.size(), 64u);
  }

  // Runs fn in the controller's namespace; its exception comes back here.
  void InController(const std::function<void()>& fn) {
    // The exception is caught inside the namespace call and thrown again after Run has returned,
    // so it does not have to pass through Run. Tests that expect a dial to be refused depend on
    // getting it here.
    std::exception_ptr error;
    controller_ns_->Run([&] {
      try {
        fn();
      } catch (...) {
        error = std::current_exception();
      }
    });
    if (error) std::rethrow_exception(error);
  }

  // Pins the host's real fingerprint, so the dial skips the first-contact step and goes straight
  // on to the password. A local refusal comes out as an exception and no session is returned.
  SessionPtr DialHost(const std::string& password) {
    SessionPtr session;
    InController([&] { session = controller_->manager->DialWithAcceptedHostKey(kHost, port_, password, fingerprint_); });
    return session;
  }

  bool WaitClosed(const SessionPtr& session, std::chrono::milliseconds timeout = 20s) {
    return PollUntil([&] { return session->closed.load(); }, timeout);
  }

  // A scripted controller with an open channel to the host.
  std::shared_ptr<Transport::Channel> ScriptedController() {
    // Replaces an earlier scripted peer along with its transport and collected events, so message
    // indices start at zero again. Clear the host's closed list before a second call: HostSession
    // would otherwise return the old session and end the wait below too early.
    scripted_ = std::make_unique<ScriptedPeer>(*controller_ns_);
    auto channel = scripted_->transport->Connect(
        DialEndpoint{DialEndpoint::Kind::Address, kHost, static_cast<int32_t>(port_)}, fingerprint_);
    // EXPECT and not ASSERT, because GoogleTest's fatal checks return without a value and this
    // function has to return the channel.
    EXPECT_TRUE(PollUntil([&] { return scripted_->Opened() && host_->HostSession() != nullptr; }));
    return channel;
  }

  // The order of these members matters. They are destroyed from last to first, and both Side and
  // ScriptedPeer hold a reference to their namespace; ScriptedPeer even enters it in its
  // destructor. The namespaces must therefore be declared before them.
  std::unique_ptr<NetworkNamespace> host_ns_;
  std::unique_ptr<NetworkNamespace> controller_ns_;
  std::unique_ptr<Side> host_;
  std::unique_ptr<Side> controller_;
  std::unique_ptr<ScriptedPeer> scripted_;
  std::string password_;
  uint32_t port_ = 0;
  std::string fingerprint_;
};

// Sends synthetic pictures from the host's side of a connected session
// until the controller has decoded some.
bool StreamVideo(const std::function<bool(const std::function<bool()>&)>& poll_until,
                 const SessionPtr& host_session, const SessionPtr& controller_session) {
  // The cast fits only sessions whose peer came from MakePeer, since the session keeps the owner
  // as an untyped pointer.
  auto* receiver = static_cast<PeerOwner*>(controller_session->owner.get());
  // Planar 4:2:0 takes one and a half bytes per pixel: 320 * 240 = 76800 bytes of brightness and
  // 38400 of colour, 115200 together.
  std::vector<uint8_t> pixels(320 * 240 * 3 / 2);
  int frame_number = 0;
  auto next_frame = std::chrono::steady_clock::now();
  return poll_until([&] {
    if (std::chrono::steady_clock::now() >= next_frame) {
      // Counted from the previous due time and not from now, so a slow poll does not lower the
      // average of about 30 pictures a second that MakePeer asks for; late pictures are made up
      // one per poll.
      next_frame += 33ms;
      ++frame_number;
      // A vertical ramp that moves with the picture number, so consecutive pictures differ. Row
      // 100 of picture 2 gives 300 + 10 = 310, which the cast wraps to 54.
      for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>((i / 320) * 3 + frame_number * 5);
      SorvaneVideoFrame frame{pixels.data(), pixels.size(), 320, 240, SorvaneGetSystemTimeMicros(host_session->peer),
                              nullptr};
      SorvaneSendVideoFrameToPeer(host_session->peer, &frame, "screen", host_session->remote_peer_id.data(),
                                  host_session->remote_peer_id.size());
    }
    return receiver->frames.load() >= 3;
  });
}

TEST_F(LanSessionNetns, DiscoverAcceptHostKeyAuthenticateAndStreamVideo) {
  FakeClock clock;
  StartHost(&clock);
  controller_->Start(&clock);
  host_->manager->SetHostName("host-box");
  controller_->manager->SetHostName("controller-box");

  // Discovery finds each other, with address, port and fingerprint. An
  // announcement sent before the name was set carries the address as its
  // name; the next one brings the name.
  DiscoveredDevice found;
  // The entry is copied again in each round, so the fields checked below come from the
  // announcement that brought the name and not from an earlier one.
  ASSERT_TRUE(PollUntil([&] {
    for (const auto& device : controller_->manager->DiscoveredDevices()) {
      if (device.device_id == host_->manager->DeviceId()) found = device;
    }
    return found.host_name == "host-box";
  })) << found.host_name;
  EXPECT_EQ(found.address, kHost);
  EXPECT_EQ(found.port, port_);
  EXPECT_EQ(found.fingerprint, fingerprint_);
  EXPECT_EQ(found.host_name, "host-box");
  ASSERT_TRUE(PollUntil([&] {
    for (const auto& device : host_->manager->DiscoveredDevices()) {
      if (device.device_id == controller_->manager->DeviceId()) return true;
    }
    return false;
  }));

  // First contact: the presented key comes back for the user, no password
  // leaves the controller.
  SessionPtr first;
  // An empty fingerprint that is not required lets the dial go ahead to learn the host's key. The
  // right password is passed on purpose: it must stay unsent and be wiped from the session.
  InController([&] { first = controller_->manager->Dial(kHost, port_, password_, "", false); });
  ASSERT_TRUE(WaitClosed(first));
  EXPECT_EQ(first->close_reason, "HostKeyChanged");
  EXPECT_EQ(first->host_key_fingerprint, fingerprint_);
  EXPECT_TRUE(first->password.empty());
  ASSERT_TRUE(PollUntil([&] { return host_->HostSession() && host_->HostSession()->closed.load(); }));
  EXPECT_EQ(host_->HostSession()->request_id, "") << "the host never received an auth";
  // Otherwise HostSession would go on returning the first-contact session, and the failure text
  // below would describe the wrong one.
  host_->closed.clear();

  // Accepted: authenticates and gets a live session.
  const SessionPtr session = DialHost(password_);
  ASSERT_TRUE(PollUntil([&] { return !controller_->connected.empty() && !host_->connected.empty(); }, 30s))
      << "controller: " << session->close_reason << " code " << session->failure_code.load() << " local "
      << session->channel->local_address << " remote " << session->channel->remote_address << " host: "
      << (host_->HostSession() ? host_->HostSession()->close_reason + " " + host_->HostSession()->channel->local_address + " " + host_->HostSession()->channel->remote_address : "");
  EXPECT_EQ(session->state, SessionState::Connected);
  EXPECT_TRUE(session->active.load());
  EXPECT_EQ(session->host_device_id, host_->manager->DeviceId());
  const SessionPtr host_session = host_->connected.front();
  EXPECT_TRUE(host_->manager->HasHostSessions());
  EXPECT_FALSE(controller_->manager->HasHostSessions());

  ASSERT_TRUE(StreamVideo([&](const std::function<bool()>& done) { return PollUntil(done, 30s); },
                          host_session, session));

  // A connected session has no deadline.
  clock.Advance(120s);
  PollUntil([&] { return true; });
  EXPECT_EQ(session->state, SessionState::Connected);
  EXPECT_EQ(host_session->state, SessionState::Connected);

  // The controller leaves with "bye": the host sees a remote close.
  controller_->Stop();
  ASSERT_TRUE(PollUntil([&] { return host_session->closed.load(); }));
  EXPECT_EQ(host_session->close_reason, "RemoteClosed");
}

// Either side ending a live session with SendBye and no reason tells the
// other "bye": that side closes with "RemoteClosed", not with an error, and
// a controller that ends its own session reports no error text.
TEST_F(LanSessionNetns, SendByeEndsALiveSessionWithABye) {
  StartHost(nullptr, false);
  controller_->Start(nullptr, false);
  for (const bool controller_ends : {true, false}) {
    SCOPED_TRACE(controller_ends ? "controller ends" : "host ends");
    // Both rounds use the same managers, so the lists are emptied to make the wait below stand for
    // this round's session and not for the one that ended before. The closed and error lists keep
    // growing, which is why their sizes are noted first.
    host_->connected.clear();
    controller_->connected.clear();
    const SessionPtr session = DialHost(password_);
    ASSERT_TRUE(PollUntil([&] { return !controller_->connected.empty() && !host_->connected.empty(); }, 30s))
        << session->close_reason;
    const SessionPtr host_session = host_->connected.back();
    Side& ender = controller_ends ? *controller_ : *host_;
    const SessionPtr ended = controller_ends ? session : host_session;
    const SessionPtr other = controller_ends ? host_session : session;
    const size_t closed_before = ender.closed.size();
    const size_t errors_before = controller_->errors.size();
    ender.ns.Run([&] { ender.manager->SendBye(ended, ""); });
    EXPECT_TRUE(ended->closed.load());
    ASSERT_EQ(ender.closed.size(), closed_before + 1) << "the close is reported before SendBye returns";
    EXPECT_EQ(ender.closed.back(), ended);
    EXPECT_EQ(ended->close_reason, "");
    ASSERT_TRUE(WaitClosed(other));
    EXPECT_EQ(other->close_reason, "RemoteClosed");
    if (controller_ends) {
      // GoogleTest evaluates the streamed text only when the check fails. The list has then grown
      // by at least one entry, so back() has something to return.
      EXPECT_EQ(controller_->errors.size(), errors_before) << controller_->errors.back();
    }
  }
}

TEST_F(LanSessionNetns, WrongAndEmptyPasswords) {
  StartHost(nullptr, false);
  controller_->Start(nullptr, false);
  // A wrong password still has to be six letters or digits, or the controller would refuse the
  // dial itself. The second choice covers the case that the host happened to generate the first.
  const std::string wrong = password_ == "Zz9Zz9" ? "Yy8Yy8" : "Zz9Zz9";
  // An empty password passes the controller's format check and is refused by the host like a wrong
  // one. The two failures stay below the default limit of five per address, so neither answer
  // turns into a lock-out.
  for (const std::string& password : {wrong, std::string()}) {
    const SessionPtr session = DialHost(password);
    ASSERT_TRUE(WaitClosed(session));
    EXPECT_EQ(session->close_reason, "InvalidCredentials") << "password '" << password << "'";
    EXPECT_EQ(controller_->errors.back(), "InvalidCredentials");
  }
}

TEST_F(LanSessionNetns, RateLimitedWithRetryThenRefusedLocally) {
  // With a limit of two failures the first wrong password is answered as invalid, and the second
  // reaches the limit and brings the rate-limit answer with its retry time.
  StartHost(nullptr, false, 20, 2);
  controller_->Start(nullptr, false);
  const std::string wrong = password_ == "Zz9Zz9" ? "Yy8Yy8" : "Zz9Zz9";
  SessionPtr session = DialHost(wrong);
  ASSERT_TRUE(WaitClosed(session));
  EXPECT_EQ(session->close_reason, "InvalidCredentials");
  session = DialHost(wrong);
  ASSERT_TRUE(WaitClosed(session));
  EXPECT_EQ(session->close_reason, "AuthenticationRateLimited");
  const uint32_t wait = controller_->manager->DialRetryAfter(kHost, port_);
  // The retry time runs down on the real clock, so of the 30 s one second may already be gone when
  // it is read.
  EXPECT_GE(wait, 29u);
  EXPECT_LE(wait, 30u);
  try {
    // The right password makes no difference here: the controller remembers the retry time for
    // this target and throws before it connects.
    DialHost(password_);
    ADD_FAILURE() << "dial during the retry time";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "AuthenticationRateLimited");
  }
  // The locked-out address is refused before any verification runs.
  EXPECT_GT(host_->manager->Limiter().RetryAfter(kController), 0);
}

TEST_F(LanSessionNetns, BusyWithRetryWhenTheBudgetIsSpent) {
  // A budget of one verification per minute: the first dial spends it, so the second is turned
  // away as busy although its password is right.
  StartHost(nullptr, false, 1, 5);
  controller_->Start(nullptr, false);
  SessionPtr session = DialHost(password_);
  // Also ends when the session closes, so a failed dial shows its reason at once and does not wait
  // out the 30 s.
  ASSERT_TRUE(PollUntil([&] { return !controller_->connected.empty() || session->closed.load(); }, 30s));
  EXPECT_EQ(session->state, SessionState::Connected) << session->close_reason;
  session = DialHost(password_);
  ASSERT_TRUE(WaitClosed(session));
  EXPECT_EQ(session->close_reason, "Busy");
  EXPECT_GT(controller_->manager->DialRetryAfter(kHost, port_), 0u);
  EXPECT_EQ(host_->manager->Limiter().RetryAfter(kController), 0) << "busy locks nobody out";
}

TEST_F(LanSessionNetns, HostKeyChangedSendsNoPassword) {
  StartHost(nullptr, false);
  controller_->Start(nullptr, false);
  SessionPtr session;
  InController([&] {
    // Well formed but not the host's key, so the dial is refused for the mismatch and not for a
    // malformed fingerprint.
    session = controller_->manager->DialWithAcceptedHostKey(kHost, port_, password_, std::string(64, 'b'));
  });
  ASSERT_TRUE(WaitClosed(session));
  EXPECT_EQ(session->close_reason, "HostKeyChanged");
  EXPECT_EQ(session->host_key_fingerprint, fingerprint_);
  EXPECT_EQ(controller_->errors.back(), "HostKeyChanged");
}

TEST_F(LanSessionNetns, CredentialsChangedDuringTheHandshake) {
  StartHost(nullptr, false);
  auto channel = ScriptedController();
  // The script sends the auth and then no offer, which holds the host in AwaitingOffer for the
  // password change below.
  ASSERT_TRUE(scripted_->transport->Send(channel, WriteLanMessage(AuthMessage(password_)), false));
  ASSERT_TRUE(PollUntil([&] { return !scripted_->Messages().empty(); }));
  ASSERT_EQ(scripted_->Messages()[0]["type"], "auth_result");
  const SessionPtr session = host_->HostSession();
  EXPECT_EQ(session->state, SessionState::AwaitingOffer);
  // The new password must differ from the current one, since setting the same password again
  // starts no derivation.
  host_ns_->Run([&] { host_->manager->SetPassword(password_ == "Qq1Qq1" ? "Ww2Ww2" : "Qq1Qq1"); });
  ASSERT_TRUE(WaitClosed(session));
  EXPECT_EQ(session->close_reason, "CredentialsChanged");
  ASSERT_TRUE(PollUntil([&] { return scripted_->Messages().size() >= 2; }));
  const json error = scripted_->Messages()[1];
  EXPECT_EQ(error["error"], "CredentialsChanged");
  // The error is the first message the host sends inside the session, so its sequence number is 1,
  // and it carries the session id that "auth_result" gave out.
  EXPECT_EQ(error["seq"], 1);
  EXPECT_EQ(error["session_id"], scripted_->Messages()[0]["session_id"]);
}

// A derivation runs only for a password that needs one and ends whether
// its save works or not; a retry then derives the current password again.
TEST_F(LanSessionNetns, APasswordDerivationEndsEitherWayAndARetryDerivesTheCurrentOneAgain) {
  StartHost(nullptr, false);
  SessionManager& manager = *host_->manager;
  EXPECT_FALSE(manager.PasswordDerivationRunning());
  host_ns_->Run([&] { manager.SetPassword(password_); });
  EXPECT_FALSE(manager.PasswordDerivationRunning()) << "the current password again";

  // The key of the stored copy is gone: the new password cannot be kept.
  const std::map<std::string, std::vector<uint8_t>> keys = host_->keys->keys;
  // The key map is changed only while no derivation runs, because password work happens on a job
  // thread; the same holds for putting the keys back below.
  host_->keys->keys.clear();
  host_ns_->Run([&] { manager.SetPassword(password_ == "Qq1Qq1" ? "Ww2Ww2" : "Qq1Qq1"); });
  // Can be checked without a race: the job counts as running until its result has been collected,
  // and no poll has taken place since SetPassword, however fast the job was.
  EXPECT_TRUE(manager.PasswordDerivationRunning());
  ASSERT_TRUE(PollUntil([&] { return !manager.PasswordDerivationRunning(); }));
  const std::vector<std::string>& errors = host_->errors;
  EXPECT_NE(std::find(errors.begin(), errors.end(), "Cannot read LAN password storage key"), errors.end());
  EXPECT_EQ(manager.TakeDisplayPassword(), "");

  host_->keys->keys = keys;
  host_ns_->Run([&] { manager.RetryPassword(); });
  EXPECT_TRUE(manager.PasswordDerivationRunning());
  ASSERT_TRUE(PollUntil([&] { return !manager.PasswordDerivationRunning(); }));
  // The password that failed to save was not taken over, so the retry yields the one from the
  // start and not the one passed to SetPassword last.
  EXPECT_EQ(manager.TakeDisplayPassword(), password_) << "the current password, derived again";
}

// A first start whose password cannot be kept listens nowhere; a retry once
// the key store works makes the password that start would have made.
TEST_F(LanSessionNetns, ARetryMakesThePasswordAFailedFirstStartCouldNotKeep) {
  // Set before Start, because the first start already generates a password and tries to store its
  // key.
  host_->keys->fail_writes = true;
  host_->Start(nullptr, false);
  SessionManager& manager = *host_->manager;
  ASSERT_TRUE(PollUntil([&] { return !manager.PasswordDerivationRunning(); }));
  const std::vector<std::string>& errors = host_->errors;
  EXPECT_NE(std::find(errors.begin(), errors.end(), "Cannot store LAN password storage key"), errors.end());
  EXPECT_TRUE(manager.ListenerPorts().empty());

  host_->keys->fail_writes = false;
  host_ns_->Run([&] { manager.RetryPassword(); });
  EXPECT_TRUE(manager.PasswordDerivationRunning());
  ASSERT_TRUE(PollUntil([&] {
    if (password_.empty()) password_ = manager.TakeDisplayPassword();
    return !password_.empty() && !manager.ListenerPorts().empty();
  }));
  EXPECT_TRUE(IsValidAccessPassword(password_));
}

// Each state's deadline on the fake clock: the session fails with its
// reason and tells the peer.
TEST_F(LanSessionNetns, TimeoutMatrixOnAFakeClock) {
  FakeClock clock;
  StartHost(&clock, false);
  controller_->Start(&clock, false);

  // Host, AwaitingAuth: 10 s.
  {
    auto channel = ScriptedController();
    const SessionPtr session = host_->HostSession();
    // The clock may move only once the state is reached. The deadline belongs to the state, so an
    // earlier jump would count against the step before it.
    ASSERT_TRUE(PollUntil([&] { return session->state == SessionState::AwaitingAuth; }));
    clock.Advance(9s);
    PollUntil([] { return true; });
    EXPECT_FALSE(session->closed.load());
    clock.Advance(1s);
    ASSERT_TRUE(WaitClosed(session));
    EXPECT_EQ(session->close_reason, "Timeout");
    ASSERT_TRUE(PollUntil([&] { return !scripted_->Messages().empty(); }));
    EXPECT_EQ(scripted_->Messages()[0]["error"], "Timeout");
    EXPECT_EQ(scripted_->Messages()[0]["request_id"], "");
    // Makes HostSession find the session of the next block and not this one.
    host_->closed.clear();
  }
  // Host, AwaitingOffer: 5 s after "auth_result".
  {
    auto channel = ScriptedController();
    ASSERT_TRUE(scripted_->transport->Send(channel, WriteLanMessage(AuthMessage(password_)), false));
    const SessionPtr session = host_->HostSession();
    ASSERT_TRUE(PollUntil([&] { return session->state == SessionState::AwaitingOffer; }));
    clock.Advance(5s);
    ASSERT_TRUE(WaitClosed(session));
    EXPECT_EQ(session->close_reason, "Timeout");
    host_->closed.clear();
  }
  // Controller, Dialling: 8 s towards an address that never answers.
  {
    SessionPtr session;
    InController([&] {
      session = controller_->manager->DialWithAcceptedHostKey("10.80.0.99", port_, password_, fingerprint_);
    });
    // The clock jumps at once, so the deadline ends the dial before the system gets round to
    // reporting the unanswered address as unreachable, which would close the session for another
    // reason.
    clock.Advance(8s);
    ASSERT_TRUE(WaitClosed(session, 5s));
    EXPECT_EQ(session->close_reason, "Timeout");
  }
  // Controller, AwaitingAuthResult: 10 s against a host that never answers.
  TempDir silent_dir;
  auto silent_keys = std::make_shared<testing::MemoryPasswordKeyStore>();
  // The silent host has an identity of its own for the controller to pin, so the handshake
  // succeeds. As a bare transport without a manager behind it, it leaves the auth message
  // unanswered.
  Identity silent(silent_dir.Path() / "silent", silent_keys);
  silent.LoadOrCreate();
  ScriptedPeer silent_host(*host_ns_);
  Transport::Listener listener;
  // Port 0 lets the system choose a free port, as the real host is already listening on this
  // address; dial_silent reads the chosen one from listener.port.
  host_ns_->Run([&] { listener = silent_host.transport->Listen(silent, kHost, 0); });
  auto dial_silent = [&] {
    SessionPtr session;
    InController([&] {
      session = controller_->manager->DialWithAcceptedHostKey(kHost, listener.port, password_,
                                                              silent.LocalFingerprint());
    });
    return session;
  };
  {
    const SessionPtr session = dial_silent();
    ASSERT_TRUE(PollUntil([&] { return session->state == SessionState::AwaitingAuthResult; }));
    clock.Advance(10s);
    ASSERT_TRUE(WaitClosed(session));
    EXPECT_EQ(session->close_reason, "Timeout");
  }
  // Controller, AwaitingAnswer: 15 s after its preparation.
  {
    const SessionPtr session = dial_silent();
    std::shared_ptr<Transport::Channel> inbound;
    ASSERT_TRUE(PollUntil([&] {
      // PollUntil does not drain this transport, so events of the previous dial may still come out
      // first. inbound follows the latest Opened, which brings the reply onto the current channel,
      // and the result of Send is left unchecked because the older channel is already closed.
      for (auto& event : silent_host.transport->TakeEvents()) {
        if (event.kind == Transport::EventKind::Opened) inbound = event.channel;
        if (event.kind == Transport::EventKind::Message && inbound) {
          const json auth = json::parse(event.text);
          // Repeats the request id of the auth it answers and makes up the session and controller
          // peer ids. The controller then prepares its peer and sends an offer, which stays
          // unanswered.
          silent_host.transport->Send(inbound,
                                      WriteLanMessage({{"type", "auth_result"},
                                                       {"version", 2},
                                                       {"request_id", auth["request_id"]},
                                                       {"success", true},
                                                       {"session_id", std::string(32, 'c')},
                                                       {"host_peer_id", silent.device_id},
                                                       {"controller_peer_id", std::string(32, 'd')}}),
                                      false);
        }
      }
      return session->state == SessionState::AwaitingAnswer;
    }));
    clock.Advance(15s);
    ASSERT_TRUE(WaitClosed(session));
    EXPECT_EQ(session->close_reason, "Timeout");
  }
}

// Connecting: the offer and answer crossed, but the media path is cut.
TEST_F(LanSessionNetns, IceConnectionTimeoutWhenMediaCannotFlow) {
  FakeClock clock;
  StartHost(&clock, false);
  controller_->Start(&clock, false);
  // The rule drops UDP arriving at the host, so offer and answer still cross over the TCP channel
  // and just the media connection cannot come up.
  ASSERT_TRUE(host_ns_->Nft(kDropUdp));
  const SessionPtr session = DialHost(password_);
  // Both sides must have reached Connecting: a controller still waiting for
  // the answer when the clock jumps times out as an unanswered offer.
  ASSERT_TRUE(PollUntil([&] {
    auto host_session = host_->HostSession();
    return host_session && host_session->state == SessionState::Connecting &&
           session->state == SessionState::Connecting;
  }));
  const SessionPtr host_session = host_->HostSession();
  // Both managers read the same clock, so one step takes both sides past their 15 s deadline,
  // whichever is polled first.
  clock.Advance(15s);
  ASSERT_TRUE(WaitClosed(host_session, 5s));
  EXPECT_EQ(host_session->close_reason, "IceConnectionTimeout");
  ASSERT_TRUE(WaitClosed(session, 5s));
  EXPECT_EQ(session->close_reason, "IceConnectionTimeout");
}

// The media library's own failure report ends the session with its reason.
TEST_F(LanSessionNetns, IceFailureReportedByTheMediaLibrary) {
  StartHost(nullptr, false);
  controller_->Start(nullptr, false);
  ASSERT_TRUE(host_ns_->Nft(kDropUdp));
  const SessionPtr session = DialHost(password_);
  ASSERT_TRUE(PollUntil([&] { return host_->HostSession() && host_->HostSession()->closed.load(); }, 30s));
  // Several reasons are accepted because it is not fixed which layer notices the cut first. On the
  // real clock the session's own 15 s deadline can win as well, which gives
  // "IceConnectionTimeout".
  const std::set<std::string> reasons = {"IceConnectionTimeout", "SecureTransportFailed", "NetworkPolicyFailed",
                                         "DtlsHandshakeFailed"};
  EXPECT_TRUE(reasons.count(host_->HostSession()->close_reason)) << host_->HostSession()->close_reason;
  ASSERT_TRUE(WaitClosed(session));
  EXPECT_TRUE(reasons.count(session->close_reason)) << session->close_reason;
}

TEST_F(LanSessionNetns, RealTimeAuthTimeout) {
  StartHost(nullptr, false);
  ScriptedController();
  const SessionPtr session = host_->HostSession();
  // Measured from after the channel has opened, when part of the 10 s may already have passed; the
  // lower bound below is 9 s for that reason.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitClosed(session, 15s));
  EXPECT_EQ(session->close_reason, "Timeout");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 9s);
}

// The LAN port carries TLS 1.3 records only, and the password never shows.
TEST_F(LanSessionNetns, CaptureShowsOnlyTls13AndNoPassword) {
  StartHost(nullptr, false);
  controller_->Start(nullptr, false);
  const std::filesystem::path capture = host_->temp.Path() / "lan.pcapng";
  brennvale::testing::ChildProcess dumpcap;
  ASSERT_TRUE(dumpcap.Start({"ip", "netns", "exec", host_ns_->name(), "dumpcap", "-q", "-i", "en0", "-f",
                             "tcp port " + std::to_string(port_), "-w", capture.string()}));
  // Waits until dumpcap has written its file header, since the checks below read each stream from
  // the first byte of the handshake. For a missing file file_size returns the largest value, which
  // is above zero, so the error has to be tested too.
  ASSERT_TRUE(WaitUntil(10s, [&] {
    std::error_code error;
    return std::filesystem::file_size(capture, error) > 0 && !error;
  }, 10ms));
  const SessionPtr session = DialHost(password_);
  ASSERT_TRUE(PollUntil([&] { return !controller_->connected.empty() || session->closed.load(); }, 30s));
  ASSERT_EQ(session->state, SessionState::Connected) << session->close_reason;
  controller_->Stop();
  ASSERT_TRUE(PollUntil([&] { return host_->HostSession()->closed.load(); }));
  dumpcap.Stop();

  // Each direction's bytes, in order, must be a sequence of whole TLS records.
  std::string segments;
  // Prints source port and payload as hex for each segment. Bare acknowledgements carry no bytes,
  // and retransmissions would put the same bytes into the stream twice.
  ASSERT_EQ(brennvale::testing::RunCommand({"tshark", "-r", capture.string(), "-Y",
                                            "tcp.len>0 && !tcp.analysis.retransmission", "-T", "fields", "-e",
                                            "tcp.srcport", "-e", "tcp.payload"},
                                           &segments, 30s),
            0);
  std::map<std::string, std::string> streams;
  std::istringstream lines(segments);
  std::string line;
  while (std::getline(lines, line)) {
    const auto tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos) << line;
    const std::string hex = line.substr(tab + 1);
    // A single connection is captured, so the source port tells the two directions apart, and
    // exactly two streams must result.
    std::string& stream = streams[line.substr(0, tab)];
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
      stream.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
  }
  ASSERT_EQ(streams.size(), 2u);
  for (const auto& [port, bytes] : streams) {
    EXPECT_EQ(bytes.find(password_), std::string::npos) << "password in clear from port " << port;
    size_t offset = 0;
    size_t records = 0;
    // Walks from record to record by the five-byte header: type, two bytes of version, two bytes
    // of length, high byte first. The bytes 16 03 03 00 7a read as type 22, version 0x0303 and
    // length 122, so the next header is 127 bytes on.
    while (offset + 5 <= bytes.size()) {
      const auto type = static_cast<uint8_t>(bytes[offset]);
      const unsigned version = static_cast<uint8_t>(bytes[offset + 1]) << 8 | static_cast<uint8_t>(bytes[offset + 2]);
      const size_t length = static_cast<uint8_t>(bytes[offset + 3]) << 8 | static_cast<uint8_t>(bytes[offset + 4]);
      ASSERT_TRUE(type >= 20 && type <= 23) << "record type " << int(type) << " at " << offset;
      // TLS 1.3 keeps the old number 0x0303 in its record headers, and the first record of a
      // client may even say 0x0301. The header thus cannot prove the version; the server hello
      // queries below do that.
      ASSERT_TRUE(version == 0x0303 || (records == 0 && version == 0x0301)) << std::hex << version;
      // The largest protected record TLS 1.3 permits: 16384 bytes of content and 256 bytes of
      // overhead.
      ASSERT_LE(length, 16384u + 256u);
      offset += 5 + length;
      ++records;
    }
    // A record cut short leaves the offset beyond the end, and stray bytes too few for a header
    // leave it before the end; both show up as a difference here.
    EXPECT_EQ(offset, bytes.size()) << "a cut record from port " << port;
    EXPECT_GT(records, 3u);
  }
  std::string versions;
  // The port is not a standard TLS port, so tshark is told to decode it as TLS. Handshake type 2
  // is the server hello, and 0x0304 in its supported-versions extension means TLS 1.3.
  ASSERT_EQ(brennvale::testing::RunCommand({"tshark", "-r", capture.string(), "-d",
                                            "tcp.port==" + std::to_string(port_) + ",tls", "-Y",
                                            "tls.handshake.type==2", "-T", "fields", "-e",
                                            "tls.handshake.extensions.supported_version"},
                                           &versions, 30s),
            0);
  EXPECT_NE(versions.find("0x0304"), std::string::npos) << versions;
  std::string older;
  // The query above proves that at least one server hello chose TLS 1.3; this one looks for the
  // opposite and must find nothing.
  ASSERT_EQ(brennvale::testing::RunCommand({"tshark", "-r", capture.string(), "-d",
                                            "tcp.port==" + std::to_string(port_) + ",tls", "-Y",
                                            "tls.handshake.type==2 && !(tls.handshake.extensions.supported_version==0x0304)",
                                            "-T", "fields", "-e", "frame.number"},
                                           &older, 30s),
            0);
  EXPECT_EQ(older, "") << "a server hello of an older version";
}

TEST_F(LanSessionNetns, DialRefusals) {
  StartHost(nullptr, false);
  controller_->Start(nullptr, false);
  // Turns the outcome of a dial into text: the message of the exception, or an empty string when
  // the dial was accepted and a session started.
  auto error_of = [&](const std::string& target, const std::string& password, const std::string& fingerprint,
                      bool required) {
    try {
      InController([&] { controller_->manager->Dial(target, port_, password, fingerprint, required); });
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::string();
  };
  const std::string rule = "LAN password must contain exactly 6 ASCII letters or digits";
  struct Row {
    const char* name;
    std::string target;
    std::string password;
    std::string fingerprint;
    bool required;
    std::string error;
  };
  const std::vector<Row> rows = {
      {"five characters", kHost, "abc12", fingerprint_, false, rule},
      {"punctuation", kHost, "abc12!", fingerprint_, false, rule},
      {"empty password dials", kHost, "", fingerprint_, false, ""},
      {"name without fingerprint", "host.example", password_, "", true, "FingerprintMissing"},
      {"name with a bad fingerprint", "host.example", password_, "xyz", false, "FingerprintMissing"},
      {"address without fingerprint", kHost, password_, "", true, ""},
      {"bad endpoint", "bad host!", password_, fingerprint_, false, "Invalid LAN endpoint"},
      {"bad port", std::string(kHost) + ":0", password_, fingerprint_, false, "Invalid LAN port"},
  };
  for (const Row& row : rows) EXPECT_EQ(error_of(row.target, row.password, row.fingerprint, row.required), row.error) << row.name;

  // 24 sessions, closed ones included until reaped, are the limit.
  ASSERT_TRUE(PollUntil([&] { return controller_->manager->Sessions().empty(); }));
  // No poll takes place between these dials, so nothing is reaped and each one adds to the count
  // until the next is refused.
  for (size_t i = 0; i < kMaxLanSessions; ++i) {
    EXPECT_EQ(error_of("10.80.0.99", password_, fingerprint_, false), "") << i;
  }
  EXPECT_EQ(error_of("10.80.0.99", password_, fingerprint_, false), "LAN connection limit reached");
}

TEST_F(LanSessionNetns, StateReportFromStartToDrain) {
  controller_->Start(nullptr, false);
  // Read before the first poll, while the derivation for the first password is still pending; that
  // is the reset=1. Without pending work it goes to 0, and network_drained turns 1 only after
  // BeginShutdown.
  EXPECT_EQ(controller_->manager->DescribeState(),
            "sessions=0, auth=0, preparing=0, cleanup=0, reset=1, network_drained=0");
  ASSERT_TRUE(PollUntil([&] { return !controller_->manager->HasPendingWork(); }));
  EXPECT_EQ(controller_->manager->DescribeState(),
            "sessions=0, auth=0, preparing=0, cleanup=0, reset=0, network_drained=0");
  EXPECT_EQ(controller_->manager->TakeDisplayPassword().size(), 6u);
  EXPECT_EQ(controller_->manager->TakeDisplayPassword(), "");
  controller_ns_->Run([&] { controller_->manager->BeginShutdown(); });
  ASSERT_TRUE(PollUntil([&] { return !controller_->manager->HasPendingWork(); }));
  EXPECT_EQ(controller_->manager->DescribeState(),
            "sessions=0, auth=0, preparing=0, cleanup=0, reset=0, network_drained=1");
}

// Destruction waits for its jobs only so long; a preparation that finishes
// afterwards releases its own peer.
TEST_F(LanSessionNetns, ShutdownWaitIsBounded) {
  // This first manager creates and stores the password. The one built below uses the same
  // directory and key store, so password_ is still valid for it.
  StartHost(nullptr, false);
  std::mutex gate_mutex;
  std::condition_variable gate;
  bool released = false;
  std::atomic<bool> finished{false};
  std::mutex owner_mutex;
  std::weak_ptr<void> owner;
  // Replace the host with one whose preparation blocks until released.
  host_->Stop();
  SessionManager::Options options;
  options.key_store = host_->keys;
  options.discovery = false;
  options.shutdown_wait = 300ms;
  SessionManager::Callbacks callbacks;
  callbacks.prepare = [&](const SessionPtr& session) {
    return std::function<SessionManager::Prepared()>([&, session] {
      // Blocks the job thread until the test releases it, so the preparation is certain to be
      // unfinished when the manager is destroyed.
      std::unique_lock lock(gate_mutex);
      gate.wait(lock, [&] { return released; });
      auto prepared = MakePeer(session);
      {
        std::lock_guard owner_lock(owner_mutex);
        // A weak pointer, so that the test can watch the owner being released without keeping it
        // alive; the mutex is needed because the job thread writes it and the test thread reads
        // it.
        owner = prepared.owner;
      }
      // Set before the result is handed back, so it shows that the peer was built but not that it
      // was disposed of. The test therefore waits for the owner separately.
      finished = true;
      return prepared;
    });
  };
  callbacks.on_prepared = [](const SessionPtr&) {};
  callbacks.on_connected = [](const SessionPtr&) {};
  callbacks.on_closed = [](const SessionPtr&) {};
  callbacks.on_error = [](const std::string&) {};
  callbacks.on_dial_trace = [](const std::string&) {};
  host_ns_->Run([&] { host_->manager = std::make_unique<SessionManager>(host_->directory, callbacks, options); });
  ASSERT_TRUE(PollUntil([&] { return !host_->manager->ListenerPorts().empty(); }));
  port_ = host_->manager->ListenerPorts().begin()->second;
  auto channel = ScriptedController();
  ASSERT_TRUE(scripted_->transport->Send(channel, WriteLanMessage(AuthMessage(password_)), false));
  ASSERT_TRUE(PollUntil([&] { return host_->HostSession() && host_->HostSession()->state == SessionState::Preparing; }));

  const auto start = std::chrono::steady_clock::now();
  host_->Stop();
  // The configured wait is 300 ms. The bound leaves room for a slow machine and still lies below
  // the default of 10 s, so a manager that ignored the option would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_FALSE(finished.load());
  {
    std::lock_guard lock(gate_mutex);
    released = true;
  }
  gate.notify_all();
  ASSERT_TRUE(WaitUntil(10s, [&] { return finished.load(); }));
  // The late job disposes of its peer and lets go of the owner.
  ASSERT_TRUE(WaitUntil(10s, [&] {
    std::lock_guard owner_lock(owner_mutex);
    return owner.expired();
  }));
}

TEST_F(LanSessionNetns, ThirdAuthWhileTwoVerificationsRunIsBusy) {
  StartHost(nullptr, false);
  scripted_ = std::make_unique<ScriptedPeer>(*controller_ns_);
  std::vector<std::shared_ptr<Transport::Channel>> channels;
  for (int i = 0; i < 3; ++i) {
    channels.push_back(scripted_->transport->Connect(
        DialEndpoint{DialEndpoint::Kind::Address, kHost, static_cast<int32_t>(port_)}, fingerprint_));
  }
  ASSERT_TRUE(PollUntil([&] {
    size_t opened = 0;
    // Opened() would be satisfied by the first of the three channels, so the events are counted.
    for (const auto& event : scripted_->events) opened += event.kind == Transport::EventKind::Opened;
    return opened == 3 && host_->manager->Sessions().size() == 3;
  }));
  // The host is not polled between the sends, so it meets the three messages together: two take up
  // the verifications that may run at once, and the third finds none free.
  for (const auto& channel : channels) {
    ASSERT_TRUE(scripted_->transport->Send(channel, WriteLanMessage(AuthMessage(password_)), false));
  }
  ASSERT_TRUE(PollUntil([&] { return scripted_->Messages().size() >= 3; }, 30s));
  std::map<std::string, int> answers;
  for (const json& message : scripted_->Messages()) {
    // Counts by type and error joined with a slash. A success has no error field and lands under
    // "auth_result/", the refusal under "error/Busy".
    answers[message.value("type", "") + "/" + message.value("error", "")] += 1;
    if (message.value("error", "") == "Busy") {
      EXPECT_EQ(message["retry_after"], 1);
      EXPECT_EQ(message["error_code"], "CREDENTIAL_SERVICE_BUSY");
    }
  }
  EXPECT_EQ(answers["auth_result/"], 2);
  EXPECT_EQ(answers["error/Busy"], 1);
}

// A TCP listener in a namespace that keeps a port busy.
class PortHolder {
 public:
  // The address stays zeroed, so the port is taken on all IPv4 interfaces of the namespace. If
  // bind or listen fails the descriptor is dropped, and ok() tells the test that the port is not
  // held.
  PortHolder(const NetworkNamespace& ns, uint16_t port) {
    ns.Run([&] {
      fd_.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(port);
      if (::bind(fd_.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_.Get(), 1) != 0) {
        fd_.Reset();
      }
    });
  }
  bool ok() const { return fd_.Valid(); }

 private:
  UniqueFd fd_;
};

TEST_F(LanSessionNetns, BusyDefaultPortMovesBusyStoredPortIsReported) {
  FakeClock clock;
  {
    PortHolder holder(*host_ns_, kDefaultLanPort);
    ASSERT_TRUE(holder.ok());
    StartHost(&clock, false);
    EXPECT_NE(port_, kDefaultLanPort) << "moved to a free port";
    EXPECT_EQ(host_->manager->ListenerError("::"), "");
    EXPECT_FALSE(host_->manager->TakeListenerNotice().has_value());
    // A port the user chooses is not moved: the error goes back.
    std::string error;
    host_ns_->Run([&] {
      try {
        // The exception is caught inside the namespace call, as in InController, and its text is
        // carried out for the check.
        host_->manager->SetPort("::", kDefaultLanPort);
      } catch (const std::exception& e) {
        error = e.what();
      }
    });
    EXPECT_EQ(error, "LanPortInUse");
    EXPECT_EQ(host_->manager->ListenerPorts().at("::"), port_) << "the old listener stays";
    // Stops the manager before the second holder is made, which needs the port this manager was
    // listening on.
    host_->Stop();
  }
  // The moved port was stored; now it is busy at the next start.
  PortHolder holder(*host_ns_, static_cast<uint16_t>(port_));
  ASSERT_TRUE(holder.ok());
  // Start and not StartHost, because StartHost waits for an open listener and none can open here.
  host_->Start(&clock, false);
  ASSERT_TRUE(PollUntil([&] { return host_->manager->ListenerError("::") == "LanPortInUse"; }));
  // The jumps give the manager three more occasions to try the busy port, and the single notice
  // checked afterwards must still be the only one.
  for (int i = 0; i < 3; ++i) {
    clock.Advance(2s);
    host_->Poll();
  }
  const auto notice = host_->manager->TakeListenerNotice();
  ASSERT_TRUE(notice.has_value());
  EXPECT_EQ(notice->address, "::");
  EXPECT_EQ(notice->port, port_);
  EXPECT_EQ(notice->error, "LanPortInUse");
  EXPECT_FALSE(host_->manager->TakeListenerNotice().has_value()) << "repeated failures add no notice";
  EXPECT_TRUE(host_->manager->ListenerPorts().empty());
}

}  // namespace
}  // namespace brennvale::lan
