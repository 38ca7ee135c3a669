#include "wireguard/crypto.h"

#include <openssl/core_dispatch.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace vl::wireguard {
namespace {

// Fetched once: a fetch per call costs more than the hash itself.
struct Algorithms {
  EVP_MD* blake2s = nullptr;
  EVP_MAC* blake2sMac = nullptr;
  EVP_CIPHER* chacha = nullptr;
  Algorithms() {
    if (sodium_init() < 0) std::abort();
    blake2s = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
    blake2sMac = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
    chacha = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    if (blake2s == nullptr || blake2sMac == nullptr || chacha == nullptr) std::abort();
  }
};

const Algorithms& algs() {
  static const Algorithms a;
  return a;
}

// libsodium picks its fastest code paths at init; do it before any packet.
[[maybe_unused]] const Algorithms& initAtLoad = algs();

}  // namespace

Blake2s::Blake2s() {
  auto* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr || EVP_DigestInit_ex2(ctx, algs().blake2s, nullptr) != 1) std::abort();
  ctx_ = ctx;
}

Blake2s::~Blake2s() {
  EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
}

Blake2s& Blake2s::Update(Bytes data) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size());
  return *this;
}

Hash Blake2s::Final() {
  Hash h{};
  unsigned int n = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), h.data(), &n);
  return h;
}

Hash HashOf(Bytes data) {
  return Blake2s().Update(data).Final();
}
Hash HashOf(Bytes a, Bytes b) {
  return Blake2s().Update(a).Update(b).Final();
}

namespace {
// One MAC context per thread, made at its first MAC and re-keyed per call:
// mac1 is checked on every handshake message a receiver reads, and a
// context per call would allocate each time.
struct MacCtx {
  EVP_MAC_CTX* ctx = nullptr;
  MacCtx() {
    ctx = EVP_MAC_CTX_new(algs().blake2sMac);
    if (ctx == nullptr) std::abort();
  }
  ~MacCtx() { EVP_MAC_CTX_free(ctx); }
};
}  // namespace

Mac MacOf(Bytes key, Bytes data) {
  thread_local MacCtx m;
  Mac out{};
  size_t size = MacSize;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size), OSSL_PARAM_END};
  size_t n = 0;
  if (EVP_MAC_init(m.ctx, key.data(), key.size(), params) != 1 ||
      EVP_MAC_update(m.ctx, data.data(), data.size()) != 1 || EVP_MAC_final(m.ctx, out.data(), &n, out.size()) != 1) {
    std::abort();
  }
  return out;
}

Hash HmacOf(Bytes key, Bytes a, Bytes b) {
  std::array<uint8_t, 64> block{};
  if (key.size() > block.size()) {
    Hash k = HashOf(key);
    std::memcpy(block.data(), k.data(), k.size());
  } else if (!key.empty()) {  // an empty span may carry a null pointer
    std::memcpy(block.data(), key.data(), key.size());
  }
  std::array<uint8_t, 64> pad;
  for (size_t i = 0; i < 64; ++i) pad[i] = block[i] ^ 0x36;
  Hash inner = Blake2s().Update(pad).Update(a).Update(b).Final();
  for (size_t i = 0; i < 64; ++i) pad[i] = block[i] ^ 0x5c;
  Hash out = Blake2s().Update(pad).Update(inner).Final();
  Wipe(block);
  Wipe(pad);
  return out;
}

Hash HmacOf(Bytes key, Bytes data) {
  return HmacOf(key, data, {});
}

void Kdf1(Hash& t1, Bytes key, Bytes input) {
  Hash prk = HmacOf(key, input);
  const uint8_t one = 1;
  t1 = HmacOf(prk, Bytes(&one, 1));
  Wipe(prk);
}

void Kdf2(Hash& t1, Hash& t2, Bytes key, Bytes input) {
  Hash prk = HmacOf(key, input);
  const uint8_t one = 1, two = 2;
  t1 = HmacOf(prk, Bytes(&one, 1));
  t2 = HmacOf(prk, t1, Bytes(&two, 1));
  Wipe(prk);
}

void Kdf3(Hash& t1, Hash& t2, Hash& t3, Bytes key, Bytes input) {
  Hash prk = HmacOf(key, input);
  const uint8_t one = 1, two = 2, three = 3;
  t1 = HmacOf(prk, Bytes(&one, 1));
  t2 = HmacOf(prk, t1, Bytes(&two, 1));
  t3 = HmacOf(prk, t2, Bytes(&three, 1));
  Wipe(prk);
}

void ClampPrivateKey(Key& k) {
  k[0] &= 248;
  k[31] = (k[31] & 127) | 64;
}

Key NewPrivateKey() {
  algs();
  Key k;
  randombytes_buf(k.data(), k.size());
  ClampPrivateKey(k);
  return k;
}

