// Trusted root certificates for the agent's TLS connections: the two
// built-in public roots ("ISRG Root X1", "ISRG Root X2") and the system's
// root store. Root sets are PEM text (certificates one after another), the
// form the RPC library, OpenSSL and GnuTLS all load.
#pragma once

#include <string>
#include <string_view>

#include "platform/core/error.h"

namespace vl::rootca {

// The system's root store, read anew on every call (a bundle of about
// 200 KB): the file named by SSL_CERT_FILE, else by
// GRPC_DEFAULT_SSL_ROOTS_FILE_PATH, else /etc/ssl/certs/ca-certificates.crt.
// Fails when the file cannot be read or holds no certificate; callers then
// fall back to Get() and log why.
inline constexpr std::string_view kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";
Result<std::string> SystemRoots();

// The built-in roots as one PEM bundle. Built on the first call (once, also
// when called from several threads at once), read-only afterwards.
const std::string& Get();

namespace detail {
// The certificates as shipped by ca-certificates, embedded at build time.
extern const std::string_view kIsrgRootX1;
extern const std::string_view kIsrgRootX2;
}  // namespace detail

}  // namespace vl::rootca
