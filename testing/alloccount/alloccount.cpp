/*
 * Routes the replaced global operators through one allocator over malloc and aligned_alloc that
 * bumps two independent counters, a process-wide atomic one and a thread-local one. Each has its
 * own switch, so both may count the same allocation. Only allocations count; the deletes just call
 * free, which takes memory from either source.
 */
#include "testing/alloccount/alloccount.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

std::atomic<bool> gCounting{false};
std::atomic<uint64_t> gAllocations{0};
thread_local bool tCounting = false;
thread_local uint64_t tAllocations = 0;

void* allocate(size_t n, size_t align = 0) {
  if (gCounting.load(std::memory_order_relaxed)) gAllocations.fetch_add(1, std::memory_order_relaxed);
  if (tCounting) ++tAllocations;
  // A zero-size new must return a non-null pointer, but malloc(0) may return null, which would be
  // thrown as bad_alloc below.
  if (n == 0) n = 1;
  // aligned_alloc wants a size that is a multiple of the alignment: 100 bytes at 64 become (100 +
  // 63) / 64 * 64 = 128.
  void* p =
      align > alignof(std::max_align_t) ? std::aligned_alloc(align, (n + align - 1) / align * align) : std::malloc(n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

// The nothrow operators are noexcept, so a bad_alloc that got out of here would terminate the
// program.
void* allocateOrNull(size_t n) noexcept {
  try {
    return allocate(n);
  } catch (...) {
    return nullptr;
  }
}

}  // namespace

namespace vl::alloccount {

void Start() {
  gAllocations.store(0, std::memory_order_relaxed);
  gCounting.store(true, std::memory_order_seq_cst);
}

uint64_t Stop() {
  gCounting.store(false, std::memory_order_seq_cst);
  return gAllocations.load(std::memory_order_relaxed);
}

void StartThisThread() {
  tAllocations = 0;
  tCounting = true;
}

uint64_t StopThisThread() {
  tCounting = false;
  return tAllocations;
}

}  // namespace vl::alloccount

void* operator new(size_t n) { return allocate(n); }
void* operator new[](size_t n) { return allocate(n); }
void* operator new(size_t n, std::align_val_t a) { return allocate(n, static_cast<size_t>(a)); }
void* operator new[](size_t n, std::align_val_t a) { return allocate(n, static_cast<size_t>(a)); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return allocateOrNull(n); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return allocateOrNull(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { std::free(p); }
