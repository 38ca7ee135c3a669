#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "agent/shell/shell.h"

namespace vl::shell {
namespace {

// The public key ssh-keygen -y derives from the PEM file.
std::string sshKeygenPublic(const std::string& pem) {
  char dir[] = "/tmp/vl-keygen-XXXXXX";
  if (::mkdtemp(dir) == nullptr) return "";
  const std::string path = std::string(dir) + "/key";
  {
    std::ofstream f(path);
    f << pem;
  }
  ::chmod(path.c_str(), 0600);
  std::string out;
  if (FILE* p = ::popen(("/usr/bin/ssh-keygen -y -f " + path + " 2>&1").c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  std::filesystem::remove_all(dir);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

std::string ed25519Line(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (key == nullptr) return "unparsable";
  unsigned char raw[32];
  size_t len = sizeof raw;
  EVP_PKEY_get_raw_public_key(key, raw, &len);
  EVP_PKEY_free(key);
  std::string blob = std::string("\0\0\0\x0bssh-ed25519\0\0\0\x20", 19) + std::string(reinterpret_cast<char*>(raw), len);
  unsigned char b64[128];
  const int n = EVP_EncodeBlock(b64, reinterpret_cast<const unsigned char*>(blob.data()), static_cast<int>(blob.size()));
  return "ssh-ed25519 " + std::string(reinterpret_cast<char*>(b64), static_cast<size_t>(n));
}

TEST(KeygenTest, EachTypeGivesPKCS8AndTheAuthorizedKeysLineThatSshKeygenDerives) {
  struct Case {
    KeyType type;
    std::string prefix;
  };
  for (const Case& c : {Case{"ed25519", "ssh-ed25519 "}, Case{"ecdsa", "ecdsa-sha2-nistp256 "},
                        Case{"rsa", "ssh-rsa "}}) {
    SCOPED_TRACE(std::string(c.type));
    auto pem = GeneratePrivateKey(c.type);
    ASSERT_TRUE(pem) << pem.error().Message();
    EXPECT_TRUE(pem->starts_with("-----BEGIN PRIVATE KEY-----\n")) << *pem;
    EXPECT_TRUE(pem->ends_with("-----END PRIVATE KEY-----\n")) << *pem;

    auto pub = GeneratePublicKey(*pem);
    ASSERT_TRUE(pub) << pub.error().Message();
    EXPECT_TRUE(pub->starts_with(c.prefix)) << *pub;
    EXPECT_EQ(pub->find('\n'), std::string::npos);

    // openssh-client comes with the test peer openssh-server; its
    // ssh-keygen reads PKCS#8 blocks except Ed25519 ones, whose line is
    // built here from the raw key instead.
    EXPECT_EQ(c.type == "ed25519" ? ed25519Line(*pem) : sshKeygenPublic(*pem), *pub);

    // Every call makes a new key.
    auto again = GeneratePrivateKey(c.type);
    ASSERT_TRUE(again);
    EXPECT_NE(*again, *pem);
  }
}

TEST(KeygenTest, RefusesUnknownTypesAndKeysThatDoNotParse) {
  auto dsa = GeneratePrivateKey("dsa");
  ASSERT_FALSE(dsa);
  EXPECT_EQ(dsa.error().Message(), "unsupported key type dsa");

  for (std::string_view bad : {"", "not a key", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"}) {
    EXPECT_FALSE(GeneratePublicKey(bad)) << bad;
  }
  EXPECT_FALSE(EncodePrivateKeyToPEM(nullptr));
}

}  // namespace
}  // namespace vl::shell
