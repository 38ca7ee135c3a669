#include "agent/shell/sshkey.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <cstdint>
#include <string>

namespace vl::shell::detail {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};

void putU32(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}
void putString(std::string& out, std::string_view s) {
  putU32(out, static_cast<uint32_t>(s.size()));
  out.append(s);
}

std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// The SSH library's own private-key container, unencrypted, holding one
// Ed25519 key (seed followed by the public key).
std::string opensshEd25519(std::string_view seed, std::string_view pub) {
  std::string pubBlob;
  putString(pubBlob, "ssh-ed25519");
  putString(pubBlob, pub);

  uint32_t check = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&check), sizeof check);
  std::string priv;
  putU32(priv, check);
  putU32(priv, check);
  putString(priv, "ssh-ed25519");
  putString(priv, pub);
  putString(priv, std::string(seed) + std::string(pub));
  putString(priv, "");
  for (char pad = 1; priv.size() % 8 != 0; ++pad) priv.push_back(pad);

  std::string blob("openssh-key-v1", 15);  // with its terminating zero
  putString(blob, "none");
  putString(blob, "none");
  putString(blob, "");
  putU32(blob, 1);
  putString(blob, pubBlob);
  putString(blob, priv);

  const std::string b64 = base64(blob);
  std::string pem = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
  for (size_t i = 0; i < b64.size(); i += 70) pem += b64.substr(i, 70) + "\n";
  pem += "-----END OPENSSH PRIVATE KEY-----\n";
  OPENSSL_cleanse(priv.data(), priv.size());
  OPENSSL_cleanse(blob.data(), blob.size());
  return pem;
}

}  // namespace

Result<SshKey> ImportPrivateKey(std::string_view pem) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr)
                                                : nullptr);
  ERR_clear_error();
  if (!pkey) return Fail("could not parse the SSH private key: no PEM private key found");

  std::string text(pem);
  if (EVP_PKEY_get_base_id(pkey.get()) == EVP_PKEY_ED25519) {
    std::string seed(32, '\0'), pub(32, '\0');
    size_t seedLen = seed.size(), pubLen = pub.size();
    if (EVP_PKEY_get_raw_private_key(pkey.get(), reinterpret_cast<unsigned char*>(seed.data()), &seedLen) != 1 ||
        EVP_PKEY_get_raw_public_key(pkey.get(), reinterpret_cast<unsigned char*>(pub.data()), &pubLen) != 1 ||
        seedLen != 32 || pubLen != 32) {
      ERR_clear_error();
      return Fail("could not parse the SSH private key: the Ed25519 key is malformed");
    }
    OPENSSL_cleanse(text.data(), text.size());
    text = opensshEd25519(seed, pub);
    OPENSSL_cleanse(seed.data(), seed.size());
  }
  ssh_key raw = nullptr;
  const int rc = ssh_pki_import_privkey_base64(text.c_str(), nullptr, nullptr, nullptr, &raw);
  OPENSSL_cleanse(text.data(), text.size());
  if (rc != SSH_OK || raw == nullptr) return Fail("could not parse the SSH private key: unsupported key");
  return SshKey(raw);
}

Result<SshKey> ImportAuthorizedKey(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
  const size_t sp = text.find(' ');
  if (sp == std::string_view::npos) return Fail("ssh: no key found");
  const std::string typeName(text.substr(0, sp));
  std::string_view rest = text.substr(sp + 1);
  const std::string b64(rest.substr(0, rest.find(' ')));
  const enum ssh_keytypes_e type = ssh_key_type_from_name(typeName.c_str());
  if (type == SSH_KEYTYPE_UNKNOWN) return Fail(fmt::format("ssh: unknown key algorithm: {}", typeName));
  ssh_key raw = nullptr;
  if (ssh_pki_import_pubkey_base64(b64.c_str(), type, &raw) != SSH_OK || raw == nullptr) {
    return Fail("ssh: the public key does not parse");
  }
  return SshKey(raw);
}

Result<std::string> AuthorizedKeyOf(ssh_key key) {
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(key, &b64) != SSH_OK || b64 == nullptr) {
    return Fail("could not encode the SSH public key");
  }
  std::string out = fmt::format("{} {}", ssh_key_type_to_char(ssh_key_type(key)), b64);
  ssh_string_free_char(b64);
  return out;
}

}  // namespace vl::shell::detail
