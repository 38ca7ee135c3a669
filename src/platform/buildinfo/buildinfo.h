// The build environment: the addresses of the agent's own services for each
// service environment, the environment this process works against, and the
// agent's release.
//
// Everything is fixed when first used (VELTRANA_TARGET_ENV is read once) and
// read-only afterwards; safe to call from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vl::buildinfo {

// The addresses of one service environment. Docs has no trailing "/".
struct HostSet {
  std::string App;    // web application
  std::string Admin;  // administration dashboard
  std::string Mgmt;   // management server, the control server's default address
  std::string Pkgs;   // package downloads
  std::string Docs;   // documentation site
};

// The name of the environment this process works against ("prod" unless
// VELTRANA_TARGET_ENV names another known environment).
const std::string& TargetEnv();
// The host set of TargetEnv().
const HostSet& CurrentHosts();

// The environment whose URLs use `host` (compared ignoring letter case; a
// host with a port never matches), or "dev" for one of the development
// hosts; nullopt otherwise.
std::optional<std::string> EnvOfHost(std::string_view host);

const std::string& AppURL();
const std::string& AdminURL();
const std::string& MgmtURL();
const std::string& PkgsURL();
const std::string& DocsURL();

// Documentation links, always on the "prod" documentation site.
std::string EnrollmentKeysDocsURL();
std::string LocalResolverDocsURL();

// The agent's release, such as "1.0.25".
std::string_view AgentRelease();

// The operating system and processor the agent is built for, as the
// control plane and the status show them: "linux", "amd64".
std::string_view OS();
std::string_view Arch();

namespace detail {
// SHA-256 of the lower-cased host as 64 lower-case hex characters.
std::string hostDigest(std::string_view host);
// The environment chosen for a value of VELTRANA_TARGET_ENV (null when unset).
std::string resolveEnv(const char* value);
}  // namespace detail

}  // namespace vl::buildinfo
