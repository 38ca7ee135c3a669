// ML-KEM-768 (FIPS 203): the module-lattice key-encapsulation mechanism that
// the post-quantum key exchange runs on. SHA3-256, SHA3-512, SHAKE128 and
// SHAKE256 come from OpenSSL; the lattice arithmetic is ours.
//
//   KeyGen()            -> encapsulation key ek (public), decapsulation key dk
//   Encapsulate(ek)     -> ciphertext c and a 32-byte shared key K
//   Decapsulate(dk, c)  -> K, or on a tampered c a pseudo-random key derived
//                          from dk's secret z and c (implicit rejection)
//
// Inputs from outside are checked as the standard asks (length; ek's
// coefficients below q; dk's embedded hash of ek); a failed check is an
// error, never a crash. Decapsulation takes the same path and time whether
// c is genuine or not. Every function is free of shared state and may run
// on any thread; key generation and encapsulation draw from CryptoRand.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/core/error.h"

namespace vl::pqpsk::mlkem {

inline constexpr size_t kEncapsulationKeySize = 1184;
inline constexpr size_t kDecapsulationKeySize = 2400;
inline constexpr size_t kCiphertextSize = 1088;
inline constexpr size_t kSharedKeySize = 32;
// d || z of key generation.
inline constexpr size_t kSeedSize = 64;
// The message m that encapsulation draws.
inline constexpr size_t kMessageSize = 32;

using EncapsulationKey = std::array<uint8_t, kEncapsulationKeySize>;
using Ciphertext = std::array<uint8_t, kCiphertextSize>;
using SharedKey = std::array<uint8_t, kSharedKeySize>;

// The decapsulation key is secret: it is wiped when destroyed.
struct DecapsulationKey {
  std::array<uint8_t, kDecapsulationKeySize> bytes{};
  DecapsulationKey() = default;
  DecapsulationKey(const DecapsulationKey&) = default;
  DecapsulationKey& operator=(const DecapsulationKey&) = default;
  ~DecapsulationKey();
};

struct KeyPair {
  EncapsulationKey ek{};
  DecapsulationKey dk;
};

struct Encapsulation {
  Ciphertext c{};
  SharedKey key{};
};

// A fresh key pair.
KeyPair GenerateKeyPair();
// The key pair of a 64-byte seed d || z (deterministic; for tests and
// known-answer checks).
KeyPair KeyPairFromSeed(std::span<const uint8_t, kSeedSize> seed);

// Fails when ek is not 1184 bytes or holds a coefficient of q or more.
Result<Encapsulation> Encapsulate(std::span<const uint8_t> ek);
// The same with the message m given instead of drawn.
Result<Encapsulation> EncapsulateWith(std::span<const uint8_t> ek, std::span<const uint8_t, kMessageSize> m);

// Fails when dk or c has the wrong length or dk's embedded hash does not
// match its embedded ek. A c that was altered is not an error: it yields a
// key the sender cannot know.
Result<SharedKey> Decapsulate(std::span<const uint8_t> dk, std::span<const uint8_t> c);

}  // namespace vl::pqpsk::mlkem
