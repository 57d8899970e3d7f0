#include "pc/data_channel_connection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/testing/log_capture.h"
#include "datachannel/testing/peer_pair.h"
#include "pc/browser_data_channels.h"
#include "pc/connection_status.h"
#include "pc/ice_worker.h"
#include "testing/wait_until.h"

namespace sorvane {
namespace {

using brennvale::testing::WaitUntil;
using nlohmann::json;
using rtc::impl::testing::LoopbackConfiguration;
using std::chrono::milliseconds;

constexpr milliseconds kWait{15000};
constexpr char kTransmission[] = "t-1";
constexpr char kBrowserUser[] = "web-1";
constexpr char kVideoLabel[] = "screen";

IceServer Relay(const std::string& host, bool tcp, int64_t expires) {
  IceServer server;
  server.host = host;
  server.relay = true;
  server.tcp = tcp;
  server.username = "user";
  server.credential = "secret";
  server.expires = expires;
  return server;
}

ConnectionInfo FreshInfo() {
  ConnectionInfo info;
  info.transmission_id = kTransmission;
  info.local_user_id = "host";
  info.remote_user_id = kBrowserUser;
  IceServerConfiguration ice;
  ice.id = "test";
  ice.expires = CurrentUnixSeconds() + 3600;
  info.ice_configuration = ice;
  return info;
}

// Every SSRC the SDP announces.
std::vector<uint32_t> OfferedSsrcs(const std::string& sdp) {
  std::vector<uint32_t> ssrcs;
  for (size_t at = sdp.find("a=ssrc:"); at != std::string::npos; at = sdp.find("a=ssrc:", at + 1)) {
    const uint32_t ssrc = std::stoul(sdp.substr(at + 7));
    if (std::find(ssrcs.begin(), ssrcs.end(), ssrc) == ssrcs.end()) ssrcs.push_back(ssrc);
  }
  return ssrcs;
}

uint32_t RtpSsrc(const rtc::Message& packet) {
  uint32_t ssrc = 0;
  for (size_t i = 8; i < 12; ++i) ssrc = ssrc << 8 | std::to_integer<uint32_t>(packet[i]);
  return ssrc;
}

// What the connection handed to the application.
struct Reports {
  static void OnData(const char* data, size_t size, const char* user, size_t user_size, const char* label,
                     size_t label_size, void* self) {
    auto* reports = static_cast<Reports*>(self);
    std::lock_guard lock(reports->mutex);
    reports->data.push_back({std::string(user, user_size), std::string(label, label_size), std::string(data, size)});
  }
  void AddStatus(int32_t status) {
    std::lock_guard lock(mutex);
    statuses.push_back(status);
  }
  std::vector<int32_t> Statuses() {
    std::lock_guard lock(mutex);
    return statuses;
  }
  size_t Count() {
    std::lock_guard lock(mutex);
    return statuses.size() + data.size();
  }
  bool WaitStatus(int32_t status) {
    return WaitUntil(kWait, [&] {
      std::lock_guard lock(mutex);
      return std::find(statuses.begin(), statuses.end(), status) != statuses.end();
    });
  }

  struct Delivery {
    std::string user;
    std::string label;
    std::string text;
  };
  std::mutex mutex;
  std::vector<int32_t> statuses;
  std::vector<Delivery> data;
};

// The browser end: a WebRTC peer of our layer that answers the host's offer
// with a receiving video track, or offers itself with its own "data-stream"
// channel, and trickles candidates back as the signalling service would.
class BrowserEnd {
 public:
  using Post = std::function<void(IceWorkMsg)>;

  explicit BrowserEnd(Post post) : post_(std::move(post)) {
    pc->onLocalCandidate([this](rtc::Candidate candidate) {
      IceWorkMsg msg = Addressed(IceWorkMsg::kRemoteCandidateWithMid);
      msg.mid_candidate = candidate.candidate();
      msg.mid = candidate.mid();
      if (auto local = pc->localDescription()) msg.ufrag = local->iceUfrag().value_or("");
      post_(std::move(msg));
    });
    pc->onDataChannel([this](std::shared_ptr<rtc::DataChannel> channel) {
      std::lock_guard lock(mutex);
      channels.push_back(std::move(channel));
    });
  }

