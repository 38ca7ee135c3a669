// Two stack interfaces joined back to back in this process, the SOCKS5
// listener dialing from one into the other, and a client on loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "agent/netstack/netstack.h"
#include "platform/core/byteorder.h"
#include "platform/core/fd.h"
#include "platform/core/rand.h"
#include "platform/core/thread.h"
#include "platform/logging/logging.h"

namespace vl::netstack {
namespace {

using namespace std::chrono_literals;

// Joins two interfaces of this process's stack as a tunnel would. Each
// side reaches the other under an alias address (10.98.0.x for 10.99.0.x):
// both interfaces share one stack, which would otherwise answer the far
// side's address on its own interface. Packets to any other address are
// dropped, as allowed addresses would drop them. With `dropEvery`, every
// dropEvery-th packet of a_'s is lost on the way.
class Wire {
 public:
  Wire(Stack& a, Stack& b, size_t dropEvery = 0) : a_(a), b_(b), dropEvery_(dropEvery) {
    pumps_[0] = Thread("test-pump-a", Context::Background(), [this](const Context&) { pump(a_); });
    pumps_[1] = Thread("test-pump-b", Context::Background(), [this](const Context&) { pump(b_); });
  }

 private:
  static void put16(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
  }
  static uint32_t sum(const uint8_t* p, size_t n, uint32_t acc = 0) {
    for (size_t i = 0; i + 1 < n; i += 2) acc += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
    if (n % 2) acc += static_cast<uint32_t>(p[n - 1] << 8);
    return acc;
  }
  static uint16_t fold(uint32_t acc) {
    while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
    return static_cast<uint16_t>(~acc);
  }
  // New addresses, then the header and TCP or UDP checksums made afresh.
  static void rewrite(uint8_t* p, size_t len, const std::array<uint8_t, 4>& src, const std::array<uint8_t, 4>& dst) {
    std::memcpy(p + 12, src.data(), 4);
    std::memcpy(p + 16, dst.data(), 4);
    size_t ihl = (p[0] & 0xf) * 4u;
    put16(p + 10, 0);
    put16(p + 10, fold(sum(p, ihl)));
    size_t off = p[9] == 6 ? 16 : p[9] == 17 ? 6 : 0;
    if (off == 0 || len < ihl + off + 2) return;
    uint8_t* seg = p + ihl;
    size_t segLen = len - ihl;
    put16(seg + off, 0);
    uint32_t acc = sum(p + 12, 8);
    acc += p[9];
    acc += static_cast<uint32_t>(segLen);
    put16(seg + off, fold(sum(seg, segLen, acc)));
  }
  void pump(Stack& from) {
    std::vector<std::vector<uint8_t>> store(32, std::vector<uint8_t>(2048));
    std::vector<std::span<uint8_t>> bufs(store.begin(), store.end());
    std::vector<size_t> sizes(32);
    const std::array<uint8_t, 4> aliasA = {10, 98, 0, 1}, aliasB = {10, 98, 0, 2};
    for (;;) {
      auto r = from.Device().Read(bufs, sizes, 16);
      if (!r) return;
      std::vector<std::span<uint8_t>> toA, toB;
      for (size_t i = 0; i < *r; ++i) {
        uint8_t* pkt = bufs[i].data() + 16;
        if (sizes[i] < 20) continue;
        if (&from == &a_ && dropEvery_ != 0 && ++sent_ % dropEvery_ == 0) continue;
        std::array<uint8_t, 4> dst;
        std::memcpy(dst.data(), pkt + 16, 4);
        auto srcAlias = &from == &a_ ? aliasA : aliasB;
        if (dst == aliasA) {
          rewrite(pkt, sizes[i], srcAlias, a_.Address().Bytes4());
          toA.push_back(bufs[i].first(16 + sizes[i]));
        } else if (dst == aliasB) {
          rewrite(pkt, sizes[i], srcAlias, b_.Address().Bytes4());
          toB.push_back(bufs[i].first(16 + sizes[i]));
        }
      }
      if (!toA.empty()) a_.Device().Write(toA, 16);
      if (!toB.empty()) b_.Device().Write(toB, 16);
    }
  }
  Stack& a_;
  Stack& b_;
  const size_t dropEvery_;
  size_t sent_ = 0;  // a_'s packets, its pump's only
  Thread pumps_[2];
};

// Echoes every byte on the loop; ends its side when the peer ends its own.
class Echo {
 public:
  explicit Echo(std::unique_ptr<TcpConn> c) : conn_(std::move(c)) {
    conn_->SetHandlers({.readable = [this] { pump(); }, .writable = [this] { pump(); }, .failed = [](const Error&) {}});
  }
  void pump() {
    for (;;) {
      if (off_ < len_) {
        off_ += conn_->Write(std::span(buf_).subspan(off_, len_ - off_));
        if (off_ < len_) return;
      }
      len_ = conn_->Read(buf_);
      off_ = 0;
      if (len_ == 0) {
        if (conn_->Eof() && !closed_) {
          closed_ = true;
          conn_->CloseWrite();
        }
        return;
      }
    }
  }

 private:
  std::unique_ptr<TcpConn> conn_;
  std::array<uint8_t, 8192> buf_{};
  size_t off_ = 0, len_ = 0;
  bool closed_ = false;
};

class NetstackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StackOptions so;
    so.dialTimeout = 500ms;
    so.unreadBudget = unreadBudget_;
    so.sendBudget = sendBudget_;
    a_ = std::move(*Stack::Create(*Prefix::Parse("10.99.0.1/24"), 1280, so));
    b_ = std::move(*Stack::Create(*Prefix::Parse("10.99.0.2/24"), 1280, so));
    wire_ = std::make_unique<Wire>(*a_, *b_, dropEvery_);
    Loop::Get().RunSync([&] {
      auto l = b_->ListenTCP(7, [this](std::unique_ptr<TcpConn> c) { echoes_.push_back(std::make_unique<Echo>(std::move(c))); });
      ASSERT_TRUE(l.has_value()) << l.error().Message();
      listener_ = std::move(*l);
    });
    proxy_ = serve(std::make_shared<NSDialer>(*a_), Options());
    ASSERT_TRUE(proxy_);
    port_ = proxy_->ListenAddr()->Port();
  }
  // The fixture's options: a short handshake limit and names from a table.
  static ProxyOptions Options() {
    ProxyOptions po;
    po.handshakeTimeout = 300ms;
    po.resolve = [](const Context&, std::string_view host) -> Result<std::vector<IPAddr>> {
      if (host == "echo.test") return std::vector<IPAddr>{*IPAddr::Parse("2001:db8::2"), IPAddr::V4(10, 98, 0, 2)};
      if (host == "v6only.test") return std::vector<IPAddr>{*IPAddr::Parse("2001:db8::2")};
      return Fail(fmt::format("lookup {}: no such host", host));
    };
    return po;
  }
  static std::unique_ptr<Proxy> serve(std::shared_ptr<ProxyDialer> dialer, ProxyOptions po) {
    auto p = NewSocks5(std::move(dialer), po);
    if (!p) return nullptr;
    auto r = (*p)->ListenAndServe("127.0.0.1:0");
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    return r ? std::move(*p) : nullptr;
  }
  void TearDown() override {
    if (proxy_) (void)proxy_->Close();
    Loop::Get().RunSync([&] {
      listener_.reset();
      echoes_.clear();
    });
    a_->Close();
    b_->Close();
    wire_.reset();
  }

