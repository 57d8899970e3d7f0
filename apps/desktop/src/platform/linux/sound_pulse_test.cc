// The sound paths against a real PulseAudio that the test starts: system
// sound captured without this program's own, the speakers kept playing or
// muted, the clean-up of the private sink and loopback, the virtual
// microphone heard by another recorder, and the local microphone reading a
// fed source. Sound is checked by content.
#include <SDL3/SDL.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <mutex>
#include <numbers>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "audio/local_microphone_capture.h"
#include "audio/peer_audio_output.h"
#include "audio/speaker_capture_controller.h"
#include "audio/testing/log_capture.h"
#include "audio/testing/tone.h"
#include "audio/virtual_microphone.h"
#include "platform/linux/muted_audio_tap.h"
#include "platform/linux/pulse_client.h"
#include "platform/linux/sdl_audio_devices.h"
#include "platform/linux/speaker_capturer_linux.h"
#include "platform/linux/virtual_microphone_driver.h"
#include "platform/linux/testing/heard_tone.h"
#include "platform/linux/testing/sound_checks.h"
#include "testing/desktop_services.h"

namespace brennvale {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using brennvale::testing::BestCorrelation;
using brennvale::testing::ChildProcess;
using brennvale::testing::PowerAt;
using brennvale::testing::PulseAudioServer;
using brennvale::testing::Rms;
using brennvale::testing::IsTone;
using brennvale::testing::WaitUntil;

// Both are null sinks. The first is the default output, and its monitor tells what the speakers
// would play. The second one's monitor is the default source, so a tone played into it is what the
// microphone hears.
constexpr char kSpeakers[] = "bv_speakers";
constexpr char kMicFeed[] = "bv_mic_feed";
constexpr double kToneHz = 1000;
// What this process itself plays, apart from the other application's tone.
constexpr double kOwnToneHz = 2500;

// Gathers what an audio callback delivers, for a test thread to look at meanwhile. The callback
// keeps a pointer to this object, so the tests declare it before the capturer and it is destroyed
// after it.
struct Collected {
  std::mutex mutex;
  std::vector<int16_t> samples;
  std::vector<size_t> sizes;

  AudioCallback Callback() {
    return [this](const void* data, size_t bytes, const char*) {
      std::lock_guard lock(mutex);
      const auto* p = static_cast<const int16_t*>(data);
      // The bytes are 16-bit samples: a block of 960 bytes adds 480 samples, which is 10 ms of
      // mono sound at 48 kHz.
      samples.insert(samples.end(), p, p + bytes / 2);
      sizes.push_back(bytes);
    };
  }
  size_t Count() {
    std::lock_guard lock(mutex);
    return samples.size();
  }
  // The newest `count` samples.
  std::vector<int16_t> Last(size_t count) {
    std::lock_guard lock(mutex);
    // Clamped, so that asking for more than has arrived gives what there is instead of an iterator
    // before the beginning.
    count = std::min(count, samples.size());
    return {samples.end() - static_cast<std::ptrdiff_t>(count), samples.end()};
  }
  void Clear() {
    std::lock_guard lock(mutex);
    samples.clear();
  }
};

// This process's own playback, played as remote hosts' sound is: a tone in
// 10 ms blocks through PeerAudioOutput, paced by the clock.
class OwnPlayback {
 public:
  explicit OwnPlayback(double hz) : feeder_([this, hz] { Feed(hz); }) {}
  // The flag is set before the join, or the feeder would never leave its loop. It looks at the
  // flag once per block, so the wait is short.
  ~OwnPlayback() {
    stop_ = true;
    feeder_.join();
  }
  OwnPlayback(const OwnPlayback&) = delete;
  OwnPlayback& operator=(const OwnPlayback&) = delete;

 private:
  void Feed(double hz) {
    const auto start = std::chrono::steady_clock::now();
    for (int block = 0; !stop_; ++block) {
      // Each block is due 50 ms ahead of its time. Blocks 0 to 5 are therefore due by `start` and
      // go out at once, 60 ms of sound; after them one block follows every 10 ms. The lead keeps a
      // late wake-up from being heard as a gap.
      std::this_thread::sleep_until(start + block * 10ms - 50ms);
      // The last argument is the block's first sample, 1440 for block 3, so the tone runs on
      // across blocks instead of starting over in each.
      const auto samples = testing::Tone(hz, 480, 0.3, 48000, static_cast<size_t>(block) * 480);
      output_.PushAudio("peer", reinterpret_cast<const uint8_t*>(samples.data()), samples.size() * 2);
    }
    // SDL did not create this thread, so the thread has to free SDL's thread-local data itself
    // before it ends.
    SDL_CleanupTLS();
  }

