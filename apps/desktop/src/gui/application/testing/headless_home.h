#pragma once

// A home of the test's own for an application that runs without a screen:
// SDL on its display-less drivers, the XDG folders at their defaults under
// that home, and a configuration whose server peer signs in to a closed
// loopback port.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "config_center/config_center.h"

namespace brennvale::testing {

inline void UseHeadlessHome(const std::filesystem::path& home) {
  setenv("SDL_VIDEO_DRIVER", "dummy", 1);
  setenv("SDL_AUDIO_DRIVER", "dummy", 1);
  setenv("HOME", home.c_str(), 1);
  unsetenv("XDG_CACHE_HOME");
  unsetenv("XDG_CONFIG_HOME");
  unsetenv("XDG_STATE_HOME");
  std::filesystem::create_directories(home / ".cache" / "Tolvaren");
  ConfigCenter config(home / ".cache" / "Tolvaren" / "config.ini");
  ASSERT_EQ(config.SetSignalServer("wss://127.0.0.1:9", ConfigCenter::kDefaultSignalServerPort), 0);
  ASSERT_EQ(config.SetEnableSelfHosted(true), 0);
}

}  // namespace brennvale::testing
