/*
 * Checks that the embedded bundle holds exactly two roots and is one shared object, and that
 * SystemRoots follows two environment variables and reports unusable files. Bundles are compared
 * through the common names OpenSSL parses out of them, in order, not as raw text. The SystemRoots
 * tests steer the lookup with files in a temporary directory, and since the environment belongs to
 * the whole process, the variables are cleared before and after each test.
 */
#include "platform/rootca/rootca.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

namespace vl::rootca {
namespace {

// The subject common names of every certificate in a PEM bundle.
std::vector<std::string> subjectNames(const std::string& pem) {
  std::vector<std::string> names;
  // The memory BIO reads pem's bytes in place without copying them, so pem must stay alive until
  // BIO_free.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  // A null result ends the loop both at the end of the data and at a block that cannot be parsed,
  // so a damaged certificate shows up as a missing name.
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    char cn[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
    names.emplace_back(cn);
    X509_free(cert);
  }
  BIO_free(bio);
  return names;
}

TEST(EmbeddedRoots, HoldExactlyTheTwoRoots) {
  EXPECT_EQ(subjectNames(Get()), (std::vector<std::string>{"ISRG Root X1", "ISRG Root X2"}));
}

TEST(EmbeddedRoots, BuiltOnceAcrossThreads) {
  std::vector<const std::string*> seen(4);
  {
    std::vector<std::jthread> threads;
    // Each thread writes only its own element, so no lock is needed; the closing brace joins the
    // jthreads, which makes all four pointers ready to compare.
    for (auto& p : seen) threads.emplace_back([&p] { p = &Get(); });
  }
  for (const auto* p : seen) EXPECT_EQ(p, &Get());
}

class SystemRootsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("SSL_CERT_FILE");
    unsetenv("GRPC_DEFAULT_SSL_ROOTS_FILE_PATH");
    // The process id keeps test processes running at the same time out of each other's directory.
    dir_ = std::filesystem::temp_directory_path() / ("rootca_test." + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    unsetenv("SSL_CERT_FILE");
    unsetenv("GRPC_DEFAULT_SSL_ROOTS_FILE_PATH");
    std::filesystem::remove_all(dir_);
  }
  std::string write(const std::string& name, const std::string& content) {
    std::string p = (dir_ / name).string();
    // The temporary stream is destroyed at the end of the statement, so the content is flushed and
    // closed before the path is handed out.
    std::ofstream(p) << content;
    return p;
  }
  std::filesystem::path dir_;
};

TEST_F(SystemRootsTest, VariablesNameTheBundle) {
  const std::string x2only = write("x2.pem", std::string(detail::kIsrgRootX2));
  const std::string x1only = write("x1.pem", std::string(detail::kIsrgRootX1));

  setenv("GRPC_DEFAULT_SSL_ROOTS_FILE_PATH", x2only.c_str(), 1);
  auto r = SystemRoots();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(subjectNames(*r), std::vector<std::string>{"ISRG Root X2"});

  setenv("SSL_CERT_FILE", x1only.c_str(), 1);  // wins over the RPC library's variable
  r = SystemRoots();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(subjectNames(*r), std::vector<std::string>{"ISRG Root X1"});
}

TEST_F(SystemRootsTest, UnusableStoreIsAnError) {
  const std::string missing = (dir_ / "missing.pem").string();
  setenv("SSL_CERT_FILE", missing.c_str(), 1);
  auto r = SystemRoots();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "open " + missing + ": no such file or directory");

  // A file that opens but holds no certificate must give its own error, not an empty bundle.
  const std::string garbage = write("garbage.pem", "not a certificate\n");
  setenv("SSL_CERT_FILE", garbage.c_str(), 1);
  r = SystemRoots();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "no certificates in " + garbage);
}

}  // namespace
}  // namespace vl::rootca
