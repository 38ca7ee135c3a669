// The accept loop on the process poller: each caller's credentials are
// recorded under the descriptor handed on, a full descriptor table or a
// greedy user does not end the loop, no thread is started for it, and Stop
// ends it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "os/localapi/localapi.h"
#include "platform/core/executor.h"
#include "platform/core/poller.h"
#include "platform/core/testing/threads.h"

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

// A listener in a temporary folder and the descriptors the loop handed on.
class Served {
 public:
  Served() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vl-accept-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
    path_ = dir_ + "/agent.sock";
  }
  ~Served() { std::filesystem::remove_all(dir_); }
  const std::string& Path() const { return path_; }
  AcceptLoop::ServeFunc Func() {
    return [this](int fd) {
      std::lock_guard lk(mu_);
      fds_.emplace_back(fd);
      cv_.notify_all();
    };
  }
  bool AwaitCount(size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 20s, [&] { return fds_.size() >= n; });
  }
  size_t Count() {
    std::lock_guard lk(mu_);
    return fds_.size();
  }
  // Closes the server's end of the first connection still held.
  void CloseFirst() {
    std::lock_guard lk(mu_);
    for (Fd& fd : fds_) {
      if (fd) {
        fd.Reset();
        return;
      }
    }
  }

 private:
  std::string dir_, path_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Fd> fds_;
};

// The server closed this client's connection (it reads end of file).
bool ClosedByServer(const Fd& client) {
  pollfd p{client.Get(), POLLIN, 0};
  if (::poll(&p, 1, 20000) != 1) return false;
  char c;
  return ::read(client.Get(), &c, 1) == 0;
}

