// Sound through a live session: two peers of the media library's C
// interface meet on our signalling server and connect over the two ends of
// a veth pair, all inside a network namespace the test makes for itself. The host's system sound (a tone on its default sink) is
// decoded on the controller at its frequency, and the controller's
// microphone (a chirp fed into its default source) is recorded by parec from
// the host's "Brennvale Microphone".
#include <fcntl.h>
#include <sched.h>
#include <cerrno>
#include <cstring>
#include <unistd.h>

#include <SDL3/SDL.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "audio/microphone_runtime.h"
#include "audio/speaker_capture_controller.h"
#include "audio/testing/tone.h"
#include "audio/virtual_microphone.h"
#include "platform/linux/sdl_audio_devices.h"
#include "platform/linux/testing/session_peer.h"
#include "platform/linux/testing/sound_checks.h"
#include "platform/linux/virtual_microphone_driver.h"
#include "rtc/sorvane.h"
#include "testing/desktop_services.h"
#include "testing/signal_server_process.h"
#include "testing/test_pki.h"

namespace brennvale {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using brennvale::testing::ChildProcess;
using brennvale::testing::IsTone;
using brennvale::testing::PulseAudioServer;
using brennvale::testing::RunCommand;
using brennvale::testing::WaitUntil;
using brennvale::testing::Side;
using brennvale::testing::SignalServerOptions;
using brennvale::testing::SignalServerProcess;
using brennvale::testing::TestPki;

// The host knows the controller by this user ID.
constexpr char kControllerId[] = "C-987654321";

// The controller's session record and the host's runtime services, as the
// session runtime provides them, over the two peers.
class OpenHandler final : public MicrophonePeerHandler {
 public:
  bool IsDataAllowed() override { return true; }
  // Runs the body at once on the calling thread and returns true to say that it ran. Nothing is
  // queued or dropped here.
  bool WithinCallbackGate(const std::function<void()>& body) override {
    body();
    return true;
  }
  std::string RemoteUserId(const std::string& remote_id) override { return remote_id; }
};

// The three keys are the ones the on_data handlers below read back with m.value. A key renamed
// only here would not raise an error there: the reader would quietly get its default of 0.
std::string Encode(const MicrophoneMessage& m) {
  return json{{"type", m.type}, {"request_id", m.request_id}, {"state", m.state}}.dump();
}

// Adapts one Side to the session interface the microphone runtime works on. The fixed answers (not
// view-only, not closing, window wanted, microphone supported) mean the session itself gives no
// reason to refuse the microphone. The Side is held by reference and has to outlive this object;
// the fixture's members do, since they outlast the locals of a test body.
class PeerSession final : public MicrophoneSession {
 public:
  explicit PeerSession(Side& side) : side_(side), handler_(std::make_shared<OpenHandler>()) {}
  bool view_only() const override { return false; }
  bool closing() const override { return false; }
  bool window_wanted() const override { return true; }
  bool host_supports_microphone() const override { return true; }
  int32_t status() const override { return 1; }
  const std::string& remote_id() const override { return side_.remote_id; }
  std::shared_ptr<MicrophonePeerHandler> handler() const override { return handler_; }
  // Follows the real peer pointer instead of a fixed answer, so it is false before the Side has a
  // peer.
  bool has_media_handle() const override { return side_.peer != nullptr; }
  SessionMicrophone& microphone() override { return mic_; }
  int32_t SendReliableDataFrameToPeer(const std::string& data, const char* label, const std::string& user) override {
    return SorvaneSendReliableDataFrameToPeer(side_.peer, data.data(), data.size(), label, user.c_str(), user.size());
  }
  int32_t SendAudioFrameToPeer(const uint8_t* data, size_t size, int64_t timestamp_us, const char* label,
                               const std::string& user) override {
    // The frame only points at the caller's bytes; no copy is made here. The cast is needed
    // because the C struct takes char data.
    SorvaneAudioFrame frame{reinterpret_cast<const char*>(data), size, timestamp_us};
    return SorvaneSendAudioFrameToPeer(side_.peer, &frame, label, user.c_str(), user.size());
  }
  // Time is read from the same peer that sends the frames, not from the wall clock.
  int64_t GetSystemTimeMicros() override { return SorvaneGetSystemTimeMicros(side_.peer); }

