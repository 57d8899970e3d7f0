// Loads arbitrary bytes as config.ini: the store must neither crash nor
// leave a temporary file, whatever the file holds.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "config_center/config_center.h"
#include "logging/app_logger.h"

namespace {

const std::filesystem::path& FuzzFolder() {
  static const std::filesystem::path folder = [] {
    char pattern[] = "/tmp/bv-config-fuzz-XXXXXX";
    if (mkdtemp(pattern) == nullptr) std::abort();
    brennvale::InitLogger(std::string(pattern) + "/logs", "config-fuzz");
    brennvale::GetLogger()->set_level(spdlog::level::off);
    return std::filesystem::path(pattern);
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