TEST(AcceptLoop, KeepsAcceptingAfterTheDescriptorTableWasFull) {
#ifdef __SANITIZE_ADDRESS__
  // The undefined-behaviour checker opens a pipe to check each virtual call
  // it has not seen before, and reports a false fault when the table is
  // full. This case runs in the plain and the thread-checker builds.
  GTEST_SKIP() << "needs free descriptors under the address and undefined-behaviour checkers";
#endif
  // The process poller is made before the table fills, as the agent makes it
  // at its start: the loop may put its listener under watch only after that.
  (void)Poller::Shared();
  Served served;
  auto listener = ListenUnix(served.Path());
  ASSERT_TRUE(listener.has_value()) << listener.error().Message();
  FakeClock clock;
  AcceptLimits limits;
  limits.clock = &clock;
  AcceptLoop loop(Context::Background(), std::move(*listener), std::make_shared<PeerTable>(), served.Func(), limits);

  // Lower the limit to a few numbers above those in use and take them all,
  // leaving one for the client: the loop's accept finds the table full.
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  Fd probe(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(probe.Valid());
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(probe.Get()) + 8;
  probe.Reset();
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<Fd> fillers;
  for (;;) {
    Fd f(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!f) break;
    fillers.push_back(std::move(f));
  }
  ASSERT_EQ(errno, EMFILE);
  ASSERT_FALSE(fillers.empty());
  fillers.pop_back();
  auto first = ConnectUnix(Context::Background(), served.Path());
  const bool paused = clock.AwaitPending(1);  // the loop rests after the failed accept
  fillers.clear();
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  ASSERT_TRUE(paused);
  EXPECT_EQ(served.Count(), 0u);

  clock.Advance(100ms);
  ASSERT_TRUE(served.AwaitCount(1));
  auto second = ConnectUnix(Context::Background(), served.Path());
  ASSERT_TRUE(second.has_value()) << second.error().Message();
  EXPECT_TRUE(served.AwaitCount(2));
}

TEST(AcceptLoop, CapsOpenConnectionsPerUser) {
  Served served;
  auto listener = ListenUnix(served.Path());
  ASSERT_TRUE(listener.has_value()) << listener.error().Message();
  auto peers = std::make_shared<PeerTable>();
  AcceptLimits limits;
  limits.perUid = 2;
  AcceptLoop loop(Context::Background(), std::move(*listener), peers, served.Func(), limits);

  std::vector<Fd> clients;
  for (int i = 0; i < 2; ++i) {
    auto c = ConnectUnix(Context::Background(), served.Path());
    ASSERT_TRUE(c.has_value()) << c.error().Message();
    clients.push_back(std::move(*c));
  }
  ASSERT_TRUE(served.AwaitCount(2));
  auto third = ConnectUnix(Context::Background(), served.Path());
  ASSERT_TRUE(third.has_value()) << third.error().Message();
  EXPECT_TRUE(ClosedByServer(*third));
  EXPECT_EQ(served.Count(), 2u);

  // Once one of the user's connections has closed, the user may connect again.
  served.CloseFirst();
  auto fourth = ConnectUnix(Context::Background(), served.Path());
  ASSERT_TRUE(fourth.has_value()) << fourth.error().Message();
  EXPECT_TRUE(served.AwaitCount(3));
  EXPECT_EQ(peers->OpenOf(geteuid()), 2u);
}

// A flood of connections from one user, many more than its cap and than a
// readiness batch: the loop serves the cap, closes the rest at once, and
// runs it all on the threads the process already has.
TEST(AcceptLoop, AFloodIsServedUpToTheCapWithoutAThreadOfItsOwn) {
  Served served;
  auto listener = ListenUnix(served.Path());
  ASSERT_TRUE(listener.has_value()) << listener.error().Message();
  (void)Poller::Shared();
  (void)WorkerPool::Shared();
  (void)SystemClock::Get().AfterFunc(0s, [] {});
  // Counted, not named: the shared threads may not have named themselves yet.
  const size_t before = ThreadNamesBesidesThePools().size();
  auto peers = std::make_shared<PeerTable>();
  AcceptLimits limits;
  limits.perUid = 5;
  AcceptLoop loop(Context::Background(), std::move(*listener), peers, served.Func(), limits);

  constexpr int kFlood = 150;
  std::vector<Fd> clients;
  for (int i = 0; i < kFlood; ++i) {
    auto c = ConnectUnix(Context::Background(), served.Path());
    ASSERT_TRUE(c.has_value()) << c.error().Message();
    clients.push_back(std::move(*c));
  }
  // Accepted in the order they came: the first ones are served and stay
  // open, every later one is closed by the loop.
  ASSERT_TRUE(served.AwaitCount(limits.perUid));
  for (size_t i = limits.perUid; i < clients.size(); ++i) EXPECT_TRUE(ClosedByServer(clients[i])) << i;
  for (size_t i = 0; i < limits.perUid; ++i) {
    pollfd p{clients[i].Get(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0) << i;
  }
  EXPECT_EQ(served.Count(), limits.perUid);
  EXPECT_EQ(peers->OpenOf(geteuid()), limits.perUid);
  EXPECT_EQ(ThreadNamesBesidesThePools().size(), before)
      << fmt::format("{}", fmt::join(ThreadNamesBesidesThePools(), ", "));
}

TEST(PeerTable, ReusedNumberDoesNotInheritTheClosedConnectionsCaller) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  Fd a(sv[0]), b(sv[1]);
  const int num = a.Get();
  const std::string peer = "fd:" + std::to_string(num);
  PeerTable table;
  table.Put(num, PeerCred{4242, 1001, 1001});
  ASSERT_TRUE(table.Find(peer).has_value());
  EXPECT_EQ(table.Find(peer)->uid, 1001u);

  // The connection closes and another socket takes its number.
  a.Reset();
  int again[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, again), 0);
  Fd c(again[0]), d(again[1]);
  Fd reused;
  if (c.Get() != num) {
    ASSERT_EQ(::dup3(c.Get(), num, O_CLOEXEC), num);
    reused = Fd(num);
  }
  EXPECT_FALSE(table.Find(peer).has_value());
  EXPECT_EQ(table.Size(), 0u);

  // Its own caller, once recorded, is found under the same number.
  table.Put(num, PeerCred{4343, 1002, 1002});
  ASSERT_TRUE(table.Find(peer).has_value());
  EXPECT_EQ(table.Find(peer)->uid, 1002u);
}

}  // namespace
}  // namespace vl::localapi
