/*
 * Pins the crypto primitives to fixed hex answers where the output is deterministic, and checks
 * the AEAD code by round trips, tampering and comparison between implementations. The Sodium
 * backend's packet is the reference in the length sweep: OpenSSL and the keyed context must
 * reproduce it byte for byte before openings are tried. The threaded test instead takes the
 * one-shot AeadSeal as its reference. Sealing and opening mostly run in place, so a test that
 * needs the ciphertext again copies it first. The last test covers the timestamp encoding and its
 * ordering.
 */
#include "wireguard/crypto.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/hex.h"
#include "wireguard/tai64n.h"
#include "wireguard/testing/hex.h"

namespace vl::wireguard {
namespace {

using testing::FromHex;

// Bytes 00, 01, 02 and so on, wrapping after ff; with n = 32 this gives the fixed key 00..1f that
// the MAC and HMAC answers depend on.
std::vector<uint8_t> seqBytes(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i);
  return v;
}

// The result is a view into s and owns nothing. A temporary made from a literal lives until the
// end of the full expression, so use str() directly as a call argument and don't store what it
// returns.
Bytes str(const std::string& s) {
  return Bytes(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

TEST(Blake2sTest, UnkeyedVectors) {
  EXPECT_EQ(HexEncode(HashOf(str("abc"))), "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
  EXPECT_EQ(HexEncode(HashOf(str(""))), "69217a3079908094e11121d042354a7c1f55b6482ca1a51e1b250dfd1ed0eef9");
  // Split input gives the same digest.
  EXPECT_EQ(HexEncode(HashOf(str("a"), str("bc"))), HexEncode(HashOf(str("abc"))));
}

TEST(Blake2sTest, KeyedMac128) {
  // 32 bytes is the longest key MacOf accepts.
  auto key = seqBytes(32);
  EXPECT_EQ(HexEncode(MacOf(key, str("abc"))), "61ba5f165c194692e09d12520cc4c74a");
  EXPECT_EQ(HexEncode(MacOf(key, str(""))), "9536f9b267655743dee97b8a670f9f53");
}

TEST(Blake2sTest, Hmac) {
  // Shorter than the 64-byte HMAC block, so this key is padded with zeros rather than hashed
  // first.
  auto key = seqBytes(32);
  EXPECT_EQ(HexEncode(HmacOf(key, str("abc"))), "82623be5bc0a391b24dce53e67d028eff92d586de0485ac37822e597d049c74f");
  EXPECT_EQ(HexEncode(HmacOf(key, str(""))), "e2641d24dfa8dd89e8cb77f1cdc77d8c006e5bebdfc4d6a3a3a6f8d5b7586fb0");
}

TEST(Blake2sTest, Kdf) {
  struct Case {
    const char *key, *input, *t1, *t2, *t3;
  } cases[] = {
      {"746573742d6b6579", "746573742d696e707574", "6f0e5ad38daba1bea8a0d213688736f19763239305e0f58aba697f9ffc41c633",
       "df1194df20802a4fe594cde27e92991c8cae66c366e8106aaa937a55fa371e8a",
       "fac6e2745a325f5dc5d11a5b165aad08b0ada28e7b4e666b7c077934a4d76c24"},
      {"776972656775617264", "776972656775617264", "491d43bbfdaa8750aaf535e334ecbfe5129967cd64635101c566d4caefda96e8",
       "1e71a379baefd8a79aa4662212fcafe19a23e2b609a3db7d6bcba8f560e3d25f",
       "31e1ae48bddfbe5de38f295e5452b1909a1b4e38e183926af3780b0c1e1f0160"},
      {"", "", "8387b46bf43eccfcf349552a095d8315c4055beb90208fb1be23b894bc2ed5d0",
       "58a0e5f6faefccf4807bff1f05fa8a9217945762040bcec2f4b4a62bdfe0e86e",
       "0ce6ea98ec548f8e281e93e32db65621c45eb18dc6f0a7ad94178610a2f7338e"},
  };
  for (const auto& c : cases) {
    auto key = FromHex(c.key);
    auto input = FromHex(c.input);
    Hash t1, t2, t3;
    Kdf3(t1, t2, t3, key, input);
    EXPECT_EQ(HexEncode(t1), c.t1);
    EXPECT_EQ(HexEncode(t2), c.t2);
    EXPECT_EQ(HexEncode(t3), c.t3);
    // The shorter KDFs must yield a prefix of what Kdf3 yields for the same key and input; u1 is
    // reused for the Kdf1 result.
    Hash u1, u2;
    Kdf2(u1, u2, key, input);
    EXPECT_EQ(HexEncode(u2), c.t2);
    Kdf1(u1, key, input);
    EXPECT_EQ(HexEncode(u1), c.t1);
  }
}

TEST(CryptoTest, X25519AndZeroSecret) {
  auto priv = testing::ArrayFromHex<32>("28f3f6fdfbb04de5bb8fc4679fac42f00f3d0ba92e2dadeca9d3c8e135b62b46");
  EXPECT_EQ(HexEncode(PublicKeyOf(priv)), "d54b57cff1c282cbbdef47e5ceab8144e844ef91fe68a0c0c8315abb9fd84565");
  Key out;
  // The point with u = 0 has low order: multiplying it by a clamped scalar gives zero, which
  // SharedSecret must report as false.
  Key zeroPoint{};
  EXPECT_FALSE(SharedSecret(out, priv, zeroPoint));
}

TEST(CryptoTest, AeadRoundTripInPlaceAndTamper) {
  Key key = NewPrivateKey();
  std::vector<uint8_t> buf(64 + AeadTagSize);
  for (size_t i = 0; i < 64; ++i) buf[i] = static_cast<uint8_t>(i);
  AeadSeal(buf.data(), key, 7, Bytes(buf.data(), 64), str("ad"));
  // Opening in place overwrites buf with plaintext, so the failure cases below need this copy.
  std::vector<uint8_t> sealed = buf;
  ASSERT_TRUE(AeadOpen(buf.data(), key, 7, buf, str("ad")));
  EXPECT_EQ(buf[63], 63);
  // Only the counter differs here; the ciphertext must still be intact, hence the bit flip comes
  // afterwards.
  EXPECT_FALSE(AeadOpen(buf.data(), key, 8, sealed, str("ad")));
  sealed[3] ^= 1;
  EXPECT_FALSE(AeadOpen(buf.data(), key, 7, sealed, str("ad")));
}

// Both implementations must produce the same bytes and accept each
// other's packets at every length a packet may have, including empty
// keepalives and odd lengths.
TEST(CryptoTest, AeadBackendsAgree) {
  Key key = NewPrivateKey();
  AeadKey keyed;
  keyed.Set(key);
  for (size_t n : {0, 1, 15, 16, 17, 63, 64, 65, 255, 1420, 4096}) {
    SCOPED_TRACE(n);
    std::vector<uint8_t> plain(n);
    // A pattern that wraps at a byte: i = 36 gives 255, i = 37 gives 262, stored as 6.
    for (size_t i = 0; i < n; ++i) plain[i] = static_cast<uint8_t>(i * 7 + 3);
    std::vector<uint8_t> a(n + AeadTagSize), b(n + AeadTagSize);
    std::copy(plain.begin(), plain.end(), a.begin());
    std::copy(plain.begin(), plain.end(), b.begin());
    // n + 1 gives each length its own counter, so no nonce repeats under the shared key with
    // different plaintext.
    AeadSealWith(AeadBackend::Sodium, a.data(), key, n + 1, Bytes(a.data(), n), str("ad"));
    AeadSealWith(AeadBackend::OpenSSL, b.data(), key, n + 1, Bytes(b.data(), n), str("ad"));
    ASSERT_EQ(a, b);
    // Keyed once, then packets of any length in turn, a failed open among
    // them: each result as if keyed per packet.
    std::vector<uint8_t> c(n + AeadTagSize);
    std::copy(plain.begin(), plain.end(), c.begin());
    keyed.Seal(c.data(), n + 1, Bytes(c.data(), n), str("ad"));
    ASSERT_EQ(a, c);
    std::vector<uint8_t> tampered = c;
    // With n = 0 the packet is just the tag, so this flips a tag bit; for longer packets it flips
    // a ciphertext bit.
    tampered[0] ^= 1;
    EXPECT_FALSE(keyed.Open(tampered.data(), n + 1, tampered, str("ad")));
    ASSERT_TRUE(keyed.Open(c.data(), n + 1, c, str("ad")));
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), c.begin()));
    // 15 bytes cannot hold a tag, and src.size() - 16 would wrap around as an unsigned value, so
    // the length has to be refused before it is used.
    EXPECT_FALSE(keyed.Open(c.data(), n + 1, Bytes(a.data(), AeadTagSize - 1), {}));
    for (AeadBackend be : {AeadBackend::Sodium, AeadBackend::OpenSSL}) {
      std::vector<uint8_t> buf = a;
      ASSERT_TRUE(AeadOpenWith(be, buf.data(), key, n + 1, buf, str("ad")));
      EXPECT_TRUE(std::equal(plain.begin(), plain.end(), buf.begin()));
      std::vector<uint8_t> bad = a;
      // The last byte belongs to the tag at each length, which complements the flip of byte 0
      // above.
      bad[bad.size() - 1] ^= 0x80;
      EXPECT_FALSE(AeadOpenWith(be, buf.data(), key, n + 1, bad, str("ad")));
      EXPECT_FALSE(AeadOpenWith(be, buf.data(), key, n + 1, a, str("ae")));
      EXPECT_FALSE(AeadOpenWith(be, buf.data(), key, n + 1, Bytes(a.data(), AeadTagSize - 1), {}));
    }
  }
}

// More threads than the key keeps contexts for seal and open at once: each
// must have a context of its own (a shared one mixes their nonces and
// states, and the packets no longer verify).
TEST(CryptoTest, AeadKeyFromManyThreads) {
  Key key = NewPrivateKey();
  AeadKey keyed;
  keyed.Set(key);
  constexpr size_t kThreads = 12, kPackets = 300, kLen = 1000;
  // One int per thread: each thread writes only its own element, and the main thread reads them
  // after the joins, so no lock is needed.
  std::vector<int> failures(kThreads);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<uint8_t> buf(kLen + AeadTagSize), want(kLen + AeadTagSize);
      for (size_t i = 0; i < kPackets; ++i) {
        // Ranges of counters don't overlap between threads: t = 2, i = 5 gives 605, and the fill
        // byte is then 605 mod 256 = 93.
        const uint64_t counter = t * kPackets + i;
        std::fill(buf.begin(), buf.begin() + kLen, static_cast<uint8_t>(counter));
        std::fill(want.begin(), want.begin() + kLen, static_cast<uint8_t>(counter));
        keyed.Seal(buf.data(), counter, Bytes(buf.data(), kLen), {});
        AeadSeal(want.data(), key, counter, Bytes(want.data(), kLen), {});
        // The comparison comes first because Open then decrypts buf in place; a mismatch counts as
        // one failure and skips the opening.
        if (buf != want || !keyed.Open(buf.data(), counter, buf, {})) ++failures[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
}

TEST(Tai64nTest, LayoutAndOrder) {
  // 2024-01-01T00:00:00Z.
  WallTime t{std::chrono::seconds(1704067200)};
  // The first eight bytes are big-endian seconds, offset by 2^62 + 10: 1704067200 is 0x65920080,
  // and adding 10 gives 0x6592008a. The last four are nanoseconds, zero here.
  EXPECT_EQ(HexEncode(Tai64nOf(t)), "400000006592008a00000000");
  // Sub-16.8 ms differences are whitened away; a second later is after.
  EXPECT_EQ(Tai64nOf(t + std::chrono::milliseconds(10)), Tai64nOf(t));
  EXPECT_TRUE(Tai64nAfter(Tai64nOf(t + std::chrono::seconds(1)), Tai64nOf(t)));
}

}  // namespace
}  // namespace vl::wireguard