  // The thread is declared last because it starts in the constructor and uses the output and the
  // flag at once; both must exist by then.
  PeerAudioOutput output_;
  std::atomic<bool> stop_{false};
  std::thread feeder_;
};

// One server, one tone file and one start of SDL's audio serve all tests here. A test must
// therefore leave the sinks, the modules and the environment as it found them for the next one.
class SoundPulseTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new PulseAudioServer();
    PulseAudioServer::Options options;
    options.null_sinks = {{kSpeakers, "Brennvale test speakers"}, {kMicFeed, "Test microphone feed"}};
    std::string error;
    ASSERT_TRUE(server_->Start(options, &error)) << error;
    // The server is exported before SDL_Init, since SDL connects to the sound server when its
    // audio starts. The hints below have to be in place by then for the same reason.
    server_->Export();
    ASSERT_EQ(server_->Pactl({"set-default-sink", kSpeakers}), 0);
    ASSERT_EQ(server_->Pactl({"set-default-source", std::string(kMicFeed) + ".monitor"}), 0);
    tone_path_ = server_->directory() / "tone.raw";
    // 30 s of tone, 1,440,000 samples. A player's stream ends with the file, so a test has to be
    // done with its player within that time.
    WriteRaw(tone_path_, testing::Tone(kToneHz, 48000 * 30, 0.5));
    PrepareAudioLayer();
    SDL_SetHint(SDL_HINT_AUDIO_DRIVER, "pulseaudio");
    ASSERT_TRUE(SDL_Init(SDL_INIT_AUDIO)) << SDL_GetError();
  }
  static void TearDownTestSuite() {
    // SDL goes first, while the server it is connected to still runs.
    SDL_Quit();
    delete server_;
    server_ = nullptr;
  }

  static void WriteRaw(const fs::path& path, const std::vector<int16_t>& samples) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size() * 2));
  }
  // paplay of the tone into `sink`, running until stopped.
  static bool PlayTone(ChildProcess& player, const std::string& sink) {
    // A raw file has no header, so the format, rate and channel count given here must match what
    // WriteRaw stored: 16-bit mono at 48 kHz.
    return player.Start({"paplay", "--raw", "--format=s16le", "--rate=48000", "--channels=1", "--device=" + sink,
                         tone_path_.string()});
  }
  // The sink that the player's stream plays on, empty while it has none.
  static std::string SinkOf(pid_t pid) {
    // Goes from process to sink in two steps: the stream whose process id property equals `pid`
    // gives a sink index, and the sink with that index gives the name. The property is text, so
    // the id is compared as text.
    auto pulse = PulseClient::Connect("bv-test");
    if (!pulse) return {};
    const std::string wanted = std::to_string(pid);
    for (const auto& input : pulse->SinkInputs()) {
      auto it = input.properties.find("application.process.id");
      if (it == input.properties.end() || it->second != wanted) continue;
      for (const auto& sink : pulse->Sinks()) {
        if (sink.index == input.sink) return sink.name;
      }
    }
    return {};
  }
  static bool HasSink(const std::string& name) {
    auto pulse = PulseClient::Connect("bv-test");
    if (!pulse) return false;
    for (const auto& sink : pulse->Sinks()) {
      if (sink.name == name) return true;
    }
    return false;
  }
  // The index of the loaded module `name` whose line holds `part`; empty
  // when there is none.
  static std::string ModuleIndex(const std::string& name, const std::string& part = "") {
    std::string modules;
    if (server_->Pactl({"list", "short", "modules"}, &modules) != 0) return {};
    std::istringstream rows(modules);
    for (std::string row; std::getline(rows, row);) {
      std::istringstream fields(row);
      std::string index, loaded;
      // A row starts with the index and the module name, as in "23 module-null-sink
      // sink_name=...", followed by the arguments. The name must match exactly, while `part` may
      // stand anywhere in the row.
      fields >> index >> loaded;
      if (loaded == name && row.find(part) != std::string::npos) return index;
    }
    return {};
  }
  static std::vector<int16_t> Record(const std::string& source, double seconds, double skip = 0.1,
                                     const std::function<void()>& while_recording = nullptr) {
    return testing::RecordFrom(source, seconds, skip, while_recording);
  }

  static PulseAudioServer* server_;
  static fs::path tone_path_;
};

PulseAudioServer* SoundPulseTest::server_ = nullptr;
fs::path SoundPulseTest::tone_path_;

