#include "pc/browser_data_channels.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "datachannel/testing/peer_pair.h"
#include "testing/wait_until.h"

namespace sorvane {
namespace {

using nlohmann::json;
using rtc::impl::testing::PeerPair;
using std::chrono::milliseconds;

constexpr milliseconds kWait{5000};

struct Delivery {
  std::string label;
  std::string data;
};

// What the application's data callback was given.
struct Received {
  static void OnData(const char* data, size_t size, const char* user, size_t user_size, const char* label,
                     size_t label_size, void* self) {
    auto* received = static_cast<Received*>(self);
    std::lock_guard lock(received->mutex);
    EXPECT_EQ(std::string(user, user_size), "web-1");
    received->items.push_back({std::string(label, label_size), std::string(data, size)});
  }
  std::vector<Delivery> Items() {
    std::lock_guard lock(mutex);
    return items;
  }
  bool WaitFor(const std::string& label, const std::string& data) {
    return brennvale::testing::WaitUntil(kWait, [&] {
      std::lock_guard lock(mutex);
      for (const auto& item : items) {
        if (item.label == label && item.data == data) return true;
      }
      return false;
    });
  }
  std::mutex mutex;
  std::vector<Delivery> items;
};

// Texts one browser-side channel got.
struct Inbox {
  explicit Inbox(const std::shared_ptr<rtc::DataChannel>& channel) {
    channel->onMessage([this](rtc::message_variant message) {
      std::lock_guard lock(mutex);
      if (auto* text = std::get_if<std::string>(&message)) {
        texts.push_back(*text);
      } else if (auto* bytes = std::get_if<rtc::binary>(&message)) {
        texts.emplace_back(reinterpret_cast<const char*>(bytes->data()), bytes->size());
      }
    });
  }
  size_t Size() {
    std::lock_guard lock(mutex);
    return texts.size();
  }
  std::mutex mutex;
  std::vector<std::string> texts;
};

// A host that offers a control channel and the data labels below to a
// browser end of an in-process peer pair.
class BrowserChannelsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    callbacks.media.on_receive_data_buffer = &Received::OnData;
    callbacks.media.user_data = &received;
    transport = DataChannelTransport::Create(clock, pair.pc[0], "host", "web-1", true, nullptr);
    control = AddData(pair.pc[0], "web-1", callbacks, transport, [this] { opened = true; });
    transport->AddDataChannel(DataChannelTransport::kDataStreamLabel, control);
    AddBrowserDataLabels(pair.pc[0], control,
                         {{"clipboard", false}, {"control_data", true}, {"file", true}, {"file_feedback", true},
                          {"mouse", false}},
                         "web-1", callbacks, transport);
    pair.Negotiate();
    ASSERT_TRUE(pair.WaitState(0, rtc::PeerConnection::State::Connected));
    ASSERT_TRUE(brennvale::testing::WaitUntil(kWait, [&] { return opened.load(); }));
    for (size_t i = 0; i < 4; ++i) {
      auto channel = pair.WaitRemoteChannel(1, i);
      ASSERT_NE(channel, nullptr);
      browser[channel->label()] = channel;
    }
    for (const auto& [label, channel] : browser) {
      ASSERT_TRUE(brennvale::testing::WaitUntil(kWait, [&] { return channel->isOpen(); })) << label;
    }
  }
  void TearDown() override { transport->Stop(); }

  // Sends the hello and waits for the two channels it opens.
  void OpenQualityChannels(std::shared_ptr<rtc::DataChannel>* input, std::shared_ptr<rtc::DataChannel>* qos) {
    browser["ping-pong"]->send(json{{"type", "web_qos_hello"}, {"version", 1}}.dump());
    for (size_t i = 4; i < 6; ++i) {
      auto channel = pair.WaitRemoteChannel(1, i);
      ASSERT_NE(channel, nullptr);
      (channel->label() == "brennvale-qos-v1" ? *qos : *input) = channel;
    }
    ASSERT_NE(*qos, nullptr);
    ASSERT_EQ((*input)->label(), "brennvale-input-v1");
    ASSERT_TRUE(brennvale::testing::WaitUntil(kWait, [&] { return (*qos)->isOpen() && (*input)->isOpen(); }));
  }

