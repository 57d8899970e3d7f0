/*
 * Drives MicrophoneRuntime through both roles with scripted recorders, sessions and virtual
 * microphones, and a clock that moves only when a test moves it. Controller tests toggle a
 * session, feed in an answer and call TickMicrophone by hand, then look at mic_state and the
 * messages the session recorded. Host tests register peer handlers, call the request and audio
 * handlers directly and read back the statuses sent. Messages appear as type:id:state, so 18:1:1
 * is a request with ID 1 to start and 19:9:2 a busy answer to ID 9.
 */
#include "audio/microphone_runtime.h"

#include <gtest/gtest.h>

#include "audio/testing/log_capture.h"
#include "audio/testing/recording_microphone_services.h"

namespace brennvale {
namespace {

using namespace std::chrono_literals;
using testing::RecordingRuntimeServices;
using testing::RecordingSession;
using testing::ScriptedRecorder;
using testing::ScriptedVirtualMicrophone;

// One runtime with its stand-ins.
struct Rig {
  Rig() {
    auto recorder = std::make_unique<ScriptedRecorder>();
    // The runtime takes ownership below; this raw pointer stays valid as long as runtime_ lives.
    recorder_ = recorder.get();
    auto mic = std::make_unique<ScriptedVirtualMicrophone>();
    virtual_mic_ = mic.get();
    runtime_ = std::make_unique<MicrophoneRuntime>(services_, std::move(recorder), std::move(mic),
                                                   [this] { return now_; });
    session_ = std::make_shared<RecordingSession>("123456789");
  }
  void QueueFrames(int count, uint8_t seed = 0) {
    // Frame i is filled with seed + i, so its first byte shows its place in the order.
    for (int i = 0; i < count; ++i) recorder_->frames.emplace_back(960, static_cast<uint8_t>(seed + i));
  }
  void Answer(int32_t state) {
    // Reads the pending ID and lets go of mic_lock before ApplyMicrophoneStatus, which takes the
    // same non-recursive mutex and would deadlock otherwise.
    const uint32_t id = [&] {
      std::lock_guard lock(session_->microphone().mic_lock);
      return session_->microphone().mic_request_id;
    }();
    MicrophoneRuntime::ApplyMicrophoneStatus(*session_, id, state);
  }
  std::string LastRequest() const { return session_->reliable.empty() ? "" : session_->reliable.back().data; }
  // Registers a controller on the host side.
  std::shared_ptr<testing::RecordingPeerHandler> Controller(const std::string& peer, bool active = true) {
    auto handler = std::make_shared<testing::RecordingPeerHandler>();
    std::lock_guard lock(services_.mutex);
    services_.handlers[peer] = handler;
    // With active false the handler can be found, but the peer is no active controller.
    if (active) services_.active.insert(peer);
    return handler;
  }
  std::vector<std::string> StatusesTo(const std::string& peer) {
    std::lock_guard lock(services_.mutex);
    std::vector<std::string> out;
    for (const auto& s : services_.sent) {
      if (s.peer_id == peer) out.push_back(s.label + " " + s.data);
    }
    return out;
  }

  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::time_point{} + 1h;
  // Declared before runtime_, so it is destroyed after the runtime that refers to it.
  RecordingRuntimeServices services_;
  ScriptedRecorder* recorder_ = nullptr;
  ScriptedVirtualMicrophone* virtual_mic_ = nullptr;
  std::unique_ptr<MicrophoneRuntime> runtime_;
  std::shared_ptr<RecordingSession> session_;
};

// Rig stands apart from the fixture so that a table test can build a new one for each row.
class MicrophoneRuntimeTest : public ::testing::Test, public Rig {};

TEST_F(MicrophoneRuntimeTest, RequestIdsNeverUseZero) {
  struct Row {
    uint32_t counter, next;
  } rows[] = {{0, 1}, {1, 2}, {41, 42}, {4294967294u, 4294967295u}, {4294967295u, 1}};
  // The largest ID is followed by 1, as is the starting counter 0.
  for (const Row& row : rows) EXPECT_EQ(MicrophoneRuntime::NextRequestIdAfter(row.counter), row.next) << row.counter;
}

TEST_F(MicrophoneRuntimeTest, AcceptedRequestRecordsAndSendsFramesThenStops) {
  runtime_->ToggleMicrophone(session_);
  EXPECT_EQ(session_->microphone().mic_state, 1);
  ASSERT_EQ(session_->reliable.size(), 1u);
  EXPECT_EQ(session_->reliable[0].label, "control_data");
  EXPECT_EQ(session_->reliable[0].user, "user-123456789");
  EXPECT_EQ(session_->reliable[0].data, "18:1:1");

  // A status for another request is not this one's answer.
  MicrophoneRuntime::ApplyMicrophoneStatus(*session_, 99, 1);
  // The wrong ID stored no answer, so this tick only checks the deadline.
  runtime_->TickMicrophone();
  EXPECT_EQ(recorder_->starts, 0);

  Answer(1);
  QueueFrames(20);
  // The answer starts the recorder and the same tick already pumps: 16 of the 20 queued frames go
  // out and 4 wait.
  runtime_->TickMicrophone();
  EXPECT_EQ(recorder_->starts, 1);
  ASSERT_EQ(session_->audio.size(), 16u) << "16 frames per tick";
  EXPECT_EQ(session_->microphone().mic_state, 2);
  for (size_t i = 0; i < session_->audio.size(); ++i) {
    EXPECT_EQ(session_->audio[i].label, "microphone");
    EXPECT_EQ(session_->audio[i].user, "user-123456789");
    EXPECT_EQ(session_->audio[i].data.size(), 960u);
    EXPECT_EQ(static_cast<uint8_t>(session_->audio[i].data[0]), i);
    if (i > 0) { EXPECT_GT(session_->audio[i].timestamp_us, session_->audio[i - 1].timestamp_us); }
  }
  runtime_->TickMicrophone();
  EXPECT_EQ(session_->audio.size(), 20u) << "the rest on the next tick";
  EXPECT_EQ(recorder_->starts, 1) << "started once";

  runtime_->ToggleMicrophone(session_);
  EXPECT_EQ(runtime_->mic_session(), nullptr);
  EXPECT_EQ(session_->microphone().mic_state, 0);
  EXPECT_EQ(LastRequest(), "18:1:0") << "a stop with the same ID";
  // Only this toggle stopped the recorder; the first had no earlier session to stop.
  EXPECT_EQ(recorder_->stops, 1);

  runtime_->ToggleMicrophone(session_);
  EXPECT_EQ(LastRequest(), "18:2:1") << "the next request has the next ID";
}

TEST_F(MicrophoneRuntimeTest, AnswersAndFailuresLeaveTheirStates) {
  struct Row {
    const char* name;
    std::function<void(Rig&)> act;
    int32_t final_state;
    bool stop_request;
  } rows[] = {
      {"busy", [](Rig& t) { t.Answer(2); }, 3, true},
      {"unavailable", [](Rig& t) { t.Answer(3); }, 4, true},
      {"stopped", [](Rig& t) { t.Answer(0); }, 0, true},
      {"recorder refuses", [](Rig& t) { t.recorder_->start_ok = false; t.Answer(1); }, 5, true},
      {"recording fails", [](Rig& t) { t.recorder_->read_ok = false; t.Answer(1); }, 5, true},
      {"send fails", [](Rig& t) { t.session_->audio_failures = 1; t.QueueFrames(3); t.Answer(1); },
       6, true},
      {"no answer in 5 s", [](Rig& t) { t.now_ += 5s; }, 6, true},
      {"session closing", [](Rig& t) { t.session_->closing_ = true; }, 0, false},
      {"disconnected", [](Rig& t) { t.session_->status_ = 2; }, 0, false},
      {"gate closed", [](Rig& t) { t.session_->handler_->gate_open = false; t.Answer(1); }, 0, false},
  };
  for (const Row& row : rows) {
    // The request counter starts again with each Rig, so the expected ID is 1 in every row.
    Rig t;
    testing::LogCapture log;
    t.runtime_->ToggleMicrophone(t.session_);
    ASSERT_EQ(t.session_->microphone().mic_state, 1) << row.name;
    row.act(t);
    // One tick is enough to reach each final state: closing, status and deadline are checked
    // there, and an accepted answer also starts, reads and sends within it.
    t.runtime_->TickMicrophone();
    EXPECT_EQ(t.runtime_->mic_session(), nullptr) << row.name;
    EXPECT_EQ(t.session_->microphone().mic_state, row.final_state) << row.name;
    // Without a stop, the start request remains the last message. A closing or disconnected
    // session is not sent one, and with the gate closed the attempt never reaches the session.
    EXPECT_EQ(t.LastRequest(), row.stop_request ? "18:1:0" : "18:1:1") << row.name;
    // Three frames were queued: the first send fails and the other two are not tried.
    if (std::string(row.name) == "send fails") { EXPECT_EQ(t.session_->audio.size(), 1u) << "the rest was dropped"; }
    if (std::string(row.name) == "recorder refuses") {
      EXPECT_EQ(log.Count("Cannot start microphone recording: recording failed"), 1);
    }
    if (std::string(row.name) == "recording fails") {
      EXPECT_EQ(log.Count("Microphone recording stopped: recording failed"), 1);
    }
  }
}

TEST_F(MicrophoneRuntimeTest, DeadlineIsFiveSeconds) {
  runtime_->ToggleMicrophone(session_);
  now_ += 4999ms;
  runtime_->TickMicrophone();
  EXPECT_EQ(session_->microphone().mic_state, 1);
  // The deadline itself counts as late: at exactly 5000 ms the >= comparison holds, at 4999 ms it
  // does not.
  now_ += 1ms;
  runtime_->TickMicrophone();
  EXPECT_EQ(session_->microphone().mic_state, 6);
}

TEST_F(MicrophoneRuntimeTest, SessionsThatCannotShareAreLeftAlone) {
  struct Row {
    const char* name;
    std::function<void(RecordingSession&)> change;
  } rows[] = {
      {"view only", [](RecordingSession& s) { s.view_only_ = true; }},
      {"closing", [](RecordingSession& s) { s.closing_ = true; }},
      {"no window", [](RecordingSession& s) { s.window_wanted_ = false; }},
      {"no microphone support", [](RecordingSession& s) { s.supports_ = false; }},
      {"not connected", [](RecordingSession& s) { s.status_ = 0; }},
  };
  for (const Row& row : rows) {
    // A new session per row keeps its message list empty until the toggle under test.
    auto session = std::make_shared<RecordingSession>("987654321");
    row.change(*session);
    runtime_->ToggleMicrophone(session);
    EXPECT_EQ(runtime_->mic_session(), nullptr) << row.name;
    EXPECT_TRUE(session->reliable.empty()) << row.name;
  }
  // A refused send ends at once with state 6.
  session_->reliable_result = -1;
  // The failed start is treated like a missing answer: ToggleMicrophone itself stops with 6,
  // without a tick.
  runtime_->ToggleMicrophone(session_);
  EXPECT_EQ(runtime_->mic_session(), nullptr);
  EXPECT_EQ(session_->microphone().mic_state, 6);
}

TEST_F(MicrophoneRuntimeTest, HostGrantsOneControllerAtATime) {
  auto a = Controller("peer-a");
  auto b = Controller("peer-b");
  // Has a handler but is not in the active set, so the lookup succeeds and only the controller
  // check turns it away.
  auto stranger = Controller("peer-c", /*active=*/false);

  // The value holds the state in its upper half: (1 << 32) | 5 asks to start with ID 5.
  runtime_->HandleMicrophoneRequest("peer-c", stranger, (uint64_t{1} << 32) | 5);
  runtime_->HandleMicrophoneRequest("peer-a", b, (uint64_t{1} << 32) | 5);
  runtime_->HandleMicrophoneRequest("", a, (uint64_t{1} << 32) | 5);
  EXPECT_TRUE(services_.sent.empty()) << "no answer to a stranger or a mismatched handler";

  runtime_->HandleMicrophoneRequest("peer-a", a, (uint64_t{1} << 32) | 5);
  EXPECT_EQ(StatusesTo("peer-a"), std::vector<std::string>{"control_data 19:5:1"});
  EXPECT_EQ(runtime_->VirtualMicrophoneHolder(), "peer-a");
  // peer-a holds the microphone, so peer-b is told 2 and the holder stays as it is.
  runtime_->HandleMicrophoneRequest("peer-b", b, (uint64_t{1} << 32) | 9);
  EXPECT_EQ(StatusesTo("peer-b"), std::vector<std::string>{"control_data 19:9:2"}) << "busy";

  // Audio from the holder is played, from anyone else dropped, and bad frames never.
  std::vector<uint8_t> frame(960, 3);
  runtime_->OnMicrophoneAudio("peer-a", a, frame.data(), frame.size());
  runtime_->OnMicrophoneAudio("peer-b", b, frame.data(), frame.size());
  runtime_->OnMicrophoneAudio("peer-a", b, frame.data(), frame.size());
  // Two bytes over the 11520 limit keeps the length even, so only the size check can reject it.
  std::vector<uint8_t> big(11522);
  runtime_->OnMicrophoneAudio("peer-a", a, big.data(), 11522);
  runtime_->OnMicrophoneAudio("peer-a", a, big.data(), 11520);
  runtime_->OnMicrophoneAudio("peer-a", a, frame.data(), 959);
  runtime_->OnMicrophoneAudio("peer-a", a, nullptr, 960);
  // Counts the 960-byte and 11520-byte frames that peer-a sent with its own handler; the other
  // five calls push nothing.
  ASSERT_EQ(virtual_mic_->pushed.size(), 2u);
  EXPECT_EQ(virtual_mic_->pushed[1].size(), 11520u);

  // A stop with another ID changes nothing; the matching one frees the microphone.
  runtime_->HandleMicrophoneRequest("peer-a", a, 4);
  // The value 4 has an upper half of 0, which makes it a stop with ID 4.
  EXPECT_EQ(runtime_->VirtualMicrophoneHolder(), "peer-a");
  runtime_->HandleMicrophoneRequest("peer-a", a, 5);
  EXPECT_EQ(runtime_->VirtualMicrophoneHolder(), "");
  // The unmatched stop with ID 4 was answered with 0 too, although it freed nothing.
  EXPECT_EQ(StatusesTo("peer-a"),
            (std::vector<std::string>{"control_data 19:5:1", "control_data 19:4:0", "control_data 19:5:0"}));
  EXPECT_FALSE(virtual_mic_->is_open);

  // With the holder gone, a peer that was refused as busy can be granted.
  runtime_->HandleMicrophoneRequest("peer-b", b, (uint64_t{1} << 32) | 10);
  EXPECT_EQ(runtime_->VirtualMicrophoneHolder(), "peer-b");
}

TEST_F(MicrophoneRuntimeTest, HostReportsAnUnusableVirtualMicrophone) {
  auto a = Controller("peer-a");
  virtual_mic_->open_ok = false;
  runtime_->HandleMicrophoneRequest("peer-a", a, (uint64_t{1} << 32) | 1);
  EXPECT_EQ(StatusesTo("peer-a").back(), "control_data 19:1:3");
  EXPECT_EQ(runtime_->VirtualMicrophoneHolder(), "");

  // A push that fails closes it and answers 3 with the holder's ID.
  virtual_mic_->open_ok = true;
  runtime_->HandleMicrophoneRequest("peer-a", a, (uint64_t{1} << 32) | 2);
  // Set only after the grant has succeeded, so the failure finds a holder and has ID 2 to report.
  virtual_mic_->push_ok = false;
  std::vector<uint8_t> frame(960);
  runtime_->OnMicrophoneAudio("peer-a", a, frame.data(), frame.size());
  EXPECT_EQ(StatusesTo("peer-a").back(), "control_data 19:2:3");
  EXPECT_EQ(runtime_->VirtualMicrophoneHolder(), "");

  // Device removal frees it and tells the holder; a departure tells nobody.
  virtual_mic_->push_ok = true;
  runtime_->HandleMicrophoneRequest("peer-a", a, (uint64_t{1} << 32) | 3);
  runtime_->HandleMicrophoneDeviceRemoved(virtual_mic_->device_id + 1);
  EXPECT_EQ(runtime_->VirtualMicrophoneHolder(), "peer-a") << "another device went away";
  runtime_->HandleMicrophoneDeviceRemoved(virtual_mic_->device_id);
  EXPECT_EQ(runtime_->VirtualMicrophoneHolder(), "");
  EXPECT_EQ(StatusesTo("peer-a").back(), "control_data 19:3:3");
  runtime_->HandleMicrophoneRequest("peer-a", a, (uint64_t{1} << 32) | 4);
  // Counted after the grant's own status, so an equal count later means the release sent nothing.
  const size_t before = StatusesTo("peer-a").size();
  runtime_->ReleaseMicrophoneOf("peer-a");
  EXPECT_EQ(runtime_->VirtualMicrophoneHolder(), "");
  EXPECT_EQ(StatusesTo("peer-a").size(), before);
  EXPECT_FALSE(virtual_mic_->is_open);
}

// The shutdown closes it whoever holds it, tells nobody, and may close again.
TEST_F(MicrophoneRuntimeTest, TheShutdownClosesTheVirtualMicrophoneOfAnyHolder) {
  auto a = Controller("peer-a");
  runtime_->HandleMicrophoneRequest("peer-a", a, (uint64_t{1} << 32) | 6);
  ASSERT_TRUE(virtual_mic_->is_open);
  const size_t before = StatusesTo("peer-a").size();
  runtime_->CloseVirtualMicrophone();
  EXPECT_FALSE(virtual_mic_->is_open);
  EXPECT_EQ(runtime_->VirtualMicrophoneHolder(), "");
  runtime_->CloseVirtualMicrophone();
  EXPECT_FALSE(virtual_mic_->is_open);
  EXPECT_EQ(StatusesTo("peer-a").size(), before);
  std::vector<uint8_t> frame(960);
  // The handler still matches and the peer is still active; the cleared holder alone makes the
  // runtime drop this frame.
  runtime_->OnMicrophoneAudio("peer-a", a, frame.data(), frame.size());
  EXPECT_TRUE(virtual_mic_->pushed.empty()) << "the former holder's frames are dropped";
}

}  // namespace
}  // namespace brennvale
