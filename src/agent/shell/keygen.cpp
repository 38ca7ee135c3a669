// SSH host keys: PKCS#8 PEM private keys and their authorized-keys form.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <memory>

#include "agent/shell/shell.h"
#include "agent/shell/sshkey.h"

namespace vl::shell {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};

Error opensslError(std::string_view what) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return Error(std::string(what));
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return Error(fmt::format("{}: {}", what, buf));
}

Result<std::unique_ptr<EVP_PKEY, PkeyFree>> generate(KeyType type) {
  int id = 0;
  if (type == "ecdsa") {
    id = EVP_PKEY_EC;
  } else if (type == "ed25519") {
    id = EVP_PKEY_ED25519;
  } else if (type == "rsa") {
    id = EVP_PKEY_RSA;
  } else {
    return Fail(fmt::format("unsupported key type {}", type));
  }
  std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new_id(id, nullptr));
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0) return Fail(opensslError("key generation setup"));
  if (id == EVP_PKEY_EC && EVP_PKEY_CTX_set_ec_paramgen_curve_nid(ctx.get(), NID_X9_62_prime256v1) <= 0) {
    return Fail(opensslError("choose the P-256 curve"));
  }
  if (id == EVP_PKEY_RSA && EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), 2048) <= 0) {
    return Fail(opensslError("choose the RSA key size"));
  }
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_keygen(ctx.get(), &raw) <= 0) return Fail(opensslError("key generation"));
  return std::unique_ptr<EVP_PKEY, PkeyFree>(raw);
}

}  // namespace

Result<std::string> EncodePrivateKeyToPEM(EVP_PKEY* key) {
  if (key == nullptr) return Fail("no private key to encode");
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  // PEM_write_bio_PrivateKey writes the unencrypted PKCS#8 "PRIVATE KEY" block.
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return Fail(opensslError("encode the private key"));
  }
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

Result<std::string> GeneratePrivateKey(KeyType type) {
  auto key = generate(type);
  if (!key) return Fail(key.error());
  return EncodePrivateKeyToPEM(key->get());
}

Result<std::string> GeneratePublicKey(std::string_view pem) {
  auto key = detail::ImportPrivateKey(pem);
  if (!key) return Fail(key.error());
  return detail::AuthorizedKeyOf(key->get());
}

}  // namespace vl::shell
