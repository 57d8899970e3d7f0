// Arbitrary bytes as a clipboard file message and as an offer list: what
// parses must keep every rule, and a parsed list must survive a round trip.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string_view>

#include "clipboard/clipboard_file_messages.h"

using namespace brennvale::clipboard;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (const std::optional<FileMessage> message = ParseFileMessage(bytes)) {
    if (message->offer_id == 0 || message->payload.size() + kFileMessageHeaderBytes != size) std::abort();
  }
  const std::optional<std::vector<OfferedFile>> list = ParseOfferList(bytes);
  if (!list) return 0;
  if (list->empty() || list->size() > kMaxOfferFiles) std::abort();
  std::set<uint32_t> ids;
  for (const OfferedFile& file : *list) {
    if (file.id == 0 || !ids.insert(file.id).second || !IsValidOfferName(file.name) || file.size >= kMaxOfferFileSize) {
      std::abort();
    }
  }
  // A list that parsed serialises again unless its text grows past the cap.
  if (const std::optional<std::string> text = SerializeOfferList(*list); text && ParseOfferList(*text) != *list) {
    std::abort();
  }
  return 0;
}
