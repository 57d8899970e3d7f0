// Argument checks of the exported functions, and direct sessions between
// two peers joined by an in-process channel.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pc/testing/fake_ice_transport.h"
#include "rtc/sorvane.h"
#include "api/transport_registry.h"

namespace sorvane {
namespace {

using nlohmann::json;

// Baseline parameters that creation accepts. The braces zero every other field, so callbacks and
// user data start out null. Tests take a copy and change one field, so a refusal can be put down
// to that field. The peers made from it either stay uninitialised or run direct sessions, so no
// server needs to listen at the loopback address.
SorvaneParams InlineParams() {
  SorvaneParams p{};
  std::snprintf(p.signal_server_host, sizeof p.signal_server_host, "wss://127.0.0.1:1/");
  p.enable_srtp = true;
  p.video_content_type = 1;
  p.video_quality = 2;
  p.video_frame_rate = 60;
  p.video_degradation_preference = 1;
  return p;
}

// Walks creation through refusals and acceptances in one peer variable, and checks that destroying
// a peer also nulls the caller's pointer.
TEST(SorvaneApiTest, CreationChecks) {
  ::testing::internal::CaptureStderr();
  // Both the codec and the parameters are bad here. The empty stderr shows that the codec is
  // judged first; with codec 0 the same null pointer gets as far as the printed message.
  EXPECT_EQ(SorvaneCreatePeerWithVideoCodec(nullptr, nullptr, 4), nullptr);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "codec 4 is refused silently";
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(SorvaneCreatePeerWithVideoCodec(nullptr, nullptr, 0), nullptr);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Params is null\n");

  SorvaneParams p = InlineParams();
  // The field is an integer used as a flag, and 2 is refused rather than read as true.
  p.disable_desktop_realtime_rate_control = 2;
  EXPECT_EQ(SorvaneCreatePeerWithVideoCodec(&p, nullptr, 0), nullptr);
  // With a configuration file the inline fields are not read at all.
  std::memset(&p, 0x7f, sizeof p);
  // The fill leaves integers far out of range and pointers wild, so reading an inline field would
  // make creation fail or crash. What is set afterwards is what must still be meaningful: the
  // switch itself, a null user id instead of a wild pointer, and path arrays that end at a
  // terminator.
  p.use_config_file = 1;
  p.user_id = nullptr;
  p.config_file_path[0] = '\0';
  p.log_path[0] = '\0';
  // Codec 3 is the highest one accepted; 4 is refused above and again in
  // UpdateConnectionParamsChecks.
  SorvanePeer* peer = SorvaneCreatePeerWithVideoCodec(&p, nullptr, 3);
  ASSERT_NE(peer, nullptr);
  SorvaneDestroyPeer(&peer);
  EXPECT_EQ(peer, nullptr);

  SorvaneParams ok = InlineParams();
  // The parameters are the good baseline in these two calls, so the refusals come from the proxy
  // argument: first a null pointer, then a socks5 address.
  EXPECT_EQ(SorvaneCreatePeerWithSignalingProxy(&ok, nullptr, 0, nullptr), nullptr);
  EXPECT_EQ(SorvaneCreatePeerWithSignalingProxy(&ok, nullptr, 0, "socks5://x:1"), nullptr);
  peer = SorvaneCreatePeerWithSignalingProxy(&ok, nullptr, 0, "");
  ASSERT_NE(peer, nullptr);
  SorvaneDestroyPeer(&peer);
}

// Each exported call here must notice the null peer before using it. A new function taking a peer
// belongs in this list.
TEST(SorvaneApiTest, EveryFunctionRefusesAMissingPeer) {
  const char id[] = "C-1";
  const char data[] = "x";
  SorvaneAudioFrame audio{data, 1, 0};
  SorvaneVideoFrame video{};
  SorvaneConnectionParams cp{};
  SorvaneDirectOptions options{};
  EXPECT_EQ(SorvaneInit(nullptr), -1);
  EXPECT_EQ(SorvaneInitDirectPeer(nullptr, &options), -1);
  EXPECT_EQ(SorvaneJoinConnection(nullptr, "t"), -1);
  EXPECT_EQ(SorvaneLeaveConnection(nullptr, "t"), -1);
  EXPECT_EQ(SorvaneDisconnectPeerConnection(nullptr, "t", "u"), -1);
  EXPECT_EQ(SorvaneUpdateConnectionParams(nullptr, &cp), -1);
  EXPECT_EQ(SorvaneSendSignalMessage(nullptr, "{}", 2), -1);
  EXPECT_EQ(SorvaneReconnectSignal(nullptr), -1);
  EXPECT_EQ(SorvaneSetAnnouncementCacheDirectory(nullptr, "/tmp"), -1);
  EXPECT_EQ(SorvaneGetSystemTimeMicros(nullptr), -1);
  EXPECT_EQ(SorvaneStartDirectSession(nullptr, 1), -1);
  EXPECT_EQ(SorvaneReceiveDirectSignal(nullptr, "{}", 2), -1);
  EXPECT_EQ(SorvaneCloseDirectSession(nullptr), -1);
  EXPECT_EQ(SorvaneAddVideoStream(nullptr, "v"), -1);
  EXPECT_EQ(SorvaneAddAudioStream(nullptr, "a"), -1);
  EXPECT_EQ(SorvaneAddDataStream(nullptr, "d", 0), -1);
  EXPECT_EQ(SorvaneSendDataFrame(nullptr, data, 1, "d"), -1);
  EXPECT_EQ(SorvaneSendReliableDataFrame(nullptr, data, 1, "d"), -1);
  EXPECT_EQ(SorvaneRequestVideoKeyFrame(nullptr, "v"), -1);
  // Flush answers with its own set of codes instead of 0 and -1, so its missing-peer result is
  // compared by name.
  EXPECT_EQ(SorvaneFlushReliableData(nullptr, 100), SORVANE_FLUSH_NO_PEER);
  EXPECT_EQ(SorvaneSendVideoFrameToPeer(nullptr, &video, "v", id, 3), -1);
  EXPECT_EQ(SorvaneSendAudioFrameToPeer(nullptr, &audio, "a", id, 3), -1);
  EXPECT_EQ(SorvaneSendReliableDataFrameToPeer(nullptr, data, 1, "d", id, 3), -1);
  EXPECT_EQ(SorvaneUpdateVideoSettings(nullptr, id, 3, 2, 60, 1), -1);
  EXPECT_EQ(SorvaneUpdateVideoBitrateLimit(nullptr, id, 3, 1000), -1);
  EXPECT_EQ(SorvaneSetVideoSendPaused(nullptr, id, 3, 1), -1);
  EXPECT_EQ(SorvaneSetAudioSendPaused(nullptr, id, 3, 1), -1);
  EXPECT_EQ(SorvaneUpdateVideoResolution(nullptr, id, 3, 2, 2), -1);
}

// Gives each test a peer that was created but never initialised, which is the state where argument
// checks can be seen without any connection.
class SorvaneApiPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    params_ = InlineParams();
    peer_ = SorvaneCreatePeerWithVideoCodec(&params_, nullptr, 0);
    ASSERT_NE(peer_, nullptr);
  }
  // GoogleTest runs TearDown even when the assertion in SetUp fails, so the destroy call must cope
  // with a pointer to a null peer.
  void TearDown() override { SorvaneDestroyPeer(&peer_); }
  SorvaneParams params_;
  SorvanePeer* peer_ = nullptr;
};

