// ML-KEM-768 on polynomials of 256 coefficients modulo q = 3329, vectors of
// k = 3 of them, noise width eta = 2, ciphertext compression du = 10, dv = 4.
//
// Coefficients are kept fully reduced in [0, q). Reductions use Barrett
// multiplication and masks, never a division or a branch on a secret value.
#include "agent/pqpsk/mlkem/mlkem.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/core/rand.h"

namespace vl::pqpsk::mlkem {
namespace {

constexpr int kN = 256;
constexpr int kK = 3;
constexpr uint32_t kQ = 3329;
constexpr int kDu = 10;
constexpr int kDv = 4;
constexpr size_t kPolyBytes = 384;                  // 256 coefficients of 12 bits
constexpr size_t kPkeKeySize = kK * kPolyBytes;     // 1152
constexpr size_t kCiphertextUSize = kK * kN * kDu / 8;  // 960

using Poly = std::array<uint16_t, kN>;
using Vec = std::array<Poly, kK>;

// --- Hashes --------------------------------------------------------------

struct Digests {
  EVP_MD* sha3_256 = nullptr;
  EVP_MD* sha3_512 = nullptr;
  EVP_MD* shake128 = nullptr;
  EVP_MD* shake256 = nullptr;
  Digests() {
    sha3_256 = EVP_MD_fetch(nullptr, "SHA3-256", nullptr);
    sha3_512 = EVP_MD_fetch(nullptr, "SHA3-512", nullptr);
    shake128 = EVP_MD_fetch(nullptr, "SHAKE128", nullptr);
    shake256 = EVP_MD_fetch(nullptr, "SHAKE256", nullptr);
    // The default provider always has these; without them nothing here works.
    if (!sha3_256 || !sha3_512 || !shake128 || !shake256) std::abort();
  }
};

const Digests& digests() {
  static const Digests d;
  return d;
}

// Hashes the concatenation of `parts` into `out` (its whole length for an XOF).
void hash(const EVP_MD* md, std::initializer_list<std::span<const uint8_t>> parts, std::span<uint8_t> out) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr || EVP_DigestInit_ex2(ctx, md, nullptr) != 1) std::abort();
  for (auto p : parts) EVP_DigestUpdate(ctx, p.data(), p.size());
  int ok = (EVP_MD_get_flags(md) & EVP_MD_FLAG_XOF) != 0 ? EVP_DigestFinalXOF(ctx, out.data(), out.size())
                                                          : EVP_DigestFinal_ex(ctx, out.data(), nullptr);
  EVP_MD_CTX_free(ctx);
  if (ok != 1) std::abort();
}

// H = SHA3-256.
std::array<uint8_t, 32> hashH(std::span<const uint8_t> in) {
  std::array<uint8_t, 32> out;
  hash(digests().sha3_256, {in}, out);
  return out;
}

// G = SHA3-512, split into two 32-byte halves.
struct Halves {
  std::array<uint8_t, 32> a;
  std::array<uint8_t, 32> b;
  ~Halves() {
    OPENSSL_cleanse(a.data(), a.size());
    OPENSSL_cleanse(b.data(), b.size());
  }
};

Halves hashG(std::span<const uint8_t> x, std::span<const uint8_t> y) {
  std::array<uint8_t, 64> out;
  hash(digests().sha3_512, {x, y}, out);
  Halves h;
  std::memcpy(h.a.data(), out.data(), 32);
  std::memcpy(h.b.data(), out.data() + 32, 32);
  OPENSSL_cleanse(out.data(), out.size());
  return h;
}

// --- Arithmetic modulo q ---------------------------------------------------

// x mod q for any 32-bit x: a Barrett quotient (floor(2^35 / q) = 10321339)
// leaves a remainder in [0, 2q), then one masked subtraction.
constexpr uint16_t reduce(uint32_t x) {
  uint32_t quotient = static_cast<uint32_t>((static_cast<uint64_t>(x) * 10321339u) >> 35);
  uint32_t r = x - quotient * kQ;
  r -= kQ;
  r += (0u - (r >> 31)) & kQ;
  return static_cast<uint16_t>(r);
}

