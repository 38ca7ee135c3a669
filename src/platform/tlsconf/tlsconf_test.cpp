/*
 * Checks both sources of the trusted roots through the QUIC settings, choosing between them with
 * SSL_CERT_FILE.
 */
#include "platform/tlsconf/tlsconf.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/rootca/rootca.h"

namespace vl::tlsconf {
namespace {

class ClientQUICTLSConfigTest : public ::testing::Test {
 protected:
  // The other variable is cleared so that a value inherited from the caller's environment cannot
  // take part in the lookup.
  void SetUp() override { unsetenv("GRPC_DEFAULT_SSL_ROOTS_FILE_PATH"); }
  void TearDown() override {
    unsetenv("SSL_CERT_FILE");
    // The path stays empty in the fallback test, which creates no file.
    if (!bundle_.empty()) std::filesystem::remove(bundle_);
  }
  std::string bundle_;
};

TEST_F(ClientQUICTLSConfigTest, UsesTheSystemStore) {
  bundle_ = (std::filesystem::temp_directory_path() / ("tlsconf_test." + std::to_string(getpid()))).string();
  std::ofstream(bundle_) << rootca::detail::kIsrgRootX2;
  setenv("SSL_CERT_FILE", bundle_.c_str(), 1);

  const Config c = ClientQUICTLSConfig();
  EXPECT_EQ(c.NextProtos, std::vector<std::string>{"vl-quic"});
  EXPECT_EQ(c.RootCAs, rootca::detail::kIsrgRootX2);
}

TEST_F(ClientQUICTLSConfigTest, FallsBackToTheBuiltInRoots) {
  // A named but missing file makes the system lookup fail, so the fallback is reached even on a
  // machine that has its own store.
  setenv("SSL_CERT_FILE", "/nonexistent/roots.pem", 1);
  const Config c = ClientQUICTLSConfig();
  EXPECT_EQ(c.NextProtos, std::vector<std::string>{"vl-quic"});
  EXPECT_EQ(c.RootCAs, rootca::Get());
}

}  // namespace
}  // namespace vl::tlsconf
