/*
 * Walks an AV1 buffer from OBU to OBU, using the header flags to find where each ends. LocateObus
 * records only positions; ParseObus runs it and then copies each OBU's bytes out through
 * ObuLocation::Bytes.
 */
#include "rtp/av1_obu.h"

#include "common/logger.h"
#include "rtp/byte_reader.h"

namespace sorvane {

// The span points into `input`, or into `scratch` for a rewritten OBU, and is valid only while
// that storage stays unchanged.
std::span<const uint8_t> ObuLocation::Bytes(const uint8_t* input, std::vector<uint8_t>& scratch) const {
  if (!zero_sized) return {input + offset, size};
  scratch.clear();
  scratch.push_back(header);
  if (has_extension) scratch.push_back(extension);
  scratch.push_back(0);
  return scratch;
}

std::vector<ObuLocation> LocateObus(const uint8_t* data, size_t size) {
  std::vector<ObuLocation> obus;
  ByteReader reader(data, size);
  while (!reader.AtEnd()) {
    ObuLocation obu;
    obu.offset = reader.position();
    reader.ReadByte(&obu.header);
    obu.has_extension = (obu.header & ObuInfo::kExtensionFlag) != 0;
    if (obu.has_extension && !reader.ReadByte(&obu.extension)) {
      SV_LOG_ERROR(
          "Malformed AV1 input: expected extension_header, no more bytes in the buffer. Offset: {}",
          reader.position());
      // One malformed OBU discards those already found as well.
      return {};
    }
    if ((obu.header & ObuInfo::kSizeFieldFlag) != 0) {
      uint64_t n = 0;
      size_t field_bytes = 0;
      // Checking n against the remaining bytes first also keeps the cast to size_t below from
      // losing bits.
      if (!reader.ReadLeb128(&n, &field_bytes) || reader.remaining() < n) {
        SV_LOG_ERROR("Malformed AV1 input: declared payload_size {} is larger than remaining buffer size {}",
                     n, reader.remaining());
        return {};
      }
      // A one-byte zero is already in the short form and can be used straight from the input.
      obu.zero_sized = n == 0 && field_bytes > 1;
      reader.Consume(static_cast<size_t>(n));
    } else {
      // Without a size field the OBU runs to the end of the input, so it is the last one.
      reader.Consume(reader.remaining());
    }
    // For 12 80 00 the reader moves 3 bytes, but the rewritten form 12 00 has size 2.
    obu.size = obu.zero_sized ? (obu.has_extension ? 3 : 2) : reader.position() - obu.offset;
    obus.push_back(obu);
  }
  return obus;
}

std::vector<ObuInfo> ParseObus(const uint8_t* data, size_t size) {
  std::vector<ObuInfo> obus;
  std::vector<uint8_t> scratch;
  for (const auto& location : LocateObus(data, size)) {
    ObuInfo obu;
    obu.header = location.header;
    obu.extension = location.extension;
    const auto bytes = location.Bytes(data, scratch);
    // Copied at once, because the next zero-sized OBU reuses `scratch`.
    obu.data.assign(bytes.begin(), bytes.end());
    obu.size = obu.data.size();
    obus.push_back(std::move(obu));
  }
  return obus;
}

}  // namespace sorvane
