// The built program's sound as the people on both ends hear it, on a busy
// machine: two installations, each in a box of its own (mount namespace,
// home, Xvfb, session bus) whose programs run in a network namespace of
// their own, the two joined by a veth, each box with a PulseAudio of its
// own whose null sink is its speakers. The controller's user types the
// host's ID and password; the stream window plays the host's sound, as it
// does unless muted. A tone played into the host's speakers is recorded
// from the controller's speakers' monitor; the controller's user then
// shares the microphone from the stream window's control bar, and a tone
// played into it is recorded from the host's "Brennvale Microphone", as
// another application there records it. Each is heard whole (no silence of
// 20 ms or more, as long as played within 1 %), soon, and with a steady
// delay. Every CPU but one burns at normal priority for the whole run.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/muted_audio_tap.h"
#include "platform/linux/testing/cpu_burner.h"
#include "platform/linux/testing/heard_tone.h"
#include "platform/linux/testing/sound_checks.h"
#include "platform/linux/virtual_microphone_driver.h"
#include "tests/program/testing/pair_suite.h"
#include "tests/program/testing/screen_elements.h"
#include "tests/program/testing/screen_texts.h"
#include "tests/program/testing/stream_window_pair.h"

namespace brennvale {
namespace {

using namespace std::chrono_literals;
using testing::ScreenElement;

constexpr char kHostId[] = "357913579";
constexpr char kHostPassword[] = "sndpw1";

struct Pair : testing::SuitePair {
  std::string Start() {
    if (Skipped()) return "";
    // Busy before the installations start: the person's machine is busy
    // throughout.
    if (!burner.Start()) return "the CPU burner";
    Options o = ProgramOptions(kHostId, kHostPassword, "BvSound");
    o.own_networks = true;
    // The host's user installed the virtual microphone before.
    o.host_sound = {{"host_speakers=Host speakers"},
                    {"module-null-sink " + VirtualMicrophoneSinkArguments(),
                     "module-remap-source " + VirtualMicrophoneSourceArguments()},
                    ""};
    // The controller's microphone hears what is played into its feed.
    o.controller_sound = {{"controller_speakers=Controller speakers", "mic_feed=Controller microphone feed"},
                          {},
                          "mic_feed.monitor"};
    return StreamWindowPair::Start(o);
  }
  void Stop() {
    StreamWindowPair::Stop();
    burner.Stop();
  }

  testing::CpuBurner burner;
};

class SoundProgramTest : public testing::PairSuite<Pair> {
 protected:
  std::string Logs() { return pair_->Logs() + pair_->controller_box.Output(); }
  // Where the tone played on an installation is kept: its home.
  static std::string ToneFile(const testing::ProgramSession& session) { return (session.home() / "tone.raw").string(); }
  std::string Burnt() { return " (" + std::to_string(pair_->burner.Cpus()) + " CPUs burnt)"; }
};

TEST_F(SoundProgramTest, TheHostsToneIsHeardWholeAndOnTimeOnTheControllersSpeakers) {
  Pair& p = *pair_;
  // The stream window asked for the host's sound by itself: the host
  // captures its speakers.
  ASSERT_TRUE(p.controller.WaitWhileTicking(
      [&] { return p.host.Log().find("System audio capture started") != std::string::npos; }, 30s))
      << Logs();
  const std::string host_pulse = p.host_box.pulse_server(), controller_pulse = p.controller_box.pulse_server();
  ASSERT_FALSE(host_pulse.empty() || controller_pulse.empty()) << Logs();
  // What the host's capture takes (the speakers' sound on its way there),
  // and what the controller's speakers play.
  testing::TimedRecording said, heard;
  ASSERT_TRUE(said.Start(host_pulse, std::string(MutedAudioTap::kSinkName) + ".monitor"));
  ASSERT_TRUE(heard.Start(controller_pulse, "controller_speakers.monitor"));
  const testing::ToneFeed feed;
  ASSERT_TRUE(testing::PlayThroughPulse(host_pulse, "host_speakers", feed.Samples(), ToneFile(p.host)));
  testing::ExpectToneHeardWhole(testing::MeasureToneThrough(said, heard), feed.seconds,
                                "the host's tone on the controller's speakers" + Burnt(), Logs());
}

TEST_F(SoundProgramTest, TheControllersMicrophoneIsHeardWholeAndOnTimeOnTheHostsVirtualMicrophone) {
  Pair& p = *pair_;
  // The controller's user opens the control bar and shares the microphone;
  // the button then offers to stop.
  ASSERT_EQ(p.OpenControlBar(), "");
  const auto find_toggle = [&](const char* key, ScreenElement* found, std::vector<ScreenElement>* elements) {
    return p.controller.WaitWhileTicking([&] {
      *elements = testing::ScreenElementsOf(p.controller_box, BV_ATSPI_LABELS);
      for (const ScreenElement& e : *elements) {
        if (e.role == "toggle button" && testing::IsText(e.name, key)) {
          *found = e;
          return true;
        }
      }
      return false;
    }, 30s);
  };
  ScreenElement share;
  std::vector<ScreenElement> elements;
  ASSERT_TRUE(find_toggle("microphone_enable", &share, &elements))
      << testing::ScreenElementsText(elements) << Logs();
  ASSERT_TRUE(p.ClickInStream(share, 10));
  ScreenElement stop;
  ASSERT_TRUE(p.OpenControlBar() == "" && find_toggle("microphone_disable", &stop, &elements))
      << testing::ScreenElementsText(elements) << Logs();

  const std::string host_pulse = p.host_box.pulse_server(), controller_pulse = p.controller_box.pulse_server();
  testing::TimedRecording said, heard;
  ASSERT_TRUE(said.Start(controller_pulse, "mic_feed.monitor"));
  ASSERT_TRUE(heard.Start(host_pulse, kVirtualMicrophoneSourceName));
  const testing::ToneFeed feed;
  ASSERT_TRUE(testing::PlayThroughPulse(controller_pulse, "mic_feed", feed.Samples(), ToneFile(p.controller)));
  testing::ExpectToneHeardWhole(testing::MeasureToneThrough(said, heard), feed.seconds,
                                "the controller's microphone on the host's virtual microphone" + Burnt(), Logs());
}

}  // namespace
}  // namespace brennvale
