// The host's stream requests run off the library thread that delivered
// them, one after the other, and are answered once their change was made;
// the server peer is real, its media controls a stand-in.

#include "runtime/host_requests.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/gui_runtime.h"
#include "runtime/testing/recording_services.h"
#include "shell/testing/temp_dir.h"
#include "testing/wait_until.h"

namespace brennvale {
namespace {

using namespace std::chrono_literals;
using testing::CallLog;
using testing::WaitUntil;

// The one remote peer these tests speak for: its id goes into each callback and comes back at the
// head of the recorded lines.
const std::string kController = "C-1";

// Records every call; a change of video settings holds until released, as
// one waiting for the encoders to be rebuilt does.
class HeldMediaControls : public HostMediaControls {
 public:
  // The line is logged before the wait, so a test that has seen started() rise can already read
  // the change in log. The gate is a flag, not a single pass: once released, later changes run
  // straight through until Hold() closes it again.
  int32_t UpdateVideoSettings(SorvanePeer*, const std::string& remote, uint32_t quality, int32_t frame_rate,
                              uint32_t preference) override {
    log.Add("settings " + remote + " " + std::to_string(quality) + "/" + std::to_string(frame_rate) + "/" +
            std::to_string(preference));
    std::unique_lock lock(mutex_);
    ++started_;
    // Bounded, so a runtime that waits for this on the callback's thread
    // fails the test rather than hangs it.
    released_cv_.wait_for(lock, 5s, [&] { return released_; });
    ++finished_;
    return 0;
  }
  int32_t UpdateVideoBitrateLimit(SorvanePeer*, const std::string& remote, uint32_t bitrate_bps) override {
    log.Add("bitrate " + remote + " " + std::to_string(bitrate_bps));
    return 0;
  }
  int32_t UpdateVideoResolution(SorvanePeer*, const std::string& remote, uint32_t width, uint32_t height) override {
    log.Add("resolution " + remote + " " + std::to_string(width) + "x" + std::to_string(height));
    return 0;
  }
  int32_t SetVideoSendPaused(SorvanePeer*, const std::string& remote, bool paused) override {
    log.Add("video paused " + remote + " " + std::to_string(paused));
    return 0;
  }
  int32_t SetAudioSendPaused(SorvanePeer*, const std::string& remote, bool paused) override {
    log.Add("audio paused " + remote + " " + std::to_string(paused));
    return 0;
  }
  // A video settings result is shortened to its request id and outcome, such as "C-1 result 1
  // accepted". Whatever else is sent, the preview's status among it, is kept word for word, so a
  // test compares the whole text.
  int32_t SendAnswer(SorvanePeer*, const std::string& remote, const std::string& text) override {
    RemoteAction answer;
    if (ParseRemoteAction(answer, text) && answer.Is(RemoteActionType::VideoSettingsResult)) {
      answers.Add(remote + " result " + std::to_string(answer.video_settings.request_id) +
                  (answer.video_settings.accepted ? " accepted" : " refused"));
    } else {
      answers.Add(remote + " " + text);
    }
    return 0;
  }

  // Closes the gate for changes still to come, so it has to be called before the request is handed
  // in; otherwise the change may run through before a test can look at it.
  void Hold() {
    std::lock_guard lock(mutex_);
    released_ = false;
  }
  // The flag is set under the lock the waiting change checks it with, so the wake-up cannot fall
  // between that check and its sleep.
  void Release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    released_cv_.notify_all();
  }
  int started() {
    std::lock_guard lock(mutex_);
    return started_;
  }
  // Counted before the change returns. While it is lower than started(), a change is still being
  // held.
  int finished() {
    std::lock_guard lock(mutex_);
    return finished_;
  }

  CallLog log;
  CallLog answers;