  std::atomic<int64_t> now_ns{1'000'000'000};
  std::shared_ptr<SystemClock> clock =
      std::make_shared<SystemClock>([this] { return now_ns.load(); }, [this] { return now_ns.load(); });
  PeerPair pair;
  Received received;
  ConnectionCallbacks callbacks;
  std::shared_ptr<DataChannelTransport> transport;
  std::shared_ptr<rtc::DataChannel> control;
  std::atomic<bool> opened{false};
  std::map<std::string, std::shared_ptr<rtc::DataChannel>> browser;
};

std::string Hello(const json& version) { return json{{"type", "web_qos_hello"}, {"version", version}}.dump(); }

TEST_F(BrowserChannelsTest, ChannelsOfTheDataLabels) {
  ASSERT_EQ(browser.size(), 4u);
  struct Case {
    const char* label;
    const char* protocol;
    bool unordered;
  };
  const Case cases[] = {
      {"ping-pong", "brennvale-control-v1", false},
      {"clipboard", "", true},
      {"file", "brennvale-file-v1", false},
      {"file_feedback", "brennvale-file-v1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_EQ(browser.count(c.label), 1u);
    EXPECT_EQ(browser[c.label]->protocol(), c.protocol);
    EXPECT_EQ(browser[c.label]->reliability().unordered, c.unordered);
  }
  // Aliases ride on the control channel, reliably even when asked otherwise.
  Inbox inbox(browser["ping-pong"]);
  for (const char* alias : {"mouse", "control_data", "data-stream"}) {
    const std::string text = alias;
    EXPECT_EQ(transport->SendDataFrame(reinterpret_cast<const uint8_t*>(text.data()), text.size(), alias), 0);
  }
  EXPECT_TRUE(brennvale::testing::WaitUntil(kWait, [&] { return inbox.Size() == 3; }));
}

TEST_F(BrowserChannelsTest, FileChannelsPassOnlyFramesOfTheirSize) {
  struct Case {
    const char* label;
    size_t size;
    bool delivered;
  };
  const Case cases[] = {
      {"file", 30, false},          {"file", 31, true},          {"file", 131102, true},
      {"file", 131103, false},      {"file_feedback", 27, false}, {"file_feedback", 28, true},
      {"file_feedback", 29, false},
  };
  for (const Case& c : cases) {
    std::vector<std::byte> bytes(c.size, std::byte{7});
    browser[c.label]->send(bytes.data(), bytes.size());
  }
  browser["file"]->send(std::string("text is dropped on a file channel"));
  browser["clipboard"]->send(std::string("copied"));
  // Reliable and ordered: once the last admitted frame is there, all are.
  ASSERT_TRUE(received.WaitFor("file_feedback", std::string(28, '\7')));
  ASSERT_TRUE(received.WaitFor("file", std::string(131102, '\7')));
  ASSERT_TRUE(received.WaitFor("clipboard", "copied"));
  std::map<std::string, std::vector<size_t>> sizes;
  for (const auto& item : received.Items()) sizes[item.label].push_back(item.data.size());
  EXPECT_EQ(sizes["file"], (std::vector<size_t>{31, 131102}));
  EXPECT_EQ(sizes["file_feedback"], (std::vector<size_t>{28}));
}

TEST_F(BrowserChannelsTest, ControlMessagesReachTheRouter) {
  const std::string big_ok = [] {
    json value{{"type", "file_browser"}, {"version", 1}, {"pad", ""}};
    const size_t base = value.dump().size();
    value["pad"] = std::string(60000 - base, 'x');
    return value.dump();
  }();
  ASSERT_EQ(big_ok.size(), 60000u);
  std::string too_big = big_ok;
  too_big.insert(too_big.find("xx"), "x");
  const std::vector<std::byte> binary(16, std::byte{'{'});
  browser["ping-pong"]->send(binary.data(), binary.size());
  browser["ping-pong"]->send(too_big);
  browser["ping-pong"]->send(std::string("[1,2]"));
  browser["ping-pong"]->send(big_ok);
  const std::string plain = R"({"type":7,"keys":[]})";
  browser["ping-pong"]->send(plain);
  ASSERT_TRUE(received.WaitFor("data-stream", plain));
  const auto items = received.Items();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].data, big_ok);
}