  void OnSignal(const json& message) {
    const std::string type = message.at("type");
    if (type == "offer") {
      pc->setRemoteDescription(rtc::Description(message.at("sdp").get<std::string>(), "offer"));
      rtc::Description::Video video(kVideoLabel, rtc::Description::Direction::RecvOnly);
      video.addH264Codec(96);
      video_track = pc->addTrack(video);
      video_track->onMessage([this](rtc::message_ptr packet) {
        if (packet->size() >= 12) ssrcs.push_back(RtpSsrc(*packet));
        ++video_packets;
      });
      pc->setLocalDescription();
      IceWorkMsg answer = Addressed(IceWorkMsg::kRemoteAnswer);
      answer.sdp = std::string(*pc->localDescription());
      if (hold_answer) {
        std::lock_guard lock(mutex);
        held_answer = std::move(answer);
      } else {
        post_(std::move(answer));
      }
      pc->gatherLocalCandidates();
    } else if (type == "answer") {
      pc->setRemoteDescription(rtc::Description(message.at("sdp").get<std::string>(), "answer"));
      pc->gatherLocalCandidates();
    } else if (type == "new_candidate_mid") {
      try {
        pc->addRemoteCandidate(rtc::Candidate(message.at("candidate"), message.at("mid")));
      } catch (const std::exception&) {
        // Not usable on loopback; the other candidates will do.
      }
    }
  }

  // The browser opens "data-stream" and offers.
  void Offer() {
    own_channel = pc->createDataChannel(DataChannelTransport::kDataStreamLabel);
    pc->setLocalDescription();
    IceWorkMsg offer = Addressed(IceWorkMsg::kRemoteOffer);
    offer.sdp = std::string(*pc->localDescription());
    post_(std::move(offer));
  }

  // Posts the answer kept back while hold_answer was set; false when there is none.
  bool ReleaseAnswer() {
    std::optional<IceWorkMsg> answer;
    {
      std::lock_guard lock(mutex);
      answer.swap(held_answer);
    }
    if (!answer) return false;
    post_(std::move(*answer));
    return true;
  }

  std::shared_ptr<rtc::DataChannel> Channel(const std::string& label) {
    std::shared_ptr<rtc::DataChannel> found;
    WaitUntil(kWait, [&] {
      std::lock_guard lock(mutex);
      for (const auto& channel : channels) {
        if (channel->label() == label && channel->isOpen()) found = channel;
      }
      return found != nullptr;
    });
    return found;
  }

  static IceWorkMsg Addressed(int32_t kind) {
    IceWorkMsg msg;
    msg.kind = kind;
    msg.transmission_id = kTransmission;
    msg.remote_user_id = kBrowserUser;
    return msg;
  }

  const std::shared_ptr<rtc::PeerConnection> pc = std::make_shared<rtc::PeerConnection>(LoopbackConfiguration());
  std::shared_ptr<rtc::Track> video_track;
  std::shared_ptr<rtc::DataChannel> own_channel;
  std::atomic<int> video_packets{0};
  std::vector<uint32_t> ssrcs;  // written on the track's thread, read after video_packets
  std::atomic<bool> hold_answer{false};  // a slow browser: the answer waits for ReleaseAnswer
  std::mutex mutex;
  std::vector<std::shared_ptr<rtc::DataChannel>> channels;
  std::optional<IceWorkMsg> held_answer;

