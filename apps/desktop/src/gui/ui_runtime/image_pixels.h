#pragma once

// The bytes of a UI image, shared between its copies: a tile, the model row
// it is written to and the value handed to the UI host all hold one buffer,
// so a pass over an unchanged wall copies and compares no pixels. A writer
// gets the buffer to itself first (copy on write); readers only ever see
// bytes no one changes under them.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

namespace brennvale::ui {

class ImagePixels {
 public:
  using value_type = uint8_t;
  using size_type = size_t;
  using const_iterator = const uint8_t*;
  using iterator = const uint8_t*;

  ImagePixels() = default;
  ImagePixels(std::vector<uint8_t> bytes)  // NOLINT: stands where a byte vector was
      : buffer_(bytes.empty() ? nullptr : std::make_shared<std::vector<uint8_t>>(std::move(bytes))) {}
  ImagePixels(std::initializer_list<uint8_t> bytes) : ImagePixels(std::vector<uint8_t>(bytes)) {}

  // Reading never copies.
  size_t size() const { return buffer_ ? buffer_->size() : 0; }
  bool empty() const { return size() == 0; }
  const uint8_t* data() const { return buffer_ ? buffer_->data() : nullptr; }
  const uint8_t& operator[](size_t i) const { return (*buffer_)[i]; }
  const uint8_t* begin() const { return data(); }
  const uint8_t* end() const { return data() + size(); }
  const std::vector<uint8_t>& bytes() const { return buffer_ ? *buffer_ : Empty(); }
  // Two values hold the very same bytes (not merely equal ones).
  bool SharesBufferWith(const ImagePixels& other) const { return buffer_ == other.buffer_; }
  // How many values hold this buffer; for tests of the sharing.
  long use_count() const { return buffer_.use_count(); }

  // Writing takes the buffer for this value alone first.
  uint8_t* data() { return Mutable().data(); }
  uint8_t& operator[](size_t i) { return Mutable()[i]; }
  void resize(size_t n) { Mutable().resize(n); }
  void assign(size_t n, uint8_t value) { Replace(std::vector<uint8_t>(n, value)); }
  template <typename It>
  void assign(It first, It last) {
    Replace(std::vector<uint8_t>(first, last));
  }
  void insert(const uint8_t* at, std::initializer_list<uint8_t> bytes) {
    const auto offset = static_cast<std::ptrdiff_t>(at - data_const());
    std::vector<uint8_t>& own = Mutable();
    own.insert(own.begin() + offset, bytes);
  }
  void push_back(uint8_t byte) { Mutable().push_back(byte); }
  void clear() { buffer_.reset(); }
  // The bytes for a writer that fills a vector; shared copies keep theirs.
  std::vector<uint8_t>& Mutable() {
    if (!buffer_) {
      buffer_ = std::make_shared<std::vector<uint8_t>>();
    } else if (!Alone()) {
      buffer_ = std::make_shared<std::vector<uint8_t>>(*buffer_);
    }
    return *buffer_;
  }

  friend bool operator==(const ImagePixels& a, const ImagePixels& b) {
    return a.buffer_ == b.buffer_ || (a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin()));
  }
  friend bool operator==(const ImagePixels& a, const std::vector<uint8_t>& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
  }

 private:
  static const std::vector<uint8_t>& Empty() {
    static const std::vector<uint8_t> empty;
    return empty;
  }
  const uint8_t* data_const() const { return data(); }
  // The last other holder may have let go on another thread: its reads of
  // the bytes come before this value writes them.
  bool Alone() const {
    if (buffer_.use_count() != 1) return false;
    std::atomic_thread_fence(std::memory_order_acquire);
    return true;
  }
  void Replace(std::vector<uint8_t> bytes) {
    if (buffer_ && Alone()) {
      *buffer_ = std::move(bytes);
    } else {
      buffer_ = std::make_shared<std::vector<uint8_t>>(std::move(bytes));
    }
  }

  // Written only while this value is its sole holder.
  std::shared_ptr<std::vector<uint8_t>> buffer_;
};

}  // namespace brennvale::ui