TEST_F(BrowserChannelsTest, HelloOpensTheInputAndQualityChannelsOnce) {
  const std::string oversized = [] {
    json value{{"type", "web_qos_hello"}, {"version", 1}, {"pad", std::string(4100, 'x')}};
    return value.dump();
  }();
  for (const std::string& refused : {Hello(2), Hello("1"), oversized, std::string(R"({"type":"web_qos_hello"})")}) {
    browser["ping-pong"]->send(refused);
  }
  browser["ping-pong"]->send(Hello(1.0));
  std::shared_ptr<rtc::DataChannel> input;
  std::shared_ptr<rtc::DataChannel> qos;
  OpenQualityChannels(&input, &qos);
  if (HasFatalFailure()) return;
  EXPECT_TRUE(input->reliability().unordered);
  EXPECT_EQ(input->reliability().maxRetransmits, 0u);
  EXPECT_EQ(qos->reliability().maxPacketLifeTime, milliseconds(500));

  // Numbered input on either channel reaches the application under the control label.
  const std::string key =
      json{{"type", 1}, {"keyboard", {{"key", 65}}}, {"_input_epoch", 1}, {"_input_seq", 1}}.dump();
  const std::string move =
      json{{"type", 0}, {"mouse", {{"flag", 0}, {"x", 10}}}, {"_input_epoch", 1}, {"_input_seq", 2}}.dump();
  browser["ping-pong"]->send(key);
  ASSERT_TRUE(received.WaitFor("data-stream", key));
  input->send(std::vector<std::byte>(8, std::byte{'{'}).data(), 8);
  input->send(move);
  ASSERT_TRUE(received.WaitFor("data-stream", move));
  EXPECT_EQ(received.Items().size(), 2u);

  // Quality reports get their answers, in sequence and spaced in time.
  Inbox answers(qos);
  auto report = [&](uint64_t sequence) {
    qos->send(json{{"type", "web_qos"}, {"version", 1}, {"sequence", sequence}, {"packets", 100}, {"lost", 1},
                   {"rtt_ms", 20}, {"fps", 30}}
                  .dump());
  };
  report(1);
  ASSERT_TRUE(brennvale::testing::WaitUntil(kWait, [&] { return answers.Size() == 1; }));
  report(1);  // not newer
  report(2);  // too soon
  now_ns += 200'000'000;
  report(3);
  ASSERT_TRUE(brennvale::testing::WaitUntil(kWait, [&] { return answers.Size() >= 2; }));
  std::lock_guard lock(answers.mutex);
  ASSERT_EQ(answers.texts.size(), 2u);
  const json answer = json::parse(answers.texts[1]);
  EXPECT_EQ(answer["type"], "web_qos_status");
  EXPECT_EQ(answer["version"], 1);
  EXPECT_EQ(answer["frame_rate_limit"], 30);
  for (const char* key_name : {"decode_scale", "loss_ratio", "max_fps", "network_bps", "queue_ms", "rtt_ms",
                               "video_bps"}) {
    EXPECT_TRUE(answer.contains(key_name)) << key_name;
  }
  // Only six channels in all: the second hello opened nothing.
  std::lock_guard pair_lock(pair.mutex);
  EXPECT_EQ(pair.remote_channels[1].size(), 6u);
}