TEST_F(SorvaneApiPeerTest, ArgumentChecksBeforeAnyConnection) {
  const char id[] = "C-1";
  const char data[] = "x";
  EXPECT_EQ(SorvaneGetSystemTimeMicros(peer_), 0) << "no clock before SorvaneInit";
  EXPECT_EQ(SorvaneReconnectSignal(peer_), -1) << "no signalling client yet";
  EXPECT_EQ(SorvaneAddAudioStream(peer_, ""), -1);
  EXPECT_EQ(SorvaneAddAudioStream(peer_, nullptr), -1);
  // Streams can be registered before initialisation; only the missing and the empty name are
  // turned down.
  EXPECT_EQ(SorvaneAddAudioStream(peer_, "mic"), 0);
  EXPECT_EQ(SorvaneAddVideoStream(peer_, nullptr), -1);
  EXPECT_EQ(SorvaneSendDataFrame(peer_, nullptr, 1, "d"), -1);
  EXPECT_EQ(SorvaneSendDataFrame(peer_, data, 0, "d"), -1);
  // The arguments are valid this time. The result is still -1 because success means that at least
  // one connection took the frame.
  EXPECT_EQ(SorvaneSendDataFrame(peer_, data, 1, "d"), -1) << "no connection took it";
  EXPECT_EQ(SorvaneSendReliableDataFrame(peer_, data, 1, "d"), -1);
  EXPECT_EQ(SorvaneRequestVideoKeyFrame(peer_, "v"), -1) << "no connection accepted";
  EXPECT_EQ(SorvaneSendSignalMessage(peer_, nullptr, 1), -1);
  EXPECT_EQ(SorvaneSendSignalMessage(peer_, "{}", 0), -1);
  EXPECT_EQ(SorvaneDisconnectPeerConnection(peer_, "", "u"), -1);
  EXPECT_EQ(SorvaneDisconnectPeerConnection(peer_, "t", nullptr), -1);
  EXPECT_EQ(SorvaneSetAnnouncementCacheDirectory(peer_, ""), -1);
  EXPECT_EQ(SorvaneSetAnnouncementCacheDirectory(peer_, nullptr), -1);
  // The temporary string from TempDir lives until the end of the full expression, so the pointer
  // stays valid for the whole call but not beyond it.
  EXPECT_EQ(SorvaneSetAnnouncementCacheDirectory(peer_, ::testing::TempDir().c_str()), 0);
  EXPECT_EQ(SorvaneSetAnnouncementCacheDirectory(peer_, ::testing::TempDir().c_str()), 0)
      << "a second one replaces the first";

  // Audio frames.
  SorvaneAudioFrame audio{data, 1, 0};
  // The user is unknown throughout this block, so -1 by itself does not tell a bad frame from a
  // missing receiver. PerUserArgumentTables checks the video frame rules against a connected user.
  EXPECT_EQ(SorvaneSendAudioFrameToPeer(peer_, nullptr, "a", id, 3), -1);
  SorvaneAudioFrame empty{data, 0, 0};
  EXPECT_EQ(SorvaneSendAudioFrameToPeer(peer_, &empty, "a", id, 3), -1);
  EXPECT_EQ(SorvaneSendAudioFrameToPeer(peer_, &audio, "a", id, 3), -1) << "unknown user";

  // Video frames: a usable frame to an unknown user is dropped and says so.
  std::vector<uint8_t> pixels(640 * 480 * 3 / 2);
  SorvaneVideoFrame frame{pixels.data(), pixels.size(), 640, 480, 0, nullptr};
  EXPECT_EQ(SorvaneSendVideoFrameToPeer(peer_, &frame, "v", id, 3), -1);
  // One byte less than 640 * 480 * 3 / 2 = 460800 while the dimensions stay the same.
  frame.size -= 1;
  EXPECT_EQ(SorvaneSendVideoFrameToPeer(peer_, &frame, "v", id, 3), -1);
  EXPECT_EQ(SorvaneSendVideoFrameToPeer(peer_, nullptr, "v", id, 3), -1);
  // Both dimensions are even, so parity does not rule them out, and width * height * 3 does not
  // fit in 64 bits. The call has to refuse without reading the small buffer as if it held SIZE_MAX
  // bytes.
  SorvaneVideoFrame huge{pixels.data(), SIZE_MAX, 0xFFFFFFFEu, 0xFFFFFFFEu, 0, nullptr};
  EXPECT_EQ(SorvaneSendVideoFrameToPeer(peer_, &huge, "v", id, 3), -1);
  EXPECT_EQ(SorvaneSendReliableDataFrameToPeer(peer_, data, 1, "d", id, 3), -1);
}

// Spoils one field at a time and puts a valid value back before the next, so that each refusal has
// a single cause. The last call then passes with flag 1, codec 3 and TURN mode 4 together, the
// highest values accepted.
TEST_F(SorvaneApiPeerTest, UpdateConnectionParamsChecks) {
  SorvaneConnectionParams p{0, 1, 1, 0};
  EXPECT_EQ(SorvaneUpdateConnectionParams(peer_, nullptr), -1);
  p.disable_desktop_realtime_rate_control = 2;
  EXPECT_EQ(SorvaneUpdateConnectionParams(peer_, &p), -1);
  p.disable_desktop_realtime_rate_control = 1;
  p.video_codec = 4;
  EXPECT_EQ(SorvaneUpdateConnectionParams(peer_, &p), -1);
  p.video_codec = 3;
  p.turn_mode = 5;
  EXPECT_EQ(SorvaneUpdateConnectionParams(peer_, &p), -1);
  p.turn_mode = 4;
  EXPECT_EQ(SorvaneUpdateConnectionParams(peer_, &p), 0);
}

