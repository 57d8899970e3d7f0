// The incoming history and the recent-connection list on a fake clock:
// only the newest update per store and key is written, writes mark the list
// for reload only for the runtime's own store, reloads come at most once per
// 50 ms, and controllers that connect through the callbacks are written and
// listed.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "lan/session_manager.h"
#include "runtime/callback_gate.h"
#include "runtime/gui_runtime.h"
#include "runtime/peer_event_handler.h"
#include "runtime/testing/held_callback.h"
#include "runtime/testing/recording_services.h"
#include "shell/testing/temp_dir.h"
#include "testing/wait_until.h"

namespace brennvale {

struct RecentConnectionsTestAccess {
  static void Record(GuiRuntime& runtime, const GuiRuntime::IncomingHistoryUpdate& update) {
    std::unique_lock lock(runtime.controllers_mutex_);
    runtime.RecordIncomingConnection(update);
  }
};

namespace {

using namespace std::chrono_literals;

class RecentConnectionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RuntimeServices services;
    services.recent_store = store_;
    services.host_name = "unit-host";
    services.steady_clock = [this] { return now_; };
    runtime_ = std::make_unique<GuiRuntime>(std::move(services));
    auto config = std::make_unique<ConfigCenter>(dir_.Path() / "config.ini");
    config->Load();
    runtime_->SetConfig(std::move(config));
  }

  static GuiRuntime::IncomingHistoryUpdate Update(std::shared_ptr<runtime::Thumbnail> store, const std::string& id,
                                                  const std::string& host, int64_t generation) {
    GuiRuntime::IncomingHistoryUpdate update;
    update.store = std::move(store);
    update.record.remote_id = "incoming-" + id;
    update.record.controller_id = id;
    update.record.host_name = host;
    update.record.connected_at = 1700000000;
    update.generation = generation;
    return update;
  }

  void Record(const GuiRuntime::IncomingHistoryUpdate& update) {
    RecentConnectionsTestAccess::Record(*runtime_, update);
  }

  std::vector<std::string> Incoming(testing::RecordingThumbnail& store) {
    std::vector<std::string> out;
    for (const std::string& line : store.log.Lines()) {
      if (line.rfind("incoming ", 0) == 0) out.push_back(line);
    }
    return out;
  }

  testing::TempDir dir_{"bv-recent"};
  std::shared_ptr<testing::RecordingThumbnail> store_ = std::make_shared<testing::RecordingThumbnail>();
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::time_point(1000s);
  std::unique_ptr<GuiRuntime> runtime_;
};

TEST_F(RecentConnectionsTest, TheNewestUpdatePerStoreAndKeyIsWritten) {
  auto other = std::make_shared<testing::RecordingThumbnail>();
  Record(Update(store_, "111111111", "gen5", 5));
  Record(Update(store_, "111111111", "gen3", 3));      // older: ignored
  Record(Update(store_, "222222222", "second", 1));    // another key
  Record(Update(other, "111111111", "elsewhere", 1));  // the same key in another store
  Record(Update(store_, "222222222", "second-again", 1));  // an equal generation replaces
  runtime_->FlushIncomingHistory();
  EXPECT_EQ(Incoming(*store_),
            (std::vector<std::string>{
                "incoming incoming-111111111 controller=111111111 host=gen5 platform=0 generation=5",
                "incoming incoming-222222222 controller=222222222 host=second-again platform=0 generation=1"}));
  EXPECT_EQ(Incoming(*other), std::vector<std::string>{
                                  "incoming incoming-111111111 controller=111111111 host=elsewhere platform=0 "
                                  "generation=1"});
  // The map is empty afterwards: nothing is written twice.
  runtime_->FlushIncomingHistory();
  EXPECT_EQ(Incoming(*store_).size(), 2u);
}

