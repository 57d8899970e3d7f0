/*
 * Shares one heap block among buffer copies and gives a writer its own block before bytes change.
 * Each handle keeps its own size_ next to the size stored in the block, so the two can differ.
 * EnsureUnique does the separation for SetData, SetSize and MutableData.
 */
#include "rtp/copy_on_write_buffer.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace sorvane {

CopyOnWriteBuffer::BufferBlock::BufferBlock(uint64_t cap) : capacity(cap) {
  data = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(cap)));
  if (data == nullptr) throw std::bad_alloc();
}

CopyOnWriteBuffer::BufferBlock::~BufferBlock() { std::free(data); }

CopyOnWriteBuffer::CopyOnWriteBuffer(const uint8_t* data, uint64_t size) { SetData(data, size); }

CopyOnWriteBuffer::CopyOnWriteBuffer(CopyOnWriteBuffer&& other) noexcept
    : block_(std::move(other.block_)), size_(other.size_) {
  // Moving the pointer empties it, but the integer is only copied and needs its own reset.
  other.size_ = 0;
}

CopyOnWriteBuffer& CopyOnWriteBuffer::operator=(CopyOnWriteBuffer&& other) noexcept {
  if (this != &other) {
    block_ = std::move(other.block_);
    size_ = other.size_;
    other.size_ = 0;
  }
  return *this;
}

void CopyOnWriteBuffer::EnsureUnique() {
  if (!block_ || block_.use_count() == 1) return;
  // The copy keeps the full capacity but only the block's used bytes; the rest is uninitialised.
  auto fresh = std::make_shared<BufferBlock>(block_->capacity);
  if (block_->size > 0) std::memcpy(fresh->data, block_->data, static_cast<size_t>(block_->size));
  fresh->size = block_->size;
  block_ = std::move(fresh);
}

void CopyOnWriteBuffer::SetData(const uint8_t* data, uint64_t size) {
  if (data == nullptr && size != 0) return;
  if (capacity() < size) {
    auto fresh = std::make_shared<BufferBlock>(size);
    std::memcpy(fresh->data, data, static_cast<size_t>(size));
    fresh->size = size;
    // No EnsureUnique is needed here: other holders keep the old block.
    block_ = std::move(fresh);
  } else if (size != 0) {
    EnsureUnique();
    std::memcpy(block_->data, data, static_cast<size_t>(size));
    block_->size = size;
  }
  // With size 0 only this handle changes, and a shared block stays as it is.
  size_ = size;
}

void CopyOnWriteBuffer::AllocateBlock(uint64_t capacity) {
  if (capacity == 0) return;
  block_ = std::make_shared<BufferBlock>(capacity);
  size_ = 0;
}

void CopyOnWriteBuffer::SetSize(uint64_t size) {
  if (size > capacity()) size = capacity();
  // Must come before the size is stored, or other holders' block would change.
  EnsureUnique();
  if (block_) block_->size = size;
  size_ = size;
}

uint8_t* CopyOnWriteBuffer::MutableData() {
  EnsureUnique();
  return block_ ? block_->data : nullptr;
}

}  // namespace sorvane
