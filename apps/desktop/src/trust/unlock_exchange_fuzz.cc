// Offers and results arrive from the remote host.

#include <cstddef>
#include <cstdint>
#include <string>

#include "trust/unlock_exchange.h"

// Feeds parsed input to both readers. An escaping exception ends the run, as does the trap when an
// accepted offer has an invalid account.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The final false makes malformed JSON yield a discarded value instead of throwing.
  const nlohmann::json message = nlohmann::json::parse(data, data + size, nullptr, false);
  if (message.is_discarded()) return 0;
  const std::string nonce(64, 'a');
  const std::string binding = R"(["lan","AAAA"])";
  if (const auto offer = brennvale::ReadUnlockOffer(message, nonce, binding)) {
    if (!brennvale::IsValidUnlockAccount(offer->account)) __builtin_trap();
  }
  const brennvale::UnlockOffer offer{nonce, std::string(64, 'b'), std::string(64, 'c'), "linux:1:a"};
  (void)brennvale::ReadUnlockResult(message, offer);
  return 0;
}
