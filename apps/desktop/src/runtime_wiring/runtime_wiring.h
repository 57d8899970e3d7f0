#pragma once

// The production wiring of the session runtime: each of its seams backed by
// the real subsystem (X11 capture through the session device manager, XTest
// injection through the input subsystem, its ordered input queue, the
// remembered remote display sizes, the file transfer manager, the playback
// of received sound on SDL's default output).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "runtime/runtime_services.h"

namespace brennvale {

class SettingsConfig;
class Thumbnail;

struct RuntimeWiringOptions {
  // Where the remembered remote display sizes are kept; empty keeps them in
  // memory only.
  std::filesystem::path cache_directory;
  // The machine's host name; empty reads it from the system.
  std::string host_name;
  // The recent-connection store of the current history scope (the one the
  // settings manager holds); none remembers nothing.
  std::shared_ptr<Thumbnail> recent_store;
  // With a settings source, the runtime's settings are the real settings
  // manager over the cache folder, and its current store (looked up on first
  // use) is the recent store unless one is given above.
  std::shared_ptr<const SettingsConfig> settings_config;
  // Host capture and input injection on the X server of $DISPLAY.
  bool host_devices = true;
  // The keyboard controller's millisecond clock (its heartbeats and the
  // host's watchdog); empty: the steady clock.
  std::function<uint32_t()> input_ticks;
};

RuntimeServices MakeRuntimeServices(const RuntimeWiringOptions& options);

}  // namespace brennvale
