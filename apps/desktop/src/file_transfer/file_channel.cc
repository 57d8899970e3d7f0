/*
 * Converts file chunks, cancels and feedback records to and from byte layouts with fixed field
 * offsets. Encoders return a new vector, and decoders check lengths before reading the fields they
 * cover. Each encoder and its decoder spell out the same offsets separately, so a layout change
 * has to be made in both.
 */
#include "file_transfer/file_channel.h"

#include <bit>
#include <cstring>

static_assert(std::endian::native == std::endian::little, "the wire images assume a little-endian host");

namespace brennvale::file_transfer {
namespace {

// Copying bytes avoids alignment demands: a frame may start at any address, and its fields need
// not be aligned for their type.
template <typename T>
void Put(uint8_t* at, T value) {
  std::memcpy(at, &value, sizeof(T));
}

template <typename T>
T Get(const uint8_t* at) {
  T value;
  std::memcpy(&value, at, sizeof(T));
  return value;
}

}  // namespace

std::vector<uint8_t> EncodeChunk(uint32_t id, uint64_t offset, uint64_t total, const uint8_t* payload,
                                 uint32_t payload_length, const std::string* name, bool first, bool last) {
  // A name is sent only with the first chunk; on others it is ignored.
  const size_t name_length = (name != nullptr && first) ? name->size() : 0;
  // Testing total < offset first keeps the subtraction from wrapping, and subtracting avoids the
  // overflow that offset + payload_length could hit. With offset 900 and total 1000, 100 payload
  // bytes pass and 101 are refused. The name limit keeps its length within the 16-bit field.
  if (total < offset || name_length >= 65536 || total - offset < payload_length ||
      (payload == nullptr && payload_length != 0)) {
    return {};
  }
  std::vector<uint8_t> frame(kChunkHeaderSize + name_length + payload_length, 0);
  Put<uint32_t>(&frame[0], kChunkMagic);
  Put<uint32_t>(&frame[4], id);
  Put<uint64_t>(&frame[8], offset);
  Put<uint64_t>(&frame[16], total);
  Put<uint32_t>(&frame[24], payload_length);
  Put<uint16_t>(&frame[28], static_cast<uint16_t>(name_length));
  frame[30] = static_cast<uint8_t>((first ? kFlagFirst : 0) | (last ? kFlagLast : 0));
  if (name_length != 0) std::memcpy(&frame[kChunkHeaderSize], name->data(), name_length);
  if (payload_length != 0) std::memcpy(&frame[kChunkHeaderSize + name_length], payload, payload_length);
  return frame;
}

// Offset and both lengths stay zero from the fill, so DecodeChunk's range checks pass for any
// total.
std::vector<uint8_t> EncodeCancel(uint32_t id, uint64_t total) {
  std::vector<uint8_t> frame(kChunkHeaderSize, 0);
  Put<uint32_t>(&frame[0], kChunkMagic);
  Put<uint32_t>(&frame[4], id);
  Put<uint64_t>(&frame[16], total);
  frame[30] = kFlagCancel;
  return frame;
}

// All checks run before the first assignment, so a refused frame leaves out unchanged.
bool DecodeChunk(const uint8_t* data, uint64_t size, DecodedChunk* out) {
  if (data == nullptr || out == nullptr || size < kChunkHeaderSize) return false;
  if (Get<uint32_t>(data) != kChunkMagic) return false;
  const uint64_t offset = Get<uint64_t>(data + 8);
  const uint64_t total = Get<uint64_t>(data + 16);
  const uint32_t payload_length = Get<uint32_t>(data + 24);
  const uint16_t name_length = Get<uint16_t>(data + 28);
  // Each length is compared with the bytes still left, so no sum can overflow. A 40-byte frame has
  // 9 bytes after the header; a 5-byte name leaves 4, and a payload length of 5 is refused.
  if (name_length > size - kChunkHeaderSize) return false;
  if (size - kChunkHeaderSize - name_length < payload_length) return false;
  if (total < offset || total - offset < payload_length) return false;
  out->magic = kChunkMagic;
  out->id = Get<uint32_t>(data + 4);
  out->offset = offset;
  out->total = total;
  out->payload_length = payload_length;
  out->name_length = name_length;
  out->flags = data[30];
  out->name.assign(reinterpret_cast<const char*>(data + kChunkHeaderSize), name_length);
  out->payload = data + kChunkHeaderSize + name_length;
  out->payload_size = payload_length;
  return true;
}

std::vector<uint8_t> EncodeFeedback(const FeedbackRecord& record) {
  std::vector<uint8_t> bytes(kFeedbackSize);
  Put<uint32_t>(&bytes[0], record.magic);
  Put<uint32_t>(&bytes[4], record.id);
  Put<uint64_t>(&bytes[8], record.received);
  Put<uint64_t>(&bytes[16], record.total);
  Put<uint32_t>(&bytes[24], record.status);
  return bytes;
}

// Requires the exact record size, whereas DecodeChunk takes a minimum. The fields are filled
// before the magic and range are checked, so out may be overwritten even when this returns false.
bool DecodeFeedback(const uint8_t* data, uint64_t size, FeedbackRecord* out) {
  if (data == nullptr || out == nullptr || size != kFeedbackSize) return false;
  out->magic = Get<uint32_t>(data);
  out->id = Get<uint32_t>(data + 4);
  out->received = Get<uint64_t>(data + 8);
  out->total = Get<uint64_t>(data + 16);
  out->status = Get<uint32_t>(data + 24);
  return out->magic == kFeedbackMagic && out->received <= out->total;
}

}  // namespace brennvale::file_transfer
