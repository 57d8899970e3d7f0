// The runtime's microphone sharing, through the library callbacks and its
// own calls, with a scripted recorder and virtual microphone: the host side
// from a controller's messages and frames on the hosting peer's handler,
// the controller side on a session whose peer never reaches its host (the
// whole way through is the namespaced session test's).

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/microphone_runtime.h"
#include "audio/testing/recording_microphone_services.h"
#include "runtime/gui_runtime.h"
#include "runtime/testing/recording_services.h"
#include "runtime/testing/refusing_server_config.h"
#include "shell/testing/temp_dir.h"
#include "testing/wait_until.h"

namespace brennvale {
namespace {

using namespace std::chrono_literals;

// Builds the JSON text of a microphone message by hand: Request(4, 1) gives request_id 4 and state
// 1 under "microphone", with the request type beside it. Passing kMicrophoneStatusType turns the
// same shape into a host's answer.
std::string Request(uint32_t id, uint32_t state, int type = kMicrophoneRequestType) {
  return R"({"microphone":{"request_id":)" + std::to_string(id) + R"(,"state":)" + std::to_string(state) +
         R"(},"type":)" + std::to_string(type) + "}";
}

class MicrophoneSharingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both factories hand their object over to the runtime and keep a raw pointer to it, through
    // which the tests read counters and script failures. Those pointers are borrowed and end with
    // the runtime's microphone.
    RuntimeServices services;
    services.trust = std::make_unique<testing::RecordingControllerTrust>();
    services.host_name = "unit-host";
    services.microphone_recorder = [this] {
      auto recorder = std::make_unique<testing::ScriptedRecorder>();
      recorder_ = recorder.get();
      return recorder;
    };
    services.virtual_microphone = [this] {
      auto virtual_mic = std::make_unique<testing::ScriptedVirtualMicrophone>();
      virtual_mic_ = virtual_mic.get();
      return virtual_mic;
    };
    runtime_ = std::make_unique<GuiRuntime>(std::move(services));
    config_ = testing::GiveRefusingServerConfig(*runtime_, dir_.Path());
    ASSERT_NE(config_, nullptr);
    ASSERT_EQ(runtime_->CreateConnectionPeer(), 0);
    // Controllers reach this host through the hosting peer's handler.
    handler_ = runtime_->FindPeerHandler("C-1");
    ASSERT_TRUE(handler_);
  }
  void TearDown() override {
    // Shutdown has to drain before the members are destroyed; the test fails if that takes longer
    // than 10 s.
    runtime_->BeginShutdown();
    EXPECT_TRUE(testing::WaitUntil(10s, [&] { return runtime_->ShutdownDrained(); }));
  }

  void Status(int32_t status, const std::string& id) {
    // Goes in through the library's own callback, so the gate and the dispatch are part of what is
    // tested.
    OnConnectionStatus(static_cast<SorvaneConnectionStatus>(status), id.data(), id.size(), handler_.get());
  }
  // The handler is a parameter, as the tests also send through a foreign handler and through a
  // session's own.
  void Data(const std::string& id, const std::string& label, const std::string& text, PeerEventHandler* handler) {
    OnReceiveDataBuffer(text.data(), text.size(), id.data(), id.size(), label.data(), label.size(), handler);
  }
  void Audio(const std::string& id, size_t bytes, const std::string& label = "microphone") {
    const std::vector<char> frame(bytes, 3);
    OnReceiveAudioFrame(frame.data(), frame.size(), id.data(), id.size(), label.data(), label.size(),
                        handler_.get());
  }

  // Members are destroyed in reverse order, so the directory outlives the runtime that was
  // configured from it.
  testing::TempDir dir_{"bv-microphone"};
  ConfigCenter* config_ = nullptr;
  testing::ScriptedRecorder* recorder_ = nullptr;
  testing::ScriptedVirtualMicrophone* virtual_mic_ = nullptr;
  std::unique_ptr<GuiRuntime> runtime_;
  std::shared_ptr<PeerEventHandler> handler_;
};

