/*
 * Supplies root certificates as PEM text, either read from the system's bundle on each call or
 * joined once from the two embedded roots. The system text is returned unchanged after a check
 * that a certificate can be parsed from it.
 */
#include "platform/rootca/rootca.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/core/fd.h"

namespace vl::rootca {
namespace {

std::string envOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// Counting stops at the first read that yields no certificate, be it the end or a damaged block.
// The caller only needs to tell zero from more.
int countCertificates(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return 0;
  int n = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_free(cert);
    ++n;
  }
  BIO_free(bio);
  ERR_clear_error();  // the read that ends the loop leaves an error queued
  return n;
}

}  // namespace

Result<std::string> SystemRoots() {
  // A variable set to an empty string counts as unset. One naming an unreadable file makes the
  // call fail; the next choice is not tried.
  std::string path = envOrEmpty("SSL_CERT_FILE");
  if (path.empty()) path = envOrEmpty("GRPC_DEFAULT_SSL_ROOTS_FILE_PATH");
  if (path.empty()) path = std::string(kSystemBundle);

  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Fail(Error::FromErrno(errno, "open " + path));
  std::string pem;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Error::FromErrno(errno, "read " + path));
    if (n == 0) break;
    pem.append(buf, static_cast<size_t>(n));
  }
  if (countCertificates(pem) == 0) return Fail(Error("no certificates in " + path));
  return pem;
}

const std::string& Get() {
  static const std::string pool = [] {
    std::string s(detail::kIsrgRootX1);
    // A PEM header must start on its own line, so the two certificates need a line break between
    // them.
    if (!s.empty() && s.back() != '\n') s += '\n';
    s += detail::kIsrgRootX2;
    return s;
  }();
  return pool;
}

}  // namespace vl::rootca