// Creation does not judge the address scheme; initialisation does. After the failed call the clock
// still reads 0, just as before any initialisation. The peer is separate from the fixture's, so
// the test destroys it itself.
TEST_F(SorvaneApiPeerTest, InitRefusesAnUnusableAddress) {
  std::snprintf(params_.signal_server_host, sizeof params_.signal_server_host, "ftp://x");
  SorvanePeer* bad = SorvaneCreatePeerWithVideoCodec(&params_, nullptr, 0);
  ASSERT_NE(bad, nullptr);
  EXPECT_EQ(SorvaneInit(bad), -1);
  EXPECT_EQ(SorvaneGetSystemTimeMicros(bad), 0);
  SorvaneDestroyPeer(&bad);
}


// Polls for state that has no condition variable to wait on, such as the call list of a fake
// transport. The predicate runs before the deadline is looked at, so a condition that already
// holds returns true without sleeping. The steady clock keeps changes of the wall clock out of the
// five seconds.
bool WaitUntil(const std::function<bool()>& pred) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Two direct peers whose send_signal hands each library message, in the
// shape the LAN connection gives it, to the other side's receive call.
struct DirectSide {
  // The options hold raw pointers into these four strings, so they must be filled in before Create
  // and left alone while the options are in use.
  std::string local_id;
  std::string remote_id;
  std::string local_address;
  std::string remote_address;
  uint8_t offerer = 0;
  SorvaneParams params{};
  SorvaneDirectOptions options{};
  SorvanePeer* peer = nullptr;
  DirectSide* other = nullptr;
  // Guards statuses and errors, which callbacks append to while the test thread reads them. The
  // counters and switches below are atomic instead and need no lock.
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<int32_t> statuses;
  std::vector<int32_t> errors;
  std::atomic<int> signals_sent{0};
  std::atomic<int> media_calls{0};
  // Any value but 0 makes Send return it without delivering the message, which plays an
  // application whose channel has failed.
  std::atomic<int32_t> send_result{0};
  // This switch and the next are one-shot: OnBuffer clears them with an exchange, so one arming
  // gives one action even if several callbacks arrive.
  std::atomic<bool> destroy_on_buffer{false};
  std::atomic<bool> flush_on_buffer{false};
  // The value 1 stands for "no flush ran in a callback". FlushFromOwnCallbackReturnsAtOnce relies
  // on the in-callback code being a different, smaller number.
  std::atomic<int32_t> flushed_in_callback{1};
  // Held while the other side hands this one a signal: the other side's
  // worker may still be sending while this side is destroyed.
  std::mutex gate;
  bool alive = true;

  // Taking the gate waits for a signal that is just being handed to this side, and clearing the
  // flag turns later ones away, so the other side's Send never uses the peer during or after its
  // destruction. A second call is harmless because the first left a null pointer, which lets tests
  // destroy a side before TearDown does.
  void Destroy() {
    {
      std::lock_guard lock(gate);
      alive = false;
    }
    SorvaneDestroyPeer(&peer);
  }

  // Plays the application's signalling channel. It runs on whichever thread the library sends from
  // and calls straight into the other peer, so the receiver handles the message before the
  // sender's callback returns.
  static int32_t Send(const char* text, size_t size, void* user_data) {
    auto* self = static_cast<DirectSide*>(user_data);
    // Counted before the failure switch is looked at, so a refused send counts too;
    // FailingSendSignalFailsWithError2 expects exactly one.
    self->signals_sent++;
    if (self->send_result != 0) return self->send_result;
    json in = json::parse(std::string(text, size));
    // The id is fixed and must equal the session_id that Create puts in the options, since a
    // message for another session fails the receiver.
    json out = {{"session_id", "session-1"}};
    const std::string type = in["type"];
    // Candidates change shape on the way: type new_candidate becomes candidate, and the text moves
    // from sdp to candidate. Other messages keep their type and sdp, and no other member is
    // carried over.
    if (type == "new_candidate") {
      out["type"] = "candidate";
      out["ufrag"] = in["ufrag"];
      out["candidate"] = in["sdp"];
    } else {
      out["type"] = type;
      out["sdp"] = in["sdp"];
    }
    const std::string text_out = out.dump();
    DirectSide* other = self->other;
    // The lock is on the receiver's gate, not the sender's, and is held across the receive call.
    // Testing alive first also keeps this from reading the peer pointer while Destroy is clearing
    // it.
    std::lock_guard gate(other->gate);
    // The receiver's own failure is its business.
    if (other->alive && other->peer) SorvaneReceiveDirectSignal(other->peer, text_out.data(), text_out.size());
    return 0;
  }
  static void OnError(SorvaneDirectError error, void* user_data) {
    auto* self = static_cast<DirectSide*>(user_data);
    std::lock_guard lock(self->mutex);
    self->errors.push_back(error);
    self->cv.notify_all();
  }
  // Serves both audio and data. The flush comes before the destroy because it needs the peer, and
  // nothing touches the peer after the destroy.
  static void OnBuffer(const char*, size_t, const char*, size_t, const char*, size_t, void* user_data) {
    auto* self = static_cast<DirectSide*>(user_data);
    self->media_calls++;
    if (self->flush_on_buffer.exchange(false)) self->flushed_in_callback = SorvaneFlushReliableData(self->peer, 5000);
    if (self->destroy_on_buffer.exchange(false)) self->Destroy();
  }
  static void OnVideo(const SorvaneDecodedVideoFrame*, const char*, size_t, const char*, size_t,
                      void* user_data) {
    static_cast<DirectSide*>(user_data)->media_calls++;
  }
  // The return value 1 asks for a key frame. NoMediaCallbackRunsAfterDestroy adds these answers up
  // to see whether the application was really reached.
  static int32_t OnBitstream(const char*, size_t, int64_t, const char*, size_t, const char*, size_t,
                             void* user_data) {
    static_cast<DirectSide*>(user_data)->media_calls++;
    return 1;
  }
  static void OnTraffic(const char*, size_t, SorvaneTraversalMode, const SorvaneNetTrafficStats*,
                        const char*, size_t, void* user_data) {
    static_cast<DirectSide*>(user_data)->media_calls++;
  }
  // Keeps every status in order instead of only the latest, so tests can look for one that has
  // already passed and count how often it came.
  static void OnStatus(SorvaneConnectionStatus status, const char*, size_t, void* user_data) {
    auto* self = static_cast<DirectSide*>(user_data);
    std::lock_guard lock(self->mutex);
    self->statuses.push_back(status);
    self->cv.notify_all();
  }
  // Looks through the whole history, so a status reported before the call satisfies it at once,
  // even if others followed. It returns false only when the limit runs out without that status.
  bool WaitStatus(int32_t status, std::chrono::seconds limit = std::chrono::seconds(5)) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, limit, [&] {
      return std::find(statuses.begin(), statuses.end(), status) != statuses.end();
    });
  }
  // Returns a copy made under the lock, so the caller can search it while callbacks go on
  // appending.
  std::vector<int32_t> Statuses() {
    std::lock_guard lock(mutex);
    return statuses;
  }
  std::vector<int32_t> Errors() {
    std::lock_guard lock(mutex);
    return errors;
  }

  // Needs the ids, the addresses and the offerer flag to be set already, because the options are
  // built from them here. The same object is the user data of both the peer and the direct
  // session, so it must stay in place until the peer is destroyed.
  void Create() {
    params = InlineParams();
    params.on_connection_status = OnStatus;
    params.on_receive_audio_buffer = OnBuffer;
    params.on_receive_data_buffer = OnBuffer;
    params.on_receive_video_frame = OnVideo;
    params.on_receive_video_bitstream = OnBitstream;
    params.on_net_status_report = OnTraffic;
    params.user_data = this;
    peer = SorvaneCreatePeerWithVideoCodec(&params, nullptr, 0);
    // Registered before the session starts, so that the tests can send on "control" as soon as the
    // peers are connected.
    SorvaneAddDataStream(peer, "control", 1);
    // Initialisation checks the size and version of the record; InitRefusesBadOptions shows a size
    // of 79 and version 2 being refused.
    options.struct_size = sizeof options;
    options.version = 1;
    options.local_user_id = local_id.c_str();
    options.remote_user_id = remote_id.c_str();
    options.session_id = "session-1";
    options.local_address = local_address.c_str();
    options.remote_address = remote_address.c_str();
    options.offerer = offerer;
    options.send_signal = Send;
    options.on_error = OnError;
    options.user_data = this;
  }
};