// The listener's measure that the session tests apply: a tone's span in a
// recording, and the silences of 20 ms or more inside it, however they fall
// on the millisecond grid; a silence of 19 ms is none, and sound of another
// pitch around it is not the tone.
TEST(HeardToneTest, FindsTheTonesSpanAndTheSilencesOf20MsOrMoreInIt) {
  // At 48 kHz one millisecond is 48 samples. A start of 48000 is exactly 1000 ms into the tone;
  // 144030 is 30 samples past the 3000 ms mark, so that silence begins and ends inside a
  // millisecond.
  struct Row {
    const char* what;
    std::vector<std::pair<size_t, size_t>> silences;  // start and length, in samples from the tone's start
    std::vector<size_t> gaps_ms;
  } rows[] = {
      {"whole", {}, {}},
      {"19 ms", {{48000, 19 * 48}}, {}},
      {"20, 50 and 20 ms off the grid", {{48000, 20 * 48}, {96000, 50 * 48}, {144030, 20 * 48}}, {20, 50, 20}},
      {"19 ms off the grid", {{144030, 19 * 48}}, {}},
  };
  constexpr size_t kLead = 24000;
  constexpr size_t kTone = 4 * 48000;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::vector<int16_t> recording(kLead, 0);
    // A quarter second of another pitch and a quarter second of silence come before the tone. The
    // onset is thus 24000 + 12000 + 12000 = 48000, and a measure that took any sound for the tone
    // would report 24000.
    const std::vector<int16_t> other = testing::Tone(660, 12000, 1.0 / 3);
    recording.insert(recording.end(), other.begin(), other.end());
    recording.resize(recording.size() + 12000, 0);
    const size_t onset = recording.size();
    std::vector<int16_t> tone = testing::Tone(880, kTone, 1.0 / 3);
    // The silences overwrite samples instead of being inserted, so the span stays 4 s long and the
    // tone's phase runs on behind each of them.
    for (const auto& [start, length] : row.silences) std::fill_n(tone.begin() + start, length, 0);
    recording.insert(recording.end(), tone.begin(), tone.end());
    recording.resize(recording.size() + kLead, 0);

    const std::optional<testing::HeardTone> heard = testing::FindHeardTone(recording, 880, 1.0 / 3);
    ASSERT_TRUE(heard);
    // The onset may be off by 48 samples, which is 1 ms.
    EXPECT_NEAR(static_cast<double>(heard->onset), static_cast<double>(onset), 48);
    EXPECT_NEAR(heard->Seconds(), 4.0, 0.002);
    std::vector<size_t> gaps_ms;
    // Whole milliseconds, rounded down: a silence measured at 960 to 1007 samples counts as 20,
    // one of 959 would count as 19.
    for (const auto& [start, length] : heard->gaps) gaps_ms.push_back(length / 48);
    EXPECT_EQ(gaps_ms, row.gaps_ms) << heard->Describe();
  }
  EXPECT_FALSE(testing::FindHeardTone(std::vector<int16_t>(48000, 0), 880, 1.0 / 3)) << "silence holds no tone";
}

TEST_F(SoundPulseTest, NormalModeHearsWhatTheDefaultSinkPlays) {
  ChildProcess player;
  ASSERT_TRUE(PlayTone(player, kSpeakers));
  // Start only launches paplay; its stream reaches the server some time later, and a capture
  // started before that would find nothing to move.
  ASSERT_TRUE(WaitUntil([&] { return SinkOf(player.pid()) == kSpeakers; }));

  Collected captured;
  SpeakerCapturerLinux capturer;
  EXPECT_EQ(capturer.Start(), -1) << "no callback yet";
  ASSERT_EQ(capturer.Init(captured.Callback()), 0);
  ASSERT_EQ(capturer.Start(), 0);
  EXPECT_TRUE(capturer.IsRunning());
  EXPECT_EQ(capturer.Start(), 0) << "already running";
  // Waits for one second of samples and judges the newest half, so that the start of the capture,
  // while the stream is being moved, does not count.
  ASSERT_TRUE(WaitUntil([&] { return captured.Count() >= 48000; }));
  EXPECT_TRUE(IsTone(captured.Last(24000), kToneHz));
  // Normal mode also moves the stream off the speakers; a loopback from the private sink is what
  // keeps them playing.
  EXPECT_EQ(SinkOf(player.pid()), MutedAudioTap::kSinkName) << "recorded off the private sink";

  ASSERT_EQ(capturer.Stop(), 0);
  EXPECT_FALSE(capturer.IsRunning());
  EXPECT_EQ(SinkOf(player.pid()), kSpeakers);
  const size_t after_stop = captured.Count();
  // 100 ms would bring about ten more blocks if the capture were still running.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(captured.Count(), after_stop) << "nothing is delivered after Stop";
  // The control: started again, the same capturer and callback deliver.
  ASSERT_EQ(capturer.Start(), 0);
  ASSERT_TRUE(WaitUntil([&] { return captured.Count() > after_stop; }));
  ASSERT_EQ(capturer.Stop(), 0);
}

// Remote hosts' sound that this process plays is not sent on: two
// installations controlling each other would otherwise echo.
TEST_F(SoundPulseTest, NormalModeLeavesOutTheProgramsOwnSound) {
  ChildProcess player;
  ASSERT_TRUE(PlayTone(player, kSpeakers));
  ASSERT_TRUE(WaitUntil([&] { return SinkOf(player.pid()) == kSpeakers; }));
  OwnPlayback own(kOwnToneHz);
  // The own stream must exist before the capture starts, or its staying on the speakers would not
  // be put to the test.
  ASSERT_TRUE(WaitUntil([&] { return SinkOf(getpid()) == kSpeakers; })) << "this process plays on the speakers";

  Collected captured;
  SpeakerCapturerLinux capturer;
  ASSERT_EQ(capturer.Init(captured.Callback()), 0);
  ASSERT_EQ(capturer.Start(), 0);
  EXPECT_EQ(SinkOf(player.pid()), MutedAudioTap::kSinkName) << "the other application's stream is taken apart";
  // Sink inputs are playback streams only, so the capturer's recording in this same process cannot
  // be mistaken for the own playback.
  EXPECT_EQ(SinkOf(getpid()), kSpeakers) << "this process's own stream stays";
  ASSERT_TRUE(WaitUntil([&] { return captured.Count() >= 48000; }));
  const auto heard = captured.Last(24000);
  EXPECT_TRUE(IsTone(heard, kToneHz));
  // The limit is a hundredth of the power that the speakers' recording below must show at this
  // pitch, so the two results cannot both come from a weak tone.
  EXPECT_LT(PowerAt(heard, kOwnToneHz), 1e-4) << "this process's own sound is not captured";
  // Each try records another half second, so a recording taken before the loopback's sound came
  // through is simply repeated.
  EXPECT_TRUE(WaitUntil([&] {
    const auto speakers = Record(std::string(kSpeakers) + ".monitor", 0.5);
    return IsTone(speakers, kToneHz) && PowerAt(speakers, kOwnToneHz) > 0.01;
  })) << "the speakers still play both tones";

  ASSERT_EQ(capturer.Stop(), 0);
  EXPECT_EQ(SinkOf(player.pid()), kSpeakers) << "the stream went back";
  EXPECT_EQ(SinkOf(getpid()), kSpeakers);
  EXPECT_FALSE(HasSink(MutedAudioTap::kSinkName)) << "the private sink is gone";
  // The sink has to be gone when Stop returns, but the loopback gets time, as the server may drop
  // it a little later.
  EXPECT_TRUE(WaitUntil([&] { return ModuleIndex("module-loopback").empty(); })) << "and so is the loopback";
}

