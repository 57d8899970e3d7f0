/*
 * Drives IceTransport through its public calls, first alone and then as a pair that negotiates
 * over loopback. The single-transport tests feed it settings, descriptions, candidates and ICE
 * states by hand and check return codes and what is kept after a refusal. The session tests use
 * LoopbackPair, where each side's signals pass through a worker thread to the other until both
 * report "secure_ready"; media, RTCP filtering, recovery and teardown are checked from there.
 * Callbacks must be set before Start, and they run on other threads, so what they record is atomic
 * or guarded by a mutex.
 */
#include "transport/ice_transport.h"
#include "transport/testing/sending_thread.h"
#include "transport/testing/signal_worker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/log_capture.h"

namespace sorvane {
namespace {

using namespace std::chrono_literals;

int64_t NowUnixS() { return static_cast<int64_t>(std::time(nullptr)); }

// Expires an hour ahead, far beyond the few seconds within which InitIceTransmission refuses
// credentials. It has no servers, so only host candidates on the given address are in play.
IceServerConfiguration FreshConfiguration() {
  IceServerConfiguration config;
  config.id = "test";
  config.expires = NowUnixS() + 3600;
  return config;
}

// Keeps each signalling message twice, parsed and as sent, at the same index in both vectors; the
// raw text is needed because key order and spacing are lost in parsing. A text that is not JSON
// makes parse throw inside Send. Tests that read the vectors take the mutex first.
class RecordingSender : public SignalSender {
 public:
  int Send(const std::string& text) override {
    std::lock_guard lock(mutex);
    messages.push_back(nlohmann::json::parse(text));
    raw.push_back(text);
    return 0;
  }
  std::mutex mutex;
  std::vector<nlohmann::json> messages;
  std::vector<std::string> raw;
};

IceTransportEnvironment LoopbackEnvironment(const std::string& address) {
  IceTransportEnvironment environment;
  environment.agent.allow_upnp = false;
  // Offering a single address keeps the machine's real interfaces out of the candidates. The
  // lambda holds its own copy of the address, since it is called after this function has returned.
  environment.agent.local_addresses = [address] { return std::vector<std::string>{address}; };
  return environment;
}

// The two roles get mirrored user ids, so a message from "alice" names "bob" as its remote and the
// other way round. With a null sender a transport can still be initialised, which suits tests that
// never signal.
std::shared_ptr<IceTransport> MakeTransport(bool offerer, std::shared_ptr<SignalSender> sender,
                                            IceTransport::StateCallback on_state = {},
                                            IceTransportEnvironment environment = LoopbackEnvironment("127.0.0.1")) {
  return std::make_shared<IceTransport>(std::make_shared<SystemClock>(), offerer, "tx-1", offerer ? "alice" : "bob",
                                        offerer ? "bob" : "alice", std::move(sender), std::move(on_state), nullptr,
                                        std::move(environment));
}

const std::string kFingerprint =
    "AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB";

// Builds the smallest peer description these tests need, with one section each for video, audio
// and data and the same ufrag in all three. Turning off a flag leaves out one of the two things
// SRTP depends on here: the fingerprint with its key layout, or the audio/data capability. Callers
// also use "a=ssrc:11" and "m=data" as places to insert lines, so those texts must stay unique.
std::string PeerDescription(bool fingerprint = true, bool audio_data_srtp = true, const std::string& ufrag = "peer") {
  std::string sdp =
      "m=video 9 UDP/TLS/RTP/SAVPF 96 127 122\n"
      "c=IN IP4 0.0.0.0\n"
      "a=ice-ufrag:" + ufrag + "\n"
      "a=ice-pwd:0123456789abcdefghijkl\n"
      "a=ssrc:11 name:screen\n"
      "m=audio 9 UDP/TLS/RTP/SAVPF 111\n"
      "a=ice-ufrag:" + ufrag + "\n"
      "m=data 9 UDP/TLS/RTP/SAVPF 120\n"
      "a=ice-ufrag:" + ufrag + "\n";
  if (fingerprint) sdp += "a=x-sorvane-srtp-key-layout:rfc5764\r\na=fingerprint:sha-256 " + kFingerprint + "\r\n";
  if (audio_data_srtp) sdp += "a=x-sorvane-audio-data-srtp:1\r\n";
  return sdp;
}

TEST(IceTransportTest, ParametersFollowTheFrameRateAndDataRules) {
  // Each pair is the rate given and the rate kept. 90 and 0 both become 60, while 30, 120, 144 and
  // 160 stay. SetParameters returns 0 in either case, so a caller learns of the change only from
  // settings().
  const std::pair<int32_t, int32_t> cases[] = {{90, 60}, {144, 144}, {160, 160}, {30, 30}, {0, 60}, {120, 120}};
  for (const auto& [given, kept] : cases) {
    auto transport = MakeTransport(true, nullptr);
    IceTransportSettings settings;
    settings.frame_rate = given;
    EXPECT_EQ(transport->SetParameters(settings), 0);
    EXPECT_EQ(transport->settings().frame_rate, kept) << given;
  }
}

// Before InitIceTransmission the media calls return -2 and the control calls -1, and callers can
// tell the two apart. Route 2 is the value before a pair is selected; a connected session has 0
// for direct or 1 for relayed.
TEST(IceTransportTest, NothingIsForwardedBeforeTheSessionExists) {
  auto transport = MakeTransport(true, nullptr);
  const uint8_t byte = 1;
  SorvaneVideoFrame frame{};
  EXPECT_EQ(transport->SendVideoFrame(frame, "screen"), -2);
  EXPECT_EQ(transport->SendDataFrame(&byte, 1, "control"), -2);
  EXPECT_EQ(transport->SendReliableDataFrame(&byte, 1, "control"), -2);
  EXPECT_EQ(transport->UpdateVideoBitrateLimit(1000), -1);
  EXPECT_EQ(transport->SetVideoSendPaused(true), -1);
  EXPECT_EQ(transport->RequestKeyFrame("screen"), -1);
  EXPECT_EQ(transport->SendOffer(), -1);
  EXPECT_EQ(transport->route(), 2);
}

// A send while ICE is not connected is refused and logged with the state
// ICE is in, once for a burst of sends.
TEST(IceTransportTest, SendBeforeReadyLogsTheState) {
  struct Case {
    std::vector<guint> states;
    const char* name;
  };
  // The numbers are libnice component states: 0 disconnected, 1 gathering, 4 ready, 5 failed. The
  // last row passes through ready first, so the log must name the current state and not the first
  // or the best one reached.
  const Case cases[] = {{{}, "disconnected"}, {{1}, "gathering"}, {{1, 4, 5}, "failed"}};
  for (const Case& row : cases) {
    LogCapture log;
    auto transport = MakeTransport(true, nullptr);
    ASSERT_EQ(transport->InitIceTransmission(FreshConfiguration()), 0);
    for (guint state : row.states) transport->OnIceStateChange(1, 1, state);
    const uint8_t byte = 1;
    SorvaneVideoFrame frame{};
    EXPECT_EQ(transport->SendVideoFrame(frame, "screen"), -2) << row.name;
    EXPECT_EQ(transport->SendDataFrame(&byte, 1, "control"), -2) << row.name;
    const std::string expected = std::string("Ice is not connected, state = [") + row.name + "]";
    EXPECT_TRUE(log.WaitFor(expected)) << row.name;
    log.Sync();
    // WaitFor only shows that the line came at least once. Comparing the whole list shows that the
    // video and the data send together logged it exactly once, at error level.
    std::vector<std::string> lines;
    for (const LogCapture::Line& line : log.Lines()) {
      if (!line.text.starts_with("Ice is not connected")) continue;
      EXPECT_EQ(line.level, spdlog::level::err) << line.text;
      lines.push_back(line.text);
    }
    EXPECT_EQ(lines, std::vector<std::string>{expected}) << row.name;
    transport->DestroyIceTransmission();
  }
}

TEST(IceTransportTest, CredentialsExpiringWithinFiveSecondsAreRefused) {
  const int64_t now = NowUnixS();
  struct Case {
    int64_t expires;
    int64_t relay_expires;
    int32_t result;
  };
  // The limit is exact: with now = 1000, an expiry of 1005 is refused and 1006 accepted. The third
  // row has a good configuration but a relay that expires too soon, and that alone refuses the
  // whole call. A relay expiry of 0 means the row has no relay.
  const Case cases[] = {{now + 5, 0, -1}, {now + 6, 0, 0}, {now + 60, now + 5, -1}, {now + 60, now + 60, 0}};
  for (const Case& c : cases) {
    IceTransportEnvironment environment = LoopbackEnvironment("127.0.0.1");
    // The clock is pinned to the same now the rows are built from; with the real clock, a second
    // passing between the two would turn the now + 6 row into a refusal.
    environment.now_unix_s = [now] { return now; };
    auto transport = MakeTransport(true, nullptr, {}, environment);
    IceServerConfiguration config;
    config.expires = c.expires;
    if (c.relay_expires) {
      IceServer relay;
      relay.host = "192.0.2.1";
      relay.relay = true;
      relay.username = "u";
      relay.credential = "p";
      relay.expires = c.relay_expires;
      config.servers.push_back(relay);
    }
    EXPECT_EQ(transport->InitIceTransmission(config), c.result) << c.expires - now;
    // A refused call must leave no agent behind. DestroyIceTransmission below runs for refused
    // rows too, so it has to cope with a transport that never started.
    EXPECT_EQ(transport->agent() != nullptr, c.result == 0);
    transport->DestroyIceTransmission();
  }
}

TEST(IceTransportTest, RemoteCandidatesQueueBeforeTheDescription) {
  auto transport = MakeTransport(false, nullptr);
  const std::string line = "a=candidate:1 1 UDP 2015363327 10.0.0.2 40000 typ host";
  EXPECT_EQ(transport->AddRemoteCandidate(line, "peer"), 0);
  // The same line again is accepted but not queued twice, so the count stays at 1.
  EXPECT_EQ(transport->AddRemoteCandidate(line, "peer"), 0);
  EXPECT_EQ(transport->queued_remote_candidates(), 1u);
  // The end of gathering takes a place in the same queue, which keeps it behind the candidates
  // that came before it.
  EXPECT_EQ(transport->SetRemoteCandidateGatheringDone("peer"), 0);
  EXPECT_EQ(transport->queued_remote_candidates(), 2u);
  // Each port makes a new candidate, so none is dropped as a duplicate: 2 entries plus 254 fill
  // the queue to its limit of 256, and the next candidate is refused with -1 instead of pushing
  // out an older one.
  for (int port = 1; port <= 254; ++port) {
    EXPECT_EQ(transport->AddRemoteCandidate("a=candidate:1 1 UDP 1 10.0.1.1 " + std::to_string(port) + " typ host", ""),
              0);
  }
  EXPECT_EQ(transport->queued_remote_candidates(), 256u);
  EXPECT_EQ(transport->AddRemoteCandidate("a=candidate:1 1 UDP 1 10.0.2.1 9 typ host", ""), -1);
  EXPECT_EQ(transport->AddRemoteCandidate("candidate junk", ""), -1);
}

// An initialised offerer with one video, one audio and two data streams, whose messages end up in
// sender_. Keyboard is added before clipboard, so an offer that lists clipboard first shows that
// labels are sorted. The payload types add 99 to 96 so that the offer's video line has more than
// one codec type to carry.
class IceTransportDescriptionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sender_ = std::make_shared<RecordingSender>();
    transport_ = MakeTransport(true, sender_);
    IceTransportSettings settings;
    settings.video_payload_types = {96, 99};
    ASSERT_EQ(transport_->SetParameters(settings), 0);
    transport_->AddLocalVideoStream("screen");
    transport_->AddLocalAudioStream("mic", 0);
    transport_->AddLocalDataStream("keyboard", true);
    transport_->AddLocalDataStream("clipboard", false);
    ASSERT_EQ(transport_->InitIceTransmission(FreshConfiguration()), 0);
  }
  void TearDown() override { transport_->DestroyIceTransmission(); }