 private:
  // Guards the flag and both counters, which the test thread and the thread making the change
  // share.
  std::mutex mutex_;
  std::condition_variable released_cv_;
  // Closed from the start: the first change of video settings blocks even in a test that never
  // calls Hold().
  bool released_ = false;
  int started_ = 0;
  int finished_ = 0;
};

class HostRequestsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RuntimeServices services;
    services.devices = std::make_unique<testing::RecordingSessionDeviceManager>();
    services.trust = std::make_unique<testing::RecordingControllerTrust>();
    runtime_ = std::make_unique<GuiRuntime>(std::move(services));
    auto config = std::make_unique<ConfigCenter>(dir_.Path() / "config.ini");
    config->Load();
    ConfigCenter* settings = config.get();
    runtime_->SetConfig(std::move(config));
    ASSERT_EQ(settings->SetSignalServer("wss://127.0.0.1:1", ConfigCenter::kDefaultSignalServerPort), 0);
    ASSERT_EQ(settings->SetEnableSelfHosted(true), 0);
    ASSERT_EQ(settings->SetVideoEncodeFormat(3), 0);
    runtime_->SetLogDirectory(dir_.Path() / "logs");
    auto media = std::make_unique<HeldMediaControls>();
    media_ = media.get();
    runtime_->SetHostMediaControlsForTest(std::move(media));
    ASSERT_EQ(runtime_->CreateConnectionPeer(), 0);
    handler_ = runtime_->FindPeerHandler(kController);
    ASSERT_NE(handler_, nullptr);
    Status(1);
    ASSERT_TRUE(runtime_->IsActiveController(kController));
  }

  void TearDown() override {
    if (media_) media_->Release();
    runtime_->BeginShutdown();
    EXPECT_TRUE(WaitUntil(10s, [&] { return runtime_->ShutdownDrained(); }));
  }

  // Calls the library's status callback on the test's own thread, with the handler as its user
  // data. After 1 the controller is active; 5 is how the tests end its connection.
  void Status(int32_t status) {
    OnConnectionStatus(static_cast<SorvaneConnectionStatus>(status), kController.data(), kController.size(),
                       handler_.get());
  }

  // Delivers text as the library would, as bare pointers and lengths. The label dies on return,
  // and the text is often a temporary, so a request that runs later cannot rest on these pointers.
  void Data(const std::string& text) {
    const std::string label = "control_data";
    OnReceiveDataBuffer(text.data(), text.size(), kController.data(), kController.size(), label.data(), label.size(),
                        handler_.get());
  }

  // The parameters start with the request id, while the action's fields start with the quality:
  // VideoSettings(2, 0, 60, 1) is request 2 with quality 0, 60 frames and preference 1, recorded
  // as "0/60/1".
  static std::string VideoSettings(uint32_t request_id, int32_t quality, int32_t frame_rate, int32_t preference) {
    RemoteAction action;
    action.SetType(RemoteActionType::VideoSettingsRequest);
    action.video_settings = {quality, frame_rate, preference, request_id, false};
    return SerializeRemoteAction(action);
  }

  static std::string AudioCapture(bool capture) {
    RemoteAction action;
    action.SetType(RemoteActionType::AudioCapture);
    action.audio_capture.capture = capture;
    return SerializeRemoteAction(action);
  }

  // Declared before the runtime and so destroyed after it: the config file and the logs keep their
  // directory for as long as the runtime exists.
  testing::TempDir dir_{"bv-host-requests"};
  std::unique_ptr<GuiRuntime> runtime_;
  HeldMediaControls* media_ = nullptr;
  // Shared ownership keeps the handler alive while the callbacks are given only its raw pointer.
  std::shared_ptr<PeerEventHandler> handler_;
};

// Both requests that change the video settings: the callback returns while
// the change is still being made, and the answer follows once it is made.
TEST_F(HostRequestsTest, AVideoSettingsChangeLeavesTheCallbackAndIsAnsweredOnceMade) {
  // The preview row asks for preference 2 but expects 1 in the settings made, and its requested
  // frame rate is the 60 of "frame_rate", not the 15 of "fps".
  const struct {
    const char* name;
    std::string request;
    std::string settings;
    std::string answer;
    int frame_rate;
  } rows[] = {
      {"video settings", VideoSettings(1, 1, 30, 2), "settings C-1 1/30/2", "C-1 result 1 accepted", 30},
      {"tile preview",
       R"({"type":"larvion_preview","version":1,"request_id":7,"fps":15,"quality":0,"frame_rate":60,"preference":2})",
       "settings C-1 0/60/1", R"(C-1 {"accepted":true,"request_id":7,"type":"larvion_preview_status","version":1})",
       60},
  };
  // Counters and recorded lines run on across the rows, so each row expects one more than before:
  // in the second, started() must reach 2 while finished() is still 1.
  int made = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Needed from the second row on, because the first row's Release() left the gate open.
    media_->Hold();
    Data(row.request);
    // Had the callback made the change itself, it would have come back only after the bounded
    // wait, with finished() already one higher.
    EXPECT_EQ(media_->finished(), made) << "the callback waited for the change";
    ASSERT_TRUE(WaitUntil(5s, [&] { return media_->started() == made + 1; }));
    EXPECT_EQ(media_->log.Lines().back(), row.settings);
    EXPECT_EQ(media_->answers.Lines().size(), static_cast<size_t>(made)) << "answered before the change was made";
    media_->Release();
    ASSERT_TRUE(WaitUntil(5s, [&] { return media_->answers.Lines().size() == static_cast<size_t>(made + 1); }));
    EXPECT_EQ(media_->answers.Lines().back(), row.answer);
    EXPECT_EQ(runtime_->RequestedFrameRate(kController), row.frame_rate);
    ++made;
  }
}