// A normal-mode capture that broke under it says once why, and nothing of
// it is left: also a killed run's private sink takes its loopback along.
TEST_F(SoundPulseTest, NormalModeSaysOnceWhyItsCaptureBrokeAndLeavesNothingBehind) {
  ChildProcess player;
  ASSERT_TRUE(PlayTone(player, kSpeakers));
  ASSERT_TRUE(WaitUntil([&] { return SinkOf(player.pid()) == kSpeakers; }));
  const std::string sink_gone = "recording device Monitor of Brennvale remote audio is gone";
  const std::string private_sink = std::string("sink_name=") + MutedAudioTap::kSinkName;
  // False when no such module is loaded, so that a row fails at its cut instead of waiting for a
  // break that cannot come.
  const auto unload = [](const std::string& name, const std::string& part) {
    const std::string index = ModuleIndex(name, part);
    return !index.empty() && server_->Pactl({"unload-module", index}) == 0;
  };
  // `cut` breaks the running capture from outside and `told` is the reason the log must give.
  // Losing the private sink ends the recording itself; losing the loopback would only silence the
  // speakers, yet it has to stop the capture as well.
  struct Row {
    const char* what;
    std::function<bool()> cut;
    std::string told;
  } rows[] = {
      {"private sink unloaded", [&] { return unload("module-null-sink", private_sink); }, sink_gone},
      {"loopback unloaded", [&] { return unload("module-loopback", ""); },
       "the local playback of the captured sound is gone"},
      {"undone as a killed run's leftover",
       [] {
         // The sink's owner is this process, which is alive, and a plain call leaves such a sink
         // alone. The second argument makes it be undone all the same, as if its owner had died.
         auto pulse = PulseClient::Connect("bv-test");
         return pulse && MutedAudioTap::RestoreLeftovers(*pulse, true) == 1;
       },
       sink_gone},
  };
  for (const Row& row : rows) {
    // A new log for each row, so that the count below does not include the lines of earlier rows.
    testing::LogCapture log;
    Collected captured;
    SpeakerCapturerLinux capturer;
    ASSERT_EQ(capturer.Init(captured.Callback()), 0);
    ASSERT_EQ(capturer.Start(), 0) << row.what;
    ASSERT_TRUE(capturer.IsRunning()) << row.what;
    // Shows that there was a loopback at all; without this the later check that none is left would
    // prove nothing.
    ASSERT_FALSE(ModuleIndex("module-loopback").empty()) << row.what;
    ASSERT_TRUE(row.cut()) << row.what;

    ASSERT_TRUE(WaitUntil([&] { return !capturer.IsRunning(); })) << row.what;
    EXPECT_TRUE(log.WaitFor("System audio stream stopped: " + row.told)) << row.what;
    EXPECT_FALSE(capturer.IsRunning());
    // Counted by the common beginning of the line, so a second message with a different reason
    // would be noticed too.
    EXPECT_EQ(log.Count("System audio stream stopped"), 1) << "said once: " << row.what;
    EXPECT_TRUE(WaitUntil([&] { return ModuleIndex("module-loopback").empty(); }))
        << "no loopback is left: " << row.what;

    // Stop succeeds on a capture that has already ended by itself. The player has to be back on
    // the speakers afterwards, because the next row starts from there with the same player.
    ASSERT_EQ(capturer.Stop(), 0);
    EXPECT_FALSE(HasSink(MutedAudioTap::kSinkName)) << row.what;
    EXPECT_EQ(SinkOf(player.pid()), kSpeakers) << row.what;
  }
}

