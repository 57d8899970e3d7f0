#pragma once

// Reference-counted byte buffer shared by packet copies; every writer makes
// its block private first, so a shared block is never changed in place.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace sorvane {

class CopyOnWriteBuffer {
 public:
  struct BufferBlock {
    explicit BufferBlock(uint64_t capacity);
    ~BufferBlock();
    BufferBlock(const BufferBlock&) = delete;
    BufferBlock& operator=(const BufferBlock&) = delete;

    uint64_t size = 0;
    uint64_t capacity = 0;
    uint8_t* data = nullptr;
  };

  CopyOnWriteBuffer() = default;
  CopyOnWriteBuffer(const uint8_t* data, uint64_t size);
  CopyOnWriteBuffer(const CopyOnWriteBuffer&) = default;
  CopyOnWriteBuffer& operator=(const CopyOnWriteBuffer&) = default;
  // A moved-from buffer is empty.
  CopyOnWriteBuffer(CopyOnWriteBuffer&& other) noexcept;
  CopyOnWriteBuffer& operator=(CopyOnWriteBuffer&& other) noexcept;

  void EnsureUnique();
  void SetData(const uint8_t* data, uint64_t size);
  void AllocateBlock(uint64_t capacity);
  // Sets the number of bytes in use, at most the block's capacity.
  void SetSize(uint64_t size);

  const uint8_t* data() const { return block_ ? block_->data : nullptr; }
  // Private, writable bytes (EnsureUnique is applied first).
  uint8_t* MutableData();
  uint64_t size() const { return size_; }
  uint64_t capacity() const { return block_ ? block_->capacity : 0; }
  uint64_t block_size() const { return block_ ? block_->size : 0; }
  std::span<const uint8_t> view() const { return {data(), static_cast<size_t>(size_)}; }
  const std::shared_ptr<BufferBlock>& block() const { return block_; }

 private:
  std::shared_ptr<BufferBlock> block_;
  uint64_t size_ = 0;
};

}  // namespace sorvane
