#include "wireguard/buffer_pool.h"

#include <sys/mman.h>
#include <unistd.h>

#include <new>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define VL_POOL_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define VL_POOL_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
// Under the address sanitizer every buffer is followed by a poisoned red
// zone, so a write past a buffer is caught as it was in the heap.
inline constexpr size_t kRedZone = 64;
#else
#define VL_POOL_POISON(p, n) ((void)(p), (void)(n))
#define VL_POOL_UNPOISON(p, n) ((void)(p), (void)(n))
inline constexpr size_t kRedZone = 0;
#endif

namespace vl::wireguard {
namespace {

size_t roundUp(size_t n, size_t to) {
  return (n + to - 1) / to * to;
}

size_t pageSize() {
  static const size_t size = [] {
    const long v = sysconf(_SC_PAGESIZE);
    return v > 0 ? static_cast<size_t>(v) : size_t{4096};
  }();
  return size;
}

}  // namespace

BufferPool::BufferPool(size_t bufferSize)
    : bufferSize_(bufferSize),
      stride_(roundUp((bufferSize > 0 ? bufferSize : 1) + kRedZone, 64)),
      perSlab_(stride_ >= kSlabBytes ? 1 : kSlabBytes / stride_),
      slabSize_(roundUp(perSlab_ * stride_, pageSize())) {}

BufferPool::~BufferPool() {
  for (uint8_t* s : slabs_) {
    // A sanitizer keeps its marks of unmapped memory: clear them first.
    VL_POOL_UNPOISON(s, slabSize_);
    munmap(s, slabSize_);
  }
}

size_t BufferPool::Made() const {
  std::lock_guard l(mu_);
  return made_;
}

PooledBuffer BufferPool::Get() {
  std::lock_guard l(mu_);
  if (free_.empty()) addSlab();
  uint8_t* p = free_.back();
  free_.pop_back();
  VL_POOL_UNPOISON(p, bufferSize_);
  return PooledBuffer(this, p);
}

void BufferPool::addSlab() {
  // Room first, so that a failure leaves the pool as it was.
  if (made_ + perSlab_ > free_.capacity()) free_.reserve(2 * (made_ + perSlab_));
  slabs_.reserve(slabs_.size() + 1);
  void* m = mmap(nullptr, slabSize_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) throw std::bad_alloc();
  auto* slab = static_cast<uint8_t*>(m);
  slabs_.push_back(slab);
  VL_POOL_POISON(slab, slabSize_);
  // Handed out from the slab's start: the last pushed goes first.
  for (size_t i = perSlab_; i-- > 0;) free_.push_back(slab + i * stride_);
  made_ += perSlab_;
}

void BufferPool::put(uint8_t* p) {
  VL_POOL_POISON(p, bufferSize_);
  std::lock_guard l(mu_);
  free_.push_back(p);
}

}  // namespace vl::wireguard
