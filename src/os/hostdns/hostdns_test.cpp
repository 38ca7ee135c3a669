#include "os/hostdns/hostdns.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "os/hostdns/fake_resolved.h"

namespace vl::hostdns {
namespace {

// Must match the first line RenderResolvConf writes byte for byte, since each expected text is
// this line followed by the case's own.
constexpr const char* kHeader = "# Written by the Veltrana agent, which puts the original back when it stops.\n";

TEST(RenderResolvConf, PutsOurServerFirstAndOurSearchDomainsInFront) {
  const IPAddr ours = IPAddr::V4(100, 127, 255, 254);
  struct Case {
    const char* name;
    std::string original;
    std::vector<std::string> search;
    std::string want;
  };
  // The expected texts show the regrouping: name servers first, then one search line, then
  // whatever else the original held. In the second case "# dhcp" therefore moves from the top to
  // below the search line.
  const Case cases[] = {
      {"empty file", "", {}, "nameserver 100.127.255.254\n"},
      {"servers, options and comments kept",
       "# dhcp\nnameserver 10.0.0.1\noptions edns0\nnameserver 10.0.0.2\n",
       {"corp.example"},
       "nameserver 100.127.255.254\nnameserver 10.0.0.1\nnameserver 10.0.0.2\nsearch corp.example\n# dhcp\n"
       "options edns0\n"},
      {"the last search line counts, duplicates dropped",
       "search old.example\nnameserver 10.0.0.1\ndomain lan\tcorp.example\n",
       {"corp.example", "b.example"},
       "nameserver 100.127.255.254\nnameserver 10.0.0.1\nsearch corp.example b.example lan\n"},
      {"our own server is not listed twice", "nameserver 100.127.255.254\nnameserver 10.0.0.1\n", {},
       "nameserver 100.127.255.254\nnameserver 10.0.0.1\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RenderResolvConf(c.original, ours, c.search), kHeader + c.want) << c.name;
  }
}

class ResolvConfFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vl-hostdns-XXXXXX").string();
    // mkdtemp writes the unique letters into the string it is given, so the template must be
    // writable and dir_ is taken from it only afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/resolv.conf";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // The stream is a temporary that closes at the end of the statement, so the content is in the
  // file before the next call reads it.
  void put(const std::string& s) { std::ofstream(path_) << s; }

  std::string dir_, path_;
};

TEST_F(ResolvConfFile, ReplacesOnlyWhatItExpects) {
  // The mode set next, 0640, differs from the 0644 a new file gets, so the check below can tell a
  // kept mode from the default.
  put("nameserver 10.0.0.1\n");
  ::chmod(path_.c_str(), 0640);
  ASSERT_TRUE(ReplaceResolvConf(path_, "nameserver 10.0.0.1\n", "ours\n").has_value());
  EXPECT_EQ(ReadResolvConf(path_).value(), "ours\n");
  struct stat st{};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u) << "the file keeps its mode";

  // Another program rewrote it: we leave it as it is.
  put("nameserver 10.9.9.9\n");
  auto r = ReplaceResolvConf(path_, "ours\n", "nameserver 10.0.0.1\n");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), kErrChangedUnderUs));
  EXPECT_EQ(ReadResolvConf(path_).value(), "nameserver 10.9.9.9\n");

  // No file expected, none there: created; then removed again.
  std::filesystem::remove(path_);
  ASSERT_TRUE(ReplaceResolvConf(path_, std::nullopt, "ours\n").has_value());
  EXPECT_EQ(ReadResolvConf(path_).value(), "ours\n");
  ASSERT_TRUE(ReplaceResolvConf(path_, "ours\n", std::nullopt).has_value());
  EXPECT_EQ(ReadResolvConf(path_).value(), std::nullopt);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 0) << "no temporary file is left";
}