TEST_F(RecentConnectionsTest, OnlyWritesIntoTheRecentStoreMarkTheListForReload) {
  auto other = std::make_shared<testing::RecordingThumbnail>();
  runtime_->ReloadRecentConnections();
  ASSERT_FALSE(runtime_->RecentReloadNeeded());
  const struct {
    const char* what;
    std::shared_ptr<testing::RecordingThumbnail> store;
    bool fails;
    bool marked;
  } cases[] = {
      {"another store", other, false, false},
      {"a failed write into the recent store", store_, true, false},
      {"the recent store", store_, false, true},
  };
  for (const auto& c : cases) {
    c.store->fail_writes = c.fails;
    Record(Update(c.store, "333333333", "x", 1));
    runtime_->FlushIncomingHistory();
    EXPECT_EQ(runtime_->RecentReloadNeeded(), c.marked) << c.what;
    c.store->fail_writes = false;
  }
  // A failed write is not retried.
  const size_t writes = Incoming(*store_).size();
  runtime_->FlushIncomingHistory();
  EXPECT_EQ(Incoming(*store_).size(), writes);
}

TEST_F(RecentConnectionsTest, PresenceListsOnlyOutgoingIdConnections) {
  runtime::RecentRecord id;
  id.remote_id = "123456789";
  runtime::RecentRecord lan;
  lan.remote_id = "lan-abc";
  lan.address = "192.168.1.5";
  runtime::RecentRecord incoming;
  incoming.remote_id = "incoming-555555555";
  incoming.controller_id = "555555555";
  runtime::RecentRecord second;
  second.remote_id = "987654321";
  for (const auto& record : {second, incoming, lan, id}) store_->Put(record);
  runtime_->ReloadRecentConnections();
  ASSERT_EQ(runtime_->RecentRecords().size(), 4u);
  EXPECT_EQ(runtime_->PresenceIds(), (std::vector<std::string>{"123456789", "987654321"}));
}

TEST_F(RecentConnectionsTest, HistoryWritesReloadAtMostOncePer50Ms) {
  runtime_->HandleRecentConnections();  // the list starts stale
  ASSERT_EQ(store_->loads.load(), 1);
  const struct {
    std::chrono::milliseconds advance;
    int loads;
  } steps[] = {{10ms, 1}, {10ms, 1}, {29ms, 1}, {1ms, 2}, {10ms, 2}, {60ms, 3}};
  int64_t generation = 0;
  for (const auto& step : steps) {
    now_ += step.advance;
    Record(Update(store_, "444444444", "h", ++generation));
    runtime_->HandleRecentConnections();
    EXPECT_EQ(store_->loads.load(), step.loads) << "after generation " << generation;
  }
  // Without writes nothing reloads, however long it waits.
  now_ += 1s;
  runtime_->HandleRecentConnections();
  EXPECT_EQ(store_->loads.load(), 3);
}

// Controllers connecting through the library callbacks of a handler whose
// history store is the recent store.
TEST_F(RecentConnectionsTest, ControllersThatConnectAreWrittenAndListed) {
  auto handler = std::make_shared<PeerEventHandler>(runtime_.get(), store_);
  auto status = [&](int32_t code, const std::string& id) {
    OnConnectionStatus(static_cast<SorvaneConnectionStatus>(code), id.data(), id.size(), handler.get());
  };
  status(1, "C-1");
  status(1, "C-1");  // a repeat is the same connection
  // The controller's host information names it.
  RuntimeServices desk;
  desk.host_name = "desk-pc";
  GuiRuntime controller(std::move(desk));
  const std::string info = controller.BuildHostInformation(true, {});
  OnReceiveDataBuffer(info.data(), info.size(), "C-1", 3, "control_data", 12, handler.get());
  runtime_->HandleRecentConnections();
  EXPECT_EQ(Incoming(*store_),
            std::vector<std::string>{"incoming incoming-C-1 controller=C-1 host=desk-pc platform=3 generation=1"});
  ASSERT_EQ(runtime_->RecentRecords().size(), 1u);
  EXPECT_EQ(runtime_->RecentRecords()[0].remote_id, "incoming-C-1");
  EXPECT_GT(runtime_->RecentRecords()[0].connected_at, 0);
  EXPECT_TRUE(runtime_->PresenceIds().empty());

  // Leaving and coming back is a new connection with a newer generation.
  status(5, "C-1");
  status(1, "C-1");
  now_ += 50ms;
  runtime_->HandleRecentConnections();
  const std::vector<std::string> written = Incoming(*store_);
  ASSERT_EQ(written.size(), 2u);
  EXPECT_NE(written[1].find("generation=2"), std::string::npos) << written[1];
  EXPECT_EQ(store_->loads.load(), 2);

  // A handler without a store remembers nobody; a key that cannot be
  // derived leaves the controller unremembered but admitted.
  auto bare = std::make_shared<PeerEventHandler>(runtime_.get(), nullptr);
  OnConnectionStatus(static_cast<SorvaneConnectionStatus>(1), "C-2", 3, bare.get());
  store_->unhashable = "C-3";
  status(1, "C-3");
  EXPECT_EQ(runtime_->ActiveControllers().size(), 3u);
  runtime_->FlushIncomingHistory();
  EXPECT_EQ(Incoming(*store_).size(), 2u);
}

