// Arbitrary frames split from the input go through the assembler (native
// limit and browser limit); whatever it yields must be valid text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "clipboard/text_chunk_assembler.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  brennvale::clipboard::TextChunkAssembler native;
  brennvale::clipboard::TextChunkAssembler browser;
  std::span<const uint8_t> rest(data, size);
  while (rest.size() >= 2) {
    const size_t length = std::min<size_t>(rest.size() - 2, static_cast<size_t>(rest[0]) << 8 | rest[1]);
    const std::span<const uint8_t> frame = rest.subspan(2, length);
    rest = rest.subspan(2 + length);
    for (auto [assembler, limit] : {std::pair{&native, brennvale::clipboard::kMaxTextBytes},
                                    std::pair{&browser, brennvale::clipboard::kMaxRawTextBytes}}) {
      if (auto text = assembler->Append(frame, limit); text && !brennvale::clipboard::IsValidClipboardText(*text, limit)) {
        std::abort();
      }
    }
  }
  return 0;
}