// Several agents (or two writes of one) replacing the file at once: each
// write either lands whole or finds the file changed under it; none fails
// on another writer's temporary file, and none is left behind.
TEST_F(ResolvConfFile, WritersAtOnceEachLandWholeOrSeeTheChange) {
  constexpr int kWriters = 4, kWrites = 150;
  std::vector<std::string> versions;
  for (int w = 0; w < kWriters; ++w) {
    // Each version is 20001 bytes, more than one 4096-byte read of ReadResolvConf takes in, and
    // holds a single letter, so a mixture of two versions would match none of them.
    std::string& v = versions.emplace_back(20000, static_cast<char>('a' + w));
    v.push_back('\n');
  }
  put(versions[0]);
  // One list per writer, so the threads need no lock; the lists are read after the jthreads have
  // joined at the end of the block.
  std::vector<std::vector<std::string>> failures(kWriters);
  {
    std::vector<std::jthread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&, w] {
        for (int i = 0; i < kWrites; ++i) {
          auto& failed = failures[static_cast<size_t>(w)];
          auto seen = ReadResolvConf(path_);
          if (!seen) {
            failed.push_back(seen.error().Message());
            continue;
          }
          auto r = ReplaceResolvConf(path_, *seen, versions[static_cast<size_t>(w)]);
          if (!r && !Is(r.error(), kErrChangedUnderUs)) failed.push_back(r.error().Message());
        }
      });
    }
  }
  for (int w = 0; w < kWriters; ++w) EXPECT_EQ(failures[static_cast<size_t>(w)], std::vector<std::string>()) << w;
  auto final = ReadResolvConf(path_);
  ASSERT_TRUE(final.has_value() && final->has_value());
  EXPECT_EQ(std::set<std::string>(versions.begin(), versions.end()).count(**final), 1u) << "one complete version";
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 1) << "no temporary file is left";
}

TEST_F(ResolvConfFile, RefusesAnOversizedFile) {
  // 70000 bytes is over the limit of 64 * 1024 = 65536.
  put(std::string(70000, '#'));
  EXPECT_FALSE(ReadResolvConf(path_).has_value());
}

TEST_F(ResolvConfFile, TellsResolvedsStubApart) {
  // The path lies in the temporary folder, not in resolved's run folder, so the name server line
  // alone decides here.
  put("nameserver 127.0.0.53\noptions edns0 trust-ad\n");
  EXPECT_TRUE(ResolvConfUsesResolved(path_));
  put("nameserver 10.0.0.1\n");
  EXPECT_FALSE(ResolvConfUsesResolved(path_));
}

TEST_F(ResolvConfFile, ResolvedCallsReachTheStandIn) {
  auto fake = FakeResolved::Start(dir_);
  ASSERT_TRUE(fake.has_value()) << fake.error().Message();
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", (*fake)->BusAddress().c_str(), 1);
  EXPECT_TRUE(ResolvedRunning());

  LinkSettings s;
  s.servers = {IPAddr::V4(100, 127, 255, 254), IPAddr::Parse("fd00::53").value()};
  s.domains = {{"corp.example", false}, {"10.in-addr.arpa", true}, {".", true}};
  s.defaultRoute = true;
  ASSERT_TRUE(SetLink(7, s).has_value());
  auto links = (*fake)->Links();
  ASSERT_EQ(links.count(7), 1u);
  EXPECT_EQ(links[7].servers, s.servers);
  EXPECT_EQ(links[7].domains, s.domains);
  EXPECT_TRUE(links[7].defaultRoute);

  ASSERT_TRUE(FlushCaches().has_value());
  ASSERT_TRUE(RevertLink(7).has_value());
  EXPECT_EQ((*fake)->Links().count(7), 0u);
  EXPECT_EQ((*fake)->Reverts(), 1);
  EXPECT_EQ((*fake)->Flushes(), 1);

  fake->reset();
  EXPECT_FALSE(ResolvedRunning());
  EXPECT_FALSE(RevertLink(7).has_value());
  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

}  // namespace
}  // namespace vl::hostdns