TEST_F(SoundPulseTest, MutedModeCapturesWhileTheSpeakersAreSilentAndStopGivesTheSoundBack) {
  ChildProcess player;
  ASSERT_TRUE(PlayTone(player, kSpeakers));
  ASSERT_TRUE(WaitUntil([&] { return SinkOf(player.pid()) == kSpeakers; }));
  // Another application plays silence on an output other than the default.
  ChildProcess elsewhere;
  // /dev/zero has no end, so this stream lasts as long as its player. Its place on a second output
  // shows that muting takes streams from outputs other than the default and remembers where each
  // one came from.
  ASSERT_TRUE(elsewhere.Start(
      {"paplay", "--raw", "--format=s16le", "--rate=48000", "--channels=1", std::string("--device=") + kMicFeed,
       "/dev/zero"}));
  ASSERT_TRUE(WaitUntil([&] { return SinkOf(elsewhere.pid()) == kMicFeed; }));
  // The control for the silence measured later: the same recording does hear the tone while
  // nothing is muted.
  ASSERT_TRUE(IsTone(Record(std::string(kSpeakers) + ".monitor", 0.5), kToneHz)) << "the speakers play the tone";

  Collected captured;
  SpeakerCapturerLinux capturer;
  capturer.mute_local_audio = true;
  ASSERT_EQ(capturer.Init(captured.Callback()), 0);
  ASSERT_EQ(capturer.Start(), 0);
  EXPECT_TRUE(capturer.IsRunning());
  EXPECT_EQ(SinkOf(player.pid()), MutedAudioTap::kSinkName);
  EXPECT_EQ(SinkOf(elsewhere.pid()), MutedAudioTap::kSinkName);
  ASSERT_TRUE(WaitUntil([&] { return captured.Count() >= 48000; }));
  EXPECT_TRUE(IsTone(captured.Last(24000), kToneHz));
  {
    // Locked in a scope of its own: the callback needs the mutex, and holding it during the
    // recording below would stall the capture.
    std::lock_guard lock(captured.mutex);
    for (size_t size : captured.sizes) ASSERT_EQ(size, 960u);
  }
  const auto speakers = Record(std::string(kSpeakers) + ".monitor", 0.5);
  // At least a quarter second must have been recorded, since an empty recording would pass for
  // silence.
  ASSERT_GT(speakers.size(), 12000u);
  EXPECT_LT(Rms(speakers), 0.001) << "the speakers are silent while muted";

  ASSERT_EQ(capturer.Stop(), 0);
  EXPECT_FALSE(capturer.IsRunning());
  EXPECT_EQ(SinkOf(player.pid()), kSpeakers) << "the stream went back";
  EXPECT_EQ(SinkOf(elsewhere.pid()), kMicFeed) << "each stream goes back to its own output";
  EXPECT_FALSE(HasSink(MutedAudioTap::kSinkName)) << "the private sink is gone";
  EXPECT_TRUE(IsTone(Record(std::string(kSpeakers) + ".monitor", 0.5), kToneHz)) << "the speakers play again";
}

// Muted mode is offered only where a server answers: the settings page
// leaves its switch out otherwise.
TEST_F(SoundPulseTest, MutedCaptureIsAvailableOnlyWhereAServerAnswers) {
  std::string reason;
  EXPECT_TRUE(SpeakerCapturerFactory::MutedCaptureAvailable(&reason)) << reason;
  // Kept in order to be set again at the end, because later tests reach the server through the
  // same variable.
  const std::string server = server_->server();
  const std::string nowhere = "unix:" + (server_->directory() / "no-such-socket").string();
  setenv("PULSE_SERVER", nowhere.c_str(), 1);
  EXPECT_FALSE(SpeakerCapturerFactory::MutedCaptureAvailable(&reason));
  EXPECT_NE(reason.find("no PulseAudio server answers"), std::string::npos) << reason;
  setenv("PULSE_SERVER", server.c_str(), 1);
}

TEST_F(SoundPulseTest, ALeftoverOfAKilledRunIsPutBackAndALiveOneIsLeftAlone) {
  ChildProcess player;
  ASSERT_TRUE(PlayTone(player, kSpeakers));
  ASSERT_TRUE(WaitUntil([&] { return SinkOf(player.pid()) == kSpeakers; }));
  const pid_t dead = fork();
  if (dead == 0) _exit(0);
  // The child is also reaped. One that has exited but was not waited for still holds its process
  // id and would look alive.
  waitpid(dead, nullptr, 0);

  // The row with the live owner comes first: its sink must stay, so the test removes it by hand
  // before the second row loads one of the same name.
  struct Row {
    pid_t owner;
    int restored;
    const char* stream_after;
  } rows[] = {{getpid(), 0, MutedAudioTap::kSinkName}, {dead, 1, kSpeakers}};
  for (const Row& row : rows) {
    std::string module;
    // Builds by hand what a capture leaves on the server when its process is killed: the private
    // sink, with the name of the sink to give streams back to and the owner's process id among its
    // properties.
    ASSERT_EQ(server_->Pactl({"load-module", "module-null-sink",
                              std::string("sink_name=") + MutedAudioTap::kSinkName +
                                  " sink_properties='device.description=\"Brennvale remote audio\" " +
                                  MutedAudioTap::kRestoreProperty + "=\"" + kSpeakers + "\" " +
                                  MutedAudioTap::kOwnerProperty + "=" + std::to_string(row.owner) + "'"},
                             &module),
              0);
    std::string inputs;
    ASSERT_EQ(server_->Pactl({"list", "short", "sink-inputs"}, &inputs), 0);
    ASSERT_FALSE(inputs.empty());
    // A row of the short list begins with the stream's index, which ends at the first tab. The
    // check below confirms that the stream moved was the player's.
    ASSERT_EQ(server_->Pactl({"move-sink-input", inputs.substr(0, inputs.find('\t')), MutedAudioTap::kSinkName}), 0);
    ASSERT_EQ(SinkOf(player.pid()), MutedAudioTap::kSinkName);

    auto pulse = PulseClient::Connect("bv-test");
    ASSERT_NE(pulse, nullptr);
    EXPECT_EQ(MutedAudioTap::RestoreLeftovers(*pulse), row.restored) << "owner " << row.owner;
    EXPECT_EQ(SinkOf(player.pid()), row.stream_after) << "owner " << row.owner;
    EXPECT_EQ(HasSink(MutedAudioTap::kSinkName), row.restored == 0) << "owner " << row.owner;
    if (row.restored == 0) {
      // The stream is moved before its sink is unloaded, as a sink that goes away can take its
      // streams along. It also puts the player back where the next row expects it.
      ASSERT_EQ(server_->Pactl({"move-sink-input", inputs.substr(0, inputs.find('\t')), kSpeakers}), 0);
      while (!module.empty() && std::isspace(static_cast<unsigned char>(module.back()))) module.pop_back();
      // pactl prints the new module's index with a line end, which is stripped before the index is
      // used as an argument.
      ASSERT_EQ(server_->Pactl({"unload-module", module}), 0);
    }
  }
}

