/*
 * Builds a short-lived certificate authority in memory with OpenSSL, issues server certificates
 * from it and redirects the process's default trust file to a chosen PEM. Both the root and the
 * server certificates go through MakeCert, then AddExt, then X509_sign; signing comes last because
 * the signature covers the extensions. The authority's key, certificate and next serial live in
 * Impl, while ScopedTrust shares nothing with it but the PEM text. As ScopedTrust works through an
 * environment variable, it affects the whole process.
 */
#include "testing/tlsca/tlsca.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string_view>

namespace vl::tlsca {
namespace {

struct KeyDel {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertDel {
  void operator()(X509* c) const { X509_free(c); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyDel>;
using CertPtr = std::unique_ptr<X509, CertDel>;

Error SslError(const char* what) {
  return Error(fmt::format("{} failed", what));
}

std::string CertToPEM(X509* c) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, c);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  // The data belongs to the BIO and has no terminating NUL, so it is copied by length before
  // BIO_free.
  std::string out(data, static_cast<size_t>(n));
  BIO_free(b);
  return out;
}

std::string KeyToPEM(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  // No cipher and no passphrase: the key is written unencrypted.
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(b);
  return out;
}

bool AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The "hash" key identifier is computed from the public key of `cert`, so that key must be set
  // before this call.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) return false;
  // -1 appends. X509_add_ext stores a copy, so `ext` is freed here on success and failure alike.
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// Names, validity and key; the caller adds extensions and signs.
Result<CertPtr> MakeCert(EVP_PKEY* subjectKey, const std::string& cn, X509* issuer, long serial) {
  CertPtr c(X509_new());
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(c.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), 86400);
  X509_set_pubkey(c.get(), subjectKey);
  X509_NAME* name = X509_get_subject_name(c.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(c.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name);
  return c;
}

}  // namespace

struct Authority::Impl {
  KeyPtr key;
  CertPtr cert;
  // The root takes serial 1. Mutable because Issue is const but uses up a number per call.
  mutable long serial = 2;
};

// Defined here because unique_ptr needs the complete Impl to delete it.
Authority::~Authority() = default;

Result<std::unique_ptr<Authority>> Authority::New(const std::string& commonName) {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return Fail(SslError("EVP_EC_gen"));
  auto cert = MakeCert(key.get(), commonName, nullptr, 1);
  if (!cert) return Fail(cert.error());
  X509* c = cert->get();
  if (!AddExt(c, c, NID_basic_constraints, "critical,CA:TRUE") ||
      !AddExt(c, c, NID_key_usage, "critical,keyCertSign,cRLSign") ||
      !AddExt(c, c, NID_subject_key_identifier, "hash")) {
    return Fail(SslError("adding CA extensions"));
  }
  if (X509_sign(c, key.get(), EVP_sha256()) == 0) return Fail(SslError("X509_sign"));
  // The constructor is private, so make_unique cannot call it.
  std::unique_ptr<Authority> a(new Authority());
  a->impl_ = std::make_unique<Impl>();
  a->certPEM_ = CertToPEM(c);
  a->impl_->key = std::move(key);
  a->impl_->cert = std::move(*cert);
  return a;
}

Result<Issued> Authority::Issue(const std::vector<std::string>& dnsNames, const std::vector<std::string>& ips) const {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return Fail(SslError("EVP_EC_gen"));
  const std::string cn = dnsNames.empty() ? (ips.empty() ? "server" : ips.front()) : dnsNames.front();
  auto cert = MakeCert(key.get(), cn, impl_->cert.get(), impl_->serial++);
  if (!cert) return Fail(cert.error());
  std::string san;
  auto addName = [&san](std::string_view kind, const std::string& name) {
    if (!san.empty()) san += ',';
    san += kind;
    san += name;
  };
  for (const auto& d : dnsNames) addName("DNS:", d);
  for (const auto& i : ips) addName("IP:", i);
  X509* c = cert->get();
  if (!AddExt(c, impl_->cert.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !AddExt(c, impl_->cert.get(), NID_key_usage, "critical,digitalSignature") ||
      !AddExt(c, impl_->cert.get(), NID_ext_key_usage, "serverAuth") ||
      (!san.empty() && !AddExt(c, impl_->cert.get(), NID_subject_alt_name, san))) {
    return Fail(SslError("adding server extensions"));
  }
  // Signed with the authority's key; the new key only appears in the result.
  if (X509_sign(c, impl_->key.get(), EVP_sha256()) == 0) return Fail(SslError("X509_sign"));
  return Issued{CertToPEM(c), KeyToPEM(key.get())};
}

ScopedTrust::ScopedTrust(const std::string& pem) {
  char tmpl[] = "/tmp/vl-test-ca-XXXXXX";
  int fd = ::mkstemp(tmpl);
  if (fd >= 0) {
    [[maybe_unused]] ssize_t n = ::write(fd, pem.data(), pem.size());
    ::close(fd);
    // mkstemp has replaced the X's in `tmpl` by now, so this is the real name.
    path_ = tmpl;
  }
  // Copied before setenv, which may invalidate the pointer. An unset variable leaves `previous_`
  // empty, so the destructor unsets it again.
  if (const char* prev = std::getenv("SSL_CERT_FILE")) previous_ = prev;
  ::setenv("SSL_CERT_FILE", path_.c_str(), 1);
}

// Nested scopes must end in reverse order, or an outer one's value is restored wrongly.
ScopedTrust::~ScopedTrust() {
  if (previous_) {
    ::setenv("SSL_CERT_FILE", previous_->c_str(), 1);
  } else {
    ::unsetenv("SSL_CERT_FILE");
  }
  if (!path_.empty()) ::unlink(path_.c_str());
}

}  // namespace vl::tlsca
