#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "settings/remote_display_size_store.h"
#include "testing/fuzz_scratch.h"

// Loads the display-size file from arbitrary bytes and saves into it again.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // In a folder of its own: saving makes the file's folder private, and
  // that must never be /tmp itself.
  static const brennvale::testing::FuzzScratch folder("bv-display-sizes-fuzz");
  static const std::string path = (folder.path() / "sizes.json").string();
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data),
                                                                 static_cast<std::streamsize>(size));
  brennvale::RemoteDisplaySizeStore store;
  store.Load(path);
  store.Save("device", {"display", 1920, 1080, std::nullopt});
  nlohmann::json value = nlohmann::json::parse(data, data + size, nullptr, false);
  std::vector<brennvale::DisplaySizeEntry> entries;
  try {
    brennvale::ParseSizeEntries(value, entries);
  } catch (const nlohmann::json::exception&) {
  }
  return 0;
}
