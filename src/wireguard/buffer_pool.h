// Fixed-size packet buffers recycled through a free list. A PooledBuffer is
// a move-only handle that returns its buffer when destroyed; after warm-up
// the packet path allocates nothing. Thread-safe.
//
// The buffers live in slabs of about 1 MiB mapped from the system, not in
// the C library's heap, and the slabs are unmapped when the pool goes: a
// tunnel's pool grows to tens of megabytes, and the heap kept what a stop
// freed in an arena the next start's threads did not use (ten stops and
// starts took an agent from 53 to 91 MB resident). A slab's pages become
// resident only as buffers are written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace vl::wireguard {

class BufferPool;

class PooledBuffer {
 public:
  PooledBuffer() = default;
  PooledBuffer(PooledBuffer&& o) noexcept : pool_(o.pool_), data_(o.data_), size_(o.size_) {
    o.pool_ = nullptr;
    o.data_ = nullptr;
  }
  PooledBuffer& operator=(PooledBuffer&& o) noexcept;
  PooledBuffer(const PooledBuffer&) = delete;
  PooledBuffer& operator=(const PooledBuffer&) = delete;
  ~PooledBuffer() { release(); }

  uint8_t* data() const { return data_; }
  std::span<uint8_t> span() const;
  // The length of the content the holder put in (its own bookkeeping).
  size_t size() const { return size_; }
  void set_size(size_t n) { size_ = n; }
  explicit operator bool() const { return data_ != nullptr; }

 private:
  friend class BufferPool;
  PooledBuffer(BufferPool* pool, uint8_t* data) : pool_(pool), data_(data) {}
  void release();
  BufferPool* pool_ = nullptr;
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

class BufferPool {
 public:
  // Address space of one slab (at least one buffer).
  static constexpr size_t kSlabBytes = size_t{1} << 20;

  explicit BufferPool(size_t bufferSize);
  // Every buffer must have come back.
  ~BufferPool();
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  // A free buffer, or one of a new slab (which maps it and may allocate).
  PooledBuffer Get();
  size_t BufferSize() const { return bufferSize_; }
  // Buffers made so far (slabs times buffers per slab).
  size_t Made() const;

 private:
  friend class PooledBuffer;
  void put(uint8_t* p);
  void addSlab();  // under mu_
  const size_t bufferSize_;
  const size_t stride_;   // buffer and its red zone, 64-byte aligned
  const size_t perSlab_;  // buffers in one slab
  const size_t slabSize_;
  mutable std::mutex mu_;
  std::vector<uint8_t*> free_;  // room for every buffer made, so put never allocates
  std::vector<uint8_t*> slabs_;
  size_t made_ = 0;
};

inline PooledBuffer& PooledBuffer::operator=(PooledBuffer&& o) noexcept {
  if (this != &o) {
    release();
    pool_ = o.pool_;
    data_ = o.data_;
    size_ = o.size_;
    o.pool_ = nullptr;
    o.data_ = nullptr;
  }
  return *this;
}

inline std::span<uint8_t> PooledBuffer::span() const {
  return {data_, data_ ? pool_->BufferSize() : 0};
}

inline void PooledBuffer::release() {
  if (data_ != nullptr) pool_->put(data_);
  data_ = nullptr;
  pool_ = nullptr;
}

}  // namespace vl::wireguard