  Fd connectClient() { return connectClient(port_); }
  static Fd connectClient(uint16_t port) {
    Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // A watchdog for a server that never answers or closes, far beyond
    // the fixture's handshake and dial limits even on a loaded machine.
    timeval tv{60, 0};
    setsockopt(fd.Get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd.Get(), reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
    return fd;
  }
  static void sendAll(int fd, std::span<const uint8_t> data) {
    while (!data.empty()) {
      ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      ASSERT_GT(n, 0) << strerror(errno);
      data = data.subspan(static_cast<size_t>(n));
    }
  }
  // Everything until the server closes; `eof` says whether it did within
  // the receive time-out.
  static std::vector<uint8_t> readToEnd(int fd, bool& eof, size_t limit = 1 << 26) {
    std::vector<uint8_t> out;
    uint8_t buf[65536];
    eof = false;
    while (out.size() < limit) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n == 0) {
        eof = true;
        break;
      }
      if (n < 0) {
        eof = errno == ECONNRESET;
        break;
      }
      out.insert(out.end(), buf, buf + n);
    }
    return out;
  }
  static std::vector<uint8_t> readN(int fd, size_t n) {
    std::vector<uint8_t> out(n);
    size_t got = 0;
    while (got < n) {
      ssize_t r = recv(fd, out.data() + got, n - got, 0);
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    out.resize(got);
    return out;
  }
  static std::vector<uint8_t> connectReq(std::array<uint8_t, 4> ip, uint16_t port) {
    return {5, 1, 0, 1, ip[0], ip[1], ip[2], ip[3], static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)};
  }

  // A connection from a_ to b_ with `data` to send from a_'s end.
  struct Flow {
    std::vector<uint8_t> data, got;
    std::unique_ptr<TcpConn> sender, receiver;
    size_t written = 0;
    bool done = false;
  };
  // `n` flows of `each` random bytes to a listener of b_ on `port` (kept in
  // `listener`); both ends with handlers that do nothing. Fewer when dials
  // fail or time out.
  std::vector<Flow> connectFlows(size_t n, size_t each, uint64_t seed, uint16_t port,
                                 std::unique_ptr<TcpListener>& listener) {
    struct State {
      std::mutex mu;
      std::condition_variable cv;
      std::vector<std::unique_ptr<TcpConn>> dialed, accepted;
      size_t done = 0;
    };
    auto st = std::make_shared<State>();  // the callbacks may outlive a wait that timed out
    const TcpConn::Handlers silent{.readable = [] {}, .writable = [] {}, .failed = [](const Error&) {}};
    Loop::Get().RunSync([&] {
      auto l = b_->ListenTCP(port, [st, silent](std::unique_ptr<TcpConn> c) {
        c->SetHandlers(silent);
        std::lock_guard lk(st->mu);
        st->accepted.push_back(std::move(c));
        st->cv.notify_all();
      });
      ASSERT_TRUE(l.has_value()) << l.error().Message();
      listener = std::move(*l);
      for (size_t i = 0; i < n; ++i) {
        a_->DialTCP(AddrPort(IPAddr::V4(10, 98, 0, 2), port), [st, silent](Result<std::unique_ptr<TcpConn>> r) {
          std::lock_guard lk(st->mu);
          if (r) {
            (*r)->SetHandlers(silent);
            st->dialed.push_back(std::move(*r));
          }
          ++st->done;
          st->cv.notify_all();
        });
      }
    });
    {
      std::unique_lock lk(st->mu);
      EXPECT_TRUE(st->cv.wait_for(lk, 30s, [&] { return st->done == n && st->accepted.size() == n; }));
    }
    std::vector<Flow> flows;
    Loop::Get().RunSync([&] {
      std::lock_guard lk(st->mu);
      for (auto& d : st->dialed) {
        Flow f;
        f.sender = std::move(d);
        for (auto& a : st->accepted) {
          if (a && a->RemoteAddr().Port() == f.sender->LocalAddr().Port()) f.receiver = std::move(a);
        }
        if (f.receiver) flows.push_back(std::move(f));
      }
      st->dialed.clear();
      st->accepted.clear();
    });
    Rand rnd(seed);
    for (auto& f : flows) {
      f.data.resize(each);
      for (auto& b : f.data) b = static_cast<uint8_t>(rnd.Int63n(256));
    }
    return flows;
  }

  // Loop only: writes what the sender takes now of the rest of f.data,
  // in place (WriteSpace, Commit) or copied (Write).
  static void writeSome(Flow& f, bool inPlace) {
    while (f.written < f.data.size()) {
      size_t n = 0;
      if (inPlace) {
        const std::span<uint8_t> space = f.sender->WriteSpace();
        n = std::min(space.size(), f.data.size() - f.written);
        if (n > 0) std::memcpy(space.data(), f.data.data() + f.written, n);
        f.sender->Commit(n);
      } else {
        n = f.sender->Write(std::span(f.data).subspan(f.written));
      }
      if (n == 0) break;
      f.written += n;
    }
  }
  // Loop only: a handler that reads everything f.receiver has into f.got
  // and runs `complete` once when f.data is all there and the sender's end
  // of stream too (when `eof`).
  static std::function<void()> reader(Flow& f, bool eof, std::function<void()> complete) {
    return [&f, eof, complete = std::move(complete)] {
      uint8_t buf[16384];
      for (size_t n; (n = f.receiver->Read(buf)) > 0;) f.got.insert(f.got.end(), buf, buf + n);
      if (!f.done && f.got.size() >= f.data.size() && (!eof || f.receiver->Eof())) {
        f.done = true;
        complete();
      }
    };
  }

  size_t unreadBudget_ = kUnreadBudget;
  size_t sendBudget_ = kSendBudget;
  size_t dropEvery_ = 0;
  std::unique_ptr<Stack> a_, b_;
  std::unique_ptr<Wire> wire_;
  std::unique_ptr<TcpListener> listener_;
  std::vector<std::unique_ptr<Echo>> echoes_;
  std::unique_ptr<Proxy> proxy_;
  uint16_t port_ = 0;
};

TEST_F(NetstackTest, ConnectRelaysALargeTransferByteForByte) {
  Fd fd = connectClient();
  sendAll(fd.Get(), std::vector<uint8_t>{5, 1, 0});
  EXPECT_EQ(readN(fd.Get(), 2), (std::vector<uint8_t>{5, 0}));
  sendAll(fd.Get(), connectReq({10, 98, 0, 2}, 7));
  auto reply = readN(fd.Get(), 10);
  ASSERT_EQ(reply.size(), 10u);
  EXPECT_EQ(reply[1], 0) << "reply code";
  EXPECT_EQ((std::vector<uint8_t>(reply.begin() + 4, reply.begin() + 8)), (std::vector<uint8_t>{10, 99, 0, 1}))
      << "bound address is the stack's own";

  std::vector<uint8_t> data(2 << 20);  // far beyond the windows and relay buffers
  Rand rnd(7);
  for (auto& b : data) b = static_cast<uint8_t>(rnd.Int63n(256));
  std::jthread writer([&] {
    sendAll(fd.Get(), data);
    shutdown(fd.Get(), SHUT_WR);
  });
  bool eof = false;
  auto echoed = readToEnd(fd.Get(), eof);
  writer.join();
  EXPECT_TRUE(eof) << "the echo's end of stream reaches the client";
  ASSERT_EQ(echoed.size(), data.size());
  EXPECT_TRUE(echoed == data) << "bytes differ";
  EXPECT_EQ(a_->Counters().inDrops + a_->Counters().outDrops, 0u);
}

