/*
 * Checks the environment choice, the URL getters, the host digest and the reverse lookup against
 * the built-in table. The process-wide choice is fixed at first use, so fallbacks are tested
 * through resolveEnv, which takes the variable's value as an argument.
 */
#include "platform/buildinfo/buildinfo.h"

#include <gtest/gtest.h>

namespace vl::buildinfo {
namespace {

TEST(BuildInfo, TargetEnvFallsBackToProd) {
  EXPECT_EQ(detail::resolveEnv(nullptr), "prod");
  EXPECT_EQ(detail::resolveEnv(""), "prod");
  EXPECT_EQ(detail::resolveEnv("staging"), "prod");
  EXPECT_EQ(detail::resolveEnv("PROD"), "prod");
  EXPECT_EQ(detail::resolveEnv("prod"), "prod");
}

TEST(BuildInfo, CurrentHostsAndDocLinks) {
  // Asserted because the link checks below compare DocsURL() with links that are fixed to prod.
  ASSERT_EQ(TargetEnv(), "prod");
  // Compares addresses: the getter must return the table's own string, not a copy.
  EXPECT_EQ(&MgmtURL(), &CurrentHosts().Mgmt);
  for (const std::string* url : {&AppURL(), &AdminURL(), &MgmtURL(), &PkgsURL(), &DocsURL()}) {
    EXPECT_TRUE(url->starts_with("https://")) << *url;
  }
  EXPECT_FALSE(DocsURL().ends_with("/"));
  EXPECT_EQ(EnrollmentKeysDocsURL(), DocsURL() + "/en/manage/enrollment-keys/");
  EXPECT_EQ(LocalResolverDocsURL(), DocsURL() + "/en/manage/dns/#resolver");
  // Has to change together with VL_AGENT_RELEASE.
  EXPECT_EQ(AgentRelease(), "1.0.25");
}

TEST(BuildInfo, HostDigest) {
  // printf %s api.dev.veltrana.example | sha256sum
  EXPECT_EQ(detail::hostDigest("api.dev.veltrana.example"),
            "7a130c51a953a72791e37918146333dff767ac72183ba485defaf08d969eb698");
  EXPECT_EQ(detail::hostDigest("API.Dev.Veltrana.EXAMPLE"), detail::hostDigest("api.dev.veltrana.example"));
}

// Covers both stages of the lookup: prod hosts match through the table's URLs, the dev ones only
// through their digests, each in mixed case as well. An empty host matches neither.
TEST(BuildInfo, EnvOfHost) {
  struct Case {
    std::string host;
    std::optional<std::string> want;
  };
  for (const Case& c : std::vector<Case>{
           {"api.veltrana.example", "prod"},  // Mgmt carries a port; the host part matches
           {"API.VELTRANA.EXAMPLE", "prod"},
           {"Docs.Veltrana.Example", "prod"},
           {"api.veltrana.example:443", std::nullopt},  // the given host is compared unchanged
           {"app.dev.veltrana.example", "dev"},
           {"PKGS.DEV.veltrana.example", "dev"},
           {"other.example", std::nullopt},
           {"", std::nullopt},
       }) {
    EXPECT_EQ(EnvOfHost(c.host), c.want) << c.host;
  }
}

}  // namespace
}  // namespace vl::buildinfo
