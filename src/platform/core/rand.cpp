/*
 * Supplies two kinds of random numbers: a mutex-guarded Mersenne Twister for ordinary draws, and
 * libsodium output for secrets and ids. The engine's default seed comes from the libsodium side.
 * UUIDs take 16 random bytes, directly or through a per-thread buffer, and markV4 then sets the
 * fixed bits.
 */
#include "platform/core/rand.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

#include "platform/core/hex.h"

namespace vl {
namespace {

void EnsureSodium() {
  // The static initializer runs once, even with concurrent first callers. sodium_init returns 1
  // when already initialized, which also counts as success.
  static const bool ok = sodium_init() >= 0;
  if (!ok) std::abort();  // no secret randomness: nothing safe can be done
}

}  // namespace

Rand::Rand() : engine_(CryptoRand::Uint64()) {}

double Rand::Float64() {
  std::lock_guard l(mu_);
  // Keeps the top 53 bits, as many as a double holds exactly; the largest result is 1 - 2^-53, so
  // 1 is never returned.
  return static_cast<double>(engine_() >> 11) * 0x1.0p-53;
}

uint64_t Rand::Uint64() {
  std::lock_guard l(mu_);
  return engine_();
}

int64_t Rand::Int63n(int64_t n) {
  // Also keeps zero and negative values away from the modulo.
  if (n <= 1) return 0;
  return static_cast<int64_t>(Uint64() % static_cast<uint64_t>(n));
}

Rand& Rand::Global() {
  static Rand r;
  return r;
}

namespace CryptoRand {

void Fill(std::span<std::byte> out) {
  EnsureSodium();
  randombytes_buf(out.data(), out.size());
}

void Fill(std::span<uint8_t> out) {
  EnsureSodium();
  randombytes_buf(out.data(), out.size());
}

uint32_t Uint32() {
  EnsureSodium();
  return randombytes_random();
}

uint64_t Uint64() {
  uint64_t v = 0;
  Fill(std::span<uint8_t>(reinterpret_cast<uint8_t*>(&v), sizeof v));
  return v;
}

uint64_t Uniform(uint64_t n) {
  if (n <= 1) return 0;
  // The largest usable multiple of n: for n = 10 the remainder is 5, so the limit ends in 610 and
  // the top six values are redrawn. Each remainder is then equally likely.
  const uint64_t limit = UINT64_MAX - UINT64_MAX % n;
  for (;;) {
    const uint64_t v = Uint64();
    if (v < limit) return v % n;
  }
}

namespace {

void markV4(std::array<uint8_t, 16>& b) {
  // For example, 0xff becomes 0x4f here and 0xbf below.
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
}

}  // namespace

std::string UUIDv4() {
  std::array<uint8_t, 16> b;
  Fill(std::span<uint8_t>(b));
  markV4(b);
  return UUIDText(b);
}

void FillBuffered(std::span<uint8_t> out) {
  constexpr size_t kBufferSize = 4096;
  thread_local std::array<uint8_t, kBufferSize> buffer;
  // Starts as fully used, so a thread's first call fills the buffer.
  thread_local size_t used = kBufferSize;
  while (!out.empty()) {
    if (used == kBufferSize) {
      Fill(std::span<uint8_t>(buffer));
      used = 0;
    }
    // With 6 bytes left, a request for 16 takes those 6, refills, then takes 10.
    const size_t n = std::min(out.size(), kBufferSize - used);
    std::memcpy(out.data(), buffer.data() + used, n);
    // Bytes handed out are not handed out again, nor left behind.
    std::memset(buffer.data() + used, 0, n);
    used += n;
    out = out.subspan(n);
  }
}

std::array<uint8_t, 16> UUIDv4Bytes() {
  std::array<uint8_t, 16> b;
  FillBuffered(std::span<uint8_t>(b));
  markV4(b);
  return b;
}

std::string UUIDText(const std::array<uint8_t, 16>& uuid) {
  const std::span<const uint8_t> bytes(uuid);
  std::string out;
  out.reserve(36);
  AppendHex(out, bytes.first(4));
  for (size_t at : {4, 6, 8}) {
    out.push_back('-');
    AppendHex(out, bytes.subspan(at, 2));
  }
  out.push_back('-');
  AppendHex(out, bytes.subspan(10));
  return out;
}

}  // namespace CryptoRand
}  // namespace vl