constexpr uint16_t add(uint16_t a, uint16_t b) { return reduce(static_cast<uint32_t>(a) + b); }
constexpr uint16_t sub(uint16_t a, uint16_t b) { return reduce(static_cast<uint32_t>(a) + kQ - b); }
constexpr uint16_t mul(uint16_t a, uint16_t b) { return reduce(static_cast<uint32_t>(a) * b); }

constexpr uint16_t power(uint32_t base, uint32_t e) {
  uint32_t r = 1;
  for (uint32_t i = 0; i < e; ++i) r = r * base % kQ;
  return static_cast<uint16_t>(r);
}

constexpr uint32_t bitRev7(uint32_t i) {
  uint32_t r = 0;
  for (int b = 0; b < 7; ++b) r |= ((i >> b) & 1) << (6 - b);
  return r;
}

// zeta^BitRev7(i) and zeta^(2 BitRev7(i) + 1) for zeta = 17, a primitive
// 256th root of unity modulo q.
constexpr std::array<uint16_t, 128> kZetas = [] {
  std::array<uint16_t, 128> z{};
  for (uint32_t i = 0; i < 128; ++i) z[i] = power(17, bitRev7(i));
  return z;
}();
constexpr std::array<uint16_t, 128> kGammas = [] {
  std::array<uint16_t, 128> g{};
  for (uint32_t i = 0; i < 128; ++i) g[i] = power(17, 2 * bitRev7(i) + 1);
  return g;
}();

void ntt(Poly& f) {
  int i = 1;
  for (int len = 128; len >= 2; len /= 2) {
    for (int start = 0; start < kN; start += 2 * len) {
      uint16_t zeta = kZetas[i++];
      for (int j = start; j < start + len; ++j) {
        uint16_t t = mul(zeta, f[j + len]);
        f[j + len] = sub(f[j], t);
        f[j] = add(f[j], t);
      }
    }
  }
}

void inverseNtt(Poly& f) {
  int i = 127;
  for (int len = 2; len <= 128; len *= 2) {
    for (int start = 0; start < kN; start += 2 * len) {
      uint16_t zeta = kZetas[i--];
      for (int j = start; j < start + len; ++j) {
        uint16_t t = f[j];
        f[j] = add(t, f[j + len]);
        f[j + len] = mul(zeta, sub(f[j + len], t));
      }
    }
  }
  for (auto& c : f) c = mul(c, 3303);  // 128^-1 mod q
}

// acc += f * g in the NTT domain (pairs of degree-one products).
void multiplyAdd(Poly& acc, const Poly& f, const Poly& g) {
  for (int i = 0; i < 128; ++i) {
    uint16_t a0 = f[2 * i], a1 = f[2 * i + 1], b0 = g[2 * i], b1 = g[2 * i + 1];
    uint16_t c0 = add(mul(a0, b0), mul(mul(a1, b1), kGammas[i]));
    uint16_t c1 = add(mul(a0, b1), mul(a1, b0));
    acc[2 * i] = add(acc[2 * i], c0);
    acc[2 * i + 1] = add(acc[2 * i + 1], c1);
  }
}

void addTo(Poly& f, const Poly& g) {
  for (int i = 0; i < kN; ++i) f[i] = add(f[i], g[i]);
}

// --- Sampling ------------------------------------------------------------

// A uniform polynomial in the NTT domain from SHAKE128(rho || j || i) by
// rejection. OpenSSL 3.0 squeezes an XOF only once, so the stream is read
// in one piece and, in the rare case it runs short, read again longer (its
// prefix is the same).
Poly sampleNtt(std::span<const uint8_t, 32> rho, uint8_t j, uint8_t i) {
  std::array<uint8_t, 2> idx = {j, i};
  Poly a{};
  int n = 0;
  size_t pos = 0;
  std::vector<uint8_t> stream(168 * 5);
  hash(digests().shake128, {rho, idx}, stream);
  while (n < kN) {
    if (pos + 3 > stream.size()) {
      stream.resize(stream.size() * 2);
      hash(digests().shake128, {rho, idx}, stream);
    }
    const uint8_t* b = stream.data() + pos;
    pos += 3;
    uint32_t d1 = b[0] | (static_cast<uint32_t>(b[1] & 0x0f) << 8);
    uint32_t d2 = (b[1] >> 4) | (static_cast<uint32_t>(b[2]) << 4);
    if (d1 < kQ) a[n++] = static_cast<uint16_t>(d1);
    if (d2 < kQ && n < kN) a[n++] = static_cast<uint16_t>(d2);
  }
  return a;
}

