#pragma once

// Clipboard text on the wire: raw messages, 16-byte chunk headers of four
// little-endian u32 words, the reassembly of chunked text and the validity
// rule every received text must pass.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brennvale::clipboard {

inline constexpr size_t kMaxRawTextBytes = 131072;
inline constexpr size_t kMaxTextBytes = 4194304;
inline constexpr size_t kChunkHeaderBytes = 16;
inline constexpr size_t kSentChunkPayloadBytes = 16368;
inline constexpr size_t kMaxChunkPayloadBytes = 16384;
inline constexpr size_t kMaxChunkMessageBytes = kChunkHeaderBytes + kMaxChunkPayloadBytes;
inline constexpr uint32_t kTextChunkKind = 1;

// 1 to `limit` bytes of well-formed UTF-8 (RFC 3629) without a NUL byte.
bool IsValidClipboardText(std::string_view text, size_t limit);

struct ChunkHeader {
  uint32_t kind = 0;  // the type word of a browser message
  uint32_t id = 0;    // transfer id, or a browser message's request id
  uint32_t total = 0;
  uint32_t offset = 0;
};

std::optional<ChunkHeader> ReadChunkHeader(std::span<const uint8_t> message);
void AppendChunkHeader(const ChunkHeader& header, std::string* out);
// A message of 16 bytes or more whose first word is 1.
bool IsChunkMessage(std::span<const uint8_t> message);
// The chunk messages of `text` in order: `kind`, `id`, the total, the offsets
// and payloads of kSentChunkPayloadBytes (the last one shorter).
std::vector<std::string> BuildTextChunks(std::string_view text, uint32_t kind, uint32_t id);

class TextChunkAssembler {
 public:
  // The whole text once its last chunk arrived; nothing while more is due or
  // when a check fails (which resets the assembler).
  std::optional<std::string> Append(std::span<const uint8_t> message, size_t limit);
  void Reset();
  uint32_t transfer_id() const { return transfer_id_; }
  uint32_t total() const { return total_; }
  size_t received() const { return data_.size(); }

 private:
  std::string data_;
  uint32_t transfer_id_ = 0;
  uint32_t total_ = 0;
};

}  // namespace brennvale::clipboard