TEST_F(MicrophoneSharingTest, AnActiveControllerHoldsTheVirtualMicrophoneUntilItStops) {
  Status(1, "C-1");
  Data("C-1", "control_data", Request(4, 1), handler_.get());
  ASSERT_EQ(runtime_->VirtualMicrophoneHolder(), "C-1");
  EXPECT_EQ(virtual_mic_->opens, 1);

  Audio("C-1", 960);
  Audio("C-1", 961);    // odd
  // 960 bytes are 10 ms, which makes 96 bytes a millisecond and 11520 bytes 120 ms. 11522 is the
  // next even size, so it fails on length and not on oddness.
  Audio("C-1", 11522);  // above 120 ms
  Audio("C-1", 960, "audio");
  EXPECT_EQ(virtual_mic_->pushed.size(), 1u) << "only the whole 10 ms frame on \"microphone\" plays";

  // The virtual microphone is held by request 4, so a stop has to name 4 to end it.
  Data("C-1", "control_data", Request(5, 0), handler_.get());
  EXPECT_EQ(runtime_->VirtualMicrophoneHolder(), "C-1") << "a stop of another request changes nothing";
  Data("C-1", "control_data", Request(4, 0), handler_.get());
  EXPECT_EQ(runtime_->VirtualMicrophoneHolder(), "");
  EXPECT_EQ(virtual_mic_->closes, 1);
  Audio("C-1", 960);
  EXPECT_EQ(virtual_mic_->pushed.size(), 1u) << "frames after the stop are dropped";
}

TEST_F(MicrophoneSharingTest, RequestsThatMayNotOpenTheVirtualMicrophone) {
  struct Case {
    const char* name;
    bool active;
    const char* label;
  };
  // The order of the cases matters: the second one makes C-9 an active controller and nothing
  // undoes that, so the inactive case has to run first.
  for (const Case& c : {Case{"not an active controller", false, "control_data"},
                        Case{"not on control_data", true, "data"}}) {
    SCOPED_TRACE(c.name);
    if (c.active) Status(1, "C-9");
    Data("C-9", c.label, Request(1, 1), handler_.get());
    EXPECT_EQ(runtime_->VirtualMicrophoneHolder(), "");
    EXPECT_EQ(virtual_mic_->opens, 0);
  }
  // A handler other than the controller's own.
  Status(1, "C-1");
  // Belongs to the same runtime and carries an active controller's ID, so the handler is the one
  // thing that differs from an accepted request.
  auto stranger = std::make_shared<PeerEventHandler>(runtime_.get(), nullptr);
  Data("C-1", "control_data", Request(1, 1), stranger.get());
  EXPECT_EQ(virtual_mic_->opens, 0);
}

TEST_F(MicrophoneSharingTest, ASecondControllerFindsItBusyAndALeavingHolderFreesIt) {
  Status(1, "C-1");
  Status(1, "C-2");
  Data("C-1", "control_data", Request(1, 1), handler_.get());
  // Both controllers use request ID 1, which shows that an ID alone does not identify the holder.
  Data("C-2", "control_data", Request(1, 1), handler_.get());
  EXPECT_EQ(runtime_->VirtualMicrophoneHolder(), "C-1");
  EXPECT_EQ(virtual_mic_->opens, 1);
  Audio("C-2", 960);
  EXPECT_TRUE(virtual_mic_->pushed.empty()) << "only the holder plays";

  Status(5, "C-1");
  // The refused request of C-2 was not queued: nobody holds the device after C-1 leaves, and C-2
  // gets it by asking again with request 2.
  EXPECT_EQ(runtime_->VirtualMicrophoneHolder(), "");
  EXPECT_EQ(virtual_mic_->closes, 1);
  Data("C-2", "control_data", Request(2, 1), handler_.get());
  EXPECT_EQ(runtime_->VirtualMicrophoneHolder(), "C-2");
}

TEST_F(MicrophoneSharingTest, ARemovedDeviceOrAFailingPushFreesTheVirtualMicrophone) {
  Status(1, "C-1");
  Data("C-1", "control_data", Request(1, 1), handler_.get());
  runtime_->HandleMicrophoneDeviceRemoved(virtual_mic_->device_id + 1);
  EXPECT_EQ(runtime_->VirtualMicrophoneHolder(), "C-1") << "another device";
  runtime_->HandleMicrophoneDeviceRemoved(virtual_mic_->device_id);
  EXPECT_EQ(runtime_->VirtualMicrophoneHolder(), "");

  Data("C-1", "control_data", Request(2, 1), handler_.get());
  ASSERT_EQ(runtime_->VirtualMicrophoneHolder(), "C-1");
  // From here the scripted device refuses frames, and a single refused frame is enough to free it.
  virtual_mic_->push_ok = false;
  Audio("C-1", 960);
  EXPECT_EQ(runtime_->VirtualMicrophoneHolder(), "");
}

