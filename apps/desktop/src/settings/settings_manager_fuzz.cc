/*
 * Feeds arbitrary bytes to SettingsManager as one of its three cache files, loads them, then asks
 * for the pending change and the self-hosted identity that the load left behind. Return values are
 * ignored, so a finding is a crash or a sanitizer report.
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

// Reads the credential cache files from arbitrary bytes: the first byte picks
// which file the rest becomes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const brennvale::testing::FuzzScratch scratch("bv-credential-cache-fuzz");
  const std::filesystem::path dir = scratch.path() / "run";
  static brennvale::testing::MemorySecretBackend backend;
  // Emptying the folder keeps a cache file from one input out of the next run; the static backend
  // does live on between inputs.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const char* names[] = {brennvale::kCacheV3File, brennvale::kCacheV2File, brennvale::kCacheV1File};
  std::ofstream(dir / names[data[0] % 3], std::ios::binary)
      .write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
  brennvale::SettingsRecord record;
  record.cache_directory = dir;
  brennvale::testing::FakeSettingsConfig config;
  brennvale::testing::FakeRecentConnectionStoreFactory stores;
  brennvale::SettingsManager manager(record, config, stores);
  manager.Load();
  manager.PendingPasswordChange(false, "h", 1);
  manager.SelectSelfHostedIdentity();
  return 0;
}