 private:
  Post post_;
};

// Keeps every message and hands it on to the browser.
class RecordingSender final : public SignalSender {
 public:
  explicit RecordingSender(BrowserEnd& browser) : browser_(browser) {}
  int Send(const std::string& text) override {
    const json message = json::parse(text);
    {
      std::lock_guard lock(mutex_);
      messages_.push_back(message);
    }
    try {
      browser_.OnSignal(message);
    } catch (const std::exception&) {
      // The browser end refused it, as a real browser may; the text was delivered.
    }
    return 0;
  }
  std::vector<json> Messages(const std::string& type) {
    std::lock_guard lock(mutex_);
    std::vector<json> found;
    for (const auto& message : messages_) {
      if (message.at("type") == type) found.push_back(message);
    }
    return found;
  }

 private:
  BrowserEnd& browser_;
  std::mutex mutex_;
  std::vector<json> messages_;
};

// A real browser connection on the ICE worker against the browser end.
class DataChannelConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override { worker_.Start(); }
  void TearDown() override {
    worker_.Stop();
    if (connection_) connection_->Destroy();
    browser_.pc->close();
  }

  void Make(ConnectionInfo info = FreshInfo()) {
    ConnectionCallbacks callbacks;
    callbacks.on_status = [this](int32_t status) { reports_.AddStatus(status); };
    callbacks.media.on_receive_data_buffer = &Reports::OnData;
    callbacks.media.user_data = &reports_;
    MediaStreamIds streams;
    streams.video_labels = {kVideoLabel};
    streams.audio_streams = {{"mic", false}, {"second-mic", false}};
    streams.data_streams = {{"control_data", true}};
    connection_ = std::make_shared<DataChannelConnection>(std::make_shared<SystemClock>(), sender_, std::move(info),
                                                          streams, callbacks, LoopbackConfiguration());
  }

  // The host offers, as when the browser user joins.
  void Connect() {
    Make();
    ASSERT_EQ(connection_->Init(), 0);
    worker_.Push(BrowserEnd::Addressed(IceWorkMsg::kRemoteJoined));
    ASSERT_TRUE(reports_.WaitStatus(kStatusConnected));
  }

  BrowserEnd browser_{[this](IceWorkMsg msg) { worker_.Push(std::move(msg)); }};
  const std::shared_ptr<RecordingSender> sender_ = std::make_shared<RecordingSender>(browser_);
  Reports reports_;
  std::shared_ptr<DataChannelConnection> connection_;
  IceWorker worker_{[this](const IceWorkMsg& msg) { connection_->ProcessIceWorkMsg(msg); }};
};

TEST_F(DataChannelConnectionTest, OfferingConnectsOnceAndSignalsTheBrowser) {
  Connect();
  ASSERT_TRUE(WaitUntil(kWait, [&] { return connection_->connected(); }));
  const auto offers = sender_->Messages("offer");
  ASSERT_EQ(offers.size(), 1u);
  EXPECT_EQ(offers[0].at("transmission_id"), kTransmission);
  EXPECT_EQ(offers[0].at("user_id"), "host");
  EXPECT_EQ(offers[0].at("remote_user_id"), kBrowserUser);
  const std::string sdp = offers[0].at("sdp");
  EXPECT_NE(sdp.find("\r\n"), std::string::npos);
  EXPECT_NE(sdp.find("a=mid:screen"), std::string::npos);
  // Two audio streams, one section: a repeated media ID would spoil the offer.
  EXPECT_EQ(offers[0].at("sdp").get<std::string>().find("m=audio"), sdp.rfind("m=audio"));
  const auto candidates = sender_->Messages("new_candidate_mid");
  ASSERT_FALSE(candidates.empty());
  const auto local_ufrag = browser_.pc->remoteDescription()->iceUfrag();
  for (const auto& candidate : candidates) {
    EXPECT_EQ(candidate.at("ufrag"), *local_ufrag);
    EXPECT_EQ(candidate.at("transmission_id"), kTransmission);
  }
  EXPECT_TRUE(sender_->Messages("answer").empty()) << "the offering side sends no answer";
  std::vector<int32_t> statuses = reports_.Statuses();
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), kStatusConnected), 1);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), kStatusFailed), 0);
}

