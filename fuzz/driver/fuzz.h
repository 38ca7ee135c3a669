// What every fuzz target provides, and the checks it may use.
//
// A target is one source file with the standard entry point
//   extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
// which must accept any bytes without a crash or a sanitizer report, and
// vl::fuzz::Seeds(), the valid inputs a run starts from (built in code, so
// they follow the codecs as they change). The target links with
// vl_fuzz_driver (driver.cpp), our own engine: it replays the seeds and any
// files named on the command line, then runs a bounded, seeded mutation
// loop. Because the entry point is the standard one, the same source also
// links with a coverage-guided engine where the toolchain allows it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace vl::fuzz {

// Defined by each target.
std::vector<std::vector<uint8_t>> Seeds();

// Byte views of text, for seeds.
inline std::vector<uint8_t> Bytes(std::string_view s) {
  return std::vector<uint8_t>(s.begin(), s.end());
}

// Reads an input front to back: each call takes bytes off the front and
// returns zeros (or the rest) when the input runs out, so a harness can draw
// choices and lengths from the input without checking its size.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  uint16_t U16() { return static_cast<uint16_t>(Byte() << 8 | Byte()); }
  // Up to n bytes.
  std::span<const uint8_t> Take(size_t n) {
    n = n < size_ - pos_ ? n : size_ - pos_;
    std::span<const uint8_t> out(data_ + pos_, n);
    pos_ += n;
    return out;
  }
  std::span<const uint8_t> Rest() { return Take(size_ - pos_); }
  bool Empty() const { return pos_ == size_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

}  // namespace vl::fuzz

// A property of the code under test that must hold for every input. A
// failure is a finding like a crash: the driver saves the input.
#define VL_FUZZ_CHECK(cond)                                                              \
  do {                                                                                   \
    if (!(cond)) {                                                                       \
      std::fprintf(stderr, "%s:%d: fuzz check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                      \
    }                                                                                    \
  } while (0)