// Requests that arrive while a change is being made wait behind it and run
// in the order they came, each seeing what the one before it left.
TEST_F(HostRequestsTest, OneControllersRequestsRunInTheOrderTheyArrived) {
  Data(VideoSettings(1, 1, 30, 2));
  Data(R"({"type":"larvion_preview","version":1,"request_id":7,"fps":15,"quality":1,"frame_rate":60,"preference":2})");
  // Reads the preview's sound choice: off, so sound stays paused.
  Data(AudioCapture(true));
  Data(VideoSettings(2, 0, 60, 1));
  ASSERT_TRUE(WaitUntil(5s, [&] { return media_->started() == 1; }));
  // All four callbacks have returned by now, yet only the first request has reached the controls.
  EXPECT_EQ(media_->log.Lines(), std::vector<std::string>{"settings C-1 1/30/2"}) << "the others wait behind it";
  media_->Release();
  // Three answers for four requests, as the sound request gets none. The last answer belongs to
  // the last request, so the log is complete once it is there.
  ASSERT_TRUE(WaitUntil(5s, [&] { return media_->answers.Lines().size() == 3; }));
  // The preview accounts for the second to the sixth line. The repeated "audio paused C-1 1" is
  // the sound request, which asked for capture and still left the sound paused.
  EXPECT_EQ(media_->log.Lines(), (std::vector<std::string>{"settings C-1 1/30/2", "settings C-1 1/60/1",
                                                           "bitrate C-1 0", "resolution C-1 0x0",
                                                           "video paused C-1 0", "audio paused C-1 1",
                                                           "audio paused C-1 1", "settings C-1 0/60/1"}));
  EXPECT_EQ(media_->answers.Lines(),
            (std::vector<std::string>{
                "C-1 result 1 accepted",
                R"(C-1 {"accepted":true,"request_id":7,"type":"larvion_preview_status","version":1})",
                "C-1 result 2 accepted"}));
}

// A request still waiting when its controller's connection ends is not
// made, also not on the connection the controller makes next.
TEST_F(HostRequestsTest, ARequestWaitingWhenTheConnectionEndsIsDropped) {
  Data(VideoSettings(1, 1, 30, 2));
  ASSERT_TRUE(WaitUntil(5s, [&] { return media_->started() == 1; }));
  Data(VideoSettings(2, 1, 60, 2));
  // The connection ends and comes back while request 1 is still held, so both status callbacks
  // have to take effect without waiting for it.
  Status(5);
  Status(1);
  ASSERT_TRUE(runtime_->IsActiveController(kController));
  Data(VideoSettings(3, 1, 144, 2));
  media_->Release();
  // Request 3 was queued behind request 2, so its answer shows that 2 was passed over and is not
  // merely late. Request 1 was already being made when the connection ended and is still answered.
  ASSERT_TRUE(WaitUntil(5s, [&] { return media_->answers.Lines().size() == 2; }));
  EXPECT_EQ(media_->log.Lines(), (std::vector<std::string>{"settings C-1 1/30/2", "settings C-1 1/144/2"}));
  EXPECT_EQ(media_->answers.Lines(), (std::vector<std::string>{"C-1 result 1 accepted", "C-1 result 3 accepted"}));
}

}  // namespace
}  // namespace brennvale
