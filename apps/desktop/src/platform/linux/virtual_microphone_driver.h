#pragma once

// The virtual microphone on PulseAudio: a null sink named by the device UID
// and described as "Brennvale Microphone" (what the application plays into),
// whose monitor is remapped into a source of the same description (what other
// applications record). The set-up writes the two modules into a PulseAudio
// configuration file of the user and loads them.

#include <filesystem>
#include <string>

namespace brennvale {

class PulseClient;

inline constexpr char kVirtualMicrophoneDeviceUid[] = "net.brennvale.microphone.device";
inline constexpr char kVirtualMicrophoneSourceName[] = "net.brennvale.microphone.source";

enum class VirtualMicrophoneDriverState { kAbsent = 0, kInstalledNotLoaded = 1, kLoaded = 2 };

// Arguments of the two modules, as `pactl load-module` and configuration
// lines take them.
std::string VirtualMicrophoneSinkArguments();
std::string VirtualMicrophoneSourceArguments();

// "$XDG_CONFIG_HOME/pulse/brennvale-microphone.pa" (or under ~/.config).
std::filesystem::path VirtualMicrophoneConfigPath();
// The configuration file's text: `load-module` lines.
std::string VirtualMicrophoneConfigText();

// Loaded when the sink with the device UID exists on the server; installed
// but not loaded when only the configuration file exists; else absent.
VirtualMicrophoneDriverState ReadVirtualMicrophoneDriverState(PulseClient* pulse,
                                                              const std::filesystem::path& config_path);

}  // namespace brennvale