TEST_F(NetstackTest, ProtocolCases) {
  struct Case {
    const char* name;
    std::vector<uint8_t> send;
    std::vector<uint8_t> wantReply;  // exact bytes before the server closes
  };
  const std::vector<uint8_t> ok = {5, 0};
  auto with = [&](std::vector<uint8_t> req) {
    req.insert(req.begin(), {5, 1, 0});
    return req;
  };
  auto rep = [](uint8_t code) {
    return std::vector<uint8_t>{5, 0, 5, code, 0, 1, 0, 0, 0, 0, 0, 0};
  };
  // Sized at once: g++ 12 at -O2 misreads the growth of a five-byte vector
  // as an overflow (-Warray-bounds).
  auto named = [](std::string_view host) {
    std::vector<uint8_t> req(5 + host.size() + 2);
    const uint8_t head[] = {5, 1, 0, 3, static_cast<uint8_t>(host.size())};
    std::copy(std::begin(head), std::end(head), req.begin());
    std::copy(host.begin(), host.end(), req.begin() + 5);
    req[5 + host.size()] = 0;
    req[6 + host.size()] = 7;
    return req;
  };
  std::vector<Case> cases = {
      {"greeting of version 4", {4, 1, 0, 0, 80, 10, 98, 0, 2, 0}, {}},
      {"no method without authentication", {5, 1, 2}, {5, 0xff}},
      {"BIND is not supported", with({5, 2, 0, 1, 10, 98, 0, 2, 0, 7}), rep(7)},
      {"UDP ASSOCIATE is not supported", with({5, 3, 0, 1, 10, 98, 0, 2, 0, 7}), rep(7)},
      {"unknown address type", with({5, 1, 0, 9, 10, 98, 0, 2, 0, 7}), rep(8)},
      {"IPv6 destination", with({5, 1, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 7}), rep(8)},
      {"request of version 4", with({4, 1, 0, 1, 10, 98, 0, 2, 0, 7}), rep(1)},
      {"name that does not resolve", with(named("example.invalid")), rep(4)},
      {"name with only an IPv6 address", with(named("v6only.test")), rep(4)},
      {"name with a control character", with(named("echo.test\r")), rep(4)},
      {"IPv6 literal as a name", with(named("2001:db8::2")), rep(8)},
      {"closed port answers with a reset", with({5, 1, 0, 1, 10, 98, 0, 2, 0, 9}), rep(5)},
      {"nobody at the address", with({5, 1, 0, 1, 10, 98, 0, 77, 0, 7}), rep(4)},
      {"sends nothing", {}, {}},
      {"greeting cut short", {5, 2, 0}, {}},
      {"request cut short", with({5, 1, 0, 1, 10, 98}), ok},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fd fd = connectClient();
    if (!c.send.empty()) sendAll(fd.Get(), c.send);
    bool eof = false;
    auto got = readToEnd(fd.Get(), eof);
    EXPECT_EQ(got, c.wantReply);
    EXPECT_TRUE(eof) << "the server closes the connection";
  }
  // The listener still serves after all of that.
  Fd fd = connectClient();
  sendAll(fd.Get(), with({5, 1, 0, 3, 9, '1', '0', '.', '9', '8', '.', '0', '.', '2', 0, 7}));
  auto reply = readN(fd.Get(), 12);
  ASSERT_EQ(reply.size(), 12u);
  EXPECT_EQ(reply[3], 0) << "a name that is an IPv4 literal is dialed";
  sendAll(fd.Get(), std::vector<uint8_t>{'p', 'i', 'n', 'g'});
  EXPECT_EQ(readN(fd.Get(), 4), (std::vector<uint8_t>{'p', 'i', 'n', 'g'}));

  // A name is looked up and its IPv4 address dialed.
  Fd byName = connectClient();
  sendAll(byName.Get(), with(named("echo.test")));
  reply = readN(byName.Get(), 12);
  ASSERT_EQ(reply.size(), 12u);
  EXPECT_EQ(reply[3], 0) << "echo.test is dialed at 10.98.0.2";
  sendAll(byName.Get(), std::vector<uint8_t>{'p', 'o', 'n', 'g'});
  EXPECT_EQ(readN(byName.Get(), 4), (std::vector<uint8_t>{'p', 'o', 'n', 'g'}));
}

// Holds each dial until the test lets it go on to the stack.
class HeldDialer final : public ProxyDialer {
 public:
  explicit HeldDialer(Stack& net) : inner_(net) {}
  void Dial(std::string_view network, std::string_view address, DialDone done) override {
    std::lock_guard l(mu_);
    held_.push_back({std::string(network), std::string(address), std::move(done)});
    cv_.notify_all();
  }
  bool AwaitHeld(size_t n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, 20s, [&] { return held_.size() >= n; });
  }
  // Lets every held dial go on (from any thread but the loop).
  void Release() {
    Loop::Get().RunSync([&] {
      std::vector<Held> held;
      {
        std::lock_guard l(mu_);
        held.swap(held_);
      }
      for (Held& h : held) inner_.Dial(h.network, h.address, std::move(h.done));
    });
  }

 private:
  struct Held {
    std::string network, address;
    DialDone done;
  };
  NSDialer inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Held> held_;
};

TEST_F(NetstackTest, DialOutlastingTheHandshakeLimitIsNotCut) {
  auto dialer = std::make_shared<HeldDialer>(*a_);
  auto proxy = serve(dialer, Options());
  ASSERT_TRUE(proxy);
  const uint16_t port = proxy->ListenAddr()->Port();

  Fd slow = connectClient(port);
  sendAll(slow.Get(), std::vector<uint8_t>{5, 1, 0, 5, 1, 0, 1, 10, 98, 0, 2, 0, 7});
  EXPECT_EQ(readN(slow.Get(), 2), (std::vector<uint8_t>{5, 0}));
  ASSERT_TRUE(dialer->AwaitHeld(1));
  // A later client that says nothing is dropped by its handshake limit; the
  // loop runs timers in deadline order, so the first client's limit has
  // passed too by then.
  Fd silent = connectClient(port);
  bool eof = false;
  EXPECT_TRUE(readToEnd(silent.Get(), eof).empty());
  ASSERT_TRUE(eof);

  dialer->Release();
  auto reply = readN(slow.Get(), 10);
  ASSERT_EQ(reply.size(), 10u);
  EXPECT_EQ(reply[1], 0) << "the dial went on past the handshake limit";
  sendAll(slow.Get(), std::vector<uint8_t>{'l', 'a', 't', 'e'});
  EXPECT_EQ(readN(slow.Get(), 4), (std::vector<uint8_t>{'l', 'a', 't', 'e'}));
  (void)proxy->Close();
}