Key PublicKeyOf(const Key& priv) {
  algs();
  Key pub{};
  crypto_scalarmult_curve25519_base(pub.data(), priv.data());
  return pub;
}

bool SharedSecret(Key& out, const Key& priv, const Key& pub) {
  algs();
  if (crypto_scalarmult_curve25519(out.data(), priv.data(), pub.data()) != 0) return false;
  return !IsZero(out);
}

namespace {
void counterNonce(uint8_t nonce[12], uint64_t counter) {
  std::memset(nonce, 0, 4);
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<uint8_t>(counter >> (8 * i));
}

void sodiumSeal(uint8_t* dst, const Key& key, uint64_t counter, Bytes src, Bytes ad) {
  uint8_t nonce[12];
  counterNonce(nonce, counter);
  crypto_aead_chacha20poly1305_ietf_encrypt_detached(dst, dst + src.size(), nullptr, src.data(), src.size(), ad.data(),
                                                     ad.size(), nullptr, nonce, key.data());
}

bool sodiumOpen(uint8_t* dst, const Key& key, uint64_t counter, Bytes src, Bytes ad) {
  uint8_t nonce[12];
  counterNonce(nonce, counter);
  size_t n = src.size() - AeadTagSize;
  return crypto_aead_chacha20poly1305_ietf_decrypt_detached(dst, nullptr, src.data(), n, src.data() + n, ad.data(),
                                                            ad.size(), nonce, key.data()) == 0;
}

// One cipher context per thread, made on its first packet: a context per
// call would allocate on every packet.
struct CipherCtx {
  EVP_CIPHER_CTX* ctx = nullptr;
  CipherCtx() {
    ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr || EVP_CipherInit_ex2(ctx, algs().chacha, nullptr, nullptr, 1, nullptr) != 1) {
      std::abort();
    }
  }
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

EVP_CIPHER_CTX* threadCipher() {
  thread_local CipherCtx c;
  return c.ctx;
}

// OpenSSL takes lengths as int; transport packets are far below that. A
// null key keeps the one ctx was keyed with. The tag to check goes in with
// the nonce, and the tag made is read straight from the cipher's
// parameters: no control call per packet.
bool opensslCrypt(EVP_CIPHER_CTX* ctx, int enc, uint8_t* dst, const uint8_t* key, uint64_t counter, const uint8_t* src,
                  size_t n, Bytes ad, uint8_t* tag) {
  if (n > static_cast<size_t>(INT32_MAX) || ad.size() > static_cast<size_t>(INT32_MAX)) return false;
  uint8_t nonce[12];
  counterNonce(nonce, counter);
  OSSL_PARAM tagParam[] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, AeadTagSize),
                           OSSL_PARAM_END};
  int out = 0;
  if (EVP_CipherInit_ex2(ctx, nullptr, key, nonce, enc, enc ? nullptr : tagParam) != 1) return false;
  if (!ad.empty() && EVP_CipherUpdate(ctx, nullptr, &out, ad.data(), static_cast<int>(ad.size())) != 1) {
    return false;
  }
  if (n > 0 && EVP_CipherUpdate(ctx, dst, &out, src, static_cast<int>(n)) != 1) return false;
  if (EVP_CipherFinal_ex(ctx, dst + n, &out) != 1) return false;
  if (enc && EVP_CIPHER_CTX_get_params(ctx, tagParam) != 1) return false;
  return true;
}

// Seals in place-capable fashion: the tag goes right behind the
// ciphertext, which may overlap src.
void opensslSeal(EVP_CIPHER_CTX* ctx, uint8_t* dst, const uint8_t* key, uint64_t counter, Bytes src, Bytes ad) {
  if (!opensslCrypt(ctx, 1, dst, key, counter, src.data(), src.size(), ad, dst + src.size())) std::abort();
}

bool opensslOpen(EVP_CIPHER_CTX* ctx, uint8_t* dst, const uint8_t* key, uint64_t counter, Bytes src, Bytes ad) {
  if (src.size() < AeadTagSize) return false;
  size_t n = src.size() - AeadTagSize;
  // Copied first: decrypting in place overwrites nothing past n, but the
  // tag must not be read through dst.
  uint8_t tag[AeadTagSize];
  std::memcpy(tag, src.data() + n, AeadTagSize);
  return opensslCrypt(ctx, 0, dst, key, counter, src.data(), n, ad, tag);
}

}  // namespace

// OpenSSL's assembly (AVX2/AVX-512 where present) beats libsodium's on
// x86-64 at transport packet sizes; see vl-aead-bench.
const AeadBackend kDefaultAeadBackend = AeadBackend::OpenSSL;

