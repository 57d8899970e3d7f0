// identity.json and devices.json as found on disk: any content must either
// load or fail with an exception, never crash.

#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "testing/fuzz_scratch.h"
#include "trust/device_identity_store.h"
#include "trust/trusted_devices.h"

namespace {

const std::filesystem::path& Root() {
  static const brennvale::testing::FuzzScratch root("bv-identity-fuzz");
  return root.path();
}

// The temporary stream closes at the end of its statement, so the bytes are on disk before chmod
// runs. The mode has to be 0600 because the store refuses a document with looser permissions
// before it looks at the content.
void Put(const std::filesystem::path& path, const uint8_t* data, size_t size) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data), size);
  ::chmod(path.c_str(), 0600);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::filesystem::path store = Root() / "trusted-devices";
  const std::filesystem::path cache = Root() / "cache";
  // The folder is emptied for each input, so a file left by the previous one cannot change what
  // these bytes do.
  std::filesystem::remove_all(store);
  std::filesystem::create_directories(store);
  Put(store / brennvale::kDeviceIdentityFile, data, size);
  try {
    (void)brennvale::ReadDeviceIdentity(store);
  } catch (const std::exception&) {
  }
  // The same bytes as the trusted-device list beside a valid identity.
  static const std::string identity =
      R"({"trust_private_key":"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",)"
      R"("trusted_devices_initialized":true,"version":1})";
  // Overwrites the fuzzed identity with a fixed document, so that a bad identity does not stop the
  // constructor before it gets to the fuzzed list.
  Put(store / brennvale::kDeviceIdentityFile, reinterpret_cast<const uint8_t*>(identity.data()), identity.size());
  Put(store / brennvale::kTrustedDevicesFile, data, size);
  try {
    brennvale::TrustedDevices devices(store, cache, false);
    (void)devices.List();
  } catch (const std::exception&) {
  }
  return 0;
}
