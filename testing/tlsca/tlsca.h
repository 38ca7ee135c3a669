// A throw-away certificate authority for loopback TLS tests: a CA made in
// memory, server certificates issued by it, and a scope in which the RPC
// dialer trusts it.
//
//   auto ca = tlsca::Authority::New();
//   auto cert = ca->Issue({"localhost"}, {"127.0.0.1", "::1"});
//   tlsca::ScopedTrust trust(ca->CertPEM());   // SSL_CERT_FILE -> the CA
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/error.h"

namespace vl::tlsca {

struct Issued {
  std::string certPEM;
  std::string keyPEM;
};

class Authority {
 public:
  // A self-signed CA (ECDSA P-256) valid from an hour ago for a day.
  static Result<std::unique_ptr<Authority>> New(const std::string& commonName = "vl test root");
  ~Authority();

  const std::string& CertPEM() const { return certPEM_; }
  // A server certificate for the given DNS names and IP addresses.
  Result<Issued> Issue(const std::vector<std::string>& dnsNames, const std::vector<std::string>& ips) const;

 private:
  Authority() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string certPEM_;
};

// Writes a PEM bundle to a temporary file and points SSL_CERT_FILE at it;
// both are undone on destruction.
class ScopedTrust {
 public:
  explicit ScopedTrust(const std::string& pem);
  ~ScopedTrust();
  ScopedTrust(const ScopedTrust&) = delete;
  ScopedTrust& operator=(const ScopedTrust&) = delete;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
  std::optional<std::string> previous_;
};

}  // namespace vl::tlsca
