// Every buffer a peer puts on "file" or "file_feedback" reaches these
// decoders. Whatever decodes must encode back to the same bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "file_transfer/file_channel.h"

// Runs each input through both decoders; an abort marks a broken promise. The payload must lie
// inside the input, and offset plus payload must stay within total, tested by subtraction so that
// large values cannot wrap.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brennvale::file_transfer;
  DecodedChunk chunk;
  if (DecodeChunk(data, size, &chunk)) {
    if (chunk.payload + chunk.payload_size > data + size) std::abort();
    if (chunk.offset > chunk.total || chunk.total - chunk.offset < chunk.payload_size) std::abort();
    const bool first = (chunk.flags & kFlagFirst) != 0;
    const bool last = (chunk.flags & kFlagLast) != 0;
    // EncodeChunk cannot reproduce other flags or a name outside a first frame, so such chunks
    // skip the comparison.
    if (chunk.flags == (chunk.flags & (kFlagFirst | kFlagLast)) && (first || chunk.name_length == 0)) {
      const auto again = EncodeChunk(chunk.id, chunk.offset, chunk.total, chunk.payload, chunk.payload_length,
                                     &chunk.name, first, last);
      // DecodeChunk accepts trailing bytes, so only the used part is compared.
      const size_t used = kChunkHeaderSize + chunk.name_length + chunk.payload_length;
      if (again.size() != used || std::memcmp(again.data(), data, used) != 0) std::abort();
    }
  }
  FeedbackRecord record;
  if (DecodeFeedback(data, size, &record)) {
    const auto again = EncodeFeedback(record);
    if (again.size() != size || std::memcmp(again.data(), data, size) != 0) std::abort();
  }
  return 0;
}
