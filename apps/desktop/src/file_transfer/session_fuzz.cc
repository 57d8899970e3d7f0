// A receiving session fed arbitrary frames: it must never crash, and it
// must leave no partial file or staging folder once it is aborted.

#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "file_transfer/session.h"
#include "testing/fuzz_scratch.h"

namespace {
const std::filesystem::path& Folder() {
  static const brennvale::testing::FuzzScratch folder("bv-receive-fuzz");
  return folder.path();
}
}  // namespace

// The input is a sequence of frames, each led by a 2-byte length.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brennvale::file_transfer;
  const std::filesystem::path folder = Folder() / "in";
  {
    Session session([](const std::string&, const uint8_t*, size_t) { return 0; }, nullptr, {}, nullptr);
    session.SetReceiveDirectory(folder);
    int64_t now = 0;
    while (size >= 2) {
      const size_t length = std::min<size_t>(size - 2, data[0] | (size_t{data[1]} << 8));
      session.ReceiveChunk(data + 2, length, now);
      now += 1'000'000'000;
      data += 2 + length;
      size -= 2 + length;
    }
    session.Abort();
  }
  // Completed files may stay; nothing half-written may.
  std::error_code error;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder, error)) {
    const std::string name = entry.path().filename().string();
    if (name.find(".brennvale-") == 0) std::abort();
  }
  std::filesystem::remove_all(folder, error);
  return 0;
}