// The centred binomial distribution with eta = 2 from PRF(s, b) =
// SHAKE256(s || b), 128 bytes: each nibble gives (b0 + b1) - (b2 + b3).
Poly sampleCbd(std::span<const uint8_t, 32> s, uint8_t b) {
  std::array<uint8_t, 128> buf;
  hash(digests().shake256, {s, std::span<const uint8_t>(&b, 1)}, buf);
  Poly f{};
  for (int i = 0; i < kN; ++i) {
    uint32_t nibble = (buf[i / 2] >> (4 * (i % 2))) & 0x0f;
    uint32_t x = (nibble & 1) + ((nibble >> 1) & 1);
    uint32_t y = ((nibble >> 2) & 1) + ((nibble >> 3) & 1);
    f[i] = reduce(x + kQ - y);
  }
  OPENSSL_cleanse(buf.data(), buf.size());
  return f;
}

// The matrix A (in the NTT domain) of an encapsulation key's seed rho.
using Matrix = std::array<Vec, kK>;
Matrix expandMatrix(std::span<const uint8_t, 32> rho) {
  Matrix a;
  for (int i = 0; i < kK; ++i) {
    for (int j = 0; j < kK; ++j) a[i][j] = sampleNtt(rho, static_cast<uint8_t>(j), static_cast<uint8_t>(i));
  }
  return a;
}

// --- Encoding and compression ------------------------------------------------

// Packs 256 d-bit values, least significant bit first.
template <int D>
void byteEncode(const Poly& f, uint8_t* out) {
  uint32_t acc = 0;
  int bits = 0;
  size_t o = 0;
  for (int i = 0; i < kN; ++i) {
    acc |= static_cast<uint32_t>(f[i]) << bits;
    bits += D;
    while (bits >= 8) {
      out[o++] = static_cast<uint8_t>(acc);
      acc >>= 8;
      bits -= 8;
    }
  }
}

template <int D>
Poly byteDecode(const uint8_t* in) {
  Poly f{};
  uint32_t acc = 0;
  int bits = 0;
  size_t p = 0;
  for (int i = 0; i < kN; ++i) {
    while (bits < D) {
      acc |= static_cast<uint32_t>(in[p++]) << bits;
      bits += 8;
    }
    f[i] = static_cast<uint16_t>(acc & ((1u << D) - 1));
    acc >>= D;
    bits -= D;
  }
  return f;
}

// round(2^d x / q) mod 2^d. The quotient of v < 2^23 by q is exact with the
// Barrett factor ceil(2^35 / q) = 10321340: its error stays below 1/q.
template <int D>
uint16_t compress(uint16_t x) {
  uint64_t v = (static_cast<uint64_t>(x) << D) + kQ / 2;
  return static_cast<uint16_t>(((v * 10321340u) >> 35) & ((1u << D) - 1));
}

// round(q y / 2^d).
template <int D>
uint16_t decompress(uint16_t y) {
  return static_cast<uint16_t>((static_cast<uint32_t>(y) * kQ + (1u << (D - 1))) >> D);
}

template <int D>
void compressEncode(Poly f, uint8_t* out) {
  for (auto& c : f) c = compress<D>(c);
  byteEncode<D>(f, out);
}

template <int D>
Poly decodeDecompress(const uint8_t* in) {
  Poly f = byteDecode<D>(in);
  for (auto& c : f) c = decompress<D>(c);
  return f;
}

// ByteDecode12 with every coefficient taken modulo q.
Poly decode12(const uint8_t* in) {
  Poly f = byteDecode<12>(in);
  for (auto& c : f) c = reduce(c);
  return f;
}

// --- K-PKE -----------------------------------------------------------------