TEST_F(NetstackTest, FailureLinesAreRateLimited) {
  const auto dir = std::filesystem::temp_directory_path() / ("vl-socks-log-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string logFile = (dir / "socks.log").string();
  ASSERT_TRUE(logging::InitLog("info", {logFile}));
  ProxyOptions po = Options();
  po.failureLogEvery = 1h;
  auto proxy = serve(std::make_shared<NSDialer>(*a_), po);
  ASSERT_TRUE(proxy);
  for (int i = 0; i < 5; ++i) {
    Fd fd = connectClient(proxy->ListenAddr()->Port());
    sendAll(fd.Get(), std::vector<uint8_t>{5, 1, 2});
    bool eof = false;
    EXPECT_EQ(readToEnd(fd.Get(), eof), (std::vector<uint8_t>{5, 0xff}));
  }
  (void)proxy->Close();
  ASSERT_TRUE(logging::InitLog("info", {"console"}));
  std::ifstream in(logFile);
  std::stringstream text;
  text << in.rdbuf();
  std::filesystem::remove_all(dir);
  size_t lines = 0;
  for (size_t at = text.str().find("a SOCKS5 connection failed"); at != std::string::npos;
       at = text.str().find("a SOCKS5 connection failed", at + 1))
    ++lines;
  EXPECT_EQ(lines, 1u) << text.str();
}

// CPU time the loop's thread has used.
std::chrono::microseconds loopCPU() {
  rusage ru{};
  Loop::Get().RunSync([&] { getrusage(RUSAGE_THREAD, &ru); });
  return std::chrono::seconds(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         std::chrono::microseconds(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
}

TEST_F(NetstackTest, ClientThatLeavesDuringItsDialIsForgotten) {
  // The loop rests while nothing happens.
  auto cpuBefore = loopCPU();
  std::this_thread::sleep_for(300ms);
  EXPECT_LT(loopCPU() - cpuBefore, 150ms) << "the idle loop spins";

  cpuBefore = loopCPU();
  {
    Fd fd = connectClient();
    sendAll(fd.Get(), std::vector<uint8_t>{5, 1, 0, 5, 1, 0, 1, 10, 98, 0, 77, 0, 7});
    EXPECT_EQ(readN(fd.Get(), 2), (std::vector<uint8_t>{5, 0}));
    linger lg{1, 0};  // close with a reset
    setsockopt(fd.Get(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  }  // gone while the dial waits for an answer
  auto deadline = std::chrono::steady_clock::now() + 3s;
  while (proxy_->Sessions() != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(proxy_->Sessions(), 0u);
  // The hang-up is not reported again and again while the dial waits.
  EXPECT_LT(loopCPU() - cpuBefore, 150ms);
}

TEST_F(NetstackTest, ClosedProxyServesNothing) {
  ASSERT_TRUE(proxy_->Close().has_value());
  Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port_);
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_NE(connect(fd.Get(), reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0) << "listener closed";

  // Closed before it ever listened: ListenAndServe opens nothing.
  auto p = std::move(*NewSocks5(std::make_shared<NSDialer>(*a_)));
  ASSERT_TRUE(p->Close().has_value());
  EXPECT_FALSE(p->ListenAndServe("127.0.0.1:0").has_value());
  EXPECT_FALSE(p->ListenAddr().has_value());
}

TEST_F(NetstackTest, ClosingTheStackEndsItsSessions) {
  Fd fd = connectClient();
  sendAll(fd.Get(), std::vector<uint8_t>{5, 1, 0});
  readN(fd.Get(), 2);
  sendAll(fd.Get(), connectReq({10, 98, 0, 2}, 7));
  ASSERT_EQ(readN(fd.Get(), 10).size(), 10u);
  a_->Close();
  bool eof = false;
  readToEnd(fd.Get(), eof);
  EXPECT_TRUE(eof) << "the client sees its session end";
}

TEST_F(NetstackTest, BlockingDialFromAnotherThread) {
  NSDialer dialer(*a_);
  auto conn = dialer.DialContext(Context::Background(), "tcp", "10.98.0.2:7");
  ASSERT_TRUE(conn.has_value()) << conn.error().Message();
  EXPECT_EQ((*conn)->RemoteAddr().String(), "10.98.0.2:7");
  std::vector<uint8_t> data(1 << 20);
  Rand rnd(3);
  for (auto& b : data) b = static_cast<uint8_t>(rnd.Int63n(256));
  std::jthread writer([&] {
    auto w = (*conn)->Write(Context::Background(), data);
    EXPECT_TRUE(w.has_value() && *w == data.size());
  });
  std::vector<uint8_t> got;
  std::vector<uint8_t> buf(50000);
  while (got.size() < data.size()) {
    auto r = (*conn)->Read(Context::Background(), buf);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    ASSERT_GT(*r, 0u) << "early end of stream";
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*r));
  }
  writer.join();
  EXPECT_TRUE(got == data);
  EXPECT_TRUE((*conn)->Close().has_value());
  EXPECT_TRUE(Is((*conn)->Read(Context::Background(), buf).error(), directnet::ErrNetClosed));

  // A dial that nobody answers ends with its context; a refused one at once.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  auto silent = dialer.DialContext(ctx, "tcp", "10.98.0.77:7");
  ASSERT_FALSE(silent.has_value());
  EXPECT_TRUE(Is(silent.error(), ErrCanceled)) << silent.error().Message();
  auto refused = dialer.DialContext(Context::Background(), "tcp", "10.98.0.2:9");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(Is(refused.error(), ErrConnRefused)) << refused.error().Message();
}

// One connection keeps a LAN round trip's worth of data in flight: the
// receiver's window takes far more than 64 KiB, acknowledged, while its
// application reads nothing.
TEST_F(NetstackTest, OneConnectionHoldsALanWindowInFlight) {
  constexpr size_t kInFlight = 384 * 1024;
  std::vector<uint8_t> data(kInFlight);
  Rand rnd(5);
  for (auto& b : data) b = static_cast<uint8_t>(rnd.Int63n(256));

  std::mutex mu;
  std::condition_variable cv;
  std::unique_ptr<TcpListener> holdListener;
  std::unique_ptr<TcpConn> held, sender;  // the receiving end never reads
  bool dialed = false, acked = false;
  size_t written = 0, fullRoom = 0;
  Loop::Get().RunSync([&] {
    auto l = b_->ListenTCP(9, [&](std::unique_ptr<TcpConn> c) { held = std::move(c); });
    ASSERT_TRUE(l.has_value()) << l.error().Message();
    holdListener = std::move(*l);
    a_->DialTCP(AddrPort(IPAddr::V4(10, 98, 0, 2), 9), [&](Result<std::unique_ptr<TcpConn>> r) {
      std::lock_guard lk(mu);
      if (r) sender = std::move(*r);
      dialed = true;
      cv.notify_all();
    });
  });
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 30s, [&] { return dialed; }));
    ASSERT_TRUE(sender) << "dial failed";
  }
  // Loop only: writes what the send buffer takes; done once all of it is
  // written and acknowledged.
  auto pump = [&] {
    while (written < data.size()) {
      size_t n = sender->Write(std::span(data).subspan(written));
      if (n == 0) break;
      written += n;
    }
    std::lock_guard lk(mu);
    acked = written == data.size() && sender->WriteRoom() == fullRoom;
    if (acked) cv.notify_all();
  };
  Loop::Get().RunSync([&] {
    fullRoom = sender->WriteRoom();
    sender->SetHandlers({.readable = [] {}, .writable = pump, .failed = [](const Error&) {}});
    pump();
  });
  {
    std::unique_lock lk(mu);
    EXPECT_TRUE(cv.wait_for(lk, 30s, [&] { return acked; }))
        << "the receiver's window holds it all, acknowledged; written " << written;
  }
  std::vector<uint8_t> got(data.size() + 1);
  size_t n = 0;
  Loop::Get().RunSync([&] {
    ASSERT_TRUE(held);
    for (size_t r; (r = held->Read(std::span(got).subspan(n))) > 0;) n += r;
  });
  got.resize(n);
  EXPECT_TRUE(got == data) << "received " << n << " bytes";
  Loop::Get().RunSync([&] {
    sender.reset();
    held.reset();
    holdListener.reset();
  });
}

// Connections whose readers take nothing share one budget of unread data:
// together they stop near it, far below a window each, and every byte
// arrives once the readers read.
class NetstackBudgetTest : public NetstackTest {
 protected:
  static constexpr size_t kBudget = 256 * 1024;
  NetstackBudgetTest() { unreadBudget_ = kBudget; }
};

TEST_F(NetstackBudgetTest, UnreadDataStopsAtTheBudgetAndAllArrivesOnceRead) {
  constexpr size_t kConns = 4, kEach = 384 * 1024;  // each below a window, together 6x the budget
  std::mutex mu;
  std::condition_variable cv;
  std::unique_ptr<TcpListener> holdListener;
  size_t fullRoom = 0;

  auto pump = [&](Flow& f) {
    while (f.written < f.data.size()) {
      size_t n = f.sender->Write(std::span(f.data).subspan(f.written));
      if (n == 0) break;
      f.written += n;
    }
  };
  auto flows = connectFlows(kConns, kEach, 7, 9, holdListener);
  ASSERT_EQ(flows.size(), kConns) << "dials failed";
  Loop::Get().RunSync([&] {
    for (auto& f : flows) {
      fullRoom = f.sender->WriteRoom();
      f.sender->SetHandlers({.readable = [] {}, .writable = [&] { pump(f); }, .failed = [](const Error&) {}});
      pump(f);
    }
  });

  // The stack refuses over and over (its timer retries a few times a
  // second) once the budget is reached; by then every sender has stalled.
  for (int i = 0; i < 6000 && b_->Counters().rxRefused < 4 * kConns; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GE(b_->Counters().rxRefused, 4 * kConns) << "the receivers never refused data";
  // The last acknowledgements may still be on their way to the senders on a
  // loaded machine: the held bytes are read until they reach the budget.
  size_t acked = 0;
  for (int i = 0; i < 6000; ++i) {
    acked = 0;
    Loop::Get().RunSync([&] {
      for (auto& f : flows) acked += f.written - (fullRoom - f.sender->WriteRoom());
    });
    if (acked >= kBudget) break;
    std::this_thread::sleep_for(10ms);
  }
  // Acknowledged bytes are held: the budget, plus a segment over it and
  // one refused segment per connection.
  EXPECT_GE(acked, kBudget);
  EXPECT_LE(acked, kBudget + (kConns + 1) * 1280) << "acknowledged " << acked;

  // The readers read now; every byte arrives, in order. Copies (Read)
  // alternate with borrows of the stack's pieces (ReadWith) that take an
  // odd share of them, cutting a piece: what a borrow leaves is there for
  // the next read, and what it takes leaves the budget.
  size_t done = 0;
  Loop::Get().RunSync([&] {
    for (auto& fl : flows) {
      Flow* f = &fl;
      auto read = [&, f] {
        uint8_t buf[16384];
        auto borrow = [f](std::span<const std::span<const uint8_t>> pieces) {
          constexpr size_t kShare = 3001;
          size_t took = 0;
          for (auto p : pieces) {
            const size_t k = std::min(p.size(), kShare - took);
            f->got.insert(f->got.end(), p.begin(), p.begin() + static_cast<std::ptrdiff_t>(k));
            took += k;
            if (took == kShare) break;
          }
          return took;
        };
        for (bool copy = true;; copy = !copy) {
          const size_t before = f->got.size();
          if (copy) {
            const size_t n = f->receiver->Read(buf);
            f->got.insert(f->got.end(), buf, buf + n);
          } else {
            const size_t n = f->receiver->ReadWith(borrow);
            EXPECT_EQ(n, f->got.size() - before);
          }
          if (f->got.size() == before) break;
        }
        std::lock_guard lk(mu);
        if (!f->done && f->got.size() == kEach) {
          f->done = true;  // counted once
          ++done;
          cv.notify_all();
        }
      };
      f->receiver->SetHandlers({.readable = read, .writable = [] {}, .failed = [](const Error&) {}});
      read();
    }
  });
  {
    std::unique_lock lk(mu);
    EXPECT_TRUE(cv.wait_for(lk, 120s, [&] { return done == kConns; })) << done << " of " << kConns << " complete";
  }
  Loop::Get().RunSync([&] {
    for (auto& f : flows) {
      EXPECT_TRUE(f.got == f.data) << "received " << f.got.size() << " bytes";
      f.sender.reset();
      f.receiver.reset();
    }
    holdListener.reset();
  });
}

// Connections share one budget of unacknowledged written data: writes at
// once stop at it, and a connection the budget refused is told when the
// others' acknowledgements make room (it has nothing in flight of its own
// that would tell it). Every other connection writes in place.
class NetstackSendBudgetTest : public NetstackTest {
 protected:
  static constexpr size_t kBudget = 64 * 1024;
  NetstackSendBudgetTest() { sendBudget_ = kBudget; }
};

TEST_F(NetstackSendBudgetTest, WritesStopAtTheBudgetAndEveryConnectionFinishes) {
  constexpr size_t kConns = 4, kEach = 1024 * 1024;
  std::mutex mu;
  std::condition_variable cv;
  std::unique_ptr<TcpListener> sink;
  size_t complete = 0;
  auto flows = connectFlows(kConns, kEach, 11, 9, sink);
  ASSERT_EQ(flows.size(), kConns) << "dials failed";
  Loop::Get().RunSync([&] {
    size_t written = 0;
    for (size_t i = 0; i < flows.size(); ++i) {
      Flow* fp = &flows[i];
      const bool inPlace = i % 2 == 1;
      fp->receiver->SetHandlers({.readable = reader(*fp, false,
                                                    [&] {
                                                      std::lock_guard lk(mu);
                                                      ++complete;
                                                      cv.notify_all();
                                                    }),
                                 .writable = [] {},
                                 .failed = [](const Error&) {}});
      fp->sender->SetHandlers(
          {.readable = [] {}, .writable = [fp, inPlace] { writeSome(*fp, inPlace); }, .failed = [](const Error&) {}});
      writeSome(*fp, inPlace);
      written += fp->written;
    }
    // Nothing can be acknowledged while this runs on the loop. The last
    // write may fall short by less than a segment.
    EXPECT_LE(written, kBudget);
    EXPECT_GT(written, kBudget - 1500);
  });
  {
    std::unique_lock lk(mu);
    EXPECT_TRUE(cv.wait_for(lk, 120s, [&] { return complete == kConns; })) << complete << " of " << kConns;
  }
  Loop::Get().RunSync([&] {
    for (auto& f : flows) {
      EXPECT_TRUE(f.got == f.data) << "received " << f.got.size() << " bytes";
      f.sender.reset();
      f.receiver.reset();
    }
    sink.reset();
  });
}

// Data written in place stays where the writer put it until acknowledged:
// a connection closed with all of it in flight still delivers every byte,
// though its memory goes at once to the next connection written in place.
TEST_F(NetstackTest, ClosedWithWritesInPlaceInFlightDeliversThemWhole) {
  std::mutex mu;
  std::condition_variable cv;
  std::unique_ptr<TcpListener> sink;
  size_t complete = 0;
  auto flows = connectFlows(2, 600 * 1024, 13, 9, sink);  // beyond a send buffer
  ASSERT_EQ(flows.size(), 2u) << "dials failed";
  Loop::Get().RunSync([&] {
    for (auto& f : flows) {
      f.receiver->SetHandlers({.readable = reader(f, &f == &flows[0],
                                                  [&] {
                                                    std::lock_guard lk(mu);
                                                    ++complete;
                                                    cv.notify_all();
                                                  }),
                               .writable = [] {},
                               .failed = [](const Error&) {}});
    }
    // Nothing is acknowledged while this runs on the loop: the first
    // connection's send buffer is all in flight when it closes.
    Flow& first = flows[0];
    writeSome(first, true);
    ASSERT_GT(first.written, 256u * 1024);
    first.data.resize(first.written);
    first.sender->Close();
    first.sender.reset();
    Flow& second = flows[1];
    second.sender->SetHandlers(
        {.readable = [] {}, .writable = [&second] { writeSome(second, true); }, .failed = [](const Error&) {}});
    writeSome(second, true);
  });
  {
    std::unique_lock lk(mu);
    EXPECT_TRUE(cv.wait_for(lk, 120s, [&] { return complete == 2; })) << complete << " of 2";
  }
  Loop::Get().RunSync([&] {
    for (auto& f : flows) {
      EXPECT_TRUE(f.got == f.data) << "received " << f.got.size() << " of " << f.data.size() << " bytes";
      f.sender.reset();
      f.receiver.reset();
    }
    sink.reset();
  });
}

// Data written in place is sent again from where the writer put it when
// segments are lost: the blocks stay until their bytes are acknowledged.
class NetstackLossTest : public NetstackTest {
 protected:
  NetstackLossTest() { dropEvery_ = 97; }
};

TEST_F(NetstackLossTest, WritesInPlaceArriveWholeThroughLosses) {
  std::mutex mu;
  std::condition_variable cv;
  std::unique_ptr<TcpListener> sink;
  bool complete = false;
  auto flows = connectFlows(1, 4 << 20, 17, 9, sink);
  ASSERT_EQ(flows.size(), 1u) << "dial failed";
  Flow& f = flows[0];
  Loop::Get().RunSync([&] {
    f.receiver->SetHandlers({.readable = reader(f, true,
                                                [&] {
                                                  std::lock_guard lk(mu);
                                                  complete = true;
                                                  cv.notify_all();
                                                }),
                             .writable = [] {},
                             .failed = [](const Error&) {}});
    f.sender->SetHandlers({.readable = [] {},
                           .writable =
                               [&f] {
                                 writeSome(f, true);
                                 if (f.written == f.data.size()) f.sender->CloseWrite();
                               },
                           .failed = [](const Error&) {}});
    writeSome(f, true);
  });
  {
    std::unique_lock lk(mu);
    EXPECT_TRUE(cv.wait_for(lk, 120s, [&] { return complete; })) << "received " << f.got.size();
  }
  Loop::Get().RunSync([&] {
    EXPECT_TRUE(f.got == f.data) << "received " << f.got.size() << " of " << f.data.size() << " bytes";
    f.sender.reset();
    f.receiver.reset();
    sink.reset();
  });
}

TEST_F(NetstackTest, DatagramsBothWays) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> got;
  std::unique_ptr<UdpSocket> echo, client;
  Loop::Get().RunSync([&] {
    auto e = b_->ListenUDP(53, [&](const AddrPort& from, std::span<const uint8_t> data) {
      (void)echo->SendTo(data, from);
    });
    ASSERT_TRUE(e.has_value()) << e.error().Message();
    echo = std::move(*e);
    auto c = a_->ListenUDP(0, [&](const AddrPort& from, std::span<const uint8_t> data) {
      std::lock_guard l(mu);
      got.push_back(from.String() + " " + std::string(data.begin(), data.end()));
      cv.notify_all();
    });
    ASSERT_TRUE(c.has_value()) << c.error().Message();
    client = std::move(*c);
    EXPECT_NE(client->LocalAddr().Port(), 0);
    const std::string q = "query";
    EXPECT_TRUE(client->SendTo(std::span(reinterpret_cast<const uint8_t*>(q.data()), q.size()),
                               *AddrPort::Parse("10.98.0.2:53")).has_value());
    // Its own address and loopback are refused, not sent.
    EXPECT_FALSE(client->SendTo(std::span(reinterpret_cast<const uint8_t*>(q.data()), q.size()),
                                *AddrPort::Parse("10.99.0.1:53")).has_value());
    EXPECT_FALSE(client->SendTo(std::span(reinterpret_cast<const uint8_t*>(q.data()), q.size()),
                                *AddrPort::Parse("127.0.0.1:53")).has_value());
  });
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, 5s, [&] { return !got.empty(); })) << "no answer";
    EXPECT_EQ(got.front(), "10.98.0.2:53 query");
  }
  Loop::Get().RunSync([&] {
    echo.reset();
    client.reset();
  });
}