// The offering side gathers as soon as its offer is out: a slow browser has
// our candidates, and checks against them, before its answer reaches us,
// and the answer then finds our gathering done.
TEST_F(DataChannelConnectionTest, OfferingGathersBeforeTheAnswerAndStillConnects) {
  LogCapture log;
  browser_.hold_answer = true;
  Make();
  ASSERT_EQ(connection_->Init(), 0);
  worker_.Push(BrowserEnd::Addressed(IceWorkMsg::kRemoteJoined));
  ASSERT_TRUE(WaitUntil(kWait, [&] {
    std::lock_guard lock(browser_.mutex);
    return browser_.held_answer.has_value();
  }));
  ASSERT_TRUE(WaitUntil(kWait, [&] { return !sender_->Messages("new_candidate_mid").empty(); }))
      << "no candidate before the answer";
  ASSERT_TRUE(log.WaitFor("Gathering state: Complete", kWait));
  ASSERT_TRUE(WaitUntil(kWait, [&] { return browser_.pc->iceState() == rtc::PeerConnection::IceState::Checking; }))
      << "the browser checks our candidates";
  EXPECT_FALSE(connection_->connected());
  ASSERT_TRUE(browser_.ReleaseAnswer());
  ASSERT_TRUE(reports_.WaitStatus(kStatusConnected));
  EXPECT_TRUE(connection_->connected());
  const auto statuses = reports_.Statuses();
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), kStatusConnected), 1);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), kStatusFailed), 0);
}

TEST_F(DataChannelConnectionTest, AnsweringConnectsWhenTheBrowsersDataStreamOpens) {
  Make();
  ASSERT_EQ(connection_->Init(), 0);
  browser_.Offer();
  ASSERT_TRUE(reports_.WaitStatus(kStatusConnected));
  const auto answers = sender_->Messages("answer");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].at("transmission_id"), kTransmission);
  EXPECT_EQ(answers[0].at("remote_user_id"), kBrowserUser);
  EXPECT_TRUE(sender_->Messages("offer").empty());
  // The browser's own channel carries the host's data.
  std::mutex mutex;
  std::vector<std::string> received;
  browser_.own_channel->onMessage([&](rtc::message_variant message) {
    std::lock_guard lock(mutex);
    if (auto* bytes = std::get_if<rtc::binary>(&message)) {
      received.emplace_back(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    }
  });
  const std::string text = "to the browser";
  EXPECT_EQ(connection_->SendDataFrame(reinterpret_cast<const uint8_t*>(text.data()), text.size(),
                                       DataChannelTransport::kDataStreamLabel),
            0);
  EXPECT_TRUE(WaitUntil(kWait, [&] {
    std::lock_guard lock(mutex);
    return received.size() == 1 && received[0] == text;
  }));
  const auto statuses = reports_.Statuses();
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), kStatusConnected), 1);
}

struct Picture {
  Picture(uint32_t width, uint32_t height) : bytes(static_cast<size_t>(width) * height * 3 / 2, 128) {
    frame = {bytes.data(), bytes.size(), width, height, 0, nullptr};
  }
  std::vector<uint8_t> bytes;
  SorvaneVideoFrame frame;
};