// A sink of this process an earlier tap could not remove (its connection to
// the server dropped) does not stand in the way of the next capture.
TEST_F(SoundPulseTest, AMutedCaptureStartsOverAPrivateSinkThisRunLeftBehind) {
  std::string module;
  // The owner is this live process, so the rule for dead owners does not apply; Start has to deal
  // with this sink itself.
  ASSERT_EQ(server_->Pactl({"load-module", "module-null-sink",
                            std::string("sink_name=") + MutedAudioTap::kSinkName +
                                " sink_properties='device.description=\"Brennvale remote audio\" " +
                                MutedAudioTap::kRestoreProperty + "=\"" + kSpeakers + "\" " +
                                MutedAudioTap::kOwnerProperty + "=" + std::to_string(getpid()) + "'"},
                           &module),
            0);
  Collected captured;
  SpeakerCapturerLinux capturer;
  capturer.mute_local_audio = true;
  ASSERT_EQ(capturer.Init(captured.Callback()), 0);
  EXPECT_EQ(capturer.Start(), 0) << "the old sink took the name";
  EXPECT_TRUE(capturer.IsRunning());
  ASSERT_EQ(capturer.Stop(), 0);
  EXPECT_FALSE(HasSink(MutedAudioTap::kSinkName)) << "neither sink is left";
}

TEST_F(SoundPulseTest, ControllerDeliversChunksInBothModesAndShutdownRestoresTheSound) {
  ChildProcess player;
  ASSERT_TRUE(PlayTone(player, kSpeakers));
  ASSERT_TRUE(WaitUntil([&] { return SinkOf(player.pid()) == kSpeakers; }));
  Collected received;
  auto controller = std::make_unique<SpeakerCaptureController>(
      [] { return SpeakerCapturerFactory().Create(); }, received.Callback());
  controller->SetEnabled(true);
  ASSERT_TRUE(WaitUntil([&] { return received.Count() >= 24000; }));
  EXPECT_TRUE(IsTone(received.Last(24000), kToneHz));

  controller->SetMuteLocalAudio(true);
  // Normal mode records off the private sink too; muted, no loopback plays it.
  ASSERT_TRUE(WaitUntil([&] {
    return SinkOf(player.pid()) == MutedAudioTap::kSinkName && ModuleIndex("module-loopback").empty();
  }));
  // Emptied only after the switch has taken effect, so the samples judged next come from muted
  // mode alone.
  received.Clear();
  ASSERT_TRUE(WaitUntil([&] { return received.Count() >= 24000; }));
  EXPECT_TRUE(IsTone(received.Last(24000), kToneHz));
  {
    std::lock_guard lock(received.mutex);
    // Clear leaves the sizes in place, so this checks the blocks of both modes.
    for (size_t size : received.sizes) ASSERT_EQ(size, 960u);
  }

  controller->Shutdown();
  // Checked without waiting: the stream has to be back by the time Shutdown returns, since a
  // quitting program has no later moment for it.
  EXPECT_EQ(SinkOf(player.pid()), kSpeakers) << "quitting gives the sound back";
  EXPECT_FALSE(HasSink(MutedAudioTap::kSinkName));
  const size_t after = received.Count();
  // Destroying the controller after Shutdown must not deliver anything more.
  controller.reset();
  EXPECT_EQ(received.Count(), after);
}