 private:
  Side& side_;
  std::shared_ptr<OpenHandler> handler_;
  SessionMicrophone mic_;
};

// Stands in for the services on both ends, despite its name: the controller's runtime gets one
// too, with a null handler. Lookup and the active-controller check accept kControllerId alone;
// another ID finds no handler and is not active.
class HostServices final : public MicrophoneRuntimeServices {
 public:
  HostServices(Side& side, std::shared_ptr<MicrophonePeerHandler> handler) : side_(side), handler_(std::move(handler)) {}
  std::shared_ptr<MicrophonePeerHandler> FindPeerHandler(const std::string& peer_id) override {
    return peer_id == kControllerId ? handler_ : nullptr;
  }
  bool IsActiveController(const std::string& peer_id) override { return peer_id == kControllerId; }
  int32_t SendControllerData(const std::string& peer_id, const std::string& data, const char* label) override {
    return SorvaneSendReliableDataFrameToPeer(side_.peer, data.data(), data.size(), label, peer_id.c_str(),
                                              peer_id.size());
  }
  std::string SerializeRemoteAction(const MicrophoneMessage& m) override { return Encode(m); }

 private:
  Side& side_;
  std::shared_ptr<MicrophonePeerHandler> handler_;
};

// Starts the costly parts (sound server, test PKI, signalling server) once for the suite and keeps
// them in static pointers, while SetUp makes a fresh pair of peers for each test. A test body
// therefore begins with both sides logged in and connected.
class SoundSessionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    pulse_ = new PulseAudioServer();
    PulseAudioServer::Options options;
    // Null sinks need no sound hardware. What is played into mic_feed comes out of its monitor,
    // which is made the default source below, so a test "speaks" by playing a file to that sink.
    options.null_sinks = {{"host_speakers", "Host speakers"}, {"mic_feed", "Controller microphone feed"}};
    std::string error;
    ASSERT_TRUE(pulse_->Start(options, &error)) << error;
    pulse_->Export();
    ASSERT_EQ(pulse_->Pactl({"set-default-sink", "host_speakers"}), 0);
    ASSERT_EQ(pulse_->Pactl({"set-default-source", "mic_feed.monitor"}), 0);
    ASSERT_EQ(pulse_->Pactl({"load-module", "module-null-sink", VirtualMicrophoneSinkArguments()}), 0);
    ASSERT_EQ(pulse_->Pactl({"load-module", "module-remap-source", VirtualMicrophoneSourceArguments()}), 0);
    PrepareAudioLayer();
    // SDL picks its audio driver during SDL_Init, so the hint has to come before it.
    SDL_SetHint(SDL_HINT_AUDIO_DRIVER, "pulseaudio");
    ASSERT_TRUE(SDL_Init(SDL_INIT_AUDIO)) << SDL_GetError();

    std::string ns_error;
    // The signalling server is started and the peers are created after this step. A child process
    // inherits the network namespace of the thread that starts it, so the server ends up on the
    // same private network.
    ASSERT_TRUE(testing::EnterPrivateNetwork(&ns_error)) << ns_error;
    pki_ = new TestPki();
    // The server below presents the valid certificate of this same PKI, and the trust store is in
    // place before SetUp creates the first peer.
    pki_->InstallAsTrustStore();
    SignalServerOptions server_options;
    server_options.cert_path = pki_->valid().cert_path;
    server_options.key_path = pki_->valid().key_path;
    server_ = new SignalServerProcess(server_options);
    ASSERT_TRUE(server_->Start(&error)) << error;
  }
  static void TearDownTestSuite() {
    // A skipped or failed setup can leave some pointers null, which delete accepts, and SDL audio
    // not started, hence the check. SDL shuts down before pulse_ is deleted, while the sound
    // server it talks to still exists.
    if (SDL_WasInit(SDL_INIT_AUDIO)) SDL_Quit();
    delete server_;
    delete pki_;
    delete pulse_;
    server_ = nullptr;
    pki_ = nullptr;
    pulse_ = nullptr;
  }

  void SetUp() override {
    // The host logs in with this whole string and the controller joins with the same one, yet
    // addresses the host by the part before the "@". The host's remote_id must equal
    // kControllerId, as HostServices compares against that.
    host_.user_id = "123456789@hostpw";
    host_.remote_id = "C-987654321";
    controller_.user_id = "C-987654321";
    controller_.remote_id = "123456789";
    ASSERT_TRUE(host_.Create(server_->LocalhostUrl()));
    ASSERT_TRUE(controller_.Create(server_->LocalhostUrl()));
    // Both logins are awaited before the join, so the host is already known to the server when the
    // controller asks for it.
    ASSERT_TRUE(host_.Wait(&Side::logged_in) && controller_.Wait(&Side::logged_in)) << server_->Output();
    ASSERT_EQ(SorvaneJoinConnection(controller_.peer, "123456789@hostpw"), 0);
    ASSERT_TRUE(host_.Wait(&Side::connected) && controller_.Wait(&Side::connected)) << server_->Output();
  }
  void TearDown() override {
    host_.on_audio = nullptr;
    controller_.on_audio = nullptr;
    SorvaneDestroyPeer(&controller_.peer);
    SorvaneDestroyPeer(&host_.peer);
  }

  static PulseAudioServer* pulse_;
  static TestPki* pki_;
  static SignalServerProcess* server_;
  Side host_;
  Side controller_;
};

