/*
 * Feeds arbitrary bytes to the code that reads recent-server history at start. Each input becomes
 * one file in an emptied folder, which is first parsed as an alias file and then met by a fresh
 * settings manager that loads and upgrades its history.
 */
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <unistd.h>

#include "platform/linux/testing/memory_secret_backend.h"
#include "settings/settings_manager.h"
#include "settings/testing/fake_settings_sources.h"
#include "testing/fuzz_scratch.h"

// The history files read at start from arbitrary bytes: the first byte picks
// the alias file or the upgrade marker.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const brennvale::testing::FuzzScratch scratch("bv-history-fuzz");
  const std::filesystem::path dir = scratch.path() / "run";
  static brennvale::testing::MemorySecretBackend backend;
  // The scratch folder outlives a single input, so leftovers from the last run would make a result
  // depend on input order.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir / "recent_servers");
  const std::filesystem::path file =
      data[0] % 2 ? dir / "recent_connection_aliases.json" : dir / "recent_servers" / "upgrade.json";
  // A one-byte input writes an empty file.
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(data + 1),
                                              static_cast<std::streamsize>(size - 1));
  std::map<std::string, std::string> aliases;
  brennvale::SettingsManager::ReadAliases(file, aliases);
  brennvale::SettingsRecord record;
  record.cache_directory = dir;
  brennvale::testing::FakeSettingsConfig config;
  brennvale::testing::FakeRecentConnectionStoreFactory stores;
  brennvale::SettingsManager manager(record, config, stores);
  manager.Load();
  manager.UpgradeHistory();
  return 0;
}