TEST_F(SoundPulseTest, VirtualMicrophoneIsHeardByAnotherRecorder) {
  testing::LogCapture log;
  const fs::path config_home = server_->directory() / "config";
  // Points the configuration into the test's directory, so the user's own PulseAudio files are
  // neither read nor written.
  setenv("XDG_CONFIG_HOME", config_home.c_str(), 1);
  const fs::path config = VirtualMicrophoneConfigPath();
  ASSERT_EQ(config, config_home / "pulse" / "brennvale-microphone.pa");
  auto pulse = PulseClient::Connect("bv-test");
  ASSERT_NE(pulse, nullptr);
  // The state is followed through its three steps: neither file nor modules, then the file alone,
  // then the file with the modules loaded.
  EXPECT_EQ(ReadVirtualMicrophoneDriverState(pulse.get(), config), VirtualMicrophoneDriverState::kAbsent);
  VirtualMicrophone mic;
  EXPECT_FALSE(mic.Open());
  EXPECT_EQ(log.Count("Core Audio did not publish the bundled Brennvale Microphone"), 1);

  fs::create_directories(config.parent_path());
  // The stream is a temporary, closed at the end of this statement, so the whole text is on disk
  // when the next line reads the state.
  std::ofstream(config) << VirtualMicrophoneConfigText();
  EXPECT_EQ(ReadVirtualMicrophoneDriverState(pulse.get(), config), VirtualMicrophoneDriverState::kInstalledNotLoaded);
  // The sink comes first, because a remap source needs its master source to exist when it is
  // loaded.
  ASSERT_EQ(server_->Pactl({"load-module", "module-null-sink", VirtualMicrophoneSinkArguments()}), 0);
  ASSERT_EQ(server_->Pactl({"load-module", "module-remap-source", VirtualMicrophoneSourceArguments()}), 0);
  EXPECT_EQ(ReadVirtualMicrophoneDriverState(pulse.get(), config), VirtualMicrophoneDriverState::kLoaded);

  ASSERT_TRUE(WaitUntil([&] { return mic.Open(); })) << "SDL lists the new device";
  ASSERT_NE(mic.DeviceId(), 0u);
  const auto chirp = [] {
    std::vector<int16_t> s(48000);
    for (size_t i = 0; i < s.size(); ++i) {
      const double t = i / 48000.0;
      // The frequency is the derivative of the phase, 300 + 2700t, so it rises from 300 Hz to 3000
      // Hz within the second. No two stretches are alike, and a piece of it fits a recording in
      // one place only; a steady tone would fit at every period.
      s[i] = static_cast<int16_t>(12000 * std::sin(2 * std::numbers::pi * (300 * t + 1350 * t * t)));
    }
    return s;
  }();
  // Argument rules.
  const std::vector<uint8_t> big(24002);
  // The four refusals: more than the 24,000 bytes that 250 ms hold, an odd count that would split
  // a sample, no data, and no bytes.
  EXPECT_FALSE(mic.Push(big.data(), 24002));
  EXPECT_FALSE(mic.Push(big.data(), 959));
  EXPECT_FALSE(mic.Push(nullptr, 960));
  EXPECT_FALSE(mic.Push(big.data(), 0));

  // The device plays once 60 ms wait: at the start, and again after it ran
  // dry. Five blocks stay queued until the sixth comes.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(mic.Push(reinterpret_cast<const uint8_t*>(chirp.data()), 960));
    std::this_thread::sleep_for(80ms);
    // Five blocks are 4800 bytes or 50 ms. The pause is longer than that, so a device that had
    // begun to play would have taken some of them by now. The sixth block makes it 60 ms.
    EXPECT_EQ(mic.Queued(), 4800) << "held while fewer than 60 ms wait";
    ASSERT_TRUE(mic.Push(reinterpret_cast<const uint8_t*>(chirp.data()), 960));
    // The queue has to run dry here, as that is the condition the second round starts from.
    EXPECT_TRUE(WaitUntil([&] { return mic.Queued() == 0; })) << "played once 60 ms wait";
  }

  // parec records while the chirp is played in real time.
  const auto heard = Record(kVirtualMicrophoneSourceName, 2.0, 0.2, [&] {
    // Paced by the clock, 50 ms ahead, as received frames would come.
    const auto start = std::chrono::steady_clock::now();
    for (size_t i = 0, block = 0; i < chirp.size(); i += 480, ++block) {
      // Blocks 0 to 5 are due by `start` and go in at once, which is just the 60 ms needed for the
      // device to begin; the other 94 follow every 10 ms.
      std::this_thread::sleep_until(start + block * 10ms - 50ms);
      ASSERT_TRUE(mic.Push(reinterpret_cast<const uint8_t*>(chirp.data() + i), 960));
      EXPECT_LE(mic.Queued(), static_cast<int>(VirtualMicrophone::kMaxQueuedBytes));
    }
  });
  ASSERT_FALSE(heard.empty()) << "parec delivered nothing";
  // 100 ms from the middle of the chirp, found in the recording.
  const std::vector<int16_t> piece(chirp.begin() + 24000, chirp.begin() + 28800);
  // The last argument is the largest offset at which the whole piece still fits into the
  // recording. The search is needed because the delay between pushing and recording is not known.
  EXPECT_GT(BestCorrelation(piece, heard, heard.size() - piece.size()), 0.9);

  // The 250 ms limit holds for a burst.
  for (int i = 0; i < 50; ++i) {
    // 50 blocks are 500 ms of sound, twice the limit, and they are pushed much faster than they
    // can be played.
    ASSERT_TRUE(mic.Push(reinterpret_cast<const uint8_t*>(chirp.data()), 960));
    ASSERT_LE(mic.Queued(), static_cast<int>(VirtualMicrophone::kMaxQueuedBytes));
  }
  // What queued beyond 100 ms plays 0.5 % fast, until 50 ms are left. On a
  // busy machine the device may have played much of what the burst's last
  // clear left before the burst ended: blocks come until 100 ms wait.
  bool behind = false;
  for (int i = 0; i < 25 && !behind; ++i) {
    ASSERT_TRUE(mic.Push(reinterpret_cast<const uint8_t*>(chirp.data()), 960));
    // The loop ends at the first push that reaches 100 ms, well before further blocks could hit
    // the 250 ms limit and clear the queue again.
    behind = mic.Queued() >= PeerAudioOutput::kBehindQueuedBytes;
  }
  ASSERT_TRUE(behind) << "25 blocks pushed at once never queued 100 ms";
  EXPECT_FLOAT_EQ(mic.Ratio(), PeerAudioOutput::kCatchUpRatio);
  // 3840 bytes are 40 ms. The next push brings it to 50 ms at most, and the ratio is read after
  // that push because pushing is what updates it.
  ASSERT_TRUE(WaitUntil([&] { return mic.Queued() <= 3840; }));
  ASSERT_TRUE(mic.Push(reinterpret_cast<const uint8_t*>(chirp.data()), 960));
  EXPECT_FLOAT_EQ(mic.Ratio(), 1.0f);
  // With the device held still, 1,000 queued bytes are cleared for 24,000.
  ASSERT_TRUE(SDL_PauseAudioDevice(mic.StreamDeviceId())) << SDL_GetError();
  // Whatever still waited from before, exactly 24,000 bytes are queued after this: they fit into
  // an empty queue, and otherwise the rest is cleared for them. The next 1,000 would make 25,000,
  // so the queue is cleared and holds only those.
  ASSERT_TRUE(mic.Push(big.data(), 24000));
  ASSERT_TRUE(mic.Push(big.data(), 1000));
  EXPECT_EQ(mic.Queued(), 1000) << "24,000 + 1,000 would wait too long";
  ASSERT_TRUE(mic.Push(big.data(), 24000));
  EXPECT_EQ(mic.Queued(), 24000) << "the 1,000 were cleared first";
  // One sample over the limit is enough: 24,002 bytes do not fit, so the full queue is cleared and
  // 2 bytes remain. Exactly 24,000 were still accepted.
  ASSERT_TRUE(mic.Push(big.data(), 2));
  EXPECT_EQ(mic.Queued(), 2);
  SDL_ResumeAudioDevice(mic.StreamDeviceId());

  // The removal of some other device is not taken as the microphone's own; only the matching id
  // closes it, and pushes are refused from then on.
  EXPECT_FALSE(mic.HandleDeviceRemoved(mic.DeviceId() + 1000));
  EXPECT_TRUE(mic.HandleDeviceRemoved(mic.DeviceId()));
  EXPECT_FALSE(mic.IsOpen());
  EXPECT_FALSE(mic.Push(big.data(), 960));
  unsetenv("XDG_CONFIG_HOME");
}