// Builds an offerer a_ and an answerer b_ that mirror each other's ids and addresses and are wired
// together through DirectSide::Send. SetUp only creates them; tests choose how far to go with
// InitBoth or Connect.
class DirectSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Installed before the sides are created, so that the sessions run on fake transports which
    // the tests can inspect and drive.
    SetDefaultIceTransportFactory(transports_);
    a_.local_id = "host-a";
    a_.remote_id = "guest-b";
    a_.local_address = "192.168.1.10";
    a_.remote_address = "192.168.1.11";
    a_.offerer = 1;
    b_.local_id = "guest-b";
    b_.remote_id = "host-a";
    b_.local_address = "192.168.1.11";
    b_.remote_address = "192.168.1.10";
    a_.other = &b_;
    b_.other = &a_;
    a_.Create();
    b_.Create();
  }
  void TearDown() override {
    // Both peers go before the factory is removed. While a_ is being destroyed b_ may still be
    // sending to it, which the gate in DirectSide handles.
    a_.Destroy();
    b_.Destroy();
    SetDefaultIceTransportFactory(nullptr);
  }
  // The ASSERT macros only return from this helper, not from the test that called it, so a caller
  // must wrap it in ASSERT_NO_FATAL_FAILURE if it is to stop there.
  void InitBoth() {
    ASSERT_EQ(SorvaneInitDirectPeer(a_.peer, &a_.options), 0);
    ASSERT_EQ(SorvaneInitDirectPeer(b_.peer, &b_.options), 0);
  }
  // Both sides initialised and connected through the fake transports.
  void Connect() {
    ASSERT_NO_FATAL_FAILURE(InitBoth());
    // The answerer starts first so that it is already waiting when the offerer's start sends the
    // offer across.
    ASSERT_EQ(SorvaneStartDirectSession(b_.peer, 0), 0);
    ASSERT_EQ(SorvaneStartDirectSession(a_.peer, 1), 0);
    // Waits for a_ alone; a test that needs b_ to have reported the connection as well must wait
    // for that itself.
    ASSERT_TRUE(a_.WaitStatus(1));
  }
  // Copies the callbacks out of the transports, so a test can call them directly, even after the
  // peers behind them are gone.
  std::vector<IceTransportCallbacks> TransportCallbacks() {
    std::vector<IceTransportCallbacks> callbacks;
    for (auto& t : transports_->Created()) callbacks.push_back(t->Callbacks());
    return callbacks;
  }
  std::shared_ptr<testing::FakeIceTransportFactory> transports_ =
      std::make_shared<testing::FakeIceTransportFactory>();
  DirectSide a_;
  DirectSide b_;
};

