// The accept loop on its own thread: each caller's credentials are recorded
// under the descriptor handed on, and Stop ends the loop.
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <vector>

#include "os/localapi/localapi.h"

namespace vl::localapi {
namespace {

using namespace std::chrono_literals;

TEST(AcceptLoop, RecordsCallersAndStops) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vl-accept-XXXXXX").string();
  const std::string dir = mkdtemp(tmpl.data());
  const std::string path = dir + "/agent.sock";
  auto listener = ListenUnix(path);
  ASSERT_TRUE(listener.has_value()) << listener.error().Message();

  auto peers = std::make_shared<PeerTable>();
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Fd> served;
  {
    AcceptLoop loop(Context::Background(), std::move(*listener), peers, [&](int fd) {
      std::lock_guard lk(mu);
      served.emplace_back(fd);
      cv.notify_all();
    });
    std::vector<Fd> clients;
    for (int i = 0; i < 3; ++i) {
      auto c = ConnectUnix(Context::Background(), path);
      ASSERT_TRUE(c.has_value()) << c.error().Message();
      clients.push_back(std::move(*c));
    }
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 5s, [&] { return served.size() == 3; }));
    for (const Fd& fd : served) {
      auto cred = peers->Find("fd:" + std::to_string(fd.Get()));
      ASSERT_TRUE(cred.has_value());
      EXPECT_EQ(cred->uid, geteuid());
      EXPECT_EQ(cred->pid, getpid());
    }
    EXPECT_FALSE(peers->Find("fd:x").has_value());
    EXPECT_FALSE(peers->Find("ipv4:127.0.0.1:1").has_value());
  }
  // The loop has stopped and closed its listener: nobody accepts any more.
  auto late = ConnectUnix(Context::Background(), path);
  EXPECT_FALSE(late.has_value());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vl::localapi