TEST_F(SoundPulseTest, LocalMicrophoneReadsTheDefaultSourceInBlocks) {
  ChildProcess feed;
  // The default source is this sink's monitor, so the tone takes the place of someone speaking.
  ASSERT_TRUE(PlayTone(feed, kMicFeed));
  ASSERT_TRUE(WaitUntil([&] { return SinkOf(feed.pid()) == kMicFeed; }));
  LocalMicrophoneCapture capture;
  ASSERT_TRUE(capture.Open()) << capture.ErrorText();
  std::vector<int16_t> heard;
  int max_blocks_per_read = 0;
  ASSERT_TRUE(WaitUntil([&] {
    int blocks = 0;
    // One read may hand over several blocks or none, so the test keeps reading until a second of
    // sound has been gathered.
    EXPECT_TRUE(capture.Read([&](const uint8_t* data, size_t bytes) {
      EXPECT_EQ(bytes, 960u);
      ++blocks;
      auto s = testing::Samples(data, bytes);
      heard.insert(heard.end(), s.begin(), s.end());
    }));
    max_blocks_per_read = std::max(max_blocks_per_read, blocks);
    return heard.size() >= 48000;
  }));
  // One read hands over at most 16 blocks, 160 ms, so a caller is never held up by a long backlog.
  EXPECT_LE(max_blocks_per_read, 16);
  EXPECT_TRUE(IsTone({heard.end() - 24000, heard.end()}, kToneHz));

  // A reader that stalls finds at most 250 ms waiting, not the whole backlog.
  std::this_thread::sleep_for(600ms);
  size_t backlog = 0;
  // 600 ms of sound are 57,600 bytes. Four reads of 16 blocks could carry 61,440, so they would
  // bring all of it if nothing had been dropped.
  for (int i = 0; i < 4; ++i) {
    capture.Read([&](const uint8_t*, size_t bytes) { backlog += bytes; });
  }
  // The limit is 250 ms, 24,000 bytes, and four more blocks for sound that arrives while the reads
  // are going on.
  EXPECT_LE(backlog, 24000u + 4 * 960u);
  capture.Close();
  EXPECT_FALSE(capture.IsOpen());
}

}  // namespace
}  // namespace brennvale