TEST_F(DirectSessionTest, TwoPeersConnectWithoutAServer) {
  InitBoth();
  // The flag given at start must agree with the one in the options. The refusal does not use up
  // the session, as the proper start of a_ below succeeds.
  EXPECT_EQ(SorvaneStartDirectSession(a_.peer, 0), -1) << "offerer flag differs";
  ASSERT_EQ(SorvaneStartDirectSession(b_.peer, 0), 0);
  ASSERT_EQ(SorvaneStartDirectSession(a_.peer, 1), 0);
  EXPECT_EQ(SorvaneStartDirectSession(a_.peer, 1), -1) << "already started";
  ASSERT_TRUE(a_.WaitStatus(1));
  ASSERT_TRUE(b_.WaitStatus(1));
  EXPECT_TRUE(a_.Errors().empty());
  EXPECT_TRUE(b_.Errors().empty());

  // The answerer got the offerer's candidate rewritten to the direct address.
  std::shared_ptr<testing::FakeIceTransport> answerer;
  for (auto& t : transports_->Created()) {
    if (!t->args().offerer) answerer = t;
  }
  ASSERT_NE(answerer, nullptr);
  const std::string rewritten =
      "AddRemoteCandidate:a=candidate:1 1 UDP 2130706431 192.168.1.10 50000 typ host";
  EXPECT_TRUE(WaitUntil([&] {
    auto calls = answerer->Calls();
    return std::find(calls.begin(), calls.end(), rewritten) != calls.end();
  }));

  // Per-user controls reach the connection once it has a transport.
  const std::string b = "guest-b";
  // These pairs sit on the edges: 144 frames per second passes and 121 does not, a limit of
  // 100000000 passes and one more does not, and a width of 16385 is one above the largest allowed.
  EXPECT_EQ(SorvaneUpdateVideoSettings(a_.peer, b.data(), b.size(), 2, 144, 2), 0);
  EXPECT_EQ(SorvaneUpdateVideoSettings(a_.peer, b.data(), b.size(), 2, 121, 2), -1);
  EXPECT_EQ(SorvaneUpdateVideoBitrateLimit(a_.peer, b.data(), b.size(), 100000000), 0);
  EXPECT_EQ(SorvaneUpdateVideoBitrateLimit(a_.peer, b.data(), b.size(), 100000001), -1);
  EXPECT_EQ(SorvaneUpdateVideoResolution(a_.peer, b.data(), b.size(), 2, 2), 0);
  EXPECT_EQ(SorvaneUpdateVideoResolution(a_.peer, b.data(), b.size(), 16385, 720), -1);
  EXPECT_EQ(SorvaneSetVideoSendPaused(a_.peer, b.data(), b.size(), 1), 0);
  EXPECT_EQ(SorvaneSetAudioSendPaused(a_.peer, b.data(), b.size(), 1), 0);
  EXPECT_EQ(SorvaneSetAudioSendPaused(a_.peer, "other", 5, 1), -1);
  const char data[] = "hi";
  // The same stream is used in two ways, first addressed to one user and then without naming a
  // receiver. Both return 0 now that a connection exists.
  EXPECT_EQ(SorvaneSendReliableDataFrameToPeer(a_.peer, data, 2, "control", b.data(), b.size()), 0);
  EXPECT_EQ(SorvaneSendDataFrame(a_.peer, data, 2, "control"), 0);
  std::vector<uint8_t> pixels(64 * 48 * 3 / 2);
  SorvaneVideoFrame frame{pixels.data(), pixels.size(), 64, 48, 0, nullptr};
  EXPECT_EQ(SorvaneSendVideoFrameToPeer(a_.peer, &frame, "screen", b.data(), b.size()), 0);

  EXPECT_EQ(SorvaneCloseDirectSession(a_.peer), 0);
  EXPECT_EQ(SorvaneCloseDirectSession(a_.peer), 0) << "already closed";
  // There is no wait here, so the closed status has to be reported by the time the close call
  // returns.
  EXPECT_THAT(a_.Statuses(), ::testing::Contains(5));
  const std::string late = R"({"type":"candidate","session_id":"session-1","ufrag":"fake","end_of_candidates":true})";
  EXPECT_EQ(SorvaneReceiveDirectSignal(a_.peer, late.data(), late.size()), -1);
  EXPECT_TRUE(a_.Errors().empty()) << "a closed session takes no message and reports nothing";
  // Closing does not make the peer fresh again: even the options that worked before are refused,
  // and a new session needs a new peer.
  EXPECT_EQ(SorvaneInitDirectPeer(a_.peer, &a_.options), -1) << "a peer serves one direct session";
}

TEST_F(DirectSessionTest, NoMediaCallbackRunsAfterDestroy) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  auto transports = transports_->Created();
  ASSERT_FALSE(transports.empty());
  // Taken before the peers are destroyed. Calling the copies later imitates a transport that still
  // delivers after the application has let go of its peer.
  const std::vector<IceTransportCallbacks> callbacks = TransportCallbacks();
  const char data[] = "x";
  const std::string id = "guest-b";
  SorvaneNetTrafficStats stats{};
  // Makes five calls per transport, four for media and one for traffic statistics, and returns the
  // sum of the key frame answers. With two transports that is 10 counted calls and a sum of 2
  // while the peers live.
  auto deliver_all = [&] {
    int32_t key_frames = 0;
    for (const auto& c : callbacks) {
      const auto& m = c.media;
      m.on_receive_audio_buffer(data, 1, id.data(), id.size(), "mic", 3, m.user_data);
      m.on_receive_data_buffer(data, 1, id.data(), id.size(), "control", 7, m.user_data);
      m.on_receive_video_frame(nullptr, id.data(), id.size(), "screen", 6, m.user_data);
      key_frames += m.on_receive_video_bitstream(data, 1, 0, id.data(), id.size(), "screen", 6,
                                                 m.user_data);
      c.on_traffic_stats(id.data(), id.size(), 0, &stats, id.data(), id.size());
    }
    return key_frames;
  };
  EXPECT_EQ(deliver_all(), static_cast<int32_t>(callbacks.size())) << "the application's answer";
  EXPECT_EQ(a_.media_calls + b_.media_calls, static_cast<int>(5 * callbacks.size()));
  EXPECT_GT(a_.media_calls.load(), 0) << "each side's own user data";
  EXPECT_GT(b_.media_calls.load(), 0);
  a_.Destroy();
  b_.Destroy();
  const int before = a_.media_calls + b_.media_calls;
  // The bitstream callback has to return something even now, and it must be 0: the application's 1
  // would show that it had still been called.
  EXPECT_EQ(deliver_all(), 0) << "no key frame asked for after destroy";
  EXPECT_EQ(a_.media_calls + b_.media_calls, before);
}

TEST_F(DirectSessionTest, FlushReportsWhatTheConnectionsTransportAnswers) {
  InitBoth();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(SorvaneFlushReliableData(a_.peer, 5000), SORVANE_FLUSH_NOT_CONNECTED) << "no connection yet";
  // The flush was allowed 5000 ms, so finishing within two seconds shows that it did not sit out
  // its timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2)) << "returned at once";
  // The peer exists here; a negative timeout gets the same code as a missing one.
  EXPECT_EQ(SorvaneFlushReliableData(a_.peer, -1), SORVANE_FLUSH_NO_PEER);
  ASSERT_EQ(SorvaneStartDirectSession(b_.peer, 0), 0);
  ASSERT_EQ(SorvaneStartDirectSession(a_.peer, 1), 0);
  ASSERT_TRUE(a_.WaitStatus(1));
  auto transports = transports_->Created();
  ASSERT_FALSE(transports.empty());
  for (const int32_t answer : {SORVANE_FLUSH_DRAINED, SORVANE_FLUSH_TIMED_OUT, SORVANE_FLUSH_NOT_CONNECTED}) {
    // The answer is set on all transports because the test does not pick out the one that belongs
    // to a_.
    for (auto& t : transports) t->flush_result = answer;
    EXPECT_EQ(SorvaneFlushReliableData(a_.peer, 100), answer);
  }
  for (auto& t : transports) t->flush_result = SORVANE_FLUSH_DRAINED;
  EXPECT_EQ(SorvaneCloseDirectSession(a_.peer), 0);
  // The transports would still answer DRAINED, so this result comes from the closed session and
  // not from them.
  EXPECT_EQ(SorvaneFlushReliableData(a_.peer, 5000), SORVANE_FLUSH_NOT_CONNECTED) << "closed";
}