void AeadSealWith(AeadBackend b, uint8_t* dst, const Key& key, uint64_t counter, Bytes src, Bytes ad) {
  if (b == AeadBackend::Sodium) return sodiumSeal(dst, key, counter, src, ad);
  opensslSeal(threadCipher(), dst, key.data(), counter, src, ad);
}

bool AeadOpenWith(AeadBackend b, uint8_t* dst, const Key& key, uint64_t counter, Bytes src, Bytes ad) {
  if (src.size() < AeadTagSize) return false;
  if (b == AeadBackend::Sodium) return sodiumOpen(dst, key, counter, src, ad);
  return opensslOpen(threadCipher(), dst, key.data(), counter, src, ad);
}

void AeadSeal(uint8_t* dst, const Key& key, uint64_t counter, Bytes src, Bytes ad) {
  AeadSealWith(kDefaultAeadBackend, dst, key, counter, src, ad);
}

bool AeadOpen(uint8_t* dst, const Key& key, uint64_t counter, Bytes src, Bytes ad) {
  return AeadOpenWith(kDefaultAeadBackend, dst, key, counter, src, ad);
}

namespace {

// The transport AEAD's functions as the provider that implements it exports
// them. A keyed context then costs per packet only what the cipher itself
// does: EVP's layer above would, on every packet, check the context, ask the
// provider for the nonce length by name and look parameters up again.
struct DirectAead {
  OSSL_FUNC_cipher_newctx_fn* newctx = nullptr;
  OSSL_FUNC_cipher_freectx_fn* freectx = nullptr;
  OSSL_FUNC_cipher_encrypt_init_fn* encryptInit = nullptr;
  OSSL_FUNC_cipher_decrypt_init_fn* decryptInit = nullptr;
  OSSL_FUNC_cipher_update_fn* update = nullptr;
  OSSL_FUNC_cipher_final_fn* final = nullptr;
  OSSL_FUNC_cipher_get_ctx_params_fn* getCtxParams = nullptr;
  void* provctx = nullptr;

  DirectAead() {
    // The provider that the fetched cipher came from, so that what the
    // process's configuration picked is what runs.
    const OSSL_PROVIDER* prov = EVP_CIPHER_get0_provider(algs().chacha);
    if (prov == nullptr) std::abort();
    provctx = OSSL_PROVIDER_get0_provider_ctx(prov);
    int noStore = 0;
    const OSSL_ALGORITHM* ciphers = OSSL_PROVIDER_query_operation(prov, OSSL_OP_CIPHER, &noStore);
    for (const OSSL_ALGORITHM* a = ciphers; a != nullptr && a->algorithm_names != nullptr; ++a) {
      if (!namesInclude(a->algorithm_names, "ChaCha20-Poly1305")) continue;
      for (const OSSL_DISPATCH* d = a->implementation; d->function_id != 0; ++d) take(*d);
      break;
    }
    OSSL_PROVIDER_unquery_operation(prov, OSSL_OP_CIPHER, ciphers);
    if (newctx == nullptr || freectx == nullptr || encryptInit == nullptr || decryptInit == nullptr ||
        update == nullptr || final == nullptr || getCtxParams == nullptr) {
      std::abort();
    }
  }

  // `names` is a colon-separated list, matched without regard to case.
  static bool namesInclude(const char* names, std::string_view want) {
    std::string_view all(names);
    while (!all.empty()) {
      size_t end = all.find(':');
      std::string_view one = all.substr(0, end);
      if (one.size() == want.size() && std::equal(one.begin(), one.end(), want.begin(), [](char x, char y) {
            return (x | 0x20) == (y | 0x20);
          })) {
        return true;
      }
      if (end == std::string_view::npos) break;
      all.remove_prefix(end + 1);
    }
    return false;
  }

  void take(const OSSL_DISPATCH& d) {
    switch (d.function_id) {
      case OSSL_FUNC_CIPHER_NEWCTX:
        newctx = OSSL_FUNC_cipher_newctx(&d);
        break;
      case OSSL_FUNC_CIPHER_FREECTX:
        freectx = OSSL_FUNC_cipher_freectx(&d);
        break;
      case OSSL_FUNC_CIPHER_ENCRYPT_INIT:
        encryptInit = OSSL_FUNC_cipher_encrypt_init(&d);
        break;
      case OSSL_FUNC_CIPHER_DECRYPT_INIT:
        decryptInit = OSSL_FUNC_cipher_decrypt_init(&d);
        break;
      case OSSL_FUNC_CIPHER_UPDATE:
        update = OSSL_FUNC_cipher_update(&d);
        break;
      case OSSL_FUNC_CIPHER_FINAL:
        final = OSSL_FUNC_cipher_final(&d);
        break;
      case OSSL_FUNC_CIPHER_GET_CTX_PARAMS:
        getCtxParams = OSSL_FUNC_cipher_get_ctx_params(&d);
        break;
      default:
        break;
    }
  }