  std::shared_ptr<RecordingSender> sender_;
  std::shared_ptr<IceTransport> transport_;
};

TEST_F(IceTransportDescriptionTest, OfferMessageCarriesTheMediaAndSrtpLines) {
  ASSERT_EQ(transport_->SendOffer(), 0);
  std::lock_guard lock(sender_->mutex);
  ASSERT_EQ(sender_->messages.size(), 1u);
  const nlohmann::json& message = sender_->messages[0];
  EXPECT_EQ(message["type"], "offer");
  EXPECT_EQ(message["transmission_id"], "tx-1");
  EXPECT_EQ(message["user_id"], "alice");
  EXPECT_EQ(message["remote_user_id"], "bob");
  EXPECT_FALSE(message.contains("ufrag"));
  // Keys in ascending order, compact.
  EXPECT_EQ(sender_->raw[0].rfind("{\"remote_user_id\":\"bob\",\"sdp\":", 0), 0u) << sender_->raw[0];
  const std::string sdp = message["sdp"];
  EXPECT_EQ(sdp, transport_->local_description());
  EXPECT_NE(sdp.find(" UDP/TLS/RTP/SAVPF 96 99 127 122\n"), std::string::npos) << sdp;
  EXPECT_NE(sdp.find(" UDP/TLS/RTP/SAVPF 111\n"), std::string::npos);
  EXPECT_NE(sdp.find(" UDP/TLS/RTP/SAVPF 120 121\n"), std::string::npos);
  const size_t clipboard = sdp.find(" name:clipboard\n");
  const size_t keyboard = sdp.find(" name:keyboard\n");
  ASSERT_NE(clipboard, std::string::npos);
  ASSERT_NE(keyboard, std::string::npos);
  EXPECT_LT(clipboard, keyboard);  // sorted by label
  EXPECT_NE(sdp.find(" name:screen\na=ssrc-group:FID "), std::string::npos);
  EXPECT_NE(sdp.find("a=fingerprint:sha-256 "), std::string::npos);
  EXPECT_TRUE(sdp.ends_with("a=x-sorvane-audio-data-srtp:1\r\n"));
  EXPECT_FALSE(transport_->local_ufrag().empty());
  EXPECT_NE(sdp.find("a=ice-ufrag:" + transport_->local_ufrag()), std::string::npos);
}