PulseAudioServer* SoundSessionTest::pulse_ = nullptr;
TestPki* SoundSessionTest::pki_ = nullptr;
SignalServerProcess* SoundSessionTest::server_ = nullptr;

TEST_F(SoundSessionTest, HostSystemSoundIsHeardOnTheController) {
  const fs::path tone = pulse_->directory() / "tone.raw";
  {
    // 48000 * 30 samples last 30 s at the rate given to paplay, longer than the 20 s wait below.
    // The temporary stream is closed at the end of its statement, so the file is complete before
    // the player opens it.
    const auto samples = testing::Tone(1000, 48000 * 30, 0.5);
    std::ofstream(tone, std::ios::binary)
        .write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size() * 2));
  }
  ChildProcess player;
  // Raw files have no header, so format, rate and channels must be spelled out to match the
  // samples written above.
  ASSERT_TRUE(player.Start({"paplay", "--raw", "--format=s16le", "--rate=48000", "--channels=1",
                            "--device=host_speakers", tone.string()}));

  std::mutex mutex;
  std::vector<int16_t> heard;
  controller_.on_audio = [&](const std::string& label, const uint8_t* data, size_t size) {
    if (label != "speaker") return;
    auto s = testing::Samples(data, size);
    std::lock_guard lock(mutex);
    heard.insert(heard.end(), s.begin(), s.end());
  };
  // Atomic because the capture callback may run on another thread than the test.
  std::atomic<int> send_failures{0};
  SpeakerCaptureController capture([] { return SpeakerCapturerFactory().Create(); },
                                   [&](const void* data, size_t size, const char*) {
                                     if (host_.SendAudio(data, size, "speaker") != 0) send_failures++;
                                   });
  capture.SetEnabled(true);
  // 48000 samples are one second at 48 kHz. This also guarantees that the 24000 samples checked
  // below exist.
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(mutex);
    return heard.size() >= 48000;
  }, 20s)) << "decoded samples: " << heard.size();
  capture.Shutdown();
  // Decoded sound may still arrive after the capture stops, and an insert could move the vector's
  // storage, so the check holds the lock.
  std::lock_guard lock(mutex);
  // Only the last half second is judged, which leaves out the silence or settling at the start.
  EXPECT_TRUE(IsTone({heard.end() - 24000, heard.end()}, 1000));
  EXPECT_EQ(send_failures.load(), 0);
}

