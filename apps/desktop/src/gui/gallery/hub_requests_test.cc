// The gallery's request queue over stand-in sessions on an injected clock:
// four at a time, the password wait, the 30 s stall, LAN hand-offs one per
// pass, file sends and their jobs, and passwords wiped when let go.

#include "gui/gallery/hub_requests.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "gui/stream/view/testing/stream_view_fixture.h"
#include "runtime/remote_session.h"

namespace brennvale {
namespace {

using namespace std::chrono_literals;
using Session = gui_detail::RemoteSession;

// Connecting makes a session that stays in its connecting status until the
// test moves it on.
class StandInRuntime : public HubRequestRuntime {
 public:
  bool IsIdConnectionAllowed() const override { return id_allowed; }
  bool IpDirectOnly() const override { return ip_only; }
  bool SignalingConnected() const override { return signaling; }
  bool PeerBeingDestroyed(const std::string& key) const override { return destroying.count(key) != 0; }
  std::shared_ptr<Session> FindRemoteSession(const std::string& key) const override {
    const auto it = sessions.find(key);
    return it == sessions.end() ? nullptr : it->second;
  }
  void AdoptHubSession(const std::shared_ptr<Session>& session) override {
    session->larvion_mode = true;
    session->audio_wanted = false;
    adopted.push_back(session->remote_id);
  }
  void ConnectTo(const std::string& key, const std::string& password, bool supplied) override {
    connects.push_back(key + ":" + password + (supplied ? ":given" : ""));
    if (!connect_makes_session) return;
    auto session = std::make_shared<Session>();
    session->remote_id = key;
    session->peer.store(app::testing::FakePeer());
    session->status.store(0);
    sessions[key] = session;
  }
  std::string RememberedPassword(const std::string& key) const override {
    const auto it = remembered.find(key);
    return it == remembered.end() ? std::string() : it->second;
  }
  bool QueueFile(const std::shared_ptr<Session>& session, const std::string& path, uint32_t id) override {
    queued_files.push_back(session->remote_id + ":" + path);
    transfers[id] = 0;
    return true;
  }
  std::optional<uint32_t> TransferState(const std::shared_ptr<Session>&, uint32_t id) override {
    const auto it = transfers.find(id);
    return it == transfers.end() ? std::nullopt : std::optional<uint32_t>(it->second);
  }
  void CloseSession(const std::string& key) override {
    closed.push_back(key);
    sessions.erase(key);
  }
  bool IsLanReady() const override { return lan_ready; }
  bool LanConnectBusy() const override { return lan_busy; }
  void ConnectLanEndpoint(const std::string& endpoint, const std::string& password, bool remember) override {
    lan_dials.push_back(endpoint + ":" + password + (remember ? ":remember" : ""));
  }
  void ShowIdConnectionsOff() override { notices.push_back("ip_only_id_disabled"); }
  void ShowLanNotReady() override { notices.push_back("IP 连接未就绪"); }

  bool id_allowed = true;
  bool ip_only = false;
  bool signaling = true;
  bool lan_ready = true;
  bool lan_busy = false;
  bool connect_makes_session = true;
  std::set<std::string> destroying;
  std::map<std::string, std::shared_ptr<Session>> sessions;
  std::map<std::string, std::string> remembered;
  std::map<uint32_t, uint32_t> transfers;
  std::vector<std::string> adopted, connects, queued_files, closed, lan_dials, notices;
};

class HubRequestQueueTest : public ::testing::Test {
 protected:
  static PendingGalleryAction Connect(const std::string& key, std::optional<std::string> password = std::nullopt) {
    PendingGalleryAction request;
    request.key = key;
    request.action = "connect";
    request.password = std::move(password);
    request.password_flag = request.password.has_value();
    return request;
  }
  void Work() { queue_.Work(now_, lan_endpoints_); }
  size_t InState(uint32_t state) const {
    return static_cast<size_t>(std::count_if(queue_.requests().begin(), queue_.requests().end(),
                                             [&](const PendingGalleryAction& r) { return r.state == state; }));
  }
  void Connected(const std::string& key) {
    runtime_.sessions.at(key)->status.store(1);
    runtime_.sessions.at(key)->connected.store(true);
  }