// All rows run against one transport, so a refusal must leave nothing behind: the remote
// description stays empty and nothing is negotiated, or a later row would start from a different
// state. The third row appends a capability line that PeerDescription has already written. SRTP
// remains enabled at the end, so there is no fall back to plaintext.
TEST_F(IceTransportDescriptionTest, PlaintextPeersAreRefused) {
  ASSERT_EQ(transport_->SendOffer(), 0);
  struct Case {
    std::string remote;
    const char* why;
  };
  const Case cases[] = {
      {PeerDescription(false, true), "no fingerprint"},
      {PeerDescription(true, false), "no audio/data SRTP"},
      {PeerDescription(true, true) + "a=x-sorvane-audio-data-srtp:1\r\n", "duplicate capability"},
      {"m=video 9 X 96\n", "no ufrag"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(transport_->SetRemoteSdp(c.remote), -1) << c.why;
    EXPECT_TRUE(transport_->remote_description().empty()) << c.why;
    EXPECT_EQ(transport_->media_negotiated(), 0) << c.why;
  }
  EXPECT_TRUE(transport_->srtp_enabled());
}

// A direct session's peer that leaves a stream unprotected is refused
// with the error that tells it why; one that protects all is taken.
TEST(IceTransportDirectTest, APeerWithoutSrtpOnEveryStreamFailsTheDirectSessionWithError4) {
  struct Case {
    bool fingerprint, audio_data_srtp;
    std::vector<int32_t> errors;
  };
  // A peer that lacks both protections still produces a single error 4, not one for each missing
  // part. The last row expects no error at all and a result of 0.
  const Case cases[] = {{false, true, {4}}, {true, false, {4}}, {false, false, {4}}, {true, true, {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "fingerprint " << c.fingerprint << ", audio/data " << c.audio_data_srtp);
    // The answerer, given the peer's offer.
    auto transport = MakeTransport(false, std::make_shared<RecordingSender>());
    ASSERT_EQ(transport->SetParameters(IceTransportSettings{}), 0);
    transport->AddLocalVideoStream("screen");
    transport->SetTraversal(TraversalRecord{kDirectTraversalMode, "192.0.2.10", "192.0.2.11"});
    std::vector<int32_t> errors;
    transport->SetDirectErrorCallback([&](int32_t code) { errors.push_back(code); });
    ASSERT_EQ(transport->InitIceTransmission(FreshConfiguration()), 0);
    EXPECT_EQ(transport->SetRemoteSdp(PeerDescription(c.fingerprint, c.audio_data_srtp)), c.errors.empty() ? 0 : -1);
    // Compared straight after SetRemoteSdp, so the callback must have run by the time that call
    // returns.
    EXPECT_EQ(errors, c.errors);
    // The callback holds a reference to errors, which is destroyed before transport at the end of
    // the loop body, so the session is ended while the vector still exists.
    transport->DestroyIceTransmission();
  }
}

TEST_F(IceTransportDescriptionTest, AnswerIsNegotiatedAndQueuedCandidatesFlow) {
  ASSERT_EQ(transport_->SendOffer(), 0);
  EXPECT_EQ(transport_->AddRemoteCandidate("a=candidate:1 1 UDP 2015363327 127.0.0.9 40000 typ host", "peer"), 0);
  // The candidate waits because no remote description is known yet. Accepting the answer below
  // hands it on and brings the count back to 0.
  EXPECT_EQ(transport_->queued_remote_candidates(), 1u);
  std::string answer = PeerDescription();
  const std::string uri(kAbsSendTimeUri);
  // Video remapped to id 5, audio kept at 3.
  answer.insert(answer.find("a=ssrc:11"), "a=extmap:5 " + uri + "\n");
  answer.insert(answer.find("m=data"), "a=extmap:3 " + uri + "\n");
  ASSERT_EQ(transport_->SetRemoteSdp(answer), 0);
  EXPECT_EQ(transport_->queued_remote_candidates(), 0u);
  EXPECT_EQ(transport_->media_negotiated(), 1);
  EXPECT_EQ(transport_->video_payload_type(), 96);
  EXPECT_EQ(transport_->audio_payload_type(), 111);
  EXPECT_EQ(transport_->data_payload_type(), 120);
  // An answer that moves the extension to another id leaves video with the default value, as if it
  // had not been negotiated. Audio kept the id 3 and so has it in both fields.
  EXPECT_EQ(transport_->video_abs_send_time(), AbsSendTimeIds{});
  EXPECT_EQ(transport_->audio_abs_send_time(), (AbsSendTimeIds{3, 3}));
  EXPECT_EQ(transport_->remote_video_streams(), (std::map<std::string, uint32_t>{{"screen", 11}}));
  EXPECT_TRUE(transport_->audio_data_srtp());
  // A re-offer with the same credentials is taken; new credentials are not.
  EXPECT_EQ(transport_->SetRemoteSdp(answer), 0);
  // A different ufrag would mean an ICE restart, and the running session refuses it as a
  // description. A candidate with that ufrag gets 0 instead, because a late one from another
  // generation is no error.
  EXPECT_EQ(transport_->SetRemoteSdp(PeerDescription(true, true, "other")), -1);
  // A candidate of another generation is ignored, not refused.
  EXPECT_EQ(transport_->AddRemoteCandidate("a=candidate:2 1 UDP 1 127.0.0.9 40001 typ host", "other"), 0);
  EXPECT_EQ(transport_->SetRemoteCandidateGatheringDone("peer"), 0);
  // A candidate that arrives after the end of gathering is still taken.
  EXPECT_EQ(transport_->AddRemoteCandidate("a=candidate:3 1 UDP 1 127.0.0.9 40002 typ host", "peer"), 0);
}

TEST_F(IceTransportDescriptionTest, ReadyStatesAndRechecks) {
  std::vector<std::string> states;
  auto transport = MakeTransport(true, nullptr, [&](const std::string& state, const std::string& remote) {
    EXPECT_EQ(remote, "bob");
    states.push_back(state);
  });
  ASSERT_EQ(transport->InitIceTransmission(FreshConfiguration()), 0);
  // Each step is a state and whether the transport then counts as connected. Once ready, going
  // back to connecting (2) or connected (3) is a recheck and keeps the connection up; only
  // disconnected (0) and failed (5) take it down. From gathering (1) it is not up yet.
  const std::pair<guint, bool> steps[] = {{1, false}, {4, true}, {2, true}, {3, true}, {4, true}, {0, false}, {4, true}, {5, false}};
  for (const auto& [state, connected] : steps) {
    transport->OnIceStateChange(1, 1, state);
    EXPECT_EQ(transport->ice_connected(), connected) << state;
    EXPECT_EQ(transport->ice_state(), static_cast<int32_t>(state));
  }
  // The eight steps give eight reports, so a return to "ready" is reported again even though the
  // connection never dropped between the first two.
  const std::vector<std::string> expected{"gathering", "ready", "connecting", "connected",
                                          "ready", "disconnected", "ready", "failed"};
  EXPECT_EQ(states, expected);
  transport->DestroyIceTransmission();
  EXPECT_EQ(states.back(), "closed");
  // A state change that arrives after teardown must neither be reported nor revive the connection,
  // so "closed" stays the last state.
  transport->OnIceStateChange(1, 1, 4);
  EXPECT_EQ(states.back(), "closed");
  EXPECT_FALSE(transport->ice_connected());
  // Datagrams after teardown are not looked at.
  std::vector<uint8_t> packet(40, 0);
  // 0x80 is RTP version 2 and 96 the video payload type, so the bytes look like a video packet
  // that a live session would try to unprotect. Both counters staying at 0 shows that it was
  // dropped before that.
  packet[0] = 0x80;
  packet[1] = 96;
  transport->OnReceiveBuffer(1, 1, packet.size(), reinterpret_cast<gchar*>(packet.data()));
  EXPECT_EQ(transport->demux_counters().dispatched + transport->demux_counters().unprotect_failed, 0u);
}

// Two transports on pinned loopback addresses, signalling through a worker
// thread the way the connection does.
using SignalRouter = testing::SignalWorker;
using testing::StateLog;

using testing::ReceivedData;

// Two transports on 127.0.0.1 and 127.0.0.2 with a picture, a microphone
// and keyboard data each; callbacks are set between construction and Start.
struct LoopbackPair {
  // Each transport needs its sender when it is made, before its peer exists, so the sender gets
  // the address of a weak pointer that is filled in at the end. The pointer is locked only when a
  // message is delivered. Being weak, it also keeps the two transports from holding each other
  // alive. Posting to the router means a message is not delivered inside the call that sent it.
  LoopbackPair() {
    auto route_to = [this](std::weak_ptr<IceTransport>* target) {
      return std::make_shared<CallbackSignalSender>([this, target](const std::string& text) {
        router.Post([target, text] { testing::DeliverSignal(target->lock(), text, true); });
        return 0;
      });
    };
    offerer = MakeTransport(
        true, route_to(&answerer_weak),
        [this](const std::string& state, const std::string&) { offerer_states.Add(state); },
        LoopbackEnvironment("127.0.0.1"));
    answerer = MakeTransport(
        false, route_to(&offerer_weak),
        [this](const std::string& state, const std::string&) { answerer_states.Add(state); },
        LoopbackEnvironment("127.0.0.2"));
    offerer_weak = offerer;
    answerer_weak = answerer;
  }

  // Both sides initialised and the offer sent.
  void Start() {
    // Both sides are initialised before the offer goes out, so the answerer is ready when it
    // arrives. The assertions here return only from Start, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE to stop as well.
    for (auto* transport : {offerer.get(), answerer.get()}) {
      ASSERT_EQ(transport->SetParameters(IceTransportSettings{}), 0);
      transport->AddLocalVideoStream("screen");
      transport->AddLocalAudioStream("mic", 0);
      transport->AddLocalDataStream("keyboard", true);
      ASSERT_EQ(transport->InitIceTransmission(FreshConfiguration()), 0);
    }
    ASSERT_EQ(offerer->SendOffer(), 0);
  }

  // Members are destroyed in reverse order. The transports come last here so that they go first,
  // while the state logs and the router that their callbacks use still exist.
  SignalRouter router;
  StateLog offerer_states;
  StateLog answerer_states;
  std::weak_ptr<IceTransport> offerer_weak;
  std::weak_ptr<IceTransport> answerer_weak;
  std::shared_ptr<IceTransport> offerer;
  std::shared_ptr<IceTransport> answerer;
};

TEST(IceTransportSessionTest, TwoTransportsReachSecureReady) {
  LoopbackPair pair;
  std::shared_ptr<IceTransport>& offerer = pair.offerer;
  std::shared_ptr<IceTransport>& answerer = pair.answerer;
  StateLog& offerer_states = pair.offerer_states;
  StateLog& answerer_states = pair.answerer_states;
  // Written from the transport's callback threads and read by the test thread, hence the atomics
  // and the mutex around the records.
  std::atomic<int> offerer_reports{0};
  std::atomic<int> last_route{-1};
  std::mutex records_mutex;
  std::condition_variable records_cv;
  std::vector<SorvaneNetTrafficStats> records;
  ReceivedData received;
  offerer->SetTrafficStatsCallback([&](const char*, size_t, SorvaneTraversalMode route, const SorvaneNetTrafficStats* stats,
                                       const char*, size_t, void*) {
    last_route = route;
    ++offerer_reports;
    {
      std::lock_guard lock(records_mutex);
      records.push_back(*stats);
    }
    records_cv.notify_all();
  });
  std::mutex route_mutex;
  std::vector<bool> route_changes;
  offerer->SetRouteChangeCallback([&](bool relay) {
    std::lock_guard lock(route_mutex);
    route_changes.push_back(relay);
  });
  IceTransport::MediaCallbacks media;
  media.data = &ReceivedData::OnData;
  media.user_data = &received;
  answerer->SetMediaCallbacks(media);
  ASSERT_NO_FATAL_FAILURE(pair.Start());

  EXPECT_TRUE(offerer_states.WaitFor("secure_ready", 30s)) << ::testing::PrintToString(offerer_states.states());
  EXPECT_TRUE(answerer_states.WaitFor("secure_ready", 30s)) << ::testing::PrintToString(answerer_states.states());
  EXPECT_TRUE(offerer->ice_connected());
  // Two loopback addresses connect directly, so the route is 0, and the first traffic report must
  // have been made by the time "secure_ready" is seen.
  EXPECT_EQ(offerer->route(), 0);
  EXPECT_GE(offerer_reports.load(), 1);
  EXPECT_EQ(last_route.load(), 0);
  EXPECT_TRUE(offerer->audio_data_srtp());
  EXPECT_EQ(offerer->video_payload_type(), 96);
  EXPECT_EQ(answerer->remote_video_streams().count("screen"), 1u);
  ASSERT_TRUE(offerer->controller());
  EXPECT_TRUE(offerer->controller()->srtp_ready());

  // Extended reports give a round trip within two ticks; the record carries
  // the direct route's endpoints and the SRTP state.
  {
    std::unique_lock lock(records_mutex);
    // The predicate also checks records that came before the wait began, so an early one is not
    // missed. A negative rtt_ms means that no round trip has been measured yet.
    const bool measured = records_cv.wait_for(lock, 10s, [&] {
      return std::any_of(records.begin(), records.end(), [](const SorvaneNetTrafficStats& r) {
        return r.rtt_ms >= 0 && r.srtp_ready == 1 && r.local_endpoint[0] != '\0';
      });
    });
    ASSERT_TRUE(measured) << records.size() << " records";
    const auto it = std::find_if(records.begin(), records.end(), [](const SorvaneNetTrafficStats& r) {
      return r.rtt_ms >= 0 && r.srtp_ready == 1;
    });
    EXPECT_LT(it->rtt_ms, 500.0);
    EXPECT_EQ(std::string(it->local_endpoint).rfind("127.0.0.1:", 0), 0u) << it->local_endpoint;
    EXPECT_EQ(std::string(it->remote_endpoint).rfind("127.0.0.2:", 0), 0u) << it->remote_endpoint;
    EXPECT_EQ(it->relay_transport[0], '\0');
  }

  // Unprotected RTCP counts only from the selected pair's remote address: a
  // receiver report with any other source (another port of the same host,
  // another host) is dropped before it is parsed.
  {
    NiceCandidate* local = nullptr;
    NiceCandidate* remote = nullptr;
    NiceAgent* nice = offerer->agent()->nice_agent();
    ASSERT_TRUE(nice_agent_get_selected_pair(nice, offerer->agent()->stream_id(), 1, &local, &remote) && remote);
    // The address is copied out because the candidate belongs to the agent. The two altered
    // addresses each differ from it in one part, port or host, so a filter that compares only one
    // of them fails a row.
    const NiceAddress selected = remote->addr;
    NiceAddress other_port = selected;
    nice_address_set_port(&other_port, nice_address_get_port(&selected) + 1);
    NiceAddress other_host;
    ASSERT_TRUE(nice_address_set_from_string(&other_host, "127.0.0.3"));
    nice_address_set_port(&other_host, nice_address_get_port(&selected));
    struct Case {
      const char* name;
      const NiceAddress* from;
      bool accepted;
    } cases[] = {{"selected remote", &selected, true},
                 {"same host, other port", &other_port, false},
                 {"other host, same port", &other_host, false}};
    for (const Case& row : cases) {
      // The length field 1 counts 32-bit words after the first, giving (1 + 1) * 4 = 8 bytes, the
      // size of the array. The last four bytes are the sender's SSRC.
      uint8_t report[8] = {0x80, 201, 0x00, 0x01, 0x12, 0x34, 0x56, 0x78};  // receiver report, no blocks
      std::promise<std::pair<uint64_t, uint64_t>> counted;  // RTCP parsed, foreign RTCP dropped
      // The live session receives RTCP of its own, so each row takes the difference of the
      // counters around its one packet, all within a single callback on the agent's side. Each
      // packet must move exactly one of the two counters.
      offerer->agent()->DispatchIceCallback([&] {
        const uint64_t before = offerer->demux_counters().rtcp;
        const uint64_t dropped = offerer->foreign_rtcp_dropped();
        offerer->OnReceiveBuffer(1, 1, sizeof report, reinterpret_cast<gchar*>(report), row.from);
        counted.set_value({offerer->demux_counters().rtcp - before, offerer->foreign_rtcp_dropped() - dropped});
      });
      auto result = counted.get_future();
      ASSERT_EQ(result.wait_for(5s), std::future_status::ready) << row.name;
      const auto [parsed, dropped] = result.get();
      EXPECT_EQ(parsed, row.accepted ? 1u : 0u) << row.name;
      EXPECT_EQ(dropped, row.accepted ? 0u : 1u) << row.name;
    }
  }

  // Keyboard data crosses encrypted.
  const std::string text = "key-press";
  EXPECT_GE(offerer->SendReliableDataFrame(reinterpret_cast<const uint8_t*>(text.data()), text.size(), "keyboard"), 0);
  EXPECT_TRUE(received.WaitFor("keyboard", text, 10s));

  // A fall to disconnected and back to ready: DTLS does not run again, the
  // verified session's keys bring SRTP back and data flows once more.
  offerer->OnIceStateChange(1, 1, 0);
  EXPECT_FALSE(offerer->ice_connected());
  EXPECT_EQ(offerer->SendReliableDataFrame(reinterpret_cast<const uint8_t*>(text.data()), text.size(), "keyboard"), -2);
  offerer->OnIceStateChange(1, 1, 4);
  EXPECT_TRUE(offerer->ice_connected());
  // Checked right after the state change returns: SRTP must be ready by then, with no new
  // handshake to wait for.
  EXPECT_TRUE(offerer->controller()->srtp_ready());
  // A new text, because the first one is already in received and would satisfy the wait without
  // anything having crossed again.
  const std::string again = "key-release";
  EXPECT_GE(offerer->SendReliableDataFrame(reinterpret_cast<const uint8_t*>(again.data()), again.size(), "keyboard"),
            0);
  EXPECT_TRUE(received.WaitFor("keyboard", again, 10s));
  {
    std::lock_guard lock(route_mutex);
    // One report for the whole session, with relay false: losing the connection and regaining it
    // on the same route does not count as a route change.
    EXPECT_EQ(route_changes, std::vector<bool>{false});
  }

  offerer->DestroyIceTransmission();
  answerer->DestroyIceTransmission();
  EXPECT_TRUE(offerer_states.WaitFor("closed", 1s));
}

// What one side's application receives, counted; anything that arrives once
// its teardown has returned counts as late.
struct ReceivingSide {
  std::atomic<bool> torn_down{false};
  std::atomic<int> frames{0};
  std::atomic<int> audio{0};
  std::atomic<int> data{0};
  std::atomic<int> traffic{0};
  std::atomic<int> late{0};

  // Sorts each callback by whether teardown has finished. Callbacks come from several threads, so
  // the flag and the counters are atomic.
  void Count(std::atomic<int>& counter) {
    if (torn_down.load()) {
      ++late;
    } else {
      ++counter;
    }
  }
  // The media callbacks are plain function pointers and cannot capture anything, so the object
  // travels as user_data and is cast back here.
  static void OnFrame(const SorvaneDecodedVideoFrame*, const char*, size_t, const char*, size_t, void* user_data) {
    auto* self = static_cast<ReceivingSide*>(user_data);
    self->Count(self->frames);
  }
  static void OnAudio(const char*, size_t, const char*, size_t, const char*, size_t, void* user_data) {
    auto* self = static_cast<ReceivingSide*>(user_data);
    self->Count(self->audio);
  }
  static void OnData(const char*, size_t, const char*, size_t, const char*, size_t, void* user_data) {
    auto* self = static_cast<ReceivingSide*>(user_data);
    self->Count(self->data);
  }
  // The transport keeps a raw pointer to this object in its callbacks, so the object must outlive
  // every callback the transport can still make.
  void Attach(IceTransport& transport) {
    IceTransport::MediaCallbacks media;
    media.video_frame = &OnFrame;
    media.audio_frame = &OnAudio;
    media.data = &OnData;
    media.user_data = this;
    transport.SetMediaCallbacks(media);
    transport.SetTrafficStatsCallback(
        [this](const char*, size_t, SorvaneTraversalMode, const SorvaneNetTrafficStats*, const char*, size_t, void*) {
          Count(traffic);
        });
  }
  // The minimums ensure that all three kinds of media are really running, and not just started,
  // before teardown is tested.
  bool Flowing() const { return frames.load() >= 10 && audio.load() >= 50 && data.load() >= 3; }
};

// Pictures, audio and data flow both ways when each side is torn down: the
// teardown returns within two seconds, and no callback of that side comes
// afterwards while the application goes on calling the send functions.
TEST(IceTransportSessionTest, TeardownUnderTrafficBothWaysIsQuickAndSilent) {
  LoopbackPair pair;
  ReceivingSide offerer_side;
  ReceivingSide answerer_side;
  offerer_side.Attach(*pair.offerer);
  answerer_side.Attach(*pair.answerer);
  ASSERT_NO_FATAL_FAILURE(pair.Start());
  ASSERT_TRUE(pair.offerer_states.WaitFor("secure_ready", 30s));
  ASSERT_TRUE(pair.answerer_states.WaitFor("secure_ready", 30s));
  testing::SendingThread offerer_sender(pair.offerer);
  testing::SendingThread answerer_sender(pair.answerer);
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // The loop ends on success or at the deadline without telling which; the assertions after it do,
  // and print the counts of the side that fell short.
  while (!(offerer_side.Flowing() && answerer_side.Flowing()) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  for (const ReceivingSide* side : {&offerer_side, &answerer_side}) {
    ASSERT_TRUE(side->Flowing()) << side->frames << " frames, " << side->audio << " audio, " << side->data
                                 << " data";
  }

  // The answerer first, while the offerer still sends to it; then the offerer.
  for (auto [transport, side] : {std::pair{pair.answerer.get(), &answerer_side},
                                 std::pair{pair.offerer.get(), &offerer_side}}) {
    const auto start = std::chrono::steady_clock::now();
    transport->DestroyIceTransmission();
    // Set only after the teardown has returned, because callbacks that run while it is still in
    // progress are allowed and must not count as late.
    side->torn_down = true;
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_LT(took, 2s);
    std::printf("teardown %lld ms after %d frames, %d audio, %d data received\n", static_cast<long long>(took.count()),
                side->frames.load(), side->audio.load(), side->data.load());
  }
  // Taken once both sides are closed, so that any state reported later shows up as a difference at
  // the end.
  const size_t states_after = pair.offerer_states.states().size() + pair.answerer_states.states().size();
  EXPECT_EQ(pair.offerer_states.states().back(), "closed");
  EXPECT_EQ(pair.answerer_states.states().back(), "closed");
  // Half a second more of sending into both torn-down sessions.
  offerer_sender.Finish(50);
  answerer_sender.Finish(50);
  // The late counts and state totals are read only after the senders have finished and these
  // references are gone, so a callback set off by a late send or by the release is caught too.
  pair.offerer.reset();
  pair.answerer.reset();
  EXPECT_EQ(offerer_side.late.load(), 0);
  EXPECT_EQ(answerer_side.late.load(), 0);
  EXPECT_EQ(pair.offerer_states.states().size() + pair.answerer_states.states().size(), states_after);
}

}  // namespace
}  // namespace sorvane