TEST_F(NetstackTest, PacketsFromOwnOrLoopbackSourcesAreDropped) {
  // A TCP SYN to a closed port, which the stack would answer with a reset
  // towards the source.
  auto syn = [](std::array<uint8_t, 4> src, std::array<uint8_t, 4> dst) {
    std::vector<uint8_t> p(16 + 40, 0);
    uint8_t* ip = p.data() + 16;
    ip[0] = 0x45;
    ip[3] = 40;
    ip[8] = 64;
    ip[9] = 6;
    std::memcpy(ip + 12, src.data(), 4);
    std::memcpy(ip + 16, dst.data(), 4);
    ip[20] = 0x30;  // source port 12345
    ip[21] = 0x39;
    ip[23] = 9;     // destination port 9
    ip[32] = 0x50;  // header length 20
    ip[33] = 0x02;  // SYN
    ip[34] = 0xff;
    return p;
  };
  struct Case {
    const char* name;
    std::array<uint8_t, 4> src;
  };
  for (const auto& c : {Case{"own address", {10, 99, 0, 1}}, Case{"loopback", {127, 0, 0, 1}},
                        Case{"unspecified", {0, 0, 0, 0}}}) {
    SCOPED_TRACE(c.name);
    auto before = a_->Counters().inDrops;
    auto pkt = syn(c.src, {10, 99, 0, 1});
    std::span<uint8_t> one[1] = {pkt};
    EXPECT_EQ(a_->Device().Write(one, 16).written, 1u);
    // Two turns of the loop: the ring has been drained by the second.
    Loop::Get().RunSync([] {});
    Loop::Get().RunSync([] {});
    EXPECT_EQ(a_->Counters().inDrops, before + 1);
  }
}

