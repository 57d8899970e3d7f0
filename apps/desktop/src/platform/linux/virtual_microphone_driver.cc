/*
 * Builds the PulseAudio module arguments and the configuration text for a virtual microphone, and
 * works out how far its set-up has got. The text joins the two argument builders, so file and
 * direct loading use the same strings. The state reader asks the server first and looks at the
 * disk only if the sink is not found there.
 */
#include "platform/linux/virtual_microphone_driver.h"

#include <cstdlib>
#include <system_error>

#include "platform/linux/pulse_client.h"

namespace brennvale {

std::string VirtualMicrophoneSinkArguments() {
  return std::string("sink_name=") + kVirtualMicrophoneDeviceUid +
         " sink_properties='device.description=\"Brennvale Microphone\"' rate=48000 channels=1 format=float32le";
}

std::string VirtualMicrophoneSourceArguments() {
  // PulseAudio names a sink's monitor after the sink plus ".monitor", so this must follow the
  // sink_name above.
  return std::string("master=") + kVirtualMicrophoneDeviceUid + ".monitor source_name=" +
         kVirtualMicrophoneSourceName + " source_properties='device.description=\"Brennvale Microphone\"'";
}

std::filesystem::path VirtualMicrophoneConfigPath() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  std::filesystem::path base;
  // An empty variable counts as unset, here and for HOME; with neither, the path is empty.
  if (config && *config) {
    base = config;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    base = std::filesystem::path(home) / ".config";
  } else {
    return {};
  }
  return base / "pulse" / "brennvale-microphone.pa";
}

std::string VirtualMicrophoneConfigText() {
  // The sink line comes first because the remap source names its monitor as master.
  return "# Brennvale Microphone: the controller's microphone, heard on this machine.\n"
         "load-module module-null-sink " +
         VirtualMicrophoneSinkArguments() + "\nload-module module-remap-source " +
         VirtualMicrophoneSourceArguments() + "\n";
}

VirtualMicrophoneDriverState ReadVirtualMicrophoneDriverState(PulseClient* pulse,
                                                              const std::filesystem::path& config_path) {
  if (pulse) {
    for (const auto& sink : pulse->Sinks()) {
      if (sink.name == kVirtualMicrophoneDeviceUid) return VirtualMicrophoneDriverState::kLoaded;
    }
  }
  std::error_code ec;
  // The error_code overload reports a file system error as false instead of throwing.
  if (!config_path.empty() && std::filesystem::is_regular_file(config_path, ec)) {
    return VirtualMicrophoneDriverState::kInstalledNotLoaded;
  }
  return VirtualMicrophoneDriverState::kAbsent;
}

}  // namespace brennvale
