// Fixed-size packet buffers recycled through a free list. A PooledBuffer is
// a move-only handle that returns its buffer when destroyed; after warm-up
// the packet path allocates nothing. Thread-safe.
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
  explicit BufferPool(size_t bufferSize) : bufferSize_(bufferSize) {}
  ~BufferPool();
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  PooledBuffer Get();
  size_t BufferSize() const { return bufferSize_; }

 private:
  friend class PooledBuffer;
  void put(uint8_t* p);
  const size_t bufferSize_;
  std::mutex mu_;
  std::vector<uint8_t*> free_;  // room for every buffer made, so put never allocates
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

inline BufferPool::~BufferPool() {
  for (uint8_t* p : free_) delete[] p;
}

inline PooledBuffer BufferPool::Get() {
  {
    std::lock_guard l(mu_);
    if (!free_.empty()) {
      uint8_t* p = free_.back();
      free_.pop_back();
      return PooledBuffer(this, p);
    }
    if (++made_ > free_.capacity()) free_.reserve(2 * made_);
  }
  return PooledBuffer(this, new uint8_t[bufferSize_]);
}

inline void BufferPool::put(uint8_t* p) {
  std::lock_guard l(mu_);
  free_.push_back(p);
}

}  // namespace vl::wireguard