// The inbound ring holds ringPackets packets while the loop is busy; more,
// and packets too large for the interface, are refused and counted. What it
// holds reaches the stack once the loop turns, and closing the device frees
// what is still queued (the leak check of the sanitizer build tells).
TEST(NetstackInboundTest, RingRefusesBeyondItsSizeAndClosingFreesWhatItHolds) {
  StackOptions so;
  so.defaultRoute = false;
  so.ringPackets = 4;
  so.output = [](const OutboundPacket&) { return true; };
  auto stack = Stack::Create(*Prefix::Parse("10.97.0.1/32"), 1280, so);
  ASSERT_TRUE(stack.has_value()) << stack.error().Message();
  // A UDP datagram to a closed port: the stack takes it and answers.
  auto datagram = [](size_t size) {
    std::vector<uint8_t> p(16 + size, 0);
    uint8_t* ip = p.data() + 16;
    ip[0] = 0x45;
    ip[2] = static_cast<uint8_t>(size >> 8);
    ip[3] = static_cast<uint8_t>(size);
    ip[8] = 64;
    ip[9] = 17;
    const uint8_t addrs[8] = {10, 97, 0, 2, 10, 97, 0, 1};
    std::memcpy(ip + 12, addrs, 8);
    ip[23] = 9;
    ip[25] = static_cast<uint8_t>(size - 20);
    return p;
  };
  // Holds the loop until the returned promise is set.
  auto holdLoop = [] {
    auto release = std::make_shared<std::promise<void>>();
    std::promise<void> held;
    auto running = held.get_future();
    Loop::Get().Post([release, &held] {
      held.set_value();
      release->get_future().wait();
    });
    running.wait();
    return release;
  };
  std::vector<std::vector<uint8_t>> store;
  for (int i = 0; i < 6; ++i) store.push_back(datagram(100));
  store.push_back(datagram(1600));  // larger than the interface takes
  std::vector<std::span<uint8_t>> bufs(store.begin(), store.end());

  auto release = holdLoop();
  auto r = (*stack)->Device().Write(bufs, 16);
  EXPECT_EQ(r.written, 4u);
  EXPECT_TRUE(r.err.has_value()) << "the refusal is reported";
  EXPECT_EQ((*stack)->Counters().inDrops, 3u) << "two beyond the ring and the oversized one";
  release->set_value();
  Loop::Get().RunSync([] {});
  Loop::Get().RunSync([] {});
  EXPECT_EQ((*stack)->Counters().inPackets, 4u);

  release = holdLoop();
  EXPECT_EQ((*stack)->Device().Write(std::span(bufs).first(2), 16).written, 2u);
  ASSERT_TRUE((*stack)->Device().Close().has_value());
  EXPECT_EQ((*stack)->Device().Write(std::span(bufs).first(1), 16).written, 0u) << "closed";
  release->set_value();
  Loop::Get().RunSync([] {});
  EXPECT_EQ((*stack)->Counters().inPackets, 4u) << "the queued packets went with the device";
  stack->reset();
}

