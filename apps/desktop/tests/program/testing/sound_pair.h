#pragma once

// Two installations set up for their sound, as the sound tests and the
// sound benchmark use them: each in a network namespace of its own, each box
// with a PulseAudio of its own whose null sink is its speakers. The host's
// user installed the virtual microphone before; the controller's
// microphone hears what is played into its feed sink. Also the
// controller's user sharing the microphone from the stream window's
// control bar, found as a screen reader reads it.

#include <chrono>
#include <string>
#include <vector>

#include "platform/linux/muted_audio_tap.h"
#include "platform/linux/virtual_microphone_driver.h"
#include "tests/program/testing/screen_elements.h"
#include "tests/program/testing/screen_texts.h"
#include "tests/program/testing/stream_window_pair.h"

namespace brennvale::testing {

inline constexpr char kHostSpeakers[] = "host_speakers";
inline constexpr char kControllerSpeakers[] = "controller_speakers";
inline constexpr char kMicrophoneFeed[] = "mic_feed";

// Where each direction's sound is played, what records it on its way in
// (the sending side's own record) and what the other side puts out.
struct SoundDirection {
  std::string name;
  bool microphone = false;
  // The sink a player plays into, on the sending side's server.
  std::string sink() const { return microphone ? kMicrophoneFeed : kHostSpeakers; }
  // What the sending program takes: the host's capture sink, or the feed.
  std::string said_source() const {
    return microphone ? std::string(kMicrophoneFeed) + ".monitor" : std::string(MutedAudioTap::kSinkName) + ".monitor";
  }
  // What the receiving side plays: the controller's speakers, or the host's
  // "Brennvale Microphone" as another application records it.
  std::string heard_source() const {
    return microphone ? kVirtualMicrophoneSourceName : std::string(kControllerSpeakers) + ".monitor";
  }
  const InstallationBox& sender(const StreamWindowPair& pair) const {
    return microphone ? pair.controller_box : pair.host_box;
  }
  const InstallationBox& receiver(const StreamWindowPair& pair) const {
    return microphone ? pair.host_box : pair.controller_box;
  }
};

inline SoundDirection Speakers() { return {"the host's sound on the controller's speakers", false}; }
inline SoundDirection Microphone() { return {"the controller's microphone on the host's virtual microphone", true}; }

inline StreamWindowPair::Options SoundPairOptions(StreamWindowPair::Options o) {
  o.own_networks = true;
  o.host_sound = {{std::string(kHostSpeakers) + "=Host speakers"},
                  {"module-null-sink " + VirtualMicrophoneSinkArguments(),
                   "module-remap-source " + VirtualMicrophoneSourceArguments()},
                  ""};
  o.controller_sound = {{std::string(kControllerSpeakers) + "=Controller speakers",
                         std::string(kMicrophoneFeed) + "=Controller microphone feed"},
                        {},
                        std::string(kMicrophoneFeed) + ".monitor"};
  return o;
}

// The host captures its speakers once the stream window asked for its
// sound, which it does unless muted.
inline bool HostCapturesItsSpeakers(StreamWindowPair& pair) {
  return pair.controller.WaitWhileTicking(
      [&] { return pair.host.Log().find("System audio capture started") != std::string::npos; },
      std::chrono::seconds(30));
}

// The controller's user opens the control bar and clicks the microphone
// button; empty once the button offers to stop sharing.
inline std::string ShareMicrophone(StreamWindowPair& pair, const std::string& labels_script) {
  std::vector<ScreenElement> elements;
  const auto find_toggle = [&](const char* key, ScreenElement* found) {
    return pair.controller.WaitWhileTicking([&] {
      elements = ScreenElementsOf(pair.controller_box, labels_script);
      for (const ScreenElement& e : elements) {
        if (e.role == "toggle button" && IsText(e.name, key)) {
          *found = e;
          return true;
        }
      }
      return false;
    }, std::chrono::seconds(30));
  };
  if (std::string e = pair.OpenControlBar(); !e.empty()) return e;
  ScreenElement share, stop;
  if (!find_toggle("microphone_enable", &share)) return "no microphone button\n" + ScreenElementsText(elements);
  if (!pair.ClickInStream(share, 10)) return "xdotool";
  if (std::string e = pair.OpenControlBar(); !e.empty()) return e;
  if (!find_toggle("microphone_disable", &stop)) {
    return "the microphone was not shared\n" + ScreenElementsText(elements) + pair.Logs();
  }
  return {};
}

}  // namespace brennvale::testing
