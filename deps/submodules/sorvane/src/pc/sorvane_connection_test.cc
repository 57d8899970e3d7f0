/*
 * Drives SorvaneConnection objects by hand through their two inputs, signalling work
 * (ProcessIceWorkMsg) and ICE state names (OnIceStateChange), over fake transports and a fixed
 * clock. Results are read from the status numbers gathered by on_status, the call log of the
 * newest fake transport and the connection's observers. A state can be fed in without a transport
 * having been made, which lets the state tables run without signalling. The numbers pair with
 * states as 0 connecting, 1 connected, 2 gathering, 3 disconnected, 4 failed and 5 closed.
 */
#include "pc/sorvane_connection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "media/video/hardware_video_codecs.h"
#include "pc/testing/fake_ice_transport.h"

namespace sorvane {
namespace {

using ::testing::ElementsAre;
using testing::FakeIceTransport;
using testing::FakeIceTransportFactory;

// In seconds, the unit of the configuration expiries below. The fixture's clock multiplies it by
// 10^9 to give nanoseconds, and 1.8e18 still fits in int64_t.
constexpr int64_t kNowS = 1'800'000'000;

// GoogleTest builds a new fixture for each test, so the factory and the status list start empty.
// Loops over rows inside one test share them and clear statuses_ themselves.
class SorvaneConnectionTest : public ::testing::Test {
 protected:
  // Fills in only the ids the caller left empty, except the local user, which becomes "alice" in
  // each case. The defaults "t1" and "bob" match those in Work(), so its messages are addressed to
  // this connection.
  std::shared_ptr<SorvaneConnection> Make(ConnectionInfo info = {}, MediaStreamIds streams = {},
                                          CodecSupport codecs = DefaultCodecSupport()) {
    if (info.transmission_id.empty()) info.transmission_id = "t1";
    if (info.remote_user_id.empty()) info.remote_user_id = "bob";
    info.local_user_id = "alice";
    // The default expiry lies 600 s ahead, far beyond the 5 s margin, so credentials play no part
    // unless a test passes its own. A direct session is left without a configuration.
    if (!info.ice_configuration && info.direct_mode == 0) {
      info.ice_configuration = IceServerConfiguration{"id", kNowS + 600, {}};
    }
    ConnectionCallbacks callbacks = callbacks_;
    // Captures the fixture, so a connection must not report after the test object is gone.
    // Connections made in the same test append to the same list.
    callbacks.on_status = [this](int32_t s) {
      std::lock_guard lock(mutex_);
      statuses_.push_back(s);
    };
    auto c = std::make_shared<SorvaneConnection>(clock_, sender_, info, streams, callbacks,
                                                 factory_, codecs);
    c->Init();
    return c;
  }
  // Fills the same fields whatever the kind, so a test changes just the one it is about.
  IceWorkMsg Work(int32_t kind, std::string candidate = "") {
    IceWorkMsg m;
    m.kind = kind;
    m.transmission_id = "t1";
    m.remote_user_id = "bob";
    m.sdp = "v=0";
    m.candidate = std::move(candidate);
    m.ufrag = "uf";
    return m;
  }
  // Returns a copy taken under the lock, so assertions run without holding it.
  std::vector<int32_t> Statuses() {
    std::lock_guard lock(mutex_);
    return statuses_;
  }
  // Needs at least one transport to have been made; with several connections it returns the newest
  // transport of any of them.
  std::shared_ptr<FakeIceTransport> Last() { return factory_->Created().back(); }

