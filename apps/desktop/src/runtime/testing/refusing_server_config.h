#pragma once

// A runtime's configuration in a folder of the test's: self-hosted, with a
// signalling server on loopback port 1, which refuses, so no peer logs in.

#include <filesystem>
#include <memory>

#include "config_center/config_center.h"
#include "runtime/gui_runtime.h"

namespace brennvale::testing {

// The configuration given to `runtime`; null when it could not be written.
inline ConfigCenter* GiveRefusingServerConfig(GuiRuntime& runtime, const std::filesystem::path& dir) {
  auto config = std::make_unique<ConfigCenter>(dir / "config.ini");
  config->Load();
  ConfigCenter* given = config.get();
  runtime.SetConfig(std::move(config));
  if (given->SetSignalServer("wss://127.0.0.1:1", ConfigCenter::kDefaultSignalServerPort) != 0 ||
      given->SetEnableSelfHosted(true) != 0) {
    return nullptr;
  }
  return given;
}

}  // namespace brennvale::testing
