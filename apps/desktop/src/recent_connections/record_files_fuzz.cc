// The record-file reader on arbitrary file contents, under each read mode and
// each key shape (no Secret Service, so credential calls fail fast).

#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#include "recent_connections/testing/thumbnail_internals.h"
#include "recent_connections/thumbnail.h"
#include "testing/fuzz_scratch.h"

namespace {

brennvale::Thumbnail& Store() {
  static brennvale::Thumbnail* store = [] {
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    static const brennvale::testing::FuzzScratch folder("bv-recent-fuzz");
    return new brennvale::Thumbnail((folder.path() / "thumbnails").string());
  }();
  return *store;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const std::string kKeys[] = {
      "123456789",
      brennvale::Thumbnail::LanEndpointKey("10.0.0.2", 52888),
      brennvale::Thumbnail::LanEndpointKey("desk.example.lan", 52888),
      brennvale::Thumbnail::ControllerHistoryKey("123456789", false),
  };
  brennvale::Thumbnail& store = Store();
  const std::string& key = kKeys[data[0] % 4];
  const auto mode = static_cast<brennvale::ReadMode>((data[0] >> 2) % 5);
  const std::filesystem::path path = std::filesystem::path(store.directory()) / (key + ".json");
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data + 1),
                                                                static_cast<std::streamsize>(size - 1));
  brennvale::ConnectionRecord record;
  brennvale::ThumbnailInternals::ReadRecord(store, path, record, mode);
  std::filesystem::remove(path);
  return 0;
}
