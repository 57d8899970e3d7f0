/*
 * Splits clipboard text into framed messages and rebuilds it on the receiving side, refusing
 * anything that is not well-formed UTF-8. BuildTextChunks and TextChunkAssembler::Append are the
 * two ends of one format, joined by the header writer and reader. The assembler holds one transfer
 * at a time: chunks must arrive in order, and the text is handed out once, after the last byte. A
 * failed check in Append drops the bytes gathered so far, so the sender has to start again at
 * offset 0.
 */
#include "clipboard/text_chunk_assembler.h"

#include <algorithm>
#include <cstring>

namespace brennvale::clipboard {
namespace {

// Built from shifts, not a cast, so the value is the same on a host of either byte order and `p`
// needs no alignment. The caller must guarantee four readable bytes.
uint32_t ReadWord(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

void AppendWord(uint32_t value, std::string* out) {
  for (int shift = 0; shift < 32; shift += 8) out->push_back(static_cast<char>(value >> shift & 0xFF));
}

}  // namespace

bool IsValidClipboardText(std::string_view text, size_t limit) {
  if (text.empty() || text.size() > limit) return false;
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const uint8_t c = p[i];
    if (c == 0) return false;
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t length = 0;
    uint32_t code = 0;
    uint32_t min = 0;
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2, code = c & 0x1F, min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3, code = c & 0x0F, min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4, code = c & 0x07, min = 0x10000;
    } else {
      return false;  // a stray continuation byte, C0/C1 or F5..FF
    }
    if (n - i < length) return false;
    for (size_t k = 1; k < length; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      code = code << 6 | (p[i + k] & 0x3F);
    }
    // `min` rejects overlong forms: E0 80 AF decodes to 0x2F, below the 0x800 that a three-byte
    // form must reach.
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

std::optional<ChunkHeader> ReadChunkHeader(std::span<const uint8_t> message) {
  if (message.size() < kChunkHeaderBytes) return std::nullopt;
  const uint8_t* p = message.data();
  return ChunkHeader{ReadWord(p), ReadWord(p + 4), ReadWord(p + 8), ReadWord(p + 12)};
}

void AppendChunkHeader(const ChunkHeader& header, std::string* out) {
  AppendWord(header.kind, out);
  AppendWord(header.id, out);
  AppendWord(header.total, out);
  AppendWord(header.offset, out);
}

bool IsChunkMessage(std::span<const uint8_t> message) {
  return message.size() >= kChunkHeaderBytes && ReadWord(message.data()) == kTextChunkKind;
}

std::vector<std::string> BuildTextChunks(std::string_view text, uint32_t kind, uint32_t id) {
  std::vector<std::string> chunks;
  for (size_t offset = 0; offset < text.size(); offset += kSentChunkPayloadBytes) {
    const size_t length = std::min(kSentChunkPayloadBytes, text.size() - offset);
    std::string message;
    message.reserve(kChunkHeaderBytes + length);
    AppendChunkHeader({kind, id, static_cast<uint32_t>(text.size()), static_cast<uint32_t>(offset)}, &message);
    message.append(text.substr(offset, length));
    chunks.push_back(std::move(message));
  }
  return chunks;
}

void TextChunkAssembler::Reset() {
  data_.clear();
  data_.shrink_to_fit();
  transfer_id_ = 0;
  total_ = 0;
}

std::optional<std::string> TextChunkAssembler::Append(std::span<const uint8_t> message, size_t limit) {
  const auto fail = [this]() -> std::optional<std::string> {
    Reset();
    return std::nullopt;
  };
  if (message.size() < kChunkHeaderBytes || message.size() > kMaxChunkMessageBytes) return fail();
  const ChunkHeader header = *ReadChunkHeader(message);
  const std::span<const uint8_t> payload = message.subspan(kChunkHeaderBytes);
  // The offset is compared with the total before the subtraction, which is unsigned and would
  // otherwise wrap.
  if (header.kind != kTextChunkKind || header.total == 0 || header.total > limit || payload.empty() ||
      header.offset > header.total || payload.size() > header.total - header.offset ||
      std::find(payload.begin(), payload.end(), 0) != payload.end()) {
    return fail();
  }
  if (header.offset == 0) {
    Reset();
    transfer_id_ = header.id;
    total_ = header.total;
  } else if (header.id != transfer_id_) {
    return fail();
  }
  // An idle assembler has id 0 and total 0, so a late chunk with id 0 gets past the id test and is
  // stopped here, as its total is nonzero.
  if (header.total != total_ || header.offset != data_.size()) return fail();
  data_.append(reinterpret_cast<const char*>(payload.data()), payload.size());
  if (data_.size() < total_) return std::nullopt;
  // Checked on the whole text, because a chunk boundary may fall inside a multi-byte sequence.
  if (!IsValidClipboardText(data_, limit)) return fail();
  std::string text = std::move(data_);
  Reset();
  return text;
}

}  // namespace brennvale::clipboard
