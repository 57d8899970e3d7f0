// identity.json as found on disk: the load's checks and clean-ups never
// crash, and a document they accept is accepted unchanged a second time.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "lan/identity.h"
#include "lan/password.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  nlohmann::json document = nlohmann::json::parse(data, data + size, nullptr, false);
  if (document.is_discarded()) return 0;
  try {
    brennvale::lan::Identity::NormalizeDocument(document);
    brennvale::lan::Identity::NormalizeVerifier(document);
  } catch (const std::exception&) {
    return 0;
  }
  nlohmann::json again = document;
  brennvale::lan::Identity::NormalizeDocument(again);
  brennvale::lan::Identity::NormalizeVerifier(again);
  if (again != document) std::abort();
  brennvale::lan::IsUsableVerifier(document["verifier"]);
  return 0;
}
