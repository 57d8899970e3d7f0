#include "gui/application/stream_window_close.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "lan/session_manager.h"
#include "runtime/remote_session.h"

namespace brennvale {
namespace {

using Strings = std::vector<std::string>;
using gui_detail::RemoteSession;

// Records the steps in order over a session map and the prompt fields.
class RecordingCloseHost final : public StreamWindowCloseHost {
 public:
  std::shared_ptr<Session> FindRemoteSession(const std::string& key) override {
    for (const auto& s : sessions) {
      if (s->remote_id == key || s->WallKey() == key) return s;
    }
    return nullptr;
  }
  void FinishHubRequests(const std::string& key) override { steps.push_back("finish requests " + key); }
  void ForgetPendingConnect(const std::string& key) override { steps.push_back("forget connect " + key); }
  std::string HubConnectTarget() override { return connect_target; }
  void ClearHubConnectTarget() override { connect_target.clear(); }
  std::string PasswordPromptDevice() override { return prompt_device; }
  void ClearPasswordPrompt() override {
    prompt_device.clear();
    prompt_flag = false;
  }
  bool IsControlledSession(const Session& session) override { return session.remote_id == controlled; }
  void ReleaseHubCapture() override { steps.push_back("release hub capture"); }
  void ReleaseInputCapture() override { steps.push_back("release input capture"); }
  void ReleaseRemotePressedKeys(const std::string& device_id, const char* reason) override {
    steps.push_back("release keys " + device_id + " " + reason);
  }
  void CloseSession(const std::shared_ptr<Session>& session) override { steps.push_back("close " + session->remote_id); }
  void RemoveSession(const std::shared_ptr<Session>& session) override {
    steps.push_back("remove " + session->remote_id);
    std::erase(sessions, session);
  }
  void ForgetLastConnectedDevice(const std::string& key) override { steps.push_back("forget last " + key); }
  void ReleaseViewKeyboard(const std::string& key) override { steps.push_back("release view keyboard " + key); }

  std::vector<std::shared_ptr<Session>> sessions;
  Strings steps;
  std::string connect_target, prompt_device, controlled;
  bool prompt_flag = false;
};

std::shared_ptr<RemoteSession> SessionOf(const std::string& id) {
  auto s = std::make_shared<RemoteSession>();
  s->remote_id = id;
  return s;
}

TEST(StreamWindowCloseTest, EveryStepRunsInOrderAndTheCaptureReleasedIsTheOneTheSessionHolds) {
  struct Case {
    const char* name;
    std::string controlled;
    const char* release;
  };
  for (const Case& c : {Case{"held by a stream window", "", "release input capture"},
                        Case{"controlled from the gallery", "123456789", "release hub capture"}}) {
    SCOPED_TRACE(c.name);
    RecordingCloseHost host;
    host.sessions = {SessionOf("123456789"), SessionOf("987654321")};
    host.controlled = c.controlled;
    CloseStreamWindowSession(host, "123456789");
    EXPECT_EQ(host.steps, (Strings{"finish requests 123456789", "forget connect 123456789", c.release,
                                   "release keys 123456789 stream_window_closed", "close 123456789",
                                   "remove 123456789", "forget last 123456789"}));
    ASSERT_EQ(host.sessions.size(), 1u);
    EXPECT_EQ(host.sessions[0]->remote_id, "987654321");
  }
}

// A connect queued for a device whose old session already went is still
// forgotten: nothing brings the session back once its window closed.
TEST(StreamWindowCloseTest, WithoutASessionWhatWaitsForTheDeviceIsDroppedAndOnlyItsWindowsKeyboardGoes) {
  RecordingCloseHost host;
  host.connect_target = "123456789";
  host.prompt_device = "123456789";
  host.prompt_flag = true;
  CloseStreamWindowSession(host, "123456789");
  EXPECT_EQ(host.steps,
            (Strings{"finish requests 123456789", "forget connect 123456789", "release view keyboard 123456789"}));
  EXPECT_EQ(host.connect_target, "");
  EXPECT_EQ(host.prompt_device, "");
  EXPECT_FALSE(host.prompt_flag);
}

TEST(StreamWindowCloseTest, AnotherDevicesTargetAndPromptStay) {
  RecordingCloseHost host;
  host.sessions = {SessionOf("123456789")};
  host.connect_target = "555666777";
  host.prompt_device = "555666777";
  host.prompt_flag = true;
  CloseStreamWindowSession(host, "123456789");
  EXPECT_EQ(host.connect_target, "555666777");
  EXPECT_EQ(host.prompt_device, "555666777");
  EXPECT_TRUE(host.prompt_flag);
}

// A LAN session: the gallery knows it by its endpoint's key, the runtime by
// its connection's ID; the requests of both keys end.
TEST(StreamWindowCloseTest, ALanSessionEndsTheRequestsOfBothItsKeys) {
  RecordingCloseHost host;
  std::shared_ptr<RemoteSession> lan = SessionOf("lan/1");
  lan->history_key = "lan-10.0.0.2-7000";
  lan->lan_session = std::make_shared<lan::Session>();
  host.sessions = {lan};
  CloseStreamWindowSession(host, "lan/1");
  ASSERT_GE(host.steps.size(), 3u);
  EXPECT_EQ(host.steps[0], "finish requests lan/1");
  EXPECT_EQ(host.steps[1], "finish requests lan-10.0.0.2-7000");
  EXPECT_EQ(host.steps[2], "forget connect lan/1");
  EXPECT_EQ(host.steps.back(), "forget last lan/1");
}

}  // namespace
}  // namespace brennvale
