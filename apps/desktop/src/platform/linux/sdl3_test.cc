// SDL3 against a real X server and sound server: the test starts a private
// Xvfb and a user-mode PulseAudio with a null sink, and stops both.
#include <SDL3/SDL.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "testing/desktop_services.h"

namespace brennvale {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kScreenWidth = 800;
constexpr int kScreenHeight = 600;
constexpr char kSinkDescription[] = "Brennvale null sink";

class Sdl3Test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    xvfb_ = new testing::XvfbServer;
    pulse_ = new testing::PulseAudioServer;
    std::string error;
    testing::XvfbServer::Options screen;
    screen.width = kScreenWidth;
    screen.height = kScreenHeight;
    ASSERT_TRUE(xvfb_->Start(screen, &error)) << error;
    xvfb_->Export();
    testing::PulseAudioServer::Options sound;
    sound.null_sinks = {{"bv_null", kSinkDescription}};
    ASSERT_TRUE(pulse_->Start(sound, &error)) << error;
    pulse_->Export();

    SDL_SetHint(SDL_HINT_VIDEO_DRIVER, "x11");
    SDL_SetHint(SDL_HINT_AUDIO_DRIVER, "pulseaudio");
    ASSERT_TRUE(SDL_Init(SDL_INIT_VIDEO | SDL_INIT_AUDIO)) << SDL_GetError();
    sdl_started_ = true;
  }

  static void TearDownTestSuite() {
    if (sdl_started_) SDL_Quit();
    sdl_started_ = false;
    delete pulse_;
    delete xvfb_;
    pulse_ = nullptr;
    xvfb_ = nullptr;
  }

  // Pumps SDL's events (so it answers selection requests) until `child`
  // exits or the deadline passes; its exit status, or -1.
  static int PumpUntilExit(testing::ChildProcess& child, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      SDL_PumpEvents();
      const int status = child.Wait(std::chrono::milliseconds(5));
      if (status != -1) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    child.Stop();
    return -1;
  }

  static testing::XvfbServer* xvfb_;
  static testing::PulseAudioServer* pulse_;
  static bool sdl_started_;
};

testing::XvfbServer* Sdl3Test::xvfb_ = nullptr;
testing::PulseAudioServer* Sdl3Test::pulse_ = nullptr;
bool Sdl3Test::sdl_started_ = false;

TEST_F(Sdl3Test, RunsOnTheX11AndPulseAudioBackends) {
  EXPECT_STREQ(SDL_GetCurrentVideoDriver(), "x11");
  EXPECT_STREQ(SDL_GetCurrentAudioDriver(), "pulseaudio");
  EXPECT_EQ(SDL_GetVersion(), SDL_VERSIONNUM(3, 2, 10));
}

TEST_F(Sdl3Test, DisplayBoundsAreTheScreens) {
  int count = 0;
  SDL_DisplayID* displays = SDL_GetDisplays(&count);
  ASSERT_NE(displays, nullptr) << SDL_GetError();
  ASSERT_EQ(count, 1);
  SDL_Rect bounds{};
  ASSERT_TRUE(SDL_GetDisplayBounds(displays[0], &bounds)) << SDL_GetError();
  SDL_free(displays);
  EXPECT_EQ(bounds.x, 0);
  EXPECT_EQ(bounds.y, 0);
  EXPECT_EQ(bounds.w, kScreenWidth);
  EXPECT_EQ(bounds.h, kScreenHeight);
}

// Through the X server both ways: another client reads what SDL offers, and
// SDL reads what another client owns.
TEST_F(Sdl3Test, ClipboardTextRoundTripsThroughTheXServer) {
  const std::string ours = "Brennvale clipboard \xC3\xA5\xE2\x9C\x93 1";
  ASSERT_TRUE(SDL_SetClipboardText(ours.c_str())) << SDL_GetError();
  // SDL's claim on the selection reaches the server with its next flush;
  // until then another client finds no owner, so read until it is there.
  std::string read_back;
  const auto read_deadline = Clock::now() + 10s;
  while (read_back != ours && Clock::now() < read_deadline) {
    SDL_PumpEvents();
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    testing::ChildProcess reader;
    testing::ChildProcess::Options options;
    options.stdout_fd = out[1];
    ASSERT_TRUE(reader.Start({"xclip", "-o", "-selection", "clipboard"}, options));
    close(out[1]);
    const int status = PumpUntilExit(reader, 10s);
    read_back.clear();
    char buffer[256];
    ssize_t n = 0;
    while ((n = read(out[0], buffer, sizeof(buffer))) > 0) read_back.append(buffer, static_cast<size_t>(n));
    close(out[0]);
    if (status != 0) usleep(20'000);
  }
  EXPECT_EQ(read_back, ours);

  // xclip -quiet stays in the foreground, owning the selection until stopped.
  const std::string theirs = "set by another client \xE2\x86\x92 2";
  char path[] = "/tmp/bv_sdl3_clip_XXXXXX";
  const int file = mkstemp(path);
  ASSERT_GE(file, 0);
  ASSERT_EQ(write(file, theirs.data(), theirs.size()), static_cast<ssize_t>(theirs.size()));
  close(file);
  testing::ChildProcess writer;
  ASSERT_TRUE(writer.Start({"xclip", "-quiet", "-i", "-selection", "clipboard", path}));
  std::string got;
  const auto deadline = Clock::now() + 10s;
  while (got != theirs && Clock::now() < deadline) {
    SDL_PumpEvents();
    char* text = SDL_GetClipboardText();
    got = text ? text : "";
    SDL_free(text);
    if (got != theirs) usleep(20'000);
  }
  writer.Stop();
  unlink(path);
  EXPECT_EQ(got, theirs);
}

TEST_F(Sdl3Test, AudioDevicesListPulseAudiosNullSink) {
  bool found = false;
  std::vector<std::string> names;
  const auto deadline = Clock::now() + 10s;
  while (!found && Clock::now() < deadline) {
    int count = 0;
    SDL_AudioDeviceID* devices = SDL_GetAudioPlaybackDevices(&count);
    names.clear();
    for (int i = 0; devices && i < count; ++i) {
      const char* name = SDL_GetAudioDeviceName(devices[i]);
      names.emplace_back(name ? name : "");
      if (names.back().find(kSinkDescription) != std::string::npos) found = true;
    }
    SDL_free(devices);
    if (!found) {
      SDL_PumpEvents();
      usleep(20'000);
    }
  }
  ASSERT_TRUE(found) << "playback devices: " << ::testing::PrintToString(names);

  // The sink takes a stream: open it and queue a short tone.
  const SDL_AudioSpec spec{SDL_AUDIO_F32, 2, 48000};
  SDL_AudioStream* stream = SDL_OpenAudioDeviceStream(SDL_AUDIO_DEVICE_DEFAULT_PLAYBACK, &spec, nullptr, nullptr);
  ASSERT_NE(stream, nullptr) << SDL_GetError();
  std::vector<float> samples(4800 * 2, 0.25f);
  ASSERT_TRUE(SDL_PutAudioStreamData(stream, samples.data(), static_cast<int>(samples.size() * sizeof(float))));
  ASSERT_TRUE(SDL_ResumeAudioStreamDevice(stream));
  // The device drains what was queued.
  const auto drain_deadline = Clock::now() + 10s;
  while (SDL_GetAudioStreamQueued(stream) > 0 && Clock::now() < drain_deadline) usleep(10'000);
  EXPECT_EQ(SDL_GetAudioStreamQueued(stream), 0);
  SDL_DestroyAudioStream(stream);
}

}  // namespace
}  // namespace brennvale
