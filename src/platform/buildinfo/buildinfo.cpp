/*
 * Chooses the service environment once per process and hands out references into a constant table
 * of its URLs. The table and the choice are function-local statics, built on first use and kept
 * until the process ends, so those references stay valid. The URL getters go through the choice,
 * while the documentation links read the prod entry directly. The reverse lookup cuts the host out
 * of each URL in the table and compares it with the given one, then turns to a list of digests.
 */
#include "platform/buildinfo/buildinfo.h"

#include <openssl/evp.h>

#include <array>
#include <cstdlib>
#include <map>

#include "platform/core/hex.h"
#include "platform/envnames/envnames.h"

namespace vl::buildinfo {
namespace {

// Must remain a key of hostSets(): current() and the documentation links dereference the result of
// find() without testing it.
constexpr std::string_view kProd = "prod";

// Digests of the host names of our development services; a host among them
// is reported as "dev" without the names being part of the program.
constexpr std::array<std::string_view, 4> kDevHostDigests{
    "b23494f0395c31cb15432a078624b7800086b497e69c78c92c232c5f0e5f2be2",
    "7159ebe640b4e74c97d2b8197f4d5d5b537549e8b2056108ab5bb54ffccc12dc",
    "7a130c51a953a72791e37918146333dff767ac72183ba485defaf08d969eb698",
    "b35a4ef2a58eca9ff56da56007bd1f320130e1299c863c0881977d4cbd63cde8",
};

// The transparent comparator lets find() and contains() take a string_view without building a
// string.
const std::map<std::string, HostSet, std::less<>>& hostSets() {
  static const std::map<std::string, HostSet, std::less<>> sets{
      {std::string(kProd),
       HostSet{
           .App = "https://app.veltrana.example",
           .Admin = "https://admin.veltrana.example",
           .Mgmt = "https://api.veltrana.example:443",
           .Pkgs = "https://pkgs.veltrana.example",
           .Docs = "https://docs.veltrana.example",
       }},
  };
  return sets;
}

// `hosts` points into the static table and is not null, because resolveEnv returns only names that
// are keys there.
struct Current {
  std::string env;
  const HostSet* hosts;
};

const Current& current() {
  // The lambda runs once, even when several threads arrive together; changing the variable later
  // has no effect.
  static const Current c = [] {
    const std::string env = detail::resolveEnv(std::getenv(std::string(envnames::kTargetEnv).c_str()));
    return Current{env, &hostSets().find(env)->second};
  }();
  return c;
}

// ASCII only and independent of the locale; other bytes pass unchanged.
char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The host of an absolute URL without port or brackets; nullopt when the
// text is not a URL with an authority.
std::optional<std::string_view> urlHost(std::string_view url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string_view::npos || scheme == 0) return std::nullopt;
  std::string_view auth = url.substr(scheme + 3);
  auth = auth.substr(0, auth.find_first_of("/?#"));
  // The last '@' ends the user part, so an earlier one inside it is dropped too.
  if (const size_t at = auth.rfind('@'); at != std::string_view::npos) auth.remove_prefix(at + 1);
  // Handled before the cut at ':', since an IPv6 address contains colons itself: "[::1]:443" gives
  // "::1".
  if (auth.starts_with('[')) {
    const size_t close = auth.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    return auth.substr(1, close - 1);
  }
  auth = auth.substr(0, auth.find(':'));
  if (auth.empty()) return std::nullopt;
  return auth;
}

}  // namespace

namespace detail {

// Lower-casing first makes the digest independent of the host's spelling, as equalFold does for
// the table.
std::string hostDigest(std::string_view host) {
  std::string lowered(host);
  for (char& c : lowered) c = lower(c);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(lowered.data(), lowered.size(), md, &len, EVP_sha256(), nullptr);
  return HexEncode(std::span<const uint8_t>(md, len));
}

// The match is exact, so "PROD" is unknown and falls back. Null is tested first because a
// string_view cannot be built from it.
std::string resolveEnv(const char* value) {
  if (value != nullptr && hostSets().contains(std::string_view(value))) return value;
  return std::string(kProd);
}

}  // namespace detail

const std::string& TargetEnv() {
  return current().env;
}
const HostSet& CurrentHosts() {
  return *current().hosts;
}

std::optional<std::string> EnvOfHost(std::string_view host) {
  for (const auto& [name, set] : hostSets()) {
    for (const std::string* url : {&set.App, &set.Admin, &set.Mgmt, &set.Pkgs, &set.Docs}) {
      const auto h = urlHost(*url);
      if (h && equalFold(*h, host)) return name;
    }
  }
  // The digests count only while the table has no "dev" entry; with one, its URLs would decide
  // alone.
  if (!hostSets().contains(std::string_view("dev"))) {
    const std::string digest = detail::hostDigest(host);
    for (std::string_view d : kDevHostDigests) {
      if (d == digest) return "dev";
    }
  }
  return std::nullopt;
}

const std::string& AppURL() {
  return CurrentHosts().App;
}
const std::string& AdminURL() {
  return CurrentHosts().Admin;
}
const std::string& MgmtURL() {
  return CurrentHosts().Mgmt;
}
const std::string& PkgsURL() {
  return CurrentHosts().Pkgs;
}
const std::string& DocsURL() {
  return CurrentHosts().Docs;
}

// Docs has no trailing slash, so the path brings its own.
std::string EnrollmentKeysDocsURL() {
  return hostSets().find(kProd)->second.Docs + "/en/manage/enrollment-keys/";
}
std::string LocalResolverDocsURL() {
  return hostSets().find(kProd)->second.Docs + "/en/manage/dns/#resolver";
}

std::string_view AgentRelease() {
  return VL_AGENT_RELEASE;
}

std::string_view OS() { return "linux"; }

// Reflects the build target, not the machine: a 32-bit x86 build reports "386" on a 64-bit
// processor too.
std::string_view Arch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#else
  return "unknown";
#endif
}

}  // namespace vl::buildinfo