TEST_F(BrowserChannelsTest, QualityReportsOutsideTheRulesGetNoAnswer) {
  std::shared_ptr<rtc::DataChannel> input;
  std::shared_ptr<rtc::DataChannel> qos;
  OpenQualityChannels(&input, &qos);
  if (HasFatalFailure()) return;
  Inbox answers(qos);
  auto report = [](uint64_t sequence) {
    return json{{"type", "web_qos"}, {"version", 1}, {"sequence", sequence}, {"packets", 10}, {"lost", 0}};
  };
  auto with = [&](const char* key, const json& value) {
    json bad = report(100);
    bad[key] = value;
    return bad.dump();
  };
  qos->send(report(7).dump());
  ASSERT_TRUE(brennvale::testing::WaitUntil(kWait, [&] { return answers.Size() == 1; }));
  now_ns += 200'000'000;
  // Each of these would make 100 the last sequence, so that 50 and 60 fail.
  const std::vector<std::string> refused = {
      with("type", "web_qos_hello"), with("version", 2),   with("sequence", "100"),
      with("lost", 11),              with("rtt_ms", 10001), with("fps", 1001),
      with("frozen", "yes"),         with("sequence", 9007199254740992ull),
  };
  for (const std::string& text : refused) qos->send(text);
  const std::string binary = report(100).dump();
  qos->send(reinterpret_cast<const std::byte*>(binary.data()), binary.size());
  qos->send(report(50).dump());
  ASSERT_TRUE(brennvale::testing::WaitUntil(kWait, [&] { return answers.Size() == 2; }));
  qos->send(report(0).dump());
  qos->send(report(55).dump());  // too soon after 50
  now_ns += 200'000'000;
  qos->send(report(60).dump());
  ASSERT_TRUE(brennvale::testing::WaitUntil(kWait, [&] { return answers.Size() == 3; }));
  std::lock_guard lock(answers.mutex);
  const json answer = json::parse(answers.texts[0]);
  std::vector<std::string> keys;
  for (const auto& item : answer.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"decode_scale", "frame_rate_limit", "loss_ratio", "max_fps", "network_bps",
                                            "queue_ms", "rtt_ms", "type", "version", "video_bps"}));
  EXPECT_EQ(answers.texts[0], answer.dump()) << "compact";
}

TEST(BrowserOpenedChannelsTest, AreRegisteredAndTheirMessagesDiscarded) {
  PeerPair pair;
  auto transport = DataChannelTransport::Create(nullptr, pair.pc[1], "host", "web-1", false, nullptr);
  std::weak_ptr<DataChannelTransport> weak = transport;
  pair.pc[1]->onDataChannel([weak](std::shared_ptr<rtc::DataChannel> channel) {
    OnBrowserDataChannel(std::move(channel), weak);
  });
  auto channel = pair.pc[0]->createDataChannel("data-stream");
  pair.Negotiate();
  ASSERT_TRUE(brennvale::testing::WaitUntil(kWait, [&] { return channel->isOpen(); }));
  ASSERT_TRUE(brennvale::testing::WaitUntil(kWait, [&] { return transport->IsDataStreamOpen(); }));
  Inbox inbox(channel);
  const std::string text = "to the browser";
  EXPECT_EQ(transport->SendDataFrame(reinterpret_cast<const uint8_t*>(text.data()), text.size(), "data-stream"), 0);
  // A message the browser sends there goes nowhere; the host's sends still do.
  channel->send(std::string("ignored"));
  EXPECT_TRUE(brennvale::testing::WaitUntil(kWait, [&] { return inbox.Size() == 1; }));
  std::lock_guard lock(inbox.mutex);
  EXPECT_EQ(inbox.texts[0], text);
  transport->Stop();
}

}  // namespace
}  // namespace sorvane
