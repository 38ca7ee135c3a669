// Randomness. Rand is seedable and for jitter and sampling only; CryptoRand
// draws from the system's secret source and is for keys, nonces and ids.
#pragma once

#include <array>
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

// Secret random bytes from a per-thread buffer that is refilled from the
// system's source 4 KiB at a time, so ids made at packet rate (one per new
// flow or refused packet) do not cost a system call each. For identifiers,
// not keys: the buffer sits in the thread's memory until used. A process
// that forks without exec must not draw from it in the child.
void FillBuffered(std::span<uint8_t> out);
// A version-4 UUID as its 16 bytes, drawn from the buffered source.
std::array<uint8_t, 16> UUIDv4Bytes();
// The 36-character lower-case text form of a UUID's 16 bytes.
std::string UUIDText(const std::array<uint8_t, 16>& uuid);
}  // namespace CryptoRand

}  // namespace vl