  // A context keyed with `key`, for either direction.
  void* keyed(const Key& key) const {
    void* ctx = newctx(provctx);
    if (ctx == nullptr || encryptInit(ctx, key.data(), key.size(), nullptr, 0, nullptr) != 1) std::abort();
    return ctx;
  }

  // One packet through a keyed context: nonce, associated data, data, tag
  // (made behind the output when sealing, checked when opening). False
  // when the tag does not verify.
  bool crypt(void* ctx, bool enc, uint8_t* dst, uint64_t counter, const uint8_t* src, size_t n, Bytes ad,
             uint8_t* tag) const {
    uint8_t nonce[12];
    counterNonce(nonce, counter);
    OSSL_PARAM tagParam[] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, AeadTagSize),
                             OSSL_PARAM_END};
    size_t out = 0;
    if ((enc ? encryptInit(ctx, nullptr, 0, nonce, sizeof nonce, nullptr)
             : decryptInit(ctx, nullptr, 0, nonce, sizeof nonce, tagParam)) != 1) {
      return false;
    }
    if (!ad.empty() && update(ctx, nullptr, &out, ad.size(), ad.data(), ad.size()) != 1) return false;
    if (n > 0 && update(ctx, dst, &out, n, src, n) != 1) return false;
    if (final(ctx, dst + n, &out, 0) != 1) return false;
    return !enc || getCtxParams(ctx, tagParam) == 1;
  }
};

const DirectAead& directAead() {
  static const DirectAead d;
  return d;
}

[[maybe_unused]] const DirectAead& directAtLoad = directAead();

}  // namespace

AeadKey::~AeadKey() {
  for (auto& c : spare_) {
    if (void* ctx = c.load(std::memory_order_relaxed)) directAead().freectx(ctx);
  }
  Wipe(key_);
}

void AeadKey::Set(const Key& key) {
  key_ = key;
}

void* AeadKey::take() {
  for (auto& c : spare_) {
    if (c.load(std::memory_order_relaxed) == nullptr) continue;
    if (void* ctx = c.exchange(nullptr, std::memory_order_acquire)) return ctx;
  }
  return directAead().keyed(key_);
}

void AeadKey::give(void* ctx) {
  for (auto& c : spare_) {
    void* none = nullptr;
    if (c.load(std::memory_order_relaxed) == nullptr &&
        c.compare_exchange_strong(none, ctx, std::memory_order_release, std::memory_order_relaxed)) {
      return;
    }
  }
  directAead().freectx(ctx);
}

void AeadKey::Seal(uint8_t* dst, uint64_t counter, Bytes src, Bytes ad) {
  void* ctx = take();
  if (!directAead().crypt(ctx, true, dst, counter, src.data(), src.size(), ad, dst + src.size())) std::abort();
  give(ctx);
}

bool AeadKey::Open(uint8_t* dst, uint64_t counter, Bytes src, Bytes ad) {
  if (src.size() < AeadTagSize) return false;
  const size_t n = src.size() - AeadTagSize;
  // Copied first: the tag must not be read through dst.
  uint8_t tag[AeadTagSize];
  std::memcpy(tag, src.data() + n, AeadTagSize);
  void* ctx = take();
  bool ok = directAead().crypt(ctx, false, dst, counter, src.data(), n, ad, tag);
  give(ctx);
  return ok;
}

void XAeadSeal(uint8_t* dst, const Key& key, const std::array<uint8_t, XNonceSize>& nonce, Bytes src, Bytes ad) {
  algs();
  crypto_aead_xchacha20poly1305_ietf_encrypt_detached(dst, dst + src.size(), nullptr, src.data(), src.size(), ad.data(),
                                                      ad.size(), nullptr, nonce.data(), key.data());
}

bool XAeadOpen(uint8_t* dst, const Key& key, const std::array<uint8_t, XNonceSize>& nonce, Bytes src, Bytes ad) {
  algs();
  if (src.size() < AeadTagSize) return false;
  size_t n = src.size() - AeadTagSize;
  return crypto_aead_xchacha20poly1305_ietf_decrypt_detached(dst, nullptr, src.data(), n, src.data() + n, ad.data(),
                                                             ad.size(), nonce.data(), key.data()) == 0;
}

bool ConstantTimeEqual(Bytes a, Bytes b) {
  return a.size() == b.size() && (a.empty() || sodium_memcmp(a.data(), b.data(), a.size()) == 0);
}

bool IsZero(Bytes a) {
  uint8_t acc = 0;
  for (uint8_t c : a) acc |= c;
  return acc == 0;
}

void Wipe(std::span<uint8_t> a) {
  sodium_memzero(a.data(), a.size());
}

}  // namespace vl::wireguard
