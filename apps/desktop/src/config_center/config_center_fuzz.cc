// Loads arbitrary bytes as config.ini: the store must neither crash nor
// leave a temporary file, whatever the file holds.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "config_center/config_center.h"
#include "logging/app_logger.h"

namespace {

// A fixed folder under the working directory (the build tree), reused by
// every run so nothing piles up in /tmp.
const std::filesystem::path& FuzzFolder() {
  static const std::filesystem::path folder = [] {
    const std::filesystem::path path = std::filesystem::current_path() / "config-center-fuzz";
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
    brennvale::InitLogger((path / "logs").string(), "config-fuzz");
    brennvale::GetLogger()->set_level(spdlog::level::off);
    return path;
  }();
  return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::filesystem::path path = FuzzFolder() / "config.ini";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  brennvale::ConfigCenter config(path);
  if (config.GetLanguage() < 0 || config.GetLanguage() > 12) __builtin_trap();
  if (config.GetSlintBackend() < 0 || config.GetSlintBackend() > 2) __builtin_trap();
  const int32_t mouse = config.GetMouseSensitivity();
  if (mouse < 10 || mouse > 500) __builtin_trap();
  config.GetDeviceStreamWindowSize("a");
  config.GetDeviceWheelSensitivity("a");
  config.TakeInvalidStartBitrateReports();
  if (config.GetLoadState() == brennvale::ConfigCenter::LoadState::kNormal &&
      config.SetPointerSensitivity("a", 120, 130) != 0) {
    __builtin_trap();
  }
  for (const auto& entry : std::filesystem::directory_iterator(FuzzFolder())) {
    if (entry.path().filename().string().find(".tmp-") != std::string::npos) __builtin_trap();
  }
  return 0;
}