// The key a handler files its peer under: a signalling peer by the store's
// derivation of its user ID, a LAN peer by the normalised address its
// connection comes from, whatever user ID the library reports.
// A quit whose drain gives up on a stuck peer still writes the controllers
// that connected just before it.
TEST_F(RecentConnectionsTest, AQuitThatAbandonsAStuckPeerStillWritesTheIncomingHistory) {
  auto handler = std::make_shared<PeerEventHandler>(runtime_.get(), nullptr);
  testing::HeldCallback callback(handler->gate);
  ASSERT_TRUE(testing::WaitUntil(5s, [&] { return callback.inside(); }));
  Record(Update(store_, "111111111", "late", 1));
  runtime_->QueueIdPeerClose(nullptr, handler, "123456789");
  runtime_->BeginShutdown();
  EXPECT_FALSE(runtime_->ShutdownDrained());
  EXPECT_TRUE(Incoming(*store_).empty());
  ASSERT_TRUE(testing::WaitUntil(10s, [&] { return runtime_->ShutdownDrained(); }));
  EXPECT_EQ(Incoming(*store_).size(), 1u);
  runtime_.reset();
}

TEST_F(RecentConnectionsTest, HistoryKeyOfEachKindOfHandler) {
  const auto channel_from = [](const std::string& address) {
    auto channel = std::make_shared<lan::Transport::Channel>();
    channel->remote_address = address;
    return channel;
  };
  const struct {
    const char* what;
    bool is_lan;
    bool with_store;
    bool with_session;
    bool with_channel;
    std::string address;
    std::string user_id;
    std::string expected;
  } cases[] = {
      {"signalling peer", false, true, false, false, "", "C-123456789", "C-123456789"},
      {"signalling peer without a store", false, false, false, false, "", "C-123456789", ""},
      {"LAN peer over IPv4", true, true, true, true, "10.79.0.2", "lan/remote", "10.79.0.2"},
      {"LAN peer needs no store", true, false, true, true, "10.79.0.2", "lan/remote", "10.79.0.2"},
      {"LAN peer ignores the user ID", true, true, true, true, "192.168.1.5", "C-123456789", "192.168.1.5"},
      {"LAN peer over IPv6, normalised", true, true, true, true, "FD00:0:0::5", "lan/remote", "fd00::5"},
      {"LAN peer from a host name", true, true, true, true, "desk.example.lan", "lan/remote", ""},
      {"LAN peer from no address", true, true, true, true, "", "lan/remote", ""},
      {"LAN session without a connection", true, true, true, false, "", "lan/remote", ""},
      {"LAN session gone", true, true, false, false, "", "lan/remote", ""},
  };
  for (const auto& c : cases) {
    auto handler = std::make_shared<PeerEventHandler>(runtime_.get(), c.with_store ? store_ : nullptr);
    handler->is_lan = c.is_lan;
    auto session = std::make_shared<lan::Session>();
    if (c.with_channel) session->channel = channel_from(c.address);
    if (c.with_session) handler->lan_session = session;
    EXPECT_EQ(handler->HistoryKey(c.user_id), c.expected) << c.what;
  }
}

// Outgoing sessions marked for saving, with a real (refused) server peer so
// that sessions and their clean-ups exist.
class RecentSessionsTest : public RecentConnectionsTest {
 protected:
  void SetUp() override {
    RecentConnectionsTest::SetUp();
    ConfigCenter* config = runtime_->Config();
    ASSERT_EQ(config->SetSignalServer("wss://127.0.0.1:1", ConfigCenter::kDefaultSignalServerPort), 0);
    ASSERT_EQ(config->SetEnableSelfHosted(true), 0);
    ASSERT_EQ(config->SetVideoEncodeFormat(3), 0);
    runtime_->SetLogDirectory(dir_.Path() / "logs");
    ASSERT_EQ(runtime_->CreateConnectionPeer(), 0);
  }

