#include "host/host_platform.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>

#include "audio/speaker_capturer.h"
#include "logging/app_logger.h"
#include "platform/linux/pulse_client.h"
#include "platform/linux/virtual_microphone_driver.h"
#include "platform/linux/screen_capturer/headless_display.h"
#include "platform/linux/screen_capturer/screen_capturer_x11.h"
#include "platform/linux/screen_capturer/x11_connection.h"
#include "platform/linux/screen_capturer/x11_power_assertions.h"

namespace brennvale {

SessionDeviceManager::Dependencies PlatformSessionDeviceDependencies() {
  SessionDeviceManager::Dependencies deps;
  auto factory = std::make_shared<ScreenCapturerFactory>();
  deps.make_capturer = [factory] { return factory->Create(); };
  deps.make_display_capturer = [] { return std::make_unique<ScreenCapturerX11>(); };
  deps.power_assertions = std::make_unique<X11PowerAssertions>();
  deps.headless_display = std::make_unique<HeadlessDisplay>();
  deps.make_speaker_capturer = [] { return SpeakerCapturerFactory().Create(); };
  return deps;
}

namespace {

// A running X server's extensions stay what they are: each display is
// asked once, not on every refresh of the permissions.
bool ServerOffers(const char* extension) {
  static std::mutex lock;
  static std::map<std::pair<std::string, std::string>, bool> answers;
  const char* display = std::getenv("DISPLAY");
  std::pair<std::string, std::string> key{display ? display : "", extension};
  std::lock_guard hold(lock);
  if (const auto it = answers.find(key); it != answers.end()) return it->second;
  auto connection = X11Connection::Open();
  if (!connection) return false;
  return answers[std::move(key)] = HasX11Extension(connection->display(), extension);
}

uint8_t ReadMicrophoneState() {
  std::unique_ptr<PulseClient> pulse = PulseClient::Connect("Brennvale");
  return static_cast<uint8_t>(ReadVirtualMicrophoneDriverState(pulse.get(), VirtualMicrophoneConfigPath()));
}

// Through a file beside it: a reader never sees half of it.
bool WriteWhole(const std::filesystem::path& path, const std::string& text) {
  const std::filesystem::path partial = path.string() + ".partial";
  {
    std::ofstream out(partial, std::ios::trunc);
    out << text;
    if (!out.flush()) return false;
  }
  std::error_code ec;
  std::filesystem::rename(partial, path, ec);
  return !ec;
}

// The user's default.pa stands in for the system's: it includes that one,
// then the microphone's file, so the device comes back whenever the sound
// server starts (as the checkout's set-up script does it).
bool IncludeAtServerStart(const std::filesystem::path& config) {
  const std::filesystem::path defaults = config.parent_path() / "default.pa";
  const std::string include = ".include " + config.string();
  std::string text = ".include /etc/pulse/default.pa\n";
  std::error_code ec;
  if (std::filesystem::exists(defaults, ec)) {
    std::ifstream in(defaults);
    if (!in) return false;
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      if (line == include) return true;
    }
    if (!text.empty() && text.back() != '\n') text += '\n';
  } else if (ec) {
    return false;
  }
  return WriteWhole(defaults, text + include + "\n");
}

// Writes the user's server configuration, then loads the modules on the
// running server so the device appears without a restart.
bool InstallMicrophone(const std::filesystem::path& config) {
  std::error_code ec;
  std::filesystem::create_directories(config.parent_path(), ec);
  if (ec || !WriteWhole(config, VirtualMicrophoneConfigText())) return false;
  if (!IncludeAtServerStart(config)) BV_LOG_WARN("Brennvale Microphone is not loaded when the sound server starts");
  std::unique_ptr<PulseClient> pulse = PulseClient::Connect("Brennvale");
  if (!pulse || ReadVirtualMicrophoneDriverState(pulse.get(), config) == VirtualMicrophoneDriverState::kLoaded) {
    return true;
  }
  if (!pulse->LoadModule("module-null-sink", VirtualMicrophoneSinkArguments()) ||
      !pulse->LoadModule("module-remap-source", VirtualMicrophoneSourceArguments())) {
    BV_LOG_WARN("Brennvale Microphone configured, but the sound server did not load it");
  }
  return true;
}

}  // namespace

PermissionRuntime::Probes X11PermissionProbes(std::function<uint32_t()> ticks_ms) {
  PermissionRuntime::Probes probes;
  probes.screen_recording = [] { return ServerOffers("MIT-SHM"); };
  probes.accessibility = [] { return ServerOffers("XTEST"); };
  probes.ticks_ms = ticks_ms ? std::move(ticks_ms) : [] {
    return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
  };
  probes.migrate = [](bool force) {
    const std::unique_ptr<PermissionMigrationPlatform> platform = SystemPermissionMigrationPlatform();
    return RunPermissionMigration(force, *platform);
  };
  probes.virtual_microphone_state = &ReadMicrophoneState;
  probes.locate_microphone_installer = []() -> std::optional<std::filesystem::path> {
    std::filesystem::path config = VirtualMicrophoneConfigPath();
    if (config.empty()) return std::nullopt;
    return config;
  };
  probes.open_microphone_installer = &InstallMicrophone;
  // The X server's extensions are not granted by the user: there is
  // nothing to ask and no settings pane to show.
  probes.open_settings_link = [](const std::string& link) { BV_LOG_INFO("No settings pane on X11 for {}", link); };
  return probes;
}

}  // namespace brennvale
