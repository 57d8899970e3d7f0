#include "fec/fec_block_decoder.h"

#include <openfec/of_openfec_api.h>

#include <cstring>
#include <mutex>

#include "fec/reed_solomon.h"

namespace sorvane {

void FecBlockDecoder::SessionDeleter::operator()(of_session* s) const {
  std::lock_guard<std::mutex> lock(ReedSolomonLibraryMutex());
  of_release_codec_instance(s);
}

FecBlockDecoder::FecBlockDecoder() = default;
FecBlockDecoder::~FecBlockDecoder() = default;

void FecBlockDecoder::Destroy() {
  session_.reset();
  exists_ = false;
  complete_ = false;
  failed_ = false;
  received_count_ = 0;
}

void* FecBlockDecoder::SourceBuffer(void* context, uint32_t size, uint32_t esi) {
  auto* self = static_cast<FecBlockDecoder*>(context);
  if (esi >= self->k_ || size != self->length_) return nullptr;
  return self->symbols_[esi].data();
}

bool FecBlockDecoder::Reset(size_t k, size_t r, size_t length) {
  Destroy();
  if (k == 0 || k > kMaxCodeSymbols || k + r > kMaxCodeSymbols || length == 0 ||
      length > kMaxSymbolLength) {
    return false;
  }
  k_ = k;
  r_ = r;
  length_ = length;
  fast_path_ = k <= kFastPathMaxSources && r >= 1 && r <= kFastPathMaxRepairs;
  const size_t n = k + r;
  if (symbols_.size() < n) symbols_.resize(n);
  if (symbols_.size() > n) symbols_.erase(symbols_.begin() + static_cast<ptrdiff_t>(n), symbols_.end());
  for (auto& s : symbols_) {
    // Fast-path buffers are sized for the longest symbol once.
    if (fast_path_ && s.capacity() < kMaxSymbolLength) s.reserve(kMaxSymbolLength);
    s.resize(length);
    // The codec library writes into and reads from these buffers itself.
    if (!fast_path_) std::fill(s.begin(), s.end(), 0);
  }
  stale_.assign(n, fast_path_);
  received_.assign(n, false);
  if (r > 0 && !fast_path_) {
    std::lock_guard<std::mutex> lock(ReedSolomonLibraryMutex());
    of_session_t* raw = nullptr;
    if (of_create_codec_instance(&raw, OF_CODEC_REED_SOLOMON_GF_2_M_STABLE, OF_DECODER, 0) !=
        OF_STATUS_OK) {
      Destroy();
      return false;
    }
    // Released by hand on failure: the deleter would take the held mutex again.
    of_rs_2_m_parameters_t params{static_cast<uint32_t>(k), static_cast<uint32_t>(r),
                                  static_cast<uint32_t>(length), 8};
    if (of_set_fec_parameters(raw, reinterpret_cast<of_parameters_t*>(&params)) != OF_STATUS_OK ||
        of_set_callback_functions(raw, &FecBlockDecoder::SourceBuffer, nullptr, this) !=
            OF_STATUS_OK) {
      of_release_codec_instance(raw);
      Destroy();
      return false;
    }
    session_.reset(raw);
  }
  exists_ = true;
  return true;
}

int FecBlockDecoder::AddSymbol(size_t index, const uint8_t* bytes, size_t length) {
  if (bytes == nullptr || !exists_ || index >= k_ + r_ || length != length_) return kInvalid;
  if (failed_) return kFailed;
  if (received_[index]) {
    return std::memcmp(symbols_[index].data(), bytes, length) == 0 ? kDuplicate : kInvalid;
  }
  if (complete_) return kComplete;
  std::memcpy(symbols_[index].data(), bytes, length);
  stale_[index] = false;
  received_[index] = true;
  ++received_count_;
  if (session_) {
    std::lock_guard<std::mutex> lock(ReedSolomonLibraryMutex());
    if (of_decode_with_new_symbol(session_.get(), symbols_[index].data(),
                                  static_cast<uint32_t>(index)) > OF_STATUS_FAILURE) {
      failed_ = true;
      return kFailed;
    }
    complete_ = of_is_decoding_complete(session_.get());
  } else if (fast_path_) {
    if (received_count_ >= k_) {
      complete_ = SolveErasures(k_, r_, length_, received_, symbols_);
      if (!complete_) {
        failed_ = true;
        return kFailed;
      }
      for (size_t j = 0; j < k_; ++j) stale_[j] = false;
    }
  } else {
    complete_ = received_count_ == k_;
  }
  return complete_ ? kComplete : kAccepted;
}

bool FecBlockDecoder::IsComplete() const { return exists_ && complete_; }

const std::vector<std::vector<uint8_t>>& FecBlockDecoder::Symbols() const {
  static const std::vector<std::vector<uint8_t>> kNone;
  if (!exists_) return kNone;
  for (size_t i = 0; i < symbols_.size(); ++i) {
    if (!stale_[i]) continue;
    std::fill(symbols_[i].begin(), symbols_[i].end(), 0);
    stale_[i] = false;
  }
  return symbols_;
}

}  // namespace sorvane
