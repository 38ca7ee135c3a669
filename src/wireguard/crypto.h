// The primitives of the protocol: BLAKE2s (hash, keyed MAC, HMAC, KDF),
// X25519, ChaCha20-Poly1305 and XChaCha20-Poly1305.
//
// All functions are thread-safe and allocate nothing; buffers are the
// caller's. AEAD functions work in place (dst may equal src).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

namespace vl::wireguard {

inline constexpr size_t KeySize = 32;
inline constexpr size_t HashSize = 32;
inline constexpr size_t MacSize = 16;
inline constexpr size_t AeadTagSize = 16;
inline constexpr size_t XNonceSize = 24;

using Key = std::array<uint8_t, KeySize>;
using Hash = std::array<uint8_t, HashSize>;
using Mac = std::array<uint8_t, MacSize>;
using Bytes = std::span<const uint8_t>;

// Incremental BLAKE2s-256.
class Blake2s {
 public:
  Blake2s();
  ~Blake2s();
  Blake2s(const Blake2s&) = delete;
  Blake2s& operator=(const Blake2s&) = delete;
  Blake2s& Update(Bytes data);
  Hash Final();

 private:
  void* ctx_;
};

Hash HashOf(Bytes data);
Hash HashOf(Bytes a, Bytes b);
// Keyed BLAKE2s with a 16-byte output (key 1..32 bytes).
Mac MacOf(Bytes key, Bytes data);
// HMAC over BLAKE2s-256 (64-byte block).
Hash HmacOf(Bytes key, Bytes data);
Hash HmacOf(Bytes key, Bytes a, Bytes b);
// KDF_n(key, input): n outputs of the HKDF-style expansion.
void Kdf1(Hash& t1, Bytes key, Bytes input);
void Kdf2(Hash& t1, Hash& t2, Bytes key, Bytes input);
void Kdf3(Hash& t1, Hash& t2, Hash& t3, Bytes key, Bytes input);

// X25519.
void ClampPrivateKey(Key& k);
Key NewPrivateKey();
Key PublicKeyOf(const Key& priv);
// False when the shared secret is all zeros (a low-order point).
[[nodiscard]] bool SharedSecret(Key& out, const Key& priv, const Key& pub);

// ChaCha20-Poly1305 with nonce 0^4 || LE64(counter). dst holds src.size() + 16.
void AeadSeal(uint8_t* dst, const Key& key, uint64_t counter, Bytes src, Bytes ad);
// src holds ciphertext and tag; dst receives src.size() - 16 bytes.
[[nodiscard]] bool AeadOpen(uint8_t* dst, const Key& key, uint64_t counter, Bytes src, Bytes ad);

// The two implementations of the transport AEAD. AeadSeal/AeadOpen use
// kDefaultAeadBackend, the faster on x86-64 per bench/crypto (vl-aead-bench).
enum class AeadBackend { Sodium, OpenSSL };
extern const AeadBackend kDefaultAeadBackend;
void AeadSealWith(AeadBackend b, uint8_t* dst, const Key& key, uint64_t counter, Bytes src, Bytes ad);
[[nodiscard]] bool AeadOpenWith(AeadBackend b, uint8_t* dst, const Key& key, uint64_t counter, Bytes src, Bytes ad);

// The transport AEAD of AeadSeal/AeadOpen under one key, keyed once: a
// packet then costs only its nonce, data and tag (OpenSSL re-keyed per call
// spends more on looking its parameters up than on small packets). Threads
// that seal or open at the same time each take a context of their own from
// a small set, made on first need and kept, so the steady state allocates
// nothing. Thread-safe, except Set.
class AeadKey {
 public:
  AeadKey() = default;
  ~AeadKey();
  AeadKey(const AeadKey&) = delete;
  AeadKey& operator=(const AeadKey&) = delete;

  // Before any Seal or Open, and only once.
  void Set(const Key& key);
  void Seal(uint8_t* dst, uint64_t counter, Bytes src, Bytes ad);
  [[nodiscard]] bool Open(uint8_t* dst, uint64_t counter, Bytes src, Bytes ad);

 private:
  // More threads than this at once make and free a context each.
  static constexpr size_t kSpare = 8;
  void* take();
  void give(void* ctx);

  Key key_{};
  std::array<std::atomic<void*>, kSpare> spare_{};
};

void XAeadSeal(uint8_t* dst, const Key& key, const std::array<uint8_t, XNonceSize>& nonce, Bytes src, Bytes ad);
[[nodiscard]] bool XAeadOpen(uint8_t* dst, const Key& key, const std::array<uint8_t, XNonceSize>& nonce, Bytes src,
                             Bytes ad);

// Constant-time comparison and wiping.
bool ConstantTimeEqual(Bytes a, Bytes b);
bool IsZero(Bytes a);
void Wipe(std::span<uint8_t> a);

}  // namespace vl::wireguard