// The thread of a peer's callback may be the one that would take the
// acknowledgements in: waiting there could only time out.
TEST_F(DirectSessionTest, FlushFromOwnCallbackReturnsAtOnce) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  auto transports = transports_->Created();
  ASSERT_FALSE(transports.empty());
  const std::vector<IceTransportCallbacks> callbacks = TransportCallbacks();
  for (const auto& c : callbacks) {
    // The test does not know which side a callback belongs to, so it arms both and resets both
    // results on every pass. If a_'s callback runs, a becomes the in-callback code and b stays 1;
    // for b_ it is the other way round, and min and max cover both cases.
    a_.flush_on_buffer = true;
    b_.flush_on_buffer = true;
    a_.flushed_in_callback = 1;
    b_.flushed_in_callback = 1;
    const auto started = std::chrono::steady_clock::now();
    c.media.on_receive_data_buffer("x", 1, "peer", 4, "control", 7, c.media.user_data);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    const int32_t a = a_.flushed_in_callback.load();
    const int32_t b = b_.flushed_in_callback.load();
    EXPECT_EQ(std::min(a, b), SORVANE_FLUSH_IN_CALLBACK) << "one side's callback ran";
    EXPECT_EQ(std::max(a, b), 1) << "the other side's did not";
  }
  EXPECT_EQ(SorvaneFlushReliableData(a_.peer, 100), SORVANE_FLUSH_DRAINED) << "outside a callback it waits";
}

TEST_F(DirectSessionTest, PerUserArgumentTables) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  const std::string b = "guest-b";
  // Only listed rates pass, not a range: 90 lies between two accepted values and is still refused
  // below.
  for (int32_t fps : {30, 60, 120, 144, 160}) {
    EXPECT_EQ(SorvaneUpdateVideoSettings(a_.peer, b.data(), b.size(), 1, fps, 0), 0) << fps;
  }
  for (int32_t fps : {0, 59, 90, 121, 240, -60}) {
    EXPECT_EQ(SorvaneUpdateVideoSettings(a_.peer, b.data(), b.size(), 1, fps, 0), -1) << fps;
  }
  EXPECT_EQ(SorvaneUpdateVideoSettings(a_.peer, b.data(), b.size(), 3, 60, 0), -1) << "quality";
  EXPECT_EQ(SorvaneUpdateVideoSettings(a_.peer, b.data(), b.size(), 2, 60, 3), -1) << "preference";
  // Zero is accepted only when both sides are zero. Otherwise each side must lie between 2 and
  // 16384, and odd values such as 1281x721 are fine, unlike the raw frames below.
  struct Size {
    uint32_t width, height;
    bool accepted;
  } sizes[] = {{0, 0, true},      {2, 2, true},       {16384, 16384, true}, {1281, 721, true},
               {0, 720, false},   {1, 720, false},    {16385, 720, false},  {720, 0, false},
               {720, 1, false},   {720, 16385, false}, {UINT32_MAX, 2, false}};
  for (const auto& s : sizes) {
    EXPECT_EQ(SorvaneUpdateVideoResolution(a_.peer, b.data(), b.size(), s.width, s.height),
              s.accepted ? 0 : -1)
        << s.width << "x" << s.height;
  }
  // Raw frames: a 4:2:0 buffer of even dimensions, nothing less.
  struct Frame {
    uint32_t width, height;
    int64_t size_delta;
    bool accepted;
  } frames[] = {{64, 48, 0, true},   {64, 48, 1, true},  {64, 48, -1, false},
                {63, 48, 0, false},  {64, 47, 0, false}, {0, 48, 0, false},
                {64, 0, 0, false},   {2, 2, 0, true}};
  for (const auto& f : frames) {
    // The buffer is never shorter than the size claimed for it. For 64x48 the full size is 4608
    // bytes: delta 1 allocates and claims 4609, while delta -1 claims 4607 but still allocates
    // 4608. The product is widened to 64 bits before it is multiplied.
    std::vector<uint8_t> pixels(static_cast<size_t>(
        static_cast<int64_t>(uint64_t{f.width} * f.height * 3 / 2) + std::max<int64_t>(f.size_delta, 0)));
    SorvaneVideoFrame frame{pixels.data(),
                            static_cast<size_t>(static_cast<int64_t>(uint64_t{f.width} * f.height * 3 / 2) +
                                                f.size_delta),
                            f.width, f.height, 0, nullptr};
    EXPECT_EQ(SorvaneSendVideoFrameToPeer(a_.peer, &frame, "screen", b.data(), b.size()),
              f.accepted ? 0 : -1)
        << f.width << "x" << f.height << " " << f.size_delta;
  }
}

TEST_F(DirectSessionTest, InitRefusesBadOptions) {
  // The change is a plain function pointer, so the lambdas in the table cannot capture anything.
  struct Row {
    const char* name;
    void (*change)(SorvaneDirectOptions&);
  };
  // Static so that a lambda without captures can name it; a local with automatic storage would not
  // compile there.
  static const std::string long_id(129, 'a');
  const Row rows[] = {
      {"version 2", [](SorvaneDirectOptions& o) { o.version = 2; }},
      {"short record", [](SorvaneDirectOptions& o) { o.struct_size = 79; }},
      {"129-byte id", [](SorvaneDirectOptions& o) { o.local_user_id = long_id.c_str(); }},
      {"id with a space", [](SorvaneDirectOptions& o) { o.session_id = "a b"; }},
      {"id with a dot", [](SorvaneDirectOptions& o) { o.remote_user_id = "a.b"; }},
      {"empty id", [](SorvaneDirectOptions& o) { o.session_id = ""; }},
      {"equal ids", [](SorvaneDirectOptions& o) { o.remote_user_id = o.local_user_id; }},
      {"no send_signal", [](SorvaneDirectOptions& o) { o.send_signal = nullptr; }},
      {"no on_error", [](SorvaneDirectOptions& o) { o.on_error = nullptr; }},
      {"null address", [](SorvaneDirectOptions& o) { o.remote_address = nullptr; }},
      {"mixed families", [](SorvaneDirectOptions& o) { o.remote_address = "fec0::1"; }},
  };
  for (const auto& row : rows) {
    // Every row starts from a fresh copy of the good options, so exactly one thing is wrong. All
    // rows share one peer, which must stay usable after each refusal because the 128-byte id is
    // accepted on it afterwards.
    SorvaneDirectOptions o = a_.options;
    row.change(o);
    EXPECT_EQ(SorvaneInitDirectPeer(a_.peer, &o), -1) << row.name;
  }
  EXPECT_EQ(SorvaneInitDirectPeer(a_.peer, nullptr), -1);
  static const std::string max_id(128, 'a');
  SorvaneDirectOptions o = a_.options;
  o.session_id = max_id.c_str();
  EXPECT_EQ(SorvaneInitDirectPeer(a_.peer, &o), 0) << "128 bytes are allowed";
  EXPECT_EQ(SorvaneInitDirectPeer(a_.peer, &a_.options), -1) << "already initialised";
}