TEST_F(DataChannelConnectionTest, VideoFramesReachTheBrowsersTrack) {
  Picture picture(640, 360);
  Make();
  ASSERT_EQ(connection_->Init(), 0);
  EXPECT_EQ(connection_->SendVideoFrame(picture.frame, kVideoLabel), -1) << "nothing is sent before connecting";
  worker_.Push(BrowserEnd::Addressed(IceWorkMsg::kRemoteJoined));
  ASSERT_TRUE(reports_.WaitStatus(kStatusConnected));
  ASSERT_TRUE(WaitUntil(kWait, [&] {
    EXPECT_EQ(connection_->SendVideoFrame(picture.frame, kVideoLabel), 0);
    return browser_.video_packets.load() > 0;
  }, milliseconds(20)));
  const std::string sdp = sender_->Messages("offer").at(0).at("sdp");
  const std::string ssrc_line = "a=ssrc:" + std::to_string(browser_.ssrcs.at(0)) + " cname:screen";
  EXPECT_NE(sdp.find(ssrc_line), std::string::npos) << "packets carry the offered SSRC";
  EXPECT_EQ(connection_->RequestKeyFrame(kVideoLabel), 0);
  EXPECT_EQ(connection_->RequestKeyFrames(), 0);
  EXPECT_EQ(connection_->SetVideoSendPaused(true), -1);
  EXPECT_EQ(connection_->UpdateVideoBitrateLimit(1000000), -1);
}

TEST_F(DataChannelConnectionTest, BrowserInputReachesDataStreamInOrder) {
  Connect();
  auto control = browser_.Channel(kBrowserControlLabel);
  ASSERT_NE(control, nullptr);
  EXPECT_EQ(control->protocol(), kBrowserControlProtocol);
  std::vector<std::string> sent;
  for (int i = 0; i < 40; ++i) {
    sent.push_back(json{{"type", "key"}, {"n", i}}.dump());
    ASSERT_TRUE(control->send(sent.back()));
  }
  ASSERT_TRUE(WaitUntil(kWait, [&] {
    std::lock_guard lock(reports_.mutex);
    return reports_.data.size() >= sent.size();
  }));
  std::lock_guard lock(reports_.mutex);
  ASSERT_EQ(reports_.data.size(), sent.size());
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(reports_.data[i].user, kBrowserUser);
    EXPECT_EQ(reports_.data[i].label, "data-stream");
    EXPECT_EQ(reports_.data[i].text, sent[i]);
  }
}

