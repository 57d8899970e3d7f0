#pragma once

// Ways a config.ini can be unusable; each leaves settings in it that a
// reader would act on if it parsed the file anyway. Needs root (chown).

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "config_center/config_center.h"

namespace brennvale {

struct UnusableConfigFile {
  std::string name;
  std::function<void(const std::filesystem::path&)> make;
  std::string reason;  // part of the logged problem
};

inline const std::string kUnusableConfigSettings =
    "[Settings]\nlanguage = 1\nenable_autostart = true\nclipboard_sync_enabled = true\n";

inline std::vector<UnusableConfigFile> UnusableConfigFiles() {
  return {
      {"directory",
       [](const std::filesystem::path& p) {
         std::filesystem::create_directory(p);
         std::ofstream(p / "inside") << kUnusableConfigSettings;
       },
       "not a regular file"},
      {"foreign owner",
       [](const std::filesystem::path& p) {
         std::ofstream(p) << kUnusableConfigSettings;
         ASSERT_EQ(chown(p.c_str(), 65534, 65534), 0);
       },
       "owned by user id 65534"},
      {"oversized",
       [](const std::filesystem::path& p) {
         std::ofstream(p) << kUnusableConfigSettings << std::string(ConfigCenter::kMaxFileBytes, '#');
       },
       "more than 1048576"},
      {"binary",
       [](const std::filesystem::path& p) {
         std::ofstream(p, std::ios::binary) << kUnusableConfigSettings << std::string(1, '\0')
                                            << "mute_local_audio = true\n";
       },
       "holds binary data"},
      {"fifo", [](const std::filesystem::path& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); },
       "not a regular file"},
  };
}

}  // namespace brennvale