TEST_F(DirectSessionTest, MessageLimitsAndRefusalsFailTheSessionOnce) {
  InitBoth();
  // b waits as answerer; a never starts, so only the test talks to b.
  ASSERT_EQ(SorvaneStartDirectSession(b_.peer, 0), 0);
  auto send = [&](const json& message) {
    const std::string text = message.dump();
    return SorvaneReceiveDirectSignal(b_.peer, text.data(), text.size());
  };
  const json offer = {{"type", "offer"}, {"session_id", "session-1"},
                      {"sdp", "v=0\r\na=ice-ufrag:u1\r\n"}};
  EXPECT_EQ(send(offer), 0);
  const json candidate = {{"type", "candidate"}, {"session_id", "session-1"}, {"ufrag", "u1"},
                          {"candidate", "candidate:7 1 UDP 100 192.168.1.50 4000 typ host"}};
  EXPECT_EQ(send(candidate), 0);
  EXPECT_EQ(send(candidate), 0) << "a repeated candidate is accepted and ignored";
  // The candidate on port 4000 was the first and its repeat added nothing, so i = 0 to 126 brings
  // the number of distinct ones to 128 and i = 127 is the first refused. The loop ends there,
  // after 131 messages in all, which keeps the separate limit of 256 messages out of play.
  for (int i = 0; i < 253; ++i) {
    json c = candidate;
    c["candidate"] = "candidate:7 1 UDP 100 192.168.1.50 " + std::to_string(5000 + i) + " typ host";
    const int expected = i < 127 ? 0 : -1;
    ASSERT_EQ(send(c), expected) << "candidate " << i;
    if (expected != 0) break;
  }
  // The 129th distinct candidate failed the session once, with error 1.
  EXPECT_THAT(b_.Errors(), ::testing::ElementsAre(1));
  EXPECT_TRUE(b_.WaitStatus(4));
  // This candidate was accepted earlier, so it is the failed session that now refuses it, without
  // a second error.
  EXPECT_EQ(send(candidate), -1);
  EXPECT_THAT(b_.Errors(), ::testing::ElementsAre(1)) << "reported once";
  // Closing a failed session still returns 0, but failed remains its final status.
  EXPECT_EQ(SorvaneCloseDirectSession(b_.peer), 0);
  auto statuses = b_.Statuses();
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 4), 1);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 5), 0) << "no closed after failed";
}

TEST_F(DirectSessionTest, The257thMessageFailsTheSession) {
  InitBoth();
  // b_ is left unstarted, because messages it sent back would also count towards the number that
  // a_ accepts.
  ASSERT_EQ(SorvaneStartDirectSession(a_.peer, 1), 0);
  const std::string candidate =
      json{{"type", "candidate"}, {"session_id", "session-1"}, {"ufrag", "u1"},
           {"candidate", "candidate:7 1 UDP 100 192.168.1.50 4000 typ host"}}
          .dump();
  // Sends one identical candidate every time. Repeats are ignored as candidates, so the limit of
  // 128 distinct ones is not reached, yet each repeat still counts as a message.
  for (int i = 0; i < 256; ++i) {
    ASSERT_EQ(SorvaneReceiveDirectSignal(a_.peer, candidate.data(), candidate.size()), 0) << i;
  }
  EXPECT_EQ(SorvaneReceiveDirectSignal(a_.peer, candidate.data(), candidate.size()), -1);
  EXPECT_THAT(a_.Errors(), ::testing::ElementsAre(1));
}

TEST_F(DirectSessionTest, RefusedMessagesTable) {
  struct Row {
    const char* name;
    json message;
  };
  const json offer = {{"type", "offer"}, {"session_id", "session-1"},
                      {"sdp", "v=0\r\na=ice-ufrag:u1\r\n"}};
  const Row rows[] = {
      {"candidate before the offer",
       {{"type", "candidate"}, {"session_id", "session-1"}, {"ufrag", "u1"},
        {"candidate", "candidate:7 1 UDP 100 192.168.1.50 4000 typ host"}}},
      {"an answer to the answerer", {{"type", "answer"}, {"session_id", "session-1"}, {"sdp", offer["sdp"]}}},
      {"another session", {{"type", "offer"}, {"session_id", "session-2"}, {"sdp", offer["sdp"]}}},
      {"carries user_id", {{"type", "offer"}, {"session_id", "session-1"}, {"sdp", offer["sdp"]}, {"user_id", "x"}}},
      {"sdp without ufrag", {{"type", "offer"}, {"session_id", "session-1"}, {"sdp", "v=0\r\n"}}},
      {"tcp candidate in the sdp",
       {{"type", "offer"}, {"session_id", "session-1"},
        {"sdp", "v=0\r\na=ice-ufrag:u1\r\na=candidate:1 1 TCP 100 192.168.1.50 4000 typ host\r\n"}}},
      {"unknown type", {{"type", "bye"}, {"session_id", "session-1"}}},
  };
  // A refused message ends the session, so each row gets a side of its own, started as answerer.
  // Exactly one error with code 1 is expected per row.
  for (const auto& row : rows) {
    DirectSide side;
    side.local_id = "guest-b";
    side.remote_id = "host-a";
    side.local_address = "192.168.1.11";
    side.remote_address = "192.168.1.10";
    side.other = &a_;
    side.Create();
    ASSERT_EQ(SorvaneInitDirectPeer(side.peer, &side.options), 0);
    ASSERT_EQ(SorvaneStartDirectSession(side.peer, 0), 0);
    const std::string text = row.message.dump();
    EXPECT_EQ(SorvaneReceiveDirectSignal(side.peer, text.data(), text.size()), -1) << row.name;
    EXPECT_THAT(side.Errors(), ::testing::ElementsAre(1)) << row.name;
    // The struct has no destructor that does this, and the peer holds a pointer to it as user
    // data, so the peer must be gone before the loop body ends.
    side.Destroy();
  }
}

