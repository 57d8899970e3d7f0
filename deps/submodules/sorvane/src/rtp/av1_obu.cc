#include "rtp/av1_obu.h"

#include "common/logger.h"
#include "rtp/byte_reader.h"

namespace sorvane {

std::vector<ObuInfo> ParseObus(const uint8_t* data, size_t size) {
  std::vector<ObuInfo> obus;
  ByteReader reader(data, size);
  while (!reader.AtEnd()) {
    ObuInfo obu;
    reader.ReadByte(&obu.header);
    const bool has_extension = (obu.header & ObuInfo::kExtensionFlag) != 0;
    if (has_extension && !reader.ReadByte(&obu.extension)) {
      SV_LOG_ERROR(
          "Malformed AV1 input: expected extension_header, no more bytes in the buffer. Offset: {}",
          reader.position());
      return {};
    }
    std::vector<uint8_t> body;
    if ((obu.header & ObuInfo::kSizeFieldFlag) != 0) {
      const uint8_t* size_field = reader.current();
      uint64_t n = 0;
      size_t field_bytes = 0;
      if (!reader.ReadLeb128(&n, &field_bytes) || reader.remaining() < n) {
        SV_LOG_ERROR("Malformed AV1 input: declared payload_size {} is larger than remaining buffer size {}",
                     n, reader.remaining());
        return {};
      }
      if (n > 0) {
        body.reserve(field_bytes + n);
        body.assign(size_field, size_field + field_bytes);
        body.insert(body.end(), reader.current(), reader.current() + n);
      } else {
        body.push_back(0);
      }
      reader.Consume(static_cast<size_t>(n));
    } else {
      body.assign(reader.current(), reader.current() + reader.remaining());
      reader.Consume(reader.remaining());
    }
    obu.data.reserve(body.size() + 2);
    obu.data.push_back(obu.header);
    if (has_extension) obu.data.push_back(obu.extension);
    obu.data.insert(obu.data.end(), body.begin(), body.end());
    obu.size = obu.data.size();
    obus.push_back(std::move(obu));
  }
  return obus;
}

}  // namespace sorvane