// Writes ek (1184 bytes) and the PKE part of dk (1152 bytes).
void pkeKeyGen(std::span<const uint8_t, 32> d, uint8_t* ek, uint8_t* dkPke) {
  const uint8_t k = kK;
  Halves g = hashG(d, std::span<const uint8_t>(&k, 1));
  std::span<const uint8_t, 32> rho(g.a), sigma(g.b);
  Matrix a = expandMatrix(rho);
  Vec s, e;
  uint8_t n = 0;
  for (auto& p : s) p = sampleCbd(sigma, n++);
  for (auto& p : e) p = sampleCbd(sigma, n++);
  for (auto& p : s) ntt(p);
  for (auto& p : e) ntt(p);
  for (int i = 0; i < kK; ++i) {
    Poly t = e[i];
    for (int j = 0; j < kK; ++j) multiplyAdd(t, a[i][j], s[j]);
    byteEncode<12>(t, ek + i * kPolyBytes);
    byteEncode<12>(s[i], dkPke + i * kPolyBytes);
  }
  std::memcpy(ek + kPkeKeySize, rho.data(), 32);
  OPENSSL_cleanse(s.data(), sizeof(s));
  OPENSSL_cleanse(e.data(), sizeof(e));
}

// Encrypts the 32-byte m under ek with the randomness r into c.
void pkeEncrypt(const uint8_t* ek, std::span<const uint8_t, 32> m, std::span<const uint8_t, 32> r, uint8_t* c) {
  Vec t;
  for (int i = 0; i < kK; ++i) t[i] = decode12(ek + i * kPolyBytes);
  Matrix a = expandMatrix(std::span<const uint8_t, 32>(ek + kPkeKeySize, 32));
  Vec y, e1;
  uint8_t n = 0;
  for (auto& p : y) p = sampleCbd(r, n++);
  for (auto& p : e1) p = sampleCbd(r, n++);
  Poly e2 = sampleCbd(r, n);
  for (auto& p : y) ntt(p);

  for (int i = 0; i < kK; ++i) {
    Poly u{};
    for (int j = 0; j < kK; ++j) multiplyAdd(u, a[j][i], y[j]);
    inverseNtt(u);
    addTo(u, e1[i]);
    compressEncode<kDu>(u, c + i * (kN * kDu / 8));
  }
  Poly v{};
  for (int j = 0; j < kK; ++j) multiplyAdd(v, t[j], y[j]);
  inverseNtt(v);
  addTo(v, e2);
  Poly mu = decodeDecompress<1>(m.data());
  addTo(v, mu);
  compressEncode<kDv>(v, c + kCiphertextUSize);
  OPENSSL_cleanse(y.data(), sizeof(y));
  OPENSSL_cleanse(e1.data(), sizeof(e1));
  OPENSSL_cleanse(e2.data(), sizeof(e2));
  OPENSSL_cleanse(mu.data(), sizeof(mu));
  OPENSSL_cleanse(v.data(), sizeof(v));
}

std::array<uint8_t, 32> pkeDecrypt(const uint8_t* dkPke, const uint8_t* c) {
  Poly w{};
  for (int i = 0; i < kK; ++i) {
    Poly u = decodeDecompress<kDu>(c + i * (kN * kDu / 8));
    ntt(u);
    Poly s = decode12(dkPke + i * kPolyBytes);
    multiplyAdd(w, s, u);
    OPENSSL_cleanse(s.data(), sizeof(s));
  }
  inverseNtt(w);
  Poly v = decodeDecompress<kDv>(c + kCiphertextUSize);
  for (int i = 0; i < kN; ++i) w[i] = sub(v[i], w[i]);
  std::array<uint8_t, 32> m;
  compressEncode<1>(w, m.data());
  OPENSSL_cleanse(w.data(), sizeof(w));
  return m;
}

// The encapsulation key check: every 12-bit field below q, so that decoding
// and encoding again gives the same bytes.
bool encapsulationKeyValid(std::span<const uint8_t> ek) {
  if (ek.size() != kEncapsulationKeySize) return false;
  for (int i = 0; i < kK; ++i) {
    Poly f = byteDecode<12>(ek.data() + i * kPolyBytes);
    for (auto c : f) {
      if (c >= kQ) return false;
    }
  }
  return true;
}

}  // namespace

