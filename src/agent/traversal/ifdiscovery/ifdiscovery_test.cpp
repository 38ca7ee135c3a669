/*
 * Exercises the interface filter, the WireGuard lookup, the cached network view and its sockets
 * against stubs, a fake clock and real kernel sockets. The filter and cache tests inject their own
 * lookup, lister or clock, so results do not depend on the machine's interfaces. The socket tests
 * use loopback with ports the kernel picks and read the chosen address back before sending.
 * Receivers run on a strand, apart from the test thread.
 */
#include "agent/traversal/ifdiscovery/ifdiscovery.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <future>

#include "platform/core/fd.h"

namespace vl::traversal::ifdiscovery {
namespace {

using namespace std::chrono_literals;

// Leaves the loopback flag unset, so a "lo" built here can only be dropped by its name.
ice::Interface Iface(int index, std::string name, const char* addr = "192.0.2.1") {
  ice::Interface i;
  i.index = index;
  i.name = std::move(name);
  i.up = true;
  i.addrs.emplace_back(*IPAddr::Parse(addr), 24);
  return i;
}

TEST(InterfaceFilter, Rules) {
  auto wg = [](std::string_view name) -> Result<bool> { return name == "wg0" || name == "vl0"; };
  struct Case {
    std::vector<std::string> deny;
    const char* name;
    bool keep;
  };
  // Deny entries are prefixes of the name, not the reverse: "up0x" does not drop "up0", while an
  // empty entry starts every name and drops it. "Lo1" stays because the "lo" rule is
  // case-sensitive.
  for (const Case& c : {
           Case{{}, "eth0", true},
           Case{{}, "lo", false},
           Case{{}, "lo0", false},
           Case{{}, "Lo1", true},
           Case{{}, "wg0", false},
           Case{{}, "vl0", false},
           Case{{"docker", "veth"}, "docker0", false},
           Case{{"docker", "veth"}, "veth1234", false},
           Case{{"docker", "veth"}, "up0", true},
           Case{{"up0x"}, "up0", true},
           Case{{""}, "up0", false},
       }) {
    EXPECT_EQ(InterfaceFilter(c.deny, wg)(c.name), c.keep) << c.name;
  }
  // Without a reachable WireGuard control every name that passes the name rules stays.
  auto unavailable = [](std::string_view) -> Result<bool> { return Fail("no control"); };
  EXPECT_TRUE(InterfaceFilter({}, unavailable)("wg0"));
}

TEST(InterfaceFilter, ConfigurationSocketMarksAWireGuardDevice) {
  // The process id keeps parallel runs from sharing a directory.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("vl-ifdiscovery-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  Fd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  const std::string path = (dir / "wgtest0.sock").string();
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::bind(sock.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  // Nobody accepts here: a Unix stream connect completes once it is queued. The backlog must hold
  // the two lookups of "wgtest0" below.
  ASSERT_EQ(::listen(sock.Get(), 4), 0);

  // The sysfs path does not exist, so only the socket can mark a device; the readable socket
  // directory keeps the control available.
  auto lookup = UAPILookup(dir.string(), (dir / "no-sysfs").string());
  EXPECT_TRUE(*lookup("wgtest0"));
  EXPECT_FALSE(*lookup("up0"));
  auto filter = InterfaceFilter({}, lookup);
  EXPECT_FALSE(filter("wgtest0"));
  EXPECT_TRUE(filter("up0"));
  // Tests the Result itself, not its value: with neither place readable the lookup must return an
  // error, unlike the plain false for "up0" above.
  EXPECT_FALSE(UAPILookup((dir / "none").string(), (dir / "none2").string())("wgtest0"));

  // A device whose owner does not accept (its queue full) still counts, and
  // the lookup does not wait for it: it runs on threads shared with the owner.
  Fd busy(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const std::string busyPath = (dir / "wgbusy0.sock").string();
  // Reuses the address; the + 1 copies the terminating NUL, which ends the new path.
  std::memcpy(sa.sun_path, busyPath.c_str(), busyPath.size() + 1);
  ASSERT_EQ(::bind(busy.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  ASSERT_EQ(::listen(busy.Get(), 0), 0);
  std::vector<Fd> queued;
  // Even a backlog of 0 can admit a connection, so the queue is filled until a non-blocking
  // connect reports EAGAIN. The cap of 64 stops the loop if that never happens.
  for (;;) {
    Fd c(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (::connect(c.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
      ASSERT_EQ(errno, EAGAIN);
      break;
    }
    queued.push_back(std::move(c));
    ASSERT_LT(queued.size(), 64u);
  }
  // Runs on another thread so that a lookup that hangs can be timed out. The future's destructor
  // waits for that thread, so the failure path must unblock the connect before returning.
  auto answer = std::async(std::launch::async, [&] { return lookup("wgbusy0"); });
  if (answer.wait_for(10s) != std::future_status::ready) {
    busy.Reset();  // lets the waiting connect fail, so the test ends
    FAIL() << "the lookup waits for a listener that does not accept";
  }
  auto found = answer.get();
  ASSERT_TRUE(found);
  EXPECT_TRUE(*found);

  busy.Reset();
  sock.Reset();
  std::filesystem::remove_all(dir);
}

TEST(Net, CachesTheListingFor30Seconds) {
  FakeClock clock;
  int listings = 0;
  std::vector<ice::Interface> host = {Iface(1, "lo", "127.0.0.1"), Iface(2, "eth0"), Iface(3, "wg0")};
  bool broken = false;
  Net::Options opts;
  opts.clock = &clock;
  opts.wireGuard = [](std::string_view name) -> Result<bool> { return name == "wg0"; };
  // Captures by reference, so later changes to `host` and `broken` reach the lister the view
  // holds.
  opts.lister = [&]() -> Result<std::vector<ice::Interface>> {
    ++listings;
    if (broken) return Fail("netlink is down");
    return host;
  };
  auto made = Net::New({}, opts);
  ASSERT_FALSE(made.err);
  EXPECT_EQ(listings, 1);

  auto first = made.net->Interfaces();
  auto second = made.net->Interfaces();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(listings, 1);
  // Of the three interfaces, "lo" falls to the name rule and "wg0" to the lookup.
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ((*first)[0].name, "eth0");
  (*first)[0].name = "changed";  // a copy
  EXPECT_EQ((*second)[0].name, "eth0");

  host.push_back(Iface(4, "eth1"));
  // The host already has "eth1", but lookups by name or index read only the cache.
  EXPECT_TRUE(Is(made.net->InterfaceByName("eth1").error(), ErrInterfaceNotFound));
  EXPECT_EQ(made.net->InterfaceByIndex(4).error().Message(), "interface not found: index=4");
  EXPECT_EQ(made.net->InterfaceByName("eth1").error().Message(), "interface not found: eth1");
  clock.Advance(29s);
  EXPECT_EQ(made.net->Interfaces()->size(), 1u);
  // Now exactly 30 s since the listing, which no longer counts as under 30 s; at 29 s the cache
  // still answered.
  clock.Advance(1s);
  EXPECT_EQ(made.net->Interfaces()->size(), 2u);
  EXPECT_EQ(listings, 2);
  EXPECT_EQ(made.net->InterfaceByName("eth1")->index, 4);

  // A failed listing keeps the old cache and is tried again next time.
  broken = true;
  clock.Advance(30s);
  auto failed = made.net->Interfaces();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "update interfaces: netlink is down");
  EXPECT_EQ(made.net->InterfaceByName("eth1")->index, 4);
  broken = false;
  // The clock has not moved: the failure did not renew the cache's age, so this call lists again.
  // The count is 1 at creation, 1 at 30 s, 1 failed and 1 here.
  EXPECT_TRUE(made.net->Interfaces());
  EXPECT_EQ(listings, 4);
}

TEST(Net, UsableWhenTheFirstListingFails) {
  Net::Options opts;
  opts.lister = []() -> Result<std::vector<ice::Interface>> { return Fail("no interfaces today"); };
  auto made = Net::New({}, opts);
  ASSERT_TRUE(made.err);
  ASSERT_TRUE(made.net);
  // With no successful listing to serve, the view asks the lister again and passes on its error,
  // not an empty list.
  EXPECT_FALSE(made.net->Interfaces());
}

TEST(Net, HostInterfacesIncludeLoopback) {
  auto list = HostInterfaces();
  ASSERT_TRUE(list) << list.error().Message();
  auto lo = std::find_if(list->begin(), list->end(), [](const ice::Interface& i) { return i.loopback; });
  ASSERT_NE(lo, list->end());
  EXPECT_TRUE(std::any_of(lo->addrs.begin(), lo->addrs.end(), [](const Prefix& p) { return p.Addr().IsLoopback(); }));
}

TEST(Net, SocketsDeliverDatagramsToTheirReceiver) {
  auto made = Net::NewUnfiltered();
  auto a = made.net->ListenUDP(*AddrPort::Parse("127.0.0.1:0"));
  auto b = made.net->ListenUDP(*AddrPort::Parse("127.0.0.1:0"));
  ASSERT_TRUE(a && b);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<uint8_t> got;
  AddrPort from;
  Strand strand;
  (*b)->Start(strand, [&](std::span<const uint8_t> p, const AddrPort& f) {
    EXPECT_TRUE(strand.RunningInThisThread());
    std::lock_guard l(mu);
    got.assign(p.begin(), p.end());
    from = f;
    cv.notify_all();
  });
  const std::vector<uint8_t> msg = {1, 2, 3};
  ASSERT_TRUE((*a)->WriteTo(msg, (*b)->LocalAddr()));
  {
    std::unique_lock l(mu);
    // The predicate also covers a datagram that arrived before the wait began.
    ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return !got.empty(); }));
  }
  EXPECT_EQ(got, msg);
  EXPECT_EQ(from, (*a)->LocalAddr());
  // Taken before the close, for the write that must fail afterwards.
  const AddrPort to = (*b)->LocalAddr();
  (*b)->Close();
  (*a)->Close();
  EXPECT_FALSE((*a)->WriteTo(msg, to));
}

// A TURN server that accepts the stream and never reads: writes still return
// at once, and once the kernel's buffers and the bounded backlog are full
// they are refused instead of waiting.
TEST(Net, StreamToAStalledServerNeverBlocksTheWriter) {
  Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(listener);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::bind(listener.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(listener.Get(), 1), 0);
  // Port 0 was bound, so the real port has to be read back for the dial.
  ASSERT_EQ(::getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&sa), &len), 0);
  auto made = Net::NewUnfiltered();
  auto s = made.net->DialTCP(Context::Background(), AddrPort(IPAddr::V4(127, 0, 0, 1), ntohs(sa.sin_port)));
  ASSERT_TRUE(s) << s.error().Message();
  // Held open but never read, so the kernel's buffers fill up.
  Fd accepted(::accept(listener.Get(), nullptr, nullptr));
  ASSERT_TRUE(accepted);
  Strand strand;
  (*s)->Start(strand, [](std::span<const uint8_t>, const AddrPort&) {});
  const std::vector<uint8_t> frame(16 * 1024, 0x42);
  int sent = 0;
  bool refused = false;
  // The cap of 10000 frames of 16 KiB, about 156 MiB, ends the loop if no write is ever refused.
  for (int i = 0; i < 10000 && !refused; ++i) {
    if ((*s)->WriteTo(frame, {})) {
      ++sent;
    } else {
      refused = true;
    }
  }
  EXPECT_TRUE(refused);
  EXPECT_GT(sent, 16);  // the backlog alone holds 16 frames
  (*s)->Close();
}

}  // namespace
}  // namespace vl::traversal::ifdiscovery
