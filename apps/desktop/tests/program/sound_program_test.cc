// The built program's sound as the people on both ends hear it, on a busy
// machine: two installations, each in a box of its own (mount namespace,
// home, Xvfb, session bus) whose programs run in a network namespace of
// their own, the two meeting in a router namespace, each box with a
// PulseAudio of its own whose null sink is its speakers (sound_pair.h). The controller's user types the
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
#include <string>

#include "platform/linux/testing/cpu_burner.h"
#include "platform/linux/testing/heard_tone.h"
#include "platform/linux/testing/sound_checks.h"
#include "tests/program/testing/pair_suite.h"
#include "tests/program/testing/sound_pair.h"

namespace brennvale {
namespace {

constexpr char kHostId[] = "357913579";
constexpr char kHostPassword[] = "sndpw1";

struct Pair : testing::SuitePair {
  std::string Start() {
    if (Skipped()) return "";
    // Busy before the installations start: the person's machine is busy
    // throughout.
    if (!burner.Start()) return "the CPU burner";
    return StreamWindowPair::Start(testing::SoundPairOptions(ProgramOptions(kHostId, kHostPassword, "BvSound")));
  }
  void Stop() {
    StreamWindowPair::Stop();
    burner.Stop();
  }

  testing::CpuBurner burner;
};

class SoundProgramTest : public testing::PairSuite<Pair> {
 protected:
  // The tone played in `direction`, recorded on its way in and out.
  void ExpectHeardWhole(const testing::SoundDirection& direction) {
    Pair& p = *pair_;
    const testing::InstallationBox& sender = direction.sender(p);
    const testing::InstallationBox& receiver = direction.receiver(p);
    ASSERT_FALSE(sender.pulse_server().empty() || receiver.pulse_server().empty()) << p.Logs();
    testing::TimedRecording said, heard;
    ASSERT_TRUE(said.Start(sender.pulse_server(), direction.said_source()));
    ASSERT_TRUE(heard.Start(receiver.pulse_server(), direction.heard_source()));
    const testing::ToneFeed feed;
    const testing::ProgramSession& session = direction.microphone ? p.controller : p.host;
    ASSERT_TRUE(testing::PlayThroughPulse(sender.pulse_server(), direction.sink(), feed.Samples(),
                                          (session.home() / "tone.raw").string()));
    testing::ExpectToneHeardWhole(testing::MeasureToneThrough(said, heard), feed.seconds,
                                  direction.name + " (" + std::to_string(p.burner.Cpus()) + " CPUs burnt)",
                                  p.Logs() + p.controller_box.Output());
  }
};

TEST_F(SoundProgramTest, TheHostsToneIsHeardWholeAndOnTimeOnTheControllersSpeakers) {
  ASSERT_TRUE(testing::HostCapturesItsSpeakers(*pair_)) << pair_->Logs();
  ExpectHeardWhole(testing::Speakers());
}

TEST_F(SoundProgramTest, TheControllersMicrophoneIsHeardWholeAndOnTimeOnTheHostsVirtualMicrophone) {
  ASSERT_EQ(testing::ShareMicrophone(*pair_, BV_ATSPI_LABELS), "");
  ExpectHeardWhole(testing::Microphone());
}

}  // namespace
}  // namespace brennvale
