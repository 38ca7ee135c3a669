/*
 * Checks ML-KEM-768 key generation, encapsulation and decapsulation against fixed digests and
 * against an independent computation of the rejection key. The known-answer tests expand SHAKE128
 * of the empty input into seed, message and random ciphertext, so they are fully deterministic and
 * go through KeyPairFromSeed and EncapsulateWith. The other two draw fresh keys and check
 * relations instead of fixed values: both sides agree, altered ciphertexts give J(z || c), and
 * malformed inputs return errors. Hashing goes through OpenSSL's EVP interface in digest(), which
 * the other helpers build on.
 */
#include "agent/pqpsk/mlkem/mlkem.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "platform/core/hex.h"

namespace vl::pqpsk::mlkem {
namespace {

// A nonzero outLen selects the extendable-output finish, as SHAKE needs here; zero takes the
// digest's own fixed size, 32 bytes for SHA3-256.
std::vector<uint8_t> digest(const char* name, std::span<const uint8_t> in, size_t outLen = 0) {
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex2(ctx, md, nullptr);
  EVP_DigestUpdate(ctx, in.data(), in.size());
  std::vector<uint8_t> out(outLen ? outLen : EVP_MD_get_size(md));
  if (outLen) {
    EVP_DigestFinalXOF(ctx, out.data(), out.size());
  } else {
    EVP_DigestFinal_ex(ctx, out.data(), nullptr);
  }
  EVP_MD_CTX_free(ctx);
  EVP_MD_free(md);
  return out;
}

std::string hexOf(const char* name, std::span<const uint8_t> in) { return HexEncode(digest(name, in)); }

// J(z || c): what decapsulation answers for a ciphertext that was altered.
SharedKey rejectionKey(const DecapsulationKey& dk, std::span<const uint8_t> c) {
  // z is the last 32 bytes of dk, which is laid out as 1152 bytes of secret vector, 1184 of ek, 32
  // of H(ek) and 32 of z, 2400 in all.
  std::vector<uint8_t> in(dk.bytes.end() - 32, dk.bytes.end());
  in.insert(in.end(), c.begin(), c.end());
  auto out = digest("SHAKE256", in, 32);
  SharedKey k;
  std::copy(out.begin(), out.end(), k.begin());
  return k;
}

// The first entry of the accumulated test: d, z, m and a random ciphertext
// ct1 read in turn from SHAKE128 of the empty string.
TEST(MlKem, KnownAnswerFromSeed) {
  auto stream = digest("SHAKE128", {}, 64 + 32 + kCiphertextSize);
  // Checking the stream first separates a fault in the hashing helper from one in the lattice
  // code.
  EXPECT_EQ(HexEncode(std::span(stream).subspan(0, 32)),
            "7f9c2ba4e88f827d616045507605853ed73b8093f6efbc88eb1a6eacfa66ef26");
  EXPECT_EQ(HexEncode(std::span(stream).subspan(32, 32)),
            "3cb1eea988004b93103cfb0aeefd2a686e01fa4a58e8a3639ca8a1e3f9ae57e2");
  EXPECT_EQ(HexEncode(std::span(stream).subspan(64, 32)),
            "35b8cc873c23dc62b8d260169afa2f75ab916a58d974918835d25e6a435085b2");

  KeyPair kp = KeyPairFromSeed(std::span<const uint8_t, kSeedSize>(stream.data(), kSeedSize));
  EXPECT_EQ(hexOf("SHA3-256", kp.ek), "28b87469d4ee8906ec34dba76c68d8a8228df33ccf3a80bf156b2953a531269f");
  EXPECT_EQ(hexOf("SHA256", kp.ek), "8618cc44e3666926126254c7ac0763f182bab474712e3d4b4eb11c18cc1cac87");
  // The digests cover the whole key; the plain first and last bytes help to place a mismatch,
  // since ek ends with the 32-byte matrix seed.
  EXPECT_EQ(HexEncode(std::span(kp.ek).first(16)), "7820320230238e447acfa99b6332b753");
  EXPECT_EQ(HexEncode(std::span(kp.ek).last(16)), "63dfd5bf77f0f1084224437b47a82ba2");
  EXPECT_EQ(hexOf("SHA3-256", kp.dk.bytes), "7e8ed316f383c10e549290ce7baf4db5b077e24cf4145f4082252afe40bf155d");
  EXPECT_EQ(hexOf("SHA256", kp.dk.bytes), "5c9838377891a76371b539a069a513a98385c42fe881af28751b07bbc4326cca");

  auto enc = EncapsulateWith(kp.ek, std::span<const uint8_t, 32>(stream.data() + 64, 32));
  ASSERT_TRUE(enc);
  EXPECT_EQ(hexOf("SHA3-256", enc->c), "baa1fe3815aa2355daf4d4e80d70166eff20ae66882398df6ec38f9dc3b721c7");
  EXPECT_EQ(hexOf("SHA256", enc->c), "6049f31260f9d729e0e893513f55968b2404b68cd58e12e1b1240e3827748b03");
  EXPECT_EQ(HexEncode(std::span(enc->c).first(16)), "1d3be04a6a14b498e365de61a700b23a");
  EXPECT_EQ(HexEncode(std::span(enc->c).last(16)), "897df5fab75718e42f858fe9ba525679");
  EXPECT_EQ(HexEncode(enc->key), "fe627621fe296186fce32243dd554bdda38971b47f18461f21323782dfe5ff89");

  auto k = Decapsulate(kp.dk.bytes, enc->c);
  ASSERT_TRUE(k);
  EXPECT_EQ(*k, enc->key);

  // ct1 follows the 64-byte seed and the 32-byte m, hence offset 96. It was not made for this key,
  // so decapsulation still succeeds but returns the rejection key.
  std::span<const uint8_t> ct1(stream.data() + 96, kCiphertextSize);
  EXPECT_EQ(hexOf("SHA3-256", ct1), "d0a1cd1a7a0a9c53c0a8bc87f28a5db5a0f37e12ee6e4e85b996f75cb4d18e72");
  auto k1 = Decapsulate(kp.dk.bytes, ct1);
  ASSERT_TRUE(k1);
  EXPECT_EQ(HexEncode(*k1), "b877da792d89f28049b590121601202d2bc8f5f1af8382bf4f3941050dd5172b");
}

// Key generation, encapsulation and both decapsulation paths over 100 seeds,
// folded into one SHAKE128 digest.
TEST(MlKem, AccumulatedHundredEntries) {
  constexpr int kEntries = 100;
  // 64 + 32 + 1088 = 1184 bytes per entry. A longer SHAKE output begins with the shorter one, so
  // entry 0 has the same inputs as the test above.
  constexpr size_t kPerEntry = kSeedSize + kMessageSize + kCiphertextSize;
  auto stream = digest("SHAKE128", {}, kEntries * kPerEntry);
  EVP_MD* shake = EVP_MD_fetch(nullptr, "SHAKE128", nullptr);
  EVP_MD_CTX* acc = EVP_MD_CTX_new();
  EVP_DigestInit_ex2(acc, shake, nullptr);
  for (int i = 0; i < kEntries; ++i) {
    const uint8_t* p = stream.data() + i * kPerEntry;
    KeyPair kp = KeyPairFromSeed(std::span<const uint8_t, kSeedSize>(p, kSeedSize));
    // The order of the updates is part of the expected digest: ek, c, the shared key, then the
    // rejection key for each entry.
    EVP_DigestUpdate(acc, kp.ek.data(), kp.ek.size());
    auto enc = EncapsulateWith(kp.ek, std::span<const uint8_t, 32>(p + kSeedSize, 32));
    ASSERT_TRUE(enc);
    EVP_DigestUpdate(acc, enc->c.data(), enc->c.size());
    EVP_DigestUpdate(acc, enc->key.data(), enc->key.size());
    auto k = Decapsulate(kp.dk.bytes, enc->c);
    ASSERT_TRUE(k);
    ASSERT_EQ(*k, enc->key) << "entry " << i;
    auto k1 = Decapsulate(kp.dk.bytes, std::span<const uint8_t>(p + kSeedSize + 32, kCiphertextSize));
    ASSERT_TRUE(k1);
    EVP_DigestUpdate(acc, k1->data(), k1->size());
  }
  std::array<uint8_t, 32> out;
  EVP_DigestFinalXOF(acc, out.data(), out.size());
  EVP_MD_CTX_free(acc);
  EVP_MD_free(shake);
  EXPECT_EQ(HexEncode(out), "1114b1b6699ed191734fa339376afa7e285c9e6acf6ff0177d346696ce564415");
}

// Fresh keys agree; any altered ciphertext byte, in either compressed part,
// yields J(z || c') instead, and so does a ciphertext meant for another key.
TEST(MlKem, RoundTripAndImplicitRejection) {
  KeyPair kp = GenerateKeyPair();
  auto enc = Encapsulate(kp.ek);
  ASSERT_TRUE(enc);
  auto k = Decapsulate(kp.dk.bytes, enc->c);
  ASSERT_TRUE(k);
  EXPECT_EQ(*k, enc->key);

  // The first 960 bytes of c hold the compressed vector u (3 polynomials of 320 bytes), the last
  // 128 the compressed v. 959 and 960 sit on either side of that boundary, and 1087 is the final
  // byte.
  for (size_t pos : {size_t{0}, size_t{500}, size_t{959}, size_t{960}, kCiphertextSize - 1}) {
    Ciphertext bad = enc->c;
    bad[pos] ^= 0x01;
    auto kb = Decapsulate(kp.dk.bytes, bad);
    ASSERT_TRUE(kb);
    EXPECT_NE(*kb, enc->key) << "byte " << pos;
    EXPECT_EQ(*kb, rejectionKey(kp.dk, bad)) << "byte " << pos;
  }

  KeyPair other = GenerateKeyPair();
  EXPECT_NE(other.ek, kp.ek);
  // A ciphertext for another key has a valid length, so the result is a key made from the other
  // dk's z, not an error.
  auto ko = Decapsulate(other.dk.bytes, enc->c);
  ASSERT_TRUE(ko);
  EXPECT_EQ(*ko, rejectionKey(other.dk, enc->c));
}

TEST(MlKem, MalformedInputsAreErrors) {
  KeyPair kp = GenerateKeyPair();
  auto enc = Encapsulate(kp.ek);
  ASSERT_TRUE(enc);

  std::vector<uint8_t> shortEk(kp.ek.begin(), kp.ek.end() - 1);
  std::vector<uint8_t> outOfRange(kp.ek.begin(), kp.ek.end());
  outOfRange[0] = 0xff;  // the first 12-bit field becomes >= 0xf00 > q
  // The field is byte 0 plus the low four bits of byte 1 shifted by 8: 0xfff = 4095, against q =
  // 3329. OR leaves the high four bits, which belong to the second coefficient, as they were.
  outOfRange[1] |= 0x0f;
  // The printed size tells the cases apart: 1183 is the short key, 1184 the one out of range.
  for (const auto& ek : {shortEk, outOfRange}) EXPECT_FALSE(Encapsulate(ek)) << ek.size();

  std::vector<uint8_t> shortDk(kp.dk.bytes.begin(), kp.dk.bytes.end() - 1);
  std::vector<uint8_t> swappedEk(kp.dk.bytes.begin(), kp.dk.bytes.end());
  // The embedded ek starts at 1152, after three 384-byte polynomials, so this flips a bit in its
  // byte 7 while the stored hash stays unchanged.
  swappedEk[1152 + 7] ^= 0x40;  // the embedded ek no longer matches its hash
  std::vector<uint8_t> longC(enc->c.begin(), enc->c.end());
  longC.push_back(0);
  // The spans only view the vectors and arrays above, which must outlive the table.
  struct Case {
    const char* name;
    std::span<const uint8_t> dk, c;
  } cases[] = {
      {"short dk", shortDk, enc->c},
      {"dk hash mismatch", swappedEk, enc->c},
      {"long c", kp.dk.bytes, longC},
      {"empty c", kp.dk.bytes, {}},
  };
  for (const auto& tc : cases) EXPECT_FALSE(Decapsulate(tc.dk, tc.c)) << tc.name;
}

}  // namespace
}  // namespace vl::pqpsk::mlkem
