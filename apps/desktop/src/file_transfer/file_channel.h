#pragma once

// The file channel's two binary formats: data frames on "file" and the
// 28-byte feedback records on "file_feedback". Pure functions; no state.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace brennvale::file_transfer {

inline constexpr uint32_t kChunkMagic = 0x514B564D;     // "MVKQ"
inline constexpr uint32_t kFeedbackMagic = 0x514B5643;  // "CVKQ"
inline constexpr size_t kChunkHeaderSize = 31;
inline constexpr size_t kFeedbackSize = 28;
inline constexpr uint8_t kFlagFirst = 0x01;
inline constexpr uint8_t kFlagLast = 0x02;
inline constexpr uint8_t kFlagCancel = 0x04;

// Feedback status values.
inline constexpr uint32_t kFeedbackProgress = 0;
inline constexpr uint32_t kFeedbackComplete = 1;
inline constexpr uint32_t kFeedbackFailed = 2;
inline constexpr uint32_t kFeedbackCancelled = 3;

struct DecodedChunk {
  uint32_t magic = 0;
  uint32_t id = 0;
  uint64_t offset = 0;
  uint64_t total = 0;
  uint32_t payload_length = 0;
  uint16_t name_length = 0;
  uint8_t flags = 0;
  std::string name;
  // Points into the decoded buffer; valid while the caller keeps it.
  const uint8_t* payload = nullptr;
  uint64_t payload_size = 0;
};

// Its in-memory image is the wire image (little-endian hosts): packed, so
// no tail padding follows the status.
struct __attribute__((packed)) FeedbackRecord {
  uint32_t magic = kFeedbackMagic;
  uint32_t id = 0;
  uint64_t received = 0;
  uint64_t total = 0;
  uint32_t status = 0;
};
static_assert(sizeof(FeedbackRecord) == kFeedbackSize);

// Empty when refused: total below offset, a name of 65536 bytes or more,
// more payload than total - offset, or a null payload with a length.
std::vector<uint8_t> EncodeChunk(uint32_t id, uint64_t offset, uint64_t total, const uint8_t* payload,
                                 uint32_t payload_length, const std::string* name, bool first, bool last);
std::vector<uint8_t> EncodeCancel(uint32_t id, uint64_t total);
bool DecodeChunk(const uint8_t* data, uint64_t size, DecodedChunk* out);
std::vector<uint8_t> EncodeFeedback(const FeedbackRecord& record);
bool DecodeFeedback(const uint8_t* data, uint64_t size, FeedbackRecord* out);

}  // namespace brennvale::file_transfer