// A packet from the device is taken in in WireGuard's buffer copy, which
// the stack may keep after its interface is gone: a fragment waits for the
// rest of its datagram in a table shared by every interface. Evicting it
// later, for another interface's fragments, hands the buffer back safely
// (the sanitizer build tells a use after free), and the last buffer back
// ends the ring (its leak check tells).
TEST(NetstackInboundTest, FragmentOutlivingItsInterfaceIsFreedSafely) {
  auto fragment = [](std::array<uint8_t, 4> dst, uint16_t id) {
    std::vector<uint8_t> p(16 + 20 + 64, 0);
    uint8_t* ip = p.data() + 16;
    ip[0] = 0x45;
    ip[3] = 84;
    ip[4] = static_cast<uint8_t>(id >> 8);
    ip[5] = static_cast<uint8_t>(id);
    ip[6] = 0x20;  // more fragments follow
    ip[8] = 64;
    ip[9] = 17;
    const uint8_t src[4] = {10, 96, 0, 9};
    std::memcpy(ip + 12, src, 4);
    std::memcpy(ip + 16, dst.data(), 4);
    uint32_t sum = 0;
    for (int i = 0; i < 20; i += 2) sum += static_cast<uint32_t>(ip[i] << 8 | ip[i + 1]);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    ip[10] = static_cast<uint8_t>(~sum >> 8);
    ip[11] = static_cast<uint8_t>(~sum);
    return p;
  };
  auto deliver = [&](Stack& stack, std::array<uint8_t, 4> dst, uint16_t id) {
    auto pkt = fragment(dst, id);
    std::span<uint8_t> one[1] = {pkt};
    EXPECT_EQ(stack.Device().Write(one, 16).written, 1u);
  };
  StackOptions so;
  so.defaultRoute = false;
  so.output = [](const OutboundPacket&) { return true; };
  auto first = Stack::Create(*Prefix::Parse("10.96.0.1/32"), 1280, so);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  deliver(**first, {10, 96, 0, 1}, 1);
  Loop::Get().RunSync([] {});
  Loop::Get().RunSync([] {});
  ASSERT_EQ((*first)->Counters().inPackets, 1u) << "the fragment was taken in";
  first->reset();

  auto second = Stack::Create(*Prefix::Parse("10.96.0.2/32"), 1280, so);
  ASSERT_TRUE(second.has_value()) << second.error().Message();
  for (uint16_t id = 100; id < 112; ++id) deliver(**second, {10, 96, 0, 2}, id);  // beyond the table's 10
  Loop::Get().RunSync([] {});
  Loop::Get().RunSync([] {});
  EXPECT_EQ((*second)->Counters().inPackets, 12u);
  second->reset();
}

// Of the acknowledgements the stack makes while it takes in one batch, a
// run that advances goes out as its last one; duplicates (what a gap
// makes, telling the sender to resend) all go out.
TEST(NetstackAckTest, OneAcknowledgementPerBatchAndEveryDuplicate) {
  std::vector<std::vector<uint8_t>> sent;  // the stack's packets, loop only
  StackOptions so;
  so.defaultRoute = false;
  so.output = [&](const OutboundPacket& pkt) {
    pkt.CopyTo(sent.emplace_back(pkt.Size()));
    return true;
  };
  auto stack = Stack::Create(*Prefix::Parse("10.96.0.1/24"), 1280, so);
  ASSERT_TRUE(stack.has_value()) << stack.error().Message();
  // A segment from 10.96.0.9:40000 to port 80, checksums made here.
  auto segment = [](uint32_t seq, uint32_t ack, uint8_t flags, size_t payload) {
    std::vector<uint8_t> p(40 + payload, 0x5a);
    const uint8_t head[40] = {0x45, 0, 0, 0, 0, 0, 0x40, 0, 64, 6, 0, 0, 10, 96, 0, 9, 10, 96, 0, 1,
                              0x9c, 0x40, 0, 80, 0, 0, 0, 0, 0, 0, 0, 0, 0x50, flags, 0xff, 0xff, 0, 0, 0, 0};
    std::memcpy(p.data(), head, 40);
    StoreBE16(p.data() + 2, static_cast<uint16_t>(p.size()));
    StoreBE32(p.data() + 24, seq);
    StoreBE32(p.data() + 28, ack);
    auto sum = [](const uint8_t* b, size_t n, uint32_t acc) {
      for (size_t i = 0; i < n; i += 2) acc += static_cast<uint32_t>(b[i] << 8 | (i + 1 < n ? b[i + 1] : 0));
      while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
      return static_cast<uint16_t>(~acc);
    };
    StoreBE16(p.data() + 10, sum(p.data(), 20, 0));
    const uint32_t pseudo = 6 + static_cast<uint32_t>(p.size() - 20);  // and the two addresses
    StoreBE16(p.data() + 36, sum(p.data() + 12, p.size() - 12, pseudo));
    return p;
  };
  auto pureAcks = [&] {
    std::vector<uint32_t> acks;
    for (auto& p : sent) {
      if (p.size() == 40 && p[33] == 0x10) acks.push_back(LoadBE32(p.data() + 28));
    }
    return acks;
  };
  std::unique_ptr<TcpListener> listener;
  std::unique_ptr<TcpConn> conn;
  uint32_t iss = 0;
  Loop::Get().RunSync([&] {
    auto l = (*stack)->ListenTCP(80, [&](std::unique_ptr<TcpConn> c) { conn = std::move(c); });
    ASSERT_TRUE(l.has_value()) << l.error().Message();
    listener = std::move(*l);
    ASSERT_TRUE((*stack)->Input(segment(1000, 0, 0x02, 0)));
  });
  Loop::Get().RunSync([&] {
    ASSERT_EQ(sent.size(), 1u);
    iss = LoadBE32(sent[0].data() + 24);
    sent.clear();
    (*stack)->Input(segment(1001, iss + 1, 0x10, 0));
  });
  Loop::Get().RunSync([&] {
    ASSERT_TRUE(conn);
    conn->SetHandlers({.readable = [] {}, .writable = [] {}, .failed = [](const Error&) {}});
    // Eight in order in one batch: one acknowledgement of all of them.
    for (uint32_t i = 0; i < 8; ++i) (*stack)->Input(segment(1001 + 100 * i, iss + 1, 0x10, 100));
  });
  Loop::Get().RunSync([&] {
    EXPECT_EQ(pureAcks(), std::vector<uint32_t>{1801});
    sent.clear();
    // Three after a gap: three duplicates.
    for (uint32_t i = 1; i <= 3; ++i) (*stack)->Input(segment(1801 + 100 * i, iss + 1, 0x10, 100));
  });
  Loop::Get().RunSync([&] {
    EXPECT_EQ(pureAcks(), (std::vector<uint32_t>{1801, 1801, 1801}));
    conn.reset();
    listener.reset();
  });
  (*stack)->Close();
}