  StandInRuntime runtime_;
  HubRequestQueue queue_{runtime_};
  std::map<std::string, std::string> lan_endpoints_;
  std::chrono::steady_clock::time_point now_{std::chrono::seconds(1000)};
};

TEST_F(HubRequestQueueTest, FiveConnectsStartFourAtATime) {
  runtime_.remembered["100000003"] = "kept12";
  for (int i = 0; i < 5; ++i) queue_.Add(Connect(std::to_string(100000000 + i)));
  Work();
  EXPECT_EQ(runtime_.connects, (std::vector<std::string>{"100000000:", "100000001:", "100000002:",
                                                          "100000003:kept12:given"}));
  EXPECT_EQ(InState(PendingGalleryAction::kRunning), 4u);
  EXPECT_EQ(InState(PendingGalleryAction::kQueued), 1u);
  Work();
  EXPECT_EQ(runtime_.connects.size(), 4u) << "still four running";

  Connected("100000001");
  Work();
  EXPECT_EQ(queue_.requests().size(), 4u) << "the connected one left the queue";
  EXPECT_EQ(runtime_.connects.size(), 4u) << "a slot frees for the next pass";
  Work();
  ASSERT_EQ(runtime_.connects.size(), 5u);
  EXPECT_EQ(runtime_.connects.back(), "100000004:");
  EXPECT_EQ(InState(PendingGalleryAction::kRunning), 4u);
}

TEST_F(HubRequestQueueTest, AStalledAttemptEndsWithItsSessionAfter30sButAPasswordWaitDoesNot) {
  queue_.connect_target = "200000000";
  queue_.Add(Connect("100000000"));
  queue_.Add(Connect("200000000"));
  Work();
  {
    std::lock_guard lock(runtime_.sessions.at("200000000")->credential.lock);
    runtime_.sessions.at("200000000")->credential.password_required = true;
  }
  now_ += 30s;
  Work();
  EXPECT_TRUE(runtime_.closed.empty()) << "30 s are allowed";
  EXPECT_EQ(InState(PendingGalleryAction::kAwaitingPassword), 1u);
  EXPECT_EQ(queue_.password_prompt_device, "200000000") << "the gallery shows the prompt";
  EXPECT_TRUE(queue_.password_prompt_wanted);
  EXPECT_TRUE(queue_.connect_target.empty());

  now_ += 1ms;
  Work();
  EXPECT_EQ(runtime_.closed, std::vector<std::string>{"100000000"});
  ASSERT_EQ(queue_.requests().size(), 1u);
  now_ += 10min;
  Work();
  EXPECT_EQ(queue_.requests()[0].state, PendingGalleryAction::kAwaitingPassword) << "no time-out while asked";

  // The password went in: running again, timed from now.
  {
    std::lock_guard lock(runtime_.sessions.at("200000000")->credential.lock);
    runtime_.sessions.at("200000000")->credential.password_required = false;
  }
  Work();
  EXPECT_EQ(queue_.requests()[0].state, PendingGalleryAction::kRunning);
  now_ += 30s;
  Work();
  EXPECT_EQ(runtime_.closed.size(), 1u);
  now_ += 1ms;
  Work();
  EXPECT_EQ(runtime_.closed.size(), 2u);
  EXPECT_TRUE(queue_.requests().empty());
}

TEST_F(HubRequestQueueTest, RefusalsAndRetries) {
  // IP direct only: ID connects end with the notice, LAN ones still go.
  runtime_.id_allowed = false;
  runtime_.ip_only = true;
  queue_.Add(Connect("100000000", "secret"));
  Work();
  EXPECT_TRUE(queue_.requests().empty());
  EXPECT_EQ(runtime_.notices, std::vector<std::string>{"ip_only_id_disabled"});
  // ID connections off for another reason: it waits.
  runtime_.ip_only = false;
  queue_.Add(Connect("100000000"));
  Work();
  EXPECT_EQ(InState(PendingGalleryAction::kQueued), 1u);
  runtime_.id_allowed = true;
  // No signalling: over without an attempt.
  runtime_.signaling = false;
  Work();
  EXPECT_TRUE(queue_.requests().empty());
  EXPECT_TRUE(runtime_.connects.empty());
  runtime_.signaling = true;
  // A device whose old peer is still going away waits its turn.
  runtime_.destroying.insert("100000000");
  queue_.Add(Connect("100000000"));
  Work();
  EXPECT_TRUE(runtime_.connects.empty());
  EXPECT_EQ(InState(PendingGalleryAction::kQueued), 1u);
  runtime_.destroying.clear();
  // Its session is closing after the connect call: queued again.
  runtime_.ConnectTo("100000000", "", false);
  runtime_.connects.clear();
  runtime_.sessions.at("100000000")->status.store(4);
  runtime_.sessions.at("100000000")->closing.store(true);
  runtime_.connect_makes_session = false;
  Work();
  EXPECT_EQ(runtime_.connects.size(), 1u);
  EXPECT_EQ(InState(PendingGalleryAction::kQueued), 1u);
}

TEST_F(HubRequestQueueTest, LanDevicesGoToTheLanFlowOnePerPass) {
  const std::string first = "lan-" + std::string(64, 'a');
  const std::string second = "lan-" + std::string(64, 'b');
  lan_endpoints_ = {{first, "10.0.0.7:6000"}, {second, "10.0.0.8:6000"}};
  queue_.Add(Connect(first, "pw1234"));
  queue_.Add(Connect(second));
  Work();
  EXPECT_EQ(runtime_.lan_dials, std::vector<std::string>{"10.0.0.7:6000:pw1234:remember"});
  ASSERT_EQ(queue_.requests().size(), 1u);
  EXPECT_EQ(queue_.requests()[0].key, second);
  runtime_.lan_busy = true;
  Work();
  EXPECT_EQ(runtime_.lan_dials.size(), 1u) << "waits while a LAN connection is under way";
  runtime_.lan_busy = false;
  runtime_.lan_ready = false;
  Work();
  EXPECT_TRUE(queue_.requests().empty());
  EXPECT_EQ(runtime_.notices, std::vector<std::string>{"IP 连接未就绪"});
  // A LAN device already in session is only adopted.
  runtime_.ConnectTo(first, "", false);
  queue_.Add(Connect(first));
  Work();
  EXPECT_EQ(runtime_.adopted, std::vector<std::string>{first});
  EXPECT_EQ(runtime_.lan_dials.size(), 1u);
}

TEST_F(HubRequestQueueTest, FileSendsEndWithTheirTransferAndDropTheirJob) {
  runtime_.ConnectTo("100000000", "", false);
  Connected("100000000");
  queue_.AddFile("100000000", "/tmp/a.txt", 7);
  queue_.AddFile("300000000", "/tmp/b.txt", 8);  // no session
  Work();
  EXPECT_EQ(runtime_.queued_files, std::vector<std::string>{"100000000:/tmp/a.txt"});
  EXPECT_EQ(queue_.file_jobs().count(8), 0u) << "a send that cannot start loses its job";
  ASSERT_EQ(queue_.file_jobs().count(7), 1u);
  runtime_.transfers[7] = 1;  // sending
  Work();
  EXPECT_EQ(queue_.file_jobs().count(7), 1u);
  runtime_.transfers[7] = 2;  // done
  Work();
  EXPECT_TRUE(queue_.requests().empty());
  EXPECT_TRUE(queue_.file_jobs().empty());
}

// Cancelled from the transfer notice: only a send that has not started ends
// here; a started one is the transfer manager's to stop.
TEST_F(HubRequestQueueTest, OnlyAFileSendThatHasNotStartedEndsWhenCancelled) {
  runtime_.ConnectTo("100000000", "", false);
  Connected("100000000");
  queue_.AddFile("100000000", "/tmp/a.txt", 7);
  Work();
  ASSERT_EQ(runtime_.queued_files.size(), 1u);
  runtime_.transfers[7] = 1;  // sending
  queue_.AddFile("100000000", "/tmp/b.txt", 8);
  EXPECT_FALSE(queue_.FinishQueuedFile(7)) << "already sending";
  EXPECT_FALSE(queue_.FinishQueuedFile(9)) << "no such send";
  EXPECT_TRUE(queue_.FinishQueuedFile(8));
  EXPECT_EQ(queue_.file_jobs().count(8), 0u);
  EXPECT_FALSE(queue_.FinishQueuedFile(8)) << "ended once";
  Work();
  EXPECT_EQ(runtime_.queued_files, std::vector<std::string>{"100000000:/tmp/a.txt"}) << "it never starts";
  ASSERT_EQ(queue_.requests().size(), 1u);
  EXPECT_EQ(queue_.requests().front().transfer_id, 7u);
}

TEST_F(HubRequestQueueTest, ATypedPasswordIsWipedWhereverItIsLetGo) {
  // Used by the connect: gone from the request at once.
  queue_.Add(Connect("100000000", "typed1"));
  Work();
  EXPECT_EQ(runtime_.connects, std::vector<std::string>{"100000000:typed1:given"});
  ASSERT_EQ(queue_.requests().size(), 1u);
  EXPECT_FALSE(queue_.requests()[0].password.has_value());

  // Still queued when the device's session is closed: dropped with it.
  runtime_.id_allowed = false;
  queue_.Add(Connect("200000000", "typed2"));
  Work();
  ASSERT_TRUE(queue_.requests().back().password.has_value());
  queue_.Finish("200000000");
  EXPECT_FALSE(queue_.requests().back().password.has_value());
  EXPECT_EQ(queue_.requests().back().state, PendingGalleryAction::kFinished);
}

}  // namespace
}  // namespace brennvale