// Controller side: a session of a peer that has not connected.
class MicrophoneSessionTest : public MicrophoneSharingTest {
 protected:
  void SetUp() override {
    MicrophoneSharingTest::SetUp();
    ASSERT_EQ(runtime_->ConnectTo("123456789", "hostpw", false, true, false), 0);
    session_ = runtime_->FindRemoteSession("123456789");
    ASSERT_TRUE(session_);
    // The peer never connects, so the state that a real connection would bring is set by hand.
    session_->status = 1;
    session_->host_supports_microphone = true;
  }
  uint32_t RequestId() {
    std::lock_guard lock(session_->microphone.mic_lock);
    return session_->microphone.mic_request_id;
  }
  // The host's answer, as its status message arrives on the session's peer.
  void Answer(uint32_t id, uint32_t state) {
    // Sent through the session's own handler, because DispatchDataFrame drops a session's frames
    // that come from another one.
    Data("123456789", "control_data", Request(id, state, kMicrophoneStatusType), session_->handler.get());
  }

  std::shared_ptr<GuiRuntime::RemoteSession> session_;
};

TEST_F(MicrophoneSessionTest, SessionsThatCannotTakeTheMicrophoneAreLeftAlone) {
  struct Case {
    const char* name;
    void (*spoil)(GuiRuntime::RemoteSession&);
  };
  const Case cases[] = {
      {"view only", [](GuiRuntime::RemoteSession& s) { s.view_only = true; }},
      {"no microphone at the host", [](GuiRuntime::RemoteSession& s) { s.host_supports_microphone = false; }},
      {"not connected", [](GuiRuntime::RemoteSession& s) { s.status = 2; }},
      {"no window", [](GuiRuntime::RemoteSession& s) { s.window_wanted = false; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Spoils one condition at a time; the assignments at the end of the loop restore all four, so
    // a case cannot pass because of the one before it.
    c.spoil(*session_);
    runtime_->ToggleSessionMicrophone(session_);
    EXPECT_FALSE(runtime_->SharesMicrophoneWith(*session_));
    EXPECT_EQ(session_->microphone.mic_state, 0);
    EXPECT_EQ(RequestId(), 0u);
    session_->view_only = false;
    session_->host_supports_microphone = true;
    session_->status = 1;
    session_->window_wanted = true;
  }
}

TEST_F(MicrophoneSessionTest, AHostThatCannotBeAskedEndsTheSharingAtOnce) {
  runtime_->ToggleSessionMicrophone(session_);
  EXPECT_FALSE(runtime_->SharesMicrophoneWith(*session_));
  EXPECT_EQ(session_->microphone.mic_state, 6) << "the request did not go out";
  EXPECT_EQ(RequestId(), 0u);
  // The recorder is not started for a request that could not be sent.
  EXPECT_EQ(recorder_->starts, 0);
  runtime_->TickMicrophone();
  EXPECT_EQ(session_->microphone.mic_state, 6) << "the state stays for the window to show";
}

TEST_F(MicrophoneSessionTest, TheHostsAnswerIsKeptForThePendingRequestOnly) {
  {
    // The request is planted by hand: a toggle would fail to send and end with request ID 0,
    // leaving nothing to answer.
    std::lock_guard lock(session_->microphone.mic_lock);
    session_->microphone.mic_request_id = 7;
  }
  const auto received = [&] {
    std::lock_guard lock(session_->microphone.mic_lock);
    return session_->microphone.mic_answer_received;
  };
  Answer(8, 2);
  EXPECT_FALSE(received()) << "another request's answer";
  Data("123456789", "data", Request(7, 2, kMicrophoneStatusType), session_->handler.get());
  EXPECT_FALSE(received()) << "not on control_data";
  Answer(7, 2);
  ASSERT_TRUE(received());
  // Taken after the last received() call, since that lambda locks mic_lock itself.
  std::lock_guard lock(session_->microphone.mic_lock);
  EXPECT_EQ(session_->microphone.mic_answer_state, 2);
}

}  // namespace
}  // namespace brennvale