// --- settings

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The stack's checksum routine against the plain sum of 16-bit words, over
// lengths around its 8-byte steps, every alignment, and the values whose
// sums carry most (all ones) or not at all (zeros).
extern "C" unsigned short vl_lwip_chksum(const void* data, int len);

TEST(NetstackChecksumTest, MatchesTheSumOfWordsAtEveryLengthAndAlignment) {
  auto reference = [](const uint8_t* p, size_t n) {
    uint32_t acc = 0;
    for (size_t i = 0; i < n; i += 2) {
      uint8_t w[2] = {p[i], i + 1 < n ? p[i + 1] : uint8_t{0}};
      uint16_t v;
      std::memcpy(&v, w, 2);
      acc += v;
    }
    while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
    return static_cast<uint16_t>(acc);
  };
  Rand rnd(3);
  std::vector<uint8_t> random(1600 + 8), ones(random.size(), 0xff), zeros(random.size(), 0);
  for (auto& b : random) b = static_cast<uint8_t>(rnd.Int63n(256));
  for (const auto* buf : {&random, &ones, &zeros}) {
    for (size_t offset = 0; offset < 8; ++offset) {
      for (size_t n : {0, 1, 2, 3, 7, 8, 9, 15, 16, 17, 20, 40, 63, 64, 65, 1379, 1380, 1500, 1600}) {
        const uint8_t* p = buf->data() + offset;
        EXPECT_EQ(vl_lwip_chksum(p, static_cast<int>(n)), reference(p, n)) << "length " << n << " at offset " << offset;
      }
    }
  }
}

TEST(NetstackListenAddrTest, PortSetting) {
  struct Case {
    const char* value;
    const char* alias;
    std::string want;
  };
  std::vector<Case> cases = {
      {nullptr, nullptr, "127.0.0.1:1080"}, {"9050", nullptr, "127.0.0.1:9050"},
      {"0", nullptr, "127.0.0.1:1080"},     {"70000", nullptr, "127.0.0.1:1080"},
      {"abc", nullptr, "127.0.0.1:1080"},   {"", "2000", "127.0.0.1:1080"},
      {nullptr, "2000", "127.0.0.1:2000"},  {"-5", nullptr, "127.0.0.1:1080"},
      {"99999999999999999999", nullptr, "127.0.0.1:1080"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    ScopedEnv e1("VL_SOCKS_PORT", c.value);
    ScopedEnv e2("VELTRANA_SOCKS5_LISTENER_PORT", c.alias);
    EXPECT_EQ(NetstackListenAddr(), c.want);
  }
  ScopedEnv e("VL_SOCKS_PORT", "9050");
  EXPECT_EQ(NetstackListenAddr("0.0.0.0"), "0.0.0.0:9050");
}

TEST(NetstackDNSAddressTest, OneBelowTheLastAddress) {
  EXPECT_EQ(NetstackDNSAddress(*Prefix::Parse("100.64.0.0/10"))->String(), "100.127.255.254");
  EXPECT_EQ(NetstackDNSAddress(*Prefix::Parse("100.64.3.7/16"))->String(), "100.64.255.254");
}

TEST(NetStackTunTest, ProxySwitchAndBusyPort) {
  // A port that is taken: Create still succeeds, without a proxy serving.
  Fd busy(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(busy.Get(), reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
  ASSERT_EQ(listen(busy.Get(), 1), 0);
  socklen_t len = sizeof sin;
  getsockname(busy.Get(), reinterpret_cast<sockaddr*>(&sin), &len);
  std::string busyAddr = "127.0.0.1:" + std::to_string(ntohs(sin.sin_port));

  struct Case {
    const char* noSocks;
    std::string listen;
    bool wantProxy;
    bool wantListening;
  };
  std::vector<Case> cases = {
      {"true", "127.0.0.1:0", false, false},
      {"maybe", "127.0.0.1:0", true, true},
      {nullptr, "127.0.0.1:0", true, true},
      {"false", busyAddr, true, false},
  };
  const auto dir = std::filesystem::temp_directory_path() / ("vl-netstack-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string logFile = (dir / "tun.log").string();
  ASSERT_TRUE(logging::InitLog("debug", {logFile}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.noSocks ? c.noSocks : "(unset)");
    ScopedEnv e("VL_USERSPACE_NO_SOCKS", c.noSocks);
    auto p = *Prefix::Parse("100.64.0.9/10");
    NetStackTun tun(p, *NetstackDNSAddress(p), 1280, c.listen);
    auto r = tun.Create();
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_NE(r->device, nullptr);
    EXPECT_EQ(r->net->Address().String(), "100.64.0.9");
    EXPECT_EQ(tun.GetProxy() != nullptr, c.wantProxy);
    if (tun.GetProxy()) {
      EXPECT_EQ(tun.GetProxy()->ListenAddr().has_value(), c.wantListening);
    }
    EXPECT_TRUE(tun.Close().has_value());
  }
  ASSERT_TRUE(logging::InitLog("info", {"console"}));
  std::ifstream in(logFile);
  std::stringstream text;
  text << in.rdbuf();
  std::filesystem::remove_all(dir);
  auto count = [&](std::string_view needle) {
    size_t n = 0;
    for (size_t at = text.str().find(needle); at != std::string::npos; at = text.str().find(needle, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("failed to parse VL_USERSPACE_NO_SOCKS: "), 1u) << text.str();
  EXPECT_EQ(count("could not open the SOCKS5 listener: "), 1u) << text.str();
  // Only the listener that never opened reports the proxy as stopped; a
  // Close does not.
  EXPECT_EQ(count("the SOCKS5 proxy stopped: "), 1u) << text.str();
}

TEST(OpenNetstackTunTest, DNSAddressAndFailures) {
  ScopedEnv e("VL_USERSPACE_NO_SOCKS", "true");
  auto ok = OpenNetstackTun(*Prefix::Parse("100.64.3.7/10"), 1280, "127.0.0.1:0");
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ(ok->tun->DNSAddress().String(), "100.127.255.254");
  EXPECT_EQ(ok->created.net->Address().String(), "100.64.3.7");

  struct Case {
    Prefix address;
    std::string wantPrefix;
  };
  for (const auto& c : {Case{Prefix(), "last ip: "}, Case{*Prefix::Parse("fd00::7/64"), "open tun device: "}}) {
    auto r = OpenNetstackTun(c.address, 1280, "127.0.0.1:0");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message().rfind(c.wantPrefix, 0), 0u) << r.error().Message();
  }
}

}  // namespace
}  // namespace vl::netstack
