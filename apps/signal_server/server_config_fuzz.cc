// The server's --config file: "name = value" lines, read by the same
// option table as the command line. The input is the file; it goes to a
// temporary file of this process. Seeds: the file the configuration tests
// write, and one that names every option once.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "signal_server/server_config.h"
#include "testing/fuzz_scratch.h"

namespace {

const std::string& ConfigPath() {
  static const brennvale::testing::FuzzScratch folder("bv-server-config-fuzz");
  static const std::string path = (folder.path() / "server.conf").string();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    std::ofstream out(ConfigPath(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  const brennvale::signal_server::ParseResult result =
      brennvale::signal_server::ParseServerArgs({"--config", ConfigPath()});
  // Either a configuration or the reason there is none, never both.
  if (result.config.has_value() == !result.error.empty()) __builtin_trap();
  return 0;
}