// An offer that leaves a stream without SRTP fails the session with error 4,
// so the application can say why. The media transport makes that refusal,
// so these answerers use it instead of the fake.
TEST_F(DirectSessionTest, APeerWithoutSrtpOnEveryStreamFailsWithError4) {
  // Video, audio and data sections with ICE credentials but neither a fingerprint nor the
  // attribute for audio and data SRTP. Each row adds one of the two and lacks the other.
  const std::string media =
      "v=0\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 96\r\n"
      "c=IN IP4 0.0.0.0\r\n"
      "a=ice-ufrag:u1\r\n"
      "a=ice-pwd:0123456789abcdefghijkl\r\n"
      "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
      "a=ice-ufrag:u1\r\n"
      "m=data 9 UDP/TLS/RTP/SAVPF 120\r\n"
      "a=ice-ufrag:u1\r\n";
  const std::string fingerprint =
      "a=x-sorvane-srtp-key-layout:rfc5764\r\n"
      "a=fingerprint:sha-256 "
      "AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB\r\n";
  struct Row {
    const char* name;
    std::string sdp;
  };
  const Row rows[] = {
      {"no fingerprint", media + "a=x-sorvane-audio-data-srtp:1\r\n"},
      {"fingerprint without audio and data SRTP", media + fingerprint},
  };
  // Without a registered factory the sides created below get the media transport. The fixture's
  // peers are already created but are not initialised in this test.
  SetDefaultIceTransportFactory(nullptr);
  for (const auto& row : rows) {
    DirectSide side;
    side.local_id = "guest-b";
    side.remote_id = "host-a";
    side.local_address = "192.168.1.11";
    side.remote_address = "192.168.1.10";
    side.other = &a_;
    side.Create();
    ASSERT_EQ(SorvaneInitDirectPeer(side.peer, &side.options), 0) << row.name;
    ASSERT_EQ(SorvaneStartDirectSession(side.peer, 0), 0) << row.name;
    const std::string text = json{{"type", "offer"}, {"session_id", "session-1"}, {"sdp", row.sdp}}.dump();
    // The message itself is well formed, so receiving it succeeds. The refusal comes later from
    // the transport and shows up only through the callbacks.
    EXPECT_EQ(SorvaneReceiveDirectSignal(side.peer, text.data(), text.size()), 0) << row.name;
    // The transport first makes its DTLS key, which takes a while.
    EXPECT_TRUE(side.WaitStatus(4, std::chrono::seconds(20))) << row.name;
    // Read as soon as status 4 has arrived, so this relies on the error being reported no later
    // than that status.
    EXPECT_THAT(side.Errors(), ::testing::ElementsAre(4)) << row.name;
    side.Destroy();
  }
}

TEST_F(DirectSessionTest, SizeLimitOfOneMessage) {
  InitBoth();
  ASSERT_EQ(SorvaneStartDirectSession(b_.peer, 0), 0);
  // 262144 bytes pass the size check (and then fail as JSON padding is fine).
  json offer = {{"type", "offer"}, {"session_id", "session-1"},
                {"sdp", "v=0\r\na=ice-ufrag:u1\r\n"}, {"pad", ""}};
  // Measured with the padding member already present but empty. Each x then adds exactly one byte,
  // as it needs no escaping, so the text comes out at 262144 bytes.
  const size_t base = offer.dump().size();
  offer["pad"] = std::string(262144 - base, 'x');
  std::string text = offer.dump();
  ASSERT_EQ(text.size(), 262144u);
  EXPECT_EQ(SorvaneReceiveDirectSignal(b_.peer, text.data(), text.size()), 0);
  // Trailing white space is still valid JSON, so the extra byte changes nothing but the size.
  text.push_back(' ');
  EXPECT_EQ(SorvaneReceiveDirectSignal(b_.peer, text.data(), text.size()), -1);
  EXPECT_THAT(b_.Errors(), ::testing::ElementsAre(1));
}

TEST_F(DirectSessionTest, FailingSendSignalFailsWithError2) {
  InitBoth();
  a_.send_result = 7;
  ASSERT_EQ(SorvaneStartDirectSession(b_.peer, 0), 0);
  ASSERT_EQ(SorvaneStartDirectSession(a_.peer, 1), 0);
  ASSERT_TRUE(a_.WaitStatus(4));
  EXPECT_THAT(a_.Errors(), ::testing::ElementsAre(2));
  // The first signal fails and ends the session, so nothing is sent after it, and a second call of
  // Send would raise this count.
  EXPECT_EQ(a_.signals_sent.load(), 1) << "a stopped session sends nothing more";
}

// An application that destroys its peer from inside one of that peer's own
// callbacks must not wait at the gate for the callback it is running in.
TEST_F(DirectSessionTest, DestroyFromOwnCallbackReturns) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  auto transports = transports_->Created();
  ASSERT_FALSE(transports.empty());
  // Both sides are armed because the callbacks below include those of either peer; each one
  // destroys its own peer the first time its callback runs.
  a_.destroy_on_buffer = true;
  b_.destroy_on_buffer = true;
  const std::vector<IceTransportCallbacks> callbacks = TransportCallbacks();
  std::promise<void> done;
  // Runs on a thread of its own so that a destroy call that never returns makes the test fail
  // after ten seconds instead of hanging it.
  std::thread caller([&] {
    for (const auto& c : callbacks) {
      c.media.on_receive_data_buffer("x", 1, "peer", 4, "control", 7, c.media.user_data);
    }
    done.set_value();
  });
  auto finished = done.get_future();
  const bool returned = finished.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  if (returned) {
    caller.join();
  } else {
    // A stuck thread cannot be joined without hanging here too, and destroying a std::thread that
    // is still joinable would terminate the program.
    caller.detach();
  }
  ASSERT_TRUE(returned) << "SorvaneDestroyPeer waited for its own callback";
  // Read after the join, so the writes made on the other thread are visible here.
  EXPECT_EQ(a_.peer, nullptr);
  EXPECT_EQ(b_.peer, nullptr);
}

}  // namespace
}  // namespace sorvane
