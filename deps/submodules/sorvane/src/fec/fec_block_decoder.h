#pragma once

// Decoder for one FEC group: collects source and repair symbols and rebuilds
// the missing sources once enough have arrived.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

struct of_session;

namespace sorvane {

class FecBlockDecoder {
 public:
  enum Status : int {
    kAccepted = 0,
    kDuplicate = 1,
    kComplete = 2,
    kInvalid = 3,
    kFailed = 4,
  };

  FecBlockDecoder();
  ~FecBlockDecoder();
  FecBlockDecoder(const FecBlockDecoder&) = delete;
  FecBlockDecoder& operator=(const FecBlockDecoder&) = delete;

  // False when the sizes are out of range; no decoder exists afterwards.
  bool Reset(size_t k, size_t r, size_t length);
  int AddSymbol(size_t index, const uint8_t* bytes, size_t length);
  bool IsComplete() const;
  // The k + r symbol buffers (empty without a decoder); a buffer that has
  // not been received or rebuilt holds zeros.
  const std::vector<std::vector<uint8_t>>& Symbols() const;

 private:
  struct SessionDeleter {
    void operator()(of_session* s) const;
  };
  static void* SourceBuffer(void* context, uint32_t size, uint32_t esi);
  void Destroy();

  std::unique_ptr<of_session, SessionDeleter> session_;
  bool exists_ = false;
  size_t k_ = 0;
  size_t length_ = 0;
  size_t r_ = 0;
  bool fast_path_ = false;
  bool complete_ = false;
  bool failed_ = false;
  size_t received_count_ = 0;
  // Kept from group to group so a reset allocates nothing. On the fast path
  // a buffer left from an earlier group is zeroed only when Symbols() would
  // show it; every other buffer is overwritten whole before it is read.
  mutable std::vector<std::vector<uint8_t>> symbols_;
  mutable std::vector<bool> stale_;
  std::vector<bool> received_;
};

}  // namespace sorvane