DecapsulationKey::~DecapsulationKey() { OPENSSL_cleanse(bytes.data(), bytes.size()); }

KeyPair KeyPairFromSeed(std::span<const uint8_t, kSeedSize> seed) {
  KeyPair kp;
  uint8_t* dk = kp.dk.bytes.data();
  pkeKeyGen(seed.first<32>(), kp.ek.data(), dk);
  std::memcpy(dk + kPkeKeySize, kp.ek.data(), kEncapsulationKeySize);
  auto h = hashH(kp.ek);
  std::memcpy(dk + kPkeKeySize + kEncapsulationKeySize, h.data(), 32);
  std::memcpy(dk + kPkeKeySize + kEncapsulationKeySize + 32, seed.data() + 32, 32);
  return kp;
}

KeyPair GenerateKeyPair() {
  std::array<uint8_t, kSeedSize> seed;
  CryptoRand::Fill(std::span<uint8_t>(seed));
  KeyPair kp = KeyPairFromSeed(seed);
  OPENSSL_cleanse(seed.data(), seed.size());
  return kp;
}

Result<Encapsulation> EncapsulateWith(std::span<const uint8_t> ek, std::span<const uint8_t, kMessageSize> m) {
  if (ek.size() != kEncapsulationKeySize) {
    return Fail(fmt::format("encapsulation key has {} bytes, want {}", ek.size(), kEncapsulationKeySize));
  }
  if (!encapsulationKeyValid(ek)) return Fail("encapsulation key holds a coefficient out of range");
  auto h = hashH(ek);
  Halves g = hashG(m, h);
  Encapsulation out;
  pkeEncrypt(ek.data(), m, g.b, out.c.data());
  out.key = g.a;
  return out;
}

Result<Encapsulation> Encapsulate(std::span<const uint8_t> ek) {
  std::array<uint8_t, kMessageSize> m;
  CryptoRand::Fill(std::span<uint8_t>(m));
  auto r = EncapsulateWith(ek, m);
  OPENSSL_cleanse(m.data(), m.size());
  return r;
}

Result<SharedKey> Decapsulate(std::span<const uint8_t> dk, std::span<const uint8_t> c) {
  if (dk.size() != kDecapsulationKeySize) {
    return Fail(fmt::format("decapsulation key has {} bytes, want {}", dk.size(), kDecapsulationKeySize));
  }
  if (c.size() != kCiphertextSize) {
    return Fail(fmt::format("ciphertext has {} bytes, want {}", c.size(), kCiphertextSize));
  }
  const uint8_t* dkPke = dk.data();
  std::span<const uint8_t> ek = dk.subspan(kPkeKeySize, kEncapsulationKeySize);
  std::span<const uint8_t, 32> h(dk.data() + kPkeKeySize + kEncapsulationKeySize, 32);
  std::span<const uint8_t, 32> z(dk.data() + kPkeKeySize + kEncapsulationKeySize + 32, 32);
  if (std::memcmp(hashH(ek).data(), h.data(), 32) != 0) {
    return Fail("decapsulation key does not match its own encapsulation key");
  }

  std::array<uint8_t, 32> m = pkeDecrypt(dkPke, c.data());
  Halves g = hashG(m, h);
  SharedKey rejected;
  hash(digests().shake256, {z, c}, rejected);
  Ciphertext again;
  pkeEncrypt(ek.data(), m, g.b, again.data());

  // Constant-time: fold every byte difference into one mask, then select.
  uint8_t diff = 0;
  for (size_t i = 0; i < kCiphertextSize; ++i) diff |= static_cast<uint8_t>(again[i] ^ c[i]);
  // 0xff when equal, 0 otherwise.
  uint8_t equal = static_cast<uint8_t>((static_cast<uint32_t>(diff) - 1) >> 8);
  SharedKey key;
  for (size_t i = 0; i < kSharedKeySize; ++i) {
    key[i] = static_cast<uint8_t>((g.a[i] & equal) | (rejected[i] & static_cast<uint8_t>(~equal)));
  }
  OPENSSL_cleanse(m.data(), m.size());
  OPENSSL_cleanse(rejected.data(), rejected.size());
  return key;
}

}  // namespace vl::pqpsk::mlkem