TEST_F(SoundSessionTest, ControllerMicrophoneIsRecordedFromTheHostsVirtualMicrophone) {
  // One-second chirps, repeated, fed into the controller's microphone.
  std::vector<int16_t> chirp(48000);
  // The phase 300t + 900t² gives a frequency of 300 + 1800t Hz, rising from 300 to 2100 Hz within
  // the second. At t = 1 the phase is 1200 whole cycles, so repeated chirps join without a jump.
  for (size_t i = 0; i < chirp.size(); ++i) {
    const double t = i / 48000.0;
    chirp[i] = static_cast<int16_t>(12000 * std::sin(2 * std::numbers::pi * (300 * t + 900 * t * t)));
  }
  const fs::path feed = pulse_->directory() / "chirps.raw";
  {
    // Each write is 48000 samples of 2 bytes, 96000 bytes; thirty make 30 s. The block closes the
    // stream before paplay reads the file.
    std::ofstream out(feed, std::ios::binary);
    for (int i = 0; i < 30; ++i) out.write(reinterpret_cast<const char*>(chirp.data()), 96000);
  }
  ChildProcess player;
  ASSERT_TRUE(player.Start({"paplay", "--raw", "--format=s16le", "--rate=48000", "--channels=1", "--device=mic_feed",
                            feed.string()}));

  auto controller_session = std::make_shared<PeerSession>(controller_);
  HostServices controller_services(controller_, nullptr);
  MicrophoneRuntime controller_mic(controller_services, std::make_unique<LocalMicrophoneRecorder>(),
                                   std::make_unique<VirtualMicrophone>());
  auto host_handler = std::make_shared<OpenHandler>();
  HostServices host_services(host_, host_handler);
  auto virtual_mic = std::make_unique<VirtualMicrophone>();
  // Taken before ownership moves into host_mic; the pointer is good as long as host_mic lives.
  VirtualMicrophone* host_output = virtual_mic.get();
  MicrophoneRuntime host_mic(host_services, std::make_unique<LocalMicrophoneRecorder>(), std::move(virtual_mic));

  std::atomic<int> max_queued{0};
  std::atomic<int> frames{0};
  host_.on_data = [&](const std::string& label, const std::string& text) {
    // With exceptions turned off, malformed text gives a discarded value, which is_object()
    // rejects.
    const json m = json::parse(text, nullptr, false);
    if (label == kControlDataLabel && m.is_object() && m.value("type", 0) == kMicrophoneRequestType) {
      // State goes in the upper 32 bits and the request ID in the lower: state 1 with ID 7 gives
      // 4294967303. The state is widened to 64 bits first, as shifting a 32-bit value by 32 is
      // undefined.
      host_mic.HandleMicrophoneRequest(kControllerId, host_handler,
                                       (uint64_t{m.value("state", 0u)} << 32) | m.value("request_id", 0u));
    }
  };
  host_.on_audio = [&](const std::string& label, const uint8_t* data, size_t size) {
    if (label != kMicrophoneLabel) return;
    host_mic.OnMicrophoneAudio(kControllerId, host_handler, data, size);
    frames++;
    // Measured after the frame was handed over, so the peak includes it. A failed exchange reloads
    // seen, and the loop ends once the stored maximum is at least queued.
    const int queued = host_output->Queued();
    int seen = max_queued.load();
    while (queued > seen && !max_queued.compare_exchange_weak(seen, queued)) {
    }
  };
  controller_.on_data = [&](const std::string& label, const std::string& text) {
    const json m = json::parse(text, nullptr, false);
    if (label == kControlDataLabel && m.is_object() && m.value("type", 0) == kMicrophoneStatusType) {
      MicrophoneRuntime::ApplyMicrophoneStatus(*controller_session, m.value("request_id", 0u), m.value("state", 0));
    }
  };

  // The controller's main loop: a tick every 10 ms.
  std::atomic<bool> ticking{true};
  std::mutex tick_mutex;
  // Started only after all three handlers are set, so the host's answer cannot arrive unheard.
  // Toggle, ticks and stop all run on this one thread, and joining it means the stop call has
  // returned.
  std::thread ticker([&] {
    controller_mic.ToggleMicrophone(controller_session);
    while (ticking) {
      {
        std::lock_guard lock(tick_mutex);
        controller_mic.TickMicrophone();
      }
      std::this_thread::sleep_for(10ms);
    }
    controller_mic.StopMicrophone(0);
    SDL_CleanupTLS();  // SDL keeps records for threads it did not make
  });
  // A failed assertion returns early; the loop must still stop and be joined.
  struct StopTicker {
    std::atomic<bool>& ticking;
    std::thread& ticker;
    // Declared after the thread, so it is destroyed first; destroying a std::thread that is still
    // joinable ends the program. On the normal path the test has already joined it, hence the
    // check.
    ~StopTicker() {
      ticking = false;
      if (ticker.joinable()) ticker.join();
    }
  } stop_ticker{ticking, ticker};
  ASSERT_TRUE(WaitUntil([&] { return frames.load() >= 50; }, 20s))
      << "controller state " << controller_session->microphone().mic_state << ", frames " << frames.load();
  EXPECT_EQ(host_mic.VirtualMicrophoneHolder(), kControllerId);

  // Recorded while the loop still ticks, because stopping frees the virtual microphone.
  const auto recorded = testing::RecordFrom(kVirtualMicrophoneSourceName, 2.5, 0.2);
  ticking = false;
  ticker.join();
  ASSERT_FALSE(recorded.empty());
  EXPECT_EQ(controller_session->microphone().mic_state, 0) << "stopped by the user";
  // The stop has to cross the connection first, so the host is polled, not checked once.
  EXPECT_TRUE(WaitUntil([&] { return host_mic.VirtualMicrophoneHolder().empty(); }))
      << "the stop request freed the host's microphone";
  // One second of 48 kHz 16-bit mono is 96000 bytes, so 24000 bytes are 250 ms.
  EXPECT_LE(max_queued.load(), 24000) << "at most 250 ms wait in the virtual microphone";

  // 100 ms from the middle of the chirp, found in what the host recorded.
  const std::vector<int16_t> piece(chirp.begin() + 24000, chirp.begin() + 28800);
  // The recording begins at an arbitrary point of the repeating chirp and has passed through the
  // audio path, so the piece is searched for by correlation, not compared sample by sample.
  EXPECT_GT(testing::BestCorrelation(piece, recorded, recorded.size() - piece.size()), 0.7);
}

}  // namespace
}  // namespace brennvale