TEST_F(DataChannelConnectionTest, DestroyUnderTrafficEndsEveryCallback) {
  Connect();
  auto control = browser_.Channel(kBrowserControlLabel);
  ASSERT_NE(control, nullptr);
  std::atomic<bool> closed{false};
  control->onClosed([&] { closed = true; });
  std::atomic<bool> stop{false};
  std::atomic<int> host_sends{0};
  Picture picture(320, 180);
  const std::vector<int16_t> pcm(480, 1000);  // 10 ms at 48 kHz, mono
  const SorvaneAudioFrame audio{reinterpret_cast<const char*>(pcm.data()), pcm.size() * 2, 0};
  std::thread host([&] {
    const std::string text = "host data";
    while (!stop) {
      connection_->SendVideoFrame(picture.frame, kVideoLabel);
      connection_->SendDataFrame(reinterpret_cast<const uint8_t*>(text.data()), text.size(), "data-stream");
      // A packet caught by the teardown must not throw out of the capture thread.
      connection_->SendAudioFrame(audio, "mic");
      ++host_sends;
    }
  });
  std::thread input([&] {
    try {
      for (int i = 0; !stop; ++i) control->send(json{{"type", "key"}, {"n", i}}.dump());
    } catch (const std::exception&) {
      // The host closed the channel under the send.
    }
  });
  ASSERT_TRUE(WaitUntil(kWait, [&] {
    std::lock_guard lock(reports_.mutex);
    return reports_.data.size() > 10 && host_sends > 10;
  }));
  const auto ssrcs = OfferedSsrcs(sender_->Messages("offer").at(0).at("sdp"));
  ASSERT_EQ(ssrcs.size(), 2u) << "one video and one audio section";
  for (uint32_t ssrc : ssrcs) EXPECT_TRUE(SsrcAllocator::Instance().IsReserved(ssrc));
  worker_.Stop();  // Destroy runs where the ICE worker would run it
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(connection_->Destroy(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(3));
  const size_t seen = reports_.Count();
  for (uint32_t ssrc : ssrcs) EXPECT_FALSE(SsrcAllocator::Instance().IsReserved(ssrc)) << "released with the session";
  EXPECT_FALSE(connection_->connected());
  EXPECT_EQ(connection_->SendVideoFrame(picture.frame, kVideoLabel), -1);
  EXPECT_EQ(connection_->SendAudioFrame(audio, "mic"), -1);
  // The browser notices the end while it keeps sending.
  EXPECT_TRUE(WaitUntil(kWait, [&] { return closed.load(); }));
  stop = true;
  host.join();
  input.join();
  EXPECT_EQ(reports_.Count(), seen) << "no status or data after Destroy";
  EXPECT_EQ(connection_->transport(), nullptr);
}

TEST_F(DataChannelConnectionTest, StaleOrUnusableIceConfigurationIsRefused) {
  const int64_t now = CurrentUnixSeconds();
  struct Row {
    const char* name;
    std::function<void(ConnectionInfo&)> edit;
  } rows[] = {
      {"no configuration", [](ConnectionInfo& info) { info.ice_configuration.reset(); }},
      {"expires within 5 s", [now](ConnectionInfo& info) { info.ice_configuration->expires = now + 4; }},
      {"relay expires within 5 s",
       [now](ConnectionInfo& info) { info.ice_configuration->servers.push_back(Relay("127.0.0.1", false, now + 4)); }},
  };
  for (const auto& row : rows) {
    ConnectionInfo info = FreshInfo();
    row.edit(info);
    ConnectionCallbacks callbacks;
    DataChannelConnection connection(nullptr, sender_, info, {}, callbacks);
    EXPECT_EQ(connection.Init(), -1) << row.name;
  }
  // Forced UDP relay with only a TCP relay: the join fails at once.
  ConnectionInfo info = FreshInfo();
  info.turn_mode = 2;
  info.ice_configuration->servers.push_back(Relay("127.0.0.1", true, now + 3600));
  Make(info);
  ASSERT_EQ(connection_->Init(), 0);
  EXPECT_EQ(connection_->configuration().iceTransportPolicy, rtc::TransportPolicy::Relay);
  worker_.Push(BrowserEnd::Addressed(IceWorkMsg::kRemoteJoined));
  ASSERT_TRUE(reports_.WaitStatus(kStatusFailed));
  EXPECT_EQ(connection_->transport(), nullptr);
  EXPECT_TRUE(sender_->Messages("offer").empty());
}

TEST_F(DataChannelConnectionTest, CredentialsThatExpireAfterInitFailTheJoin) {
  ConnectionInfo info = FreshInfo();
  info.ice_configuration->expires = CurrentUnixSeconds() + 6;
  Make(info);
  ASSERT_EQ(connection_->Init(), 0);
  const int64_t expires = info.ice_configuration->expires;
  ASSERT_TRUE(WaitUntil(milliseconds(3000), [&] { return CurrentUnixSeconds() + 5 >= expires; }, milliseconds(50)));
  LogCapture log;
  worker_.Push(BrowserEnd::Addressed(IceWorkMsg::kRemoteJoined));
  ASSERT_TRUE(reports_.WaitStatus(kStatusFailed));
  EXPECT_TRUE(log.WaitFor("ICE credentials expired before data connection creation"));
  EXPECT_EQ(connection_->transport(), nullptr);
}

TEST(DataChannelConnectionSetupTest, InitBuildsTheIceServers) {
  ConnectionInfo info = FreshInfo();
  IceServer stun;
  stun.host = "stun.example.org";
  stun.port = 19302;
  info.ice_configuration->servers = {stun, Relay("127.0.0.1", false, CurrentUnixSeconds() + 3600)};
  for (uint8_t mode : {0, 1, 2, 3, 4}) {
    info.turn_mode = mode;
    DataChannelConnection connection(nullptr, nullptr, info, {}, {});
    ASSERT_EQ(connection.Init(), 0);
    const auto& config = connection.configuration();
    ASSERT_EQ(config.iceServers.size(), 1u) << "relays are added per session";
    EXPECT_EQ(config.iceServers[0].hostname, "stun.example.org");
    EXPECT_EQ(config.iceServers[0].port, 19302);
    EXPECT_EQ(config.iceTransportPolicy == rtc::TransportPolicy::Relay, mode >= 2) << int(mode);
    EXPECT_TRUE(config.enableIceTcp);
    EXPECT_TRUE(config.disableAutoNegotiation && config.disableAutoGathering);
  }
}

TEST(DataChannelConnectionSetupTest, RelayListSpreadsAddressesInRounds) {
  const int64_t now = CurrentUnixSeconds();
  ConnectionInfo info = FreshInfo();
  info.ice_configuration->servers = {Relay("a", false, now + 3600), Relay("b", true, now + 3600),
                                     Relay("a", true, now + 3600)};
  auto resolve = [](const std::string& host) {
    std::vector<std::string> addresses;
    for (int i = 1; i <= 5; ++i) addresses.push_back(host + std::to_string(i));
    return addresses;
  };
  struct Row {
    uint8_t mode;
    std::vector<std::string> hosts;
  } rows[] = {
      {0, {}},
      {1, {"a1", "b1", "a1", "a2", "b2", "a2", "a3", "b3"}},
      {2, {"a1", "a2", "a3", "a4"}},
      {3, {"b1", "a1", "b2", "a2", "b3", "a3", "b4", "a4"}},
      {5, {}},
  };
  for (const auto& row : rows) {
    info.turn_mode = row.mode;
    std::vector<std::string> hosts;
    for (const auto& server : BuildBrowserRelayList(info, now, resolve)) hosts.push_back(server.host);
    EXPECT_EQ(hosts, row.hosts) << int(row.mode);
  }
  info.turn_mode = 1;
  EXPECT_TRUE(BuildBrowserRelayList(info, now + 3600, resolve).empty()) << "stale credentials give no relays";
}

TEST(DataChannelConnectionSetupTest, EverythingIsRefusedBeforeConnecting) {
  std::vector<int32_t> statuses;
  ConnectionCallbacks callbacks;
  callbacks.on_status = [&](int32_t status) { statuses.push_back(status); };
  DataChannelConnection c(nullptr, nullptr, FreshInfo(), {}, callbacks);
  EXPECT_EQ(c.Init(), 0);
  SorvaneVideoFrame video{};
  SorvaneAudioFrame audio{};
  const uint8_t byte = 1;
  EXPECT_EQ(c.SendVideoFrame(video, "screen"), -1);
  EXPECT_EQ(c.RequestKeyFrame(""), -1);
  EXPECT_EQ(c.RequestKeyFrames(), -1);
  EXPECT_EQ(c.UpdateVideoResolution(1280, 720), -1);
  EXPECT_EQ(c.SetAudioSendPaused(true), -1);
  EXPECT_EQ(c.UpdateVideoSettings(SORVANE_VIDEO_QUALITY_HIGH, 60, SORVANE_DEGRADATION_MAINTAIN_RESOLUTION), -1);
  EXPECT_EQ(c.SendAudioFrame(audio, "mic"), -1);
  EXPECT_EQ(c.SendDataFrame(&byte, 1, "d"), -1);
  EXPECT_EQ(c.SendReliableDataFrame(&byte, 1, "d"), -1);
  EXPECT_EQ(c.FlushReliableData(std::chrono::steady_clock::now()), SORVANE_FLUSH_NOT_CONNECTED);
  // Answers without an offer and candidates without a session change nothing.
  IceWorkMsg answer = BrowserEnd::Addressed(IceWorkMsg::kRemoteAnswer);
  c.ProcessIceWorkMsg(answer);
  IceWorkMsg candidate = BrowserEnd::Addressed(IceWorkMsg::kRemoteCandidate);
  candidate.candidate = "candidate:1 1 UDP 2122252543 127.0.0.1 40000 typ host";
  c.ProcessIceWorkMsg(candidate);
  c.ProcessIceWorkMsg(candidate);
  EXPECT_EQ(c.pending_candidates(), 1u) << "queued once until a description exists";
  EXPECT_TRUE(statuses.empty());
  EXPECT_EQ(c.Destroy(), 0);
  EXPECT_EQ(c.pending_candidates(), 0u);
}

TEST(DataChannelConnectionSetupTest, EarlyCandidatesQueueUpToTheLimit) {
  DataChannelConnection c(nullptr, nullptr, FreshInfo(), {}, {});
  ASSERT_EQ(c.Init(), 0);
  auto candidate = [](int port, const char* transmission = kTransmission) {
    IceWorkMsg msg = BrowserEnd::Addressed(IceWorkMsg::kRemoteCandidateWithMid);
    msg.transmission_id = transmission;
    msg.mid_candidate = "candidate:1 1 UDP 2122252543 127.0.0.1 " + std::to_string(port) + " typ host";
    msg.mid = "data";
    return msg;
  };
  LogCapture log;
  for (int i = 0; i < 256; ++i) c.ProcessIceWorkMsg(candidate(20000 + i));
  EXPECT_EQ(c.pending_candidates(), 256u);
  c.ProcessIceWorkMsg(candidate(20000));
  EXPECT_EQ(log.Count("DataChannel ICE candidate queue limit reached"), 0) << "a repeat is dropped quietly";
  c.ProcessIceWorkMsg(candidate(30000));
  EXPECT_TRUE(log.WaitFor("DataChannel ICE candidate queue limit reached"));
  EXPECT_EQ(c.pending_candidates(), 256u);
  c.Destroy();
  struct Row {
    const char* name;
    IceWorkMsg msg;
    const char* warning;
  } rows[] = {
      {"another transmission", candidate(1, "t-2"), "Ignoring DataChannel ICE message for another connection"},
      {"malformed", [&] {
         IceWorkMsg msg = candidate(1);
         msg.mid_candidate = "candidate:1 1 UDP";
         return msg;
       }(), "Reject malformed DataChannel ICE candidate"},
      {"end of candidates", [&] {
         IceWorkMsg msg = candidate(1);
         msg.mid_candidate = "end-of-candidates";
         return msg;
       }(), nullptr},
  };
  for (const auto& row : rows) {
    c.ProcessIceWorkMsg(row.msg);
    EXPECT_EQ(c.pending_candidates(), 0u) << row.name;
    if (row.warning) {
      EXPECT_TRUE(log.WaitFor(row.warning)) << row.name;
    }
  }
}

TEST_F(DataChannelConnectionTest, RejoinReplacesTheSessionAndItsSsrcs) {
  Connect();
  const auto first = OfferedSsrcs(sender_->Messages("offer").at(0).at("sdp"));
  auto old_transport = connection_->transport();
  // The browser end starts afresh for the new session.
  browser_.pc->close();
  worker_.Push(BrowserEnd::Addressed(IceWorkMsg::kRemoteJoined));
  ASSERT_TRUE(WaitUntil(kWait, [&] { return sender_->Messages("offer").size() == 2; }));
  ASSERT_TRUE(WaitUntil(kWait, [&] { return connection_->transport() != old_transport; }));
  EXPECT_NE(connection_->transport(), nullptr);
  for (uint32_t ssrc : first) EXPECT_FALSE(SsrcAllocator::Instance().IsReserved(ssrc)) << ssrc;
  for (uint32_t ssrc : OfferedSsrcs(sender_->Messages("offer").at(1).at("sdp"))) {
    EXPECT_TRUE(SsrcAllocator::Instance().IsReserved(ssrc)) << ssrc;
  }
  const auto statuses = reports_.Statuses();
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), kStatusClosed), 0) << "the old session ends silently";
}

}  // namespace
}  // namespace sorvane
