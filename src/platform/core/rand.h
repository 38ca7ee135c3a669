// Randomness. Rand is seedable and for jitter and sampling only; CryptoRand
// draws from the system's secret source and is for keys, nonces and ids.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <random>
#include <span>
#include <string>

namespace vl {

// Thread-safe. Tests subclass it to fix the draws.
class Rand {
 public:
  explicit Rand(uint64_t seed) : engine_(seed) {}
  // Seeded from the system's secret source.
  Rand();
  virtual ~Rand() = default;

  // Uniform in [0, 1).
  virtual double Float64();
  virtual uint64_t Uint64();
  // Uniform in [0, n); n must be positive.
  int64_t Int63n(int64_t n);

  // The process-wide instance.
  static Rand& Global();

 private:
  std::mutex mu_;
  std::mt19937_64 engine_;
};

namespace CryptoRand {
void Fill(std::span<std::byte> out);
void Fill(std::span<uint8_t> out);
uint32_t Uint32();
uint64_t Uint64();
// Uniform in [0, n) without modulo bias; n must be positive.
uint64_t Uniform(uint64_t n);
// A fresh random UUID (RFC 4122 version 4) in its 36-character lower-case
// text form.
std::string UUIDv4();
}  // namespace CryptoRand

}  // namespace vl