  // Wall clock fixed at kNowS.
  std::shared_ptr<SystemClock> clock_ = std::make_shared<SystemClock>(
      [] { return int64_t{1}; }, [] { return kNowS * 1'000'000'000; });
  std::shared_ptr<SignalSender> sender_ =
      std::make_shared<CallbackSignalSender>([](const std::string&) { return 0; });
  // Shared by the connections of a test, so Created() counts transports across them.
  std::shared_ptr<FakeIceTransportFactory> factory_ = std::make_shared<FakeIceTransportFactory>();
  ConnectionCallbacks callbacks_;
  std::mutex mutex_;
  std::vector<int32_t> statuses_;
};

// Init makes no transport, only signalling work does, so each media call must fail with -1 instead
// of reaching for one. Destroy still returns 0 with nothing to tear down.
TEST_F(SorvaneConnectionTest, MediaOperationsWithoutTransport) {
  auto c = Make();
  SorvaneVideoFrame video{};
  SorvaneAudioFrame audio{};
  const uint8_t data[1] = {1};
  EXPECT_EQ(c->SendVideoFrame(video, "v"), -1);
  EXPECT_EQ(c->RequestKeyFrame(""), -1);
  EXPECT_EQ(c->RequestKeyFrames(), -1);
  EXPECT_EQ(c->UpdateVideoBitrateLimit(1), -1);
  EXPECT_EQ(c->SetVideoSendPaused(true), -1);
  EXPECT_EQ(c->SetAudioSendPaused(true), -1);
  EXPECT_EQ(c->UpdateVideoResolution(2, 2), -1);
  EXPECT_EQ(c->UpdateVideoSettings(SORVANE_VIDEO_QUALITY_HIGH, 60, SORVANE_DEGRADATION_BALANCED), -1);
  EXPECT_EQ(c->SendAudioFrame(audio, "a"), -1);
  EXPECT_EQ(c->SendDataFrame(data, 1, "d"), -1);
  EXPECT_EQ(c->SendReliableDataFrame(data, 1, "d"), -1);
  EXPECT_EQ(c->Destroy(), 0);
}

TEST_F(SorvaneConnectionTest, IceStateTable) {
  struct Row {
    const char* state;
    std::vector<int32_t> statuses;
    bool connected;
  };
  // Plain "ready" reports nothing here because the default session still waits for keys. Names are
  // matched by exact case: "Ready" is an unknown state and gives no status.
  const Row rows[] = {
      {"connecting", {0}, false}, {"gathering", {2}, false},    {"connected", {}, false},
      {"ready", {}, false},       {"secure_ready", {1}, true},  {"disconnected", {3}, false},
      {"closed", {5}, false},     {"failed", {4}, false},       {"Ready", {}, false},
  };
  for (const auto& row : rows) {
    statuses_.clear();
    // A new connection for each row, since the connected, secure and reported flags persist
    // between state changes and would let one row affect the next.
    auto c = Make();
    c->OnIceStateChange(row.state, "bob");
    EXPECT_EQ(Statuses(), row.statuses) << row.state;
    EXPECT_EQ(c->connected(), row.connected) << row.state;
  }
}

TEST_F(SorvaneConnectionTest, ConnectedWaitsForKeysAndAReturningPairKeepsThem) {
  struct Row {
    const char* name;
    bool direct;
    bool srtp;
    std::vector<int32_t> after_ready;  // statuses after the first plain "ready"
  };
  const Row rows[] = {
      {"signalled, SRTP on", false, true, {}},
      {"direct, SRTP on", true, true, {}},
      {"signalled, SRTP off", false, false, {1}},
  };
  for (const Row& row : rows) {
    statuses_.clear();
    ConnectionInfo info;
    info.direct_mode = row.direct ? 1 : 0;
    info.enable_srtp = row.srtp;
    auto c = Make(info);
    c->OnIceStateChange("ready", "bob");
    EXPECT_EQ(Statuses(), row.after_ready) << row.name;
    // Without SRTP there are no keys to wait for, and the first "ready" has already given status
    // 1.
    if (row.srtp) {
      c->OnIceStateChange("secure_ready", "bob");
      EXPECT_THAT(Statuses(), ElementsAre(1)) << row.name;
    }
    statuses_.clear();
    // The keys outlive the disconnect, so plain "ready" is now enough even with SRTP on: 3 for the
    // loss, then 1 for the return.
    c->OnIceStateChange("disconnected", "bob");
    c->OnIceStateChange("ready", "bob");
    EXPECT_THAT(Statuses(), ElementsAre(3, 1)) << row.name;
    EXPECT_TRUE(c->connected()) << row.name;
  }
}

// A peer with two addresses re-checks its pairs after the first one is
// ready: the component falls back to connecting or connected and returns to
// ready. The application hears "connected" once per connected period.
TEST_F(SorvaneConnectionTest, ConnectedIsReportedOncePerConnectedPeriod) {
  struct Row {
    const char* name;
    bool srtp;
    std::vector<const char*> states;
    std::vector<int32_t> statuses;
  };
  // In the first row "connecting" gives 0, "connected" and "ready" give nothing without keys, and
  // "secure_ready" gives 1; the later "connecting" is swallowed because the connected period is
  // still open. After "disconnected" the same state gives 0 again. An unknown state reports
  // nothing itself but ends the period, so the last row sees 1 twice.
  const Row rows[] = {
      {"re-check after keys", true,
       {"connecting", "connected", "ready", "secure_ready", "connected", "ready", "connecting", "ready"},
       {0, 1}},
      {"ready twice before keys", true, {"connecting", "ready", "connected", "ready", "secure_ready", "ready"}, {0, 1}},
      {"keys before the component is ready", true, {"gathering", "connecting", "connected", "secure_ready", "ready"},
       {2, 0, 1}},
      {"without SRTP", false, {"gathering", "connecting", "ready", "connected", "ready", "gathering", "ready"},
       {2, 0, 1}},
      {"disconnect ends the period", true,
       {"ready", "secure_ready", "ready", "disconnected", "connecting", "ready", "connected", "ready"},
       {1, 3, 0, 1}},
      {"failed ends the period", false, {"ready", "failed", "ready", "ready"}, {1, 4, 1}},
      {"unknown state ends the period", false, {"ready", "Ready", "ready"}, {1, 1}},
  };
  for (const Row& row : rows) {
    statuses_.clear();
    ConnectionInfo info;
    info.enable_srtp = row.srtp;
    auto c = Make(info);
    for (const char* state : row.states) c->OnIceStateChange(state, "bob");
    EXPECT_EQ(Statuses(), row.statuses) << row.name;
    EXPECT_TRUE(c->connected()) << row.name;
  }
}

// A new transport starts without keys: its plain "ready" is not yet
// "connected", though the previous transport had verified its peer.
TEST_F(SorvaneConnectionTest, NewTransportWaitsForItsOwnKeys) {
  ConnectionInfo info;
  info.enable_srtp = true;
  auto c = Make(info);
  c->ProcessIceWorkMsg(Work(IceWorkMsg::kRemoteJoined));
  c->OnIceStateChange("secure_ready", "bob");
  EXPECT_THAT(Statuses(), ElementsAre(1));
  // The second join replaces the transport and must reset the secure flag. If the flag survived,
  // the plain "ready" below would report 1, as it does after a mere disconnect.
  c->ProcessIceWorkMsg(Work(IceWorkMsg::kRemoteJoined));
  statuses_.clear();
  c->OnIceStateChange("ready", "bob");
  EXPECT_TRUE(Statuses().empty());
  EXPECT_FALSE(c->connected());
  c->OnIceStateChange("secure_ready", "bob");
  EXPECT_THAT(Statuses(), ElementsAre(1));
}

// A disconnect is not final, so the transport stays in use and the frame is accepted. "closed"
// ends that, and sending fails as it does with no transport.
TEST_F(SorvaneConnectionTest, DisconnectedKeepsSendingClosedStops) {
  auto c = Make();
  c->ProcessIceWorkMsg(Work(IceWorkMsg::kRemoteJoined));
  SorvaneAudioFrame audio{};
  c->OnIceStateChange("secure_ready", "bob");
  c->OnIceStateChange("disconnected", "bob");
  EXPECT_EQ(c->SendAudioFrame(audio, "a"), 0);
  c->OnIceStateChange("closed", "bob");
  EXPECT_EQ(c->SendAudioFrame(audio, "a"), -1);
}

// Only "secure_ready" may connect a direct session, and Make gives this one no ICE configuration,
// so the states must be handled without it.
TEST_F(SorvaneConnectionTest, DirectSessionIgnoresPlainReady) {
  ConnectionInfo info;
  info.direct_mode = 1;
  auto c = Make(info);
  c->OnIceStateChange("ready", "bob");
  EXPECT_TRUE(Statuses().empty());
  EXPECT_FALSE(c->connected());
  c->OnIceStateChange("secure_ready", "bob");
  EXPECT_THAT(Statuses(), ElementsAre(1));
}

TEST_F(SorvaneConnectionTest, TrickleDecidesOfferOrGathering) {
  ConnectionInfo info;
  MediaStreamIds streams;
  streams.video_labels = {"screen"};
  // Declared as b, a but expected as a, b: data streams are added in label order, after the video.
  // All streams must be in place before SendOffer, since the offer describes them.
  streams.data_streams = {{"b", false}, {"a", true}};
  auto c = Make(info, streams);
  c->ProcessIceWorkMsg(Work(IceWorkMsg::kRemoteJoined));
  EXPECT_THAT(Last()->Calls(), ElementsAre("SetParameters", "InitIceTransmission", "video:screen",
                                           "data:a:reliable", "data:b", "SendOffer"));
  // Without trickle the offer cannot go out yet, as it has to carry the candidates, so gathering
  // starts first and SendOffer is absent from the log.
  info.trickle_ice = false;
  auto quiet = Make(info);
  quiet->ProcessIceWorkMsg(Work(IceWorkMsg::kRemoteJoined));
  EXPECT_THAT(Last()->Calls(),
              ElementsAre("SetParameters", "InitIceTransmission", "GatherCandidates"));
}

TEST_F(SorvaneConnectionTest, OwnJoinMakesNoTransport) {
  auto c = Make();
  IceWorkMsg own = Work(IceWorkMsg::kRemoteJoined);
  ConnectionInfo info;
  // The connection's remote user is also set to "alice", so the message matches its peer and only
  // the comparison with the local user can reject it.
  info.remote_user_id = "alice";
  auto self = Make(info);
  own.remote_user_id = "alice";
  self->ProcessIceWorkMsg(own);
  EXPECT_TRUE(factory_->Created().empty());
}

TEST_F(SorvaneConnectionTest, CandidatesQueueBeforeTheOfferAndFlushBeforeTheAnswer) {
  auto c = Make();
  // Ports 1000 to 1256 make 257 distinct candidates, one more than kMaxQueuedCandidates, so the
  // count must stop at 256.
  for (int i = 0; i < 257; ++i) {
    c->ProcessIceWorkMsg(Work(IceWorkMsg::kRemoteCandidate,
                              "candidate:1 1 udp 1 192.0.2.1 " + std::to_string(1000 + i) +
                                  " typ host"));
  }
  EXPECT_EQ(c->QueuedCandidateCount(), 256u);
  c->ProcessIceWorkMsg(Work(IceWorkMsg::kRemoteCandidate, "candidate:1 1 udp 1 192.0.2.1 1000 typ host"));
  EXPECT_EQ(c->QueuedCandidateCount(), 256u) << "duplicate dropped";
  // The offer makes the answerer's transport, which gives the queued candidates somewhere to go.
  c->ProcessIceWorkMsg(Work(IceWorkMsg::kRemoteOffer));
  EXPECT_EQ(c->QueuedCandidateCount(), 0u);
  auto calls = Last()->Calls();
  // The remote description comes first because candidates belong to the session it describes. The
  // queued text gains an "a=" prefix on its way to the transport.
  const auto sdp = std::find(calls.begin(), calls.end(), "SetRemoteSdp:v=0");
  const auto first = std::find(calls.begin(), calls.end(),
                               "AddRemoteCandidate:a=candidate:1 1 udp 1 192.0.2.1 1000 typ host");
  const auto answer = std::find(calls.begin(), calls.end(), "SendAnswer");
  // Once this candidate is known to be found, sdp < first also proves that the description was
  // found, because a missing one would equal end().
  ASSERT_NE(first, calls.end());
  EXPECT_LT(sdp, first);
  EXPECT_LT(first, answer);
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                          [](const std::string& s) { return s.rfind("AddRemoteCandidate", 0) == 0; }),
            256);
}

TEST_F(SorvaneConnectionTest, ExpiryMarginAndOtherConnections) {
  ConnectionInfo info;
  // Exactly kExpiryMarginS ahead is already too short: the join makes no transport and reports 4.
  // One second more, as below, is accepted.
  info.ice_configuration = IceServerConfiguration{"id", kNowS + 5, {}};
  auto c = Make(info);
  c->ProcessIceWorkMsg(Work(IceWorkMsg::kRemoteJoined));
  EXPECT_TRUE(factory_->Created().empty());
  EXPECT_THAT(Statuses(), ElementsAre(4));

  info.ice_configuration = IceServerConfiguration{"id", kNowS + 6, {}};
  info.ice_configuration->servers.push_back(IceServer{"stun.test", 3478, false, false, "", "", 0});
  auto fresh = Make(info);
  fresh->ProcessIceWorkMsg(Work(IceWorkMsg::kRemoteJoined));
  EXPECT_EQ(factory_->Created().size(), 1u) << "a STUN server's expiry is not checked";

  // Same peer but another transmission, so the message is ignored and the count stays at 1.
  IceWorkMsg other = Work(IceWorkMsg::kRemoteJoined);
  other.transmission_id = "t2";
  fresh->ProcessIceWorkMsg(other);
  EXPECT_EQ(factory_->Created().size(), 1u);
  // With trickle on, the offerer starts gathering when the answer arrives, not when it sends the
  // offer.
  fresh->ProcessIceWorkMsg(Work(IceWorkMsg::kRemoteAnswer));
  EXPECT_THAT(Last()->Calls(), ::testing::Contains("GatherCandidates"));
}

TEST_F(SorvaneConnectionTest, FailedInitDropsTransportAndReportsFailed) {
  factory_->init_result = 1;
  auto c = Make();
  // Queued beforehand so that the empty queue checked below shows that the failure discarded it.
  c->ProcessIceWorkMsg(Work(IceWorkMsg::kRemoteCandidate, "candidate:1 1 udp 1 192.0.2.1 9 typ host"));
  c->ProcessIceWorkMsg(Work(IceWorkMsg::kRemoteJoined));
  EXPECT_THAT(Statuses(), ElementsAre(4));
  EXPECT_EQ(c->QueuedCandidateCount(), 0u);
  EXPECT_EQ(c->RequestKeyFrames(), -1) << "no transport kept";
}

TEST_F(SorvaneConnectionTest, SecondJoinStartsOver) {
  auto c = Make();
  c->ProcessIceWorkMsg(Work(IceWorkMsg::kRemoteJoined));
  c->OnIceStateChange("ready", "bob");
  // Taken before the second join, after which Last() returns the replacement.
  auto first = Last();
  c->ProcessIceWorkMsg(Work(IceWorkMsg::kRemoteJoined));
  EXPECT_THAT(first->Calls(), ::testing::Contains("DestroyIceTransmission"));
  EXPECT_FALSE(c->connected());
  EXPECT_EQ(factory_->Created().size(), 2u);
}

TEST_F(SorvaneConnectionTest, PayloadTypeTable) {
  auto h265 = CodecSupport{[](int) { return true; }, [](int) { return true; }};
  struct Row {
    const char* name;
    uint8_t codec;
    bool hardware;
    bool labels;
    CodecSupport codecs;
    std::vector<int32_t> types;
    int32_t preferred;
  };
  // Type 101 needs codec 2 together with hardware acceleration, a video label and H.265 support.
  // If one is absent, codec 2 falls back to 96 and 99 with 96 preferred. Codec 1 offers the same
  // two but prefers 99, and codec 3 offers 96 alone.
  const Row rows[] = {
      {"codec 3", 3, true, true, h265, {96}, 96},
      {"codec 1", 1, false, true, h265, {96, 99}, 99},
      {"codec 2 with H.265", 2, true, true, h265, {96, 99, 101}, 101},
      {"codec 2 without hardware", 2, false, true, h265, {96, 99}, 96},
      {"codec 2 without encoder", 2, true, true, DefaultCodecSupport(), {96, 99}, 96},
      {"codec 2 without video", 2, true, false, h265, {96, 99}, 96},
  };
  for (const auto& row : rows) {
    ConnectionInfo info;
    info.video_codec = row.codec;
    info.hardware_acceleration = row.hardware;
    MediaStreamIds streams;
    if (row.labels) streams.video_labels = {"screen"};
    auto c = Make(info, streams, row.codecs);
    EXPECT_EQ(c->video_payload_types(), row.types) << row.name;
    EXPECT_EQ(c->preferred_video_payload_type(), row.preferred) << row.name;
  }

  // The default answer is the platform's hardware codecs': with an H.265
  // encoder and decoder installed, H.265 is offered and preferred.
  struct HevcHardware : HardwareVideoCodecs {
    bool IsHevcEncoderAvailable() override { return true; }
    bool IsDecodeSupported(uint32_t) override { return true; }
    // Payload types depend on the two availability answers alone, so no codec has to exist.
    std::unique_ptr<MediaCodec> MakeEncoder(std::shared_ptr<SystemClock>, VideoCodecType) override { return nullptr; }
    std::unique_ptr<MediaCodec> MakeDecoder(std::shared_ptr<SystemClock>, VideoCodecType, bool) override {
      return nullptr;
    }
  } hevc;
  // Installed after the table, whose "without encoder" row expects the default support to lack
  // H.265. Declared after hevc so that it is destroyed first, while the object it points to is
  // still alive.
  ScopedHardwareVideoCodecs installed(&hevc);
  ConnectionInfo info;
  info.video_codec = 2;
  info.hardware_acceleration = true;
  MediaStreamIds streams;
  streams.video_labels = {"screen"};
  auto c = Make(info, streams, DefaultCodecSupport());
  EXPECT_EQ(c->video_payload_types(), (std::vector<int32_t>{96, 99, 101}));
  EXPECT_EQ(c->preferred_video_payload_type(), 101);
}

}  // namespace
}  // namespace sorvane