  void TearDown() override {
    runtime_->BeginShutdown();
    ::brennvale::testing::WaitUntil(10s, [&] { return runtime_->ShutdownDrained(); });
  }

  size_t Saves(const std::string& key) { return store_->log.Count("save " + key + " "); }
};

TEST_F(RecentSessionsTest, MarkedSessionsAreSavedOnceAndWaitForCleanUps) {
  ASSERT_EQ(runtime_->ConnectTo("123456789", "abcdef", false, true, false), 0);
  ASSERT_EQ(runtime_->ConnectTo("987654321", "abcdef", true, true, false), 0);
  auto kept = runtime_->FindRemoteSession("123456789");
  auto closed = runtime_->FindRemoteSession("987654321");
  ASSERT_TRUE(kept && closed);
  kept->ever_connected = true;
  kept->recent_save_pending = true;
  {
    std::lock_guard lock(kept->host_info_lock);
    kept->host_name = "office";
    kept->platform = 1;
  }
  // A session never connected is not saved, whatever its mark.
  closed->recent_save_pending = true;
  runtime_->HandleRecentConnections();
  EXPECT_EQ(store_->log.Count("save 123456789 host=office platform=1 image=0x0"), 1u);
  EXPECT_EQ(Saves("987654321"), 0u);
  EXPECT_FALSE(kept->recent_save_pending.load());
  runtime_->HandleRecentConnections();
  EXPECT_EQ(Saves("123456789"), 1u) << "one save per mark";

  // While a clean-up is pending the mark stays set.
  runtime_->CloseRemoteSession(closed);
  ASSERT_TRUE(runtime_->CleanupPending("987654321"));
  kept->recent_save_pending = true;
  runtime_->HandleRecentConnections();  // the clean-up is reaped only by HandleSessionCleanup
  EXPECT_EQ(Saves("123456789"), 1u);
  EXPECT_TRUE(kept->recent_save_pending.load());
  ASSERT_TRUE(::brennvale::testing::WaitUntil(10s, [&] {
    runtime_->HandleSessionCleanup();
    return !runtime_->CleanupPending("987654321");
  }));
  // The clock has not moved since the last reload: only the reaped clean-up
  // lets this one through.
  const int loads = store_->loads.load();
  runtime_->HandleRecentConnections();
  EXPECT_EQ(store_->loads.load(), loads + 1);
  EXPECT_EQ(Saves("123456789"), 2u);
  EXPECT_FALSE(kept->recent_save_pending.load());
}

// A LAN session's record goes to the store with its endpoint, when marked and
// when its clean-up saves it; listed, it never joins the presence list.
TEST_F(RecentSessionsTest, LanSessionsAreSavedWithTheirEndpoint) {
  ASSERT_EQ(runtime_->ConnectTo("123456789", "abcdef", true, true, false), 0);
  auto session = runtime_->FindRemoteSession("123456789");
  ASSERT_TRUE(session);
  const std::string key = "lan-" + std::string(64, 'a');
  session->history_key = key;
  session->lan_endpoint = runtime::RecentLanEndpoint{"192.168.7.20", 52999, std::string(64, 'f')};
  session->keep_password = true;
  session->ever_connected = true;
  session->recent_save_pending = true;
  {
    std::lock_guard lock(session->host_info_lock);
    session->host_name = "lab";
  }
  const std::string saved = "save_lan " + key + " host=lab at=192.168.7.20:52999/" + std::string(64, 'f');
  runtime_->HandleRecentConnections();
  EXPECT_EQ(store_->log.Count(saved), 1u);
  EXPECT_EQ(Saves(key), 0u) << "never as a device-ID record";
  ASSERT_EQ(runtime_->RecentRecords().size(), 1u);
  EXPECT_EQ(runtime_->RecentRecords().front().address, "192.168.7.20");
  EXPECT_TRUE(runtime_->PresenceIds().empty());

  runtime_->CloseRemoteSession(session);
  ASSERT_TRUE(::brennvale::testing::WaitUntil(10s, [&] {
    runtime_->HandleSessionCleanup();
    return !runtime_->CleanupPending("123456789");
  }));
  EXPECT_EQ(store_->log.Count(saved), 2u);
}

}  // namespace
}  // namespace brennvale
