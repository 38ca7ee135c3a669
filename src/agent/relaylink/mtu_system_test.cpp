// Relayed connections over QUIC across a hop with a smaller MTU that sends no
// ICMP, the path where the larger packets of path-MTU discovery vanish:
//
//   DEV (devices A and B) 10.77.1.2 ─ RT (MTU 1400 towards the relay, ICMP dropped) ─ 10.77.2.2 REL (QUIC relay)
//
// A tunnel's full-size packets must cross from the first one, both ways.
// Needs root; the namespaces go away with the test.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <tuple>

#include <fmt/format.h>

#include "agent/relaylink/relaylink.h"
#include "agent/relaylink/testing/opening.h"
#include "agent/relaylink/transport/transport.h"
#include "platform/core/thread.h"
#include "testing/netns/netns.h"
#include "testing/relayserver/listeners/listeners.h"
#include "testing/relayserver/relayserver.h"
#include "testing/tlsca/tlsca.h"

namespace vl::relaylink {
namespace {

using namespace std::chrono_literals;
using netns::Namespace;

const std::string kKey = "relay mtu test key";
// A WireGuard data packet of a 1280-byte tunnel packet: 16 bytes of header
// and 16 of tag around it.
constexpr size_t kFullSize = 1280 + 32;
constexpr int kFrames = 300;

void Must(const Namespace& ns, const std::vector<std::string>& argv) {
  auto r = ns.Exec(argv);
  ASSERT_EQ(r.status, 0) << argv[0] << ": " << r.output;
}

class RelayMTU : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto r = netns::NamespacesUsable(); !r) GTEST_SKIP() << r.error().Message();
    if (auto r = netns::RequireProgram("nft", "nftables"); !r) GTEST_SKIP() << r.error().Message();
    auto make = [](const char* tag) {
      auto n = Namespace::Create(tag);
      EXPECT_TRUE(n) << n.error().Message();
      return n ? std::make_unique<Namespace>(std::move(*n)) : nullptr;
    };
    dev_ = make("rmdev");
    rt_ = make("rmrt");
    rel_ = make("rmrel");
    ASSERT_TRUE(dev_ && rt_ && rel_);
    ASSERT_TRUE(netns::Veth(*dev_, "up0", "10.77.1.2/24", *rt_, "in0", "10.77.1.1/24"));
    ASSERT_TRUE(netns::Veth(*rt_, "out0", "10.77.2.1/24", *rel_, "up0", "10.77.2.2/24"));
    Must(*rt_, {"ip", "link", "set", "out0", "mtu", "1400"});
    Must(*rel_, {"ip", "link", "set", "up0", "mtu", "1400"});
    Must(*dev_, {"ip", "route", "add", "default", "via", "10.77.1.1"});
    Must(*rel_, {"ip", "route", "add", "default", "via", "10.77.2.1"});
    Must(*rt_, {"sysctl", "-qw", "net.ipv4.ip_forward=1"});
    // No "fragmentation needed" ever reaches either end.
    Must(*rt_, {"nft", "add", "table", "ip", "f"});
    Must(*rt_, {"nft", "add", "chain", "ip", "f", "icmpout", "{ type filter hook output priority 0 ; }"});
    Must(*rt_, {"nft", "add", "rule", "ip", "f", "icmpout", "meta", "l4proto", "icmp", "drop"});
    Must(*rt_, {"nft", "add", "chain", "ip", "f", "icmpfwd", "{ type filter hook forward priority 0 ; }"});
    Must(*rt_, {"nft", "add", "rule", "ip", "f", "icmpfwd", "meta", "l4proto", "icmp", "drop"});

    auto ca = tlsca::Authority::New();
    ASSERT_TRUE(ca) << ca.error().Message();
    ca_ = std::move(*ca);
    auto cert = ca_->Issue({}, {"10.77.2.2"});
    ASSERT_TRUE(cert) << cert.error().Message();
    trust_ = std::make_unique<tlsca::ScopedTrust>(ca_->CertPEM());
    ASSERT_TRUE(rel_->RunInside([&] {
      auto q = relayserver::ListenQuic("10.77.2.2:0", relayserver::TlsIdentity{cert->certPEM, cert->keyPEM},
                                       [this](std::unique_ptr<FrameConn> c) { server_->Accept(std::move(c)); });
      ASSERT_TRUE(q) << q.error().Message();
      quic_ = std::move(*q);
    }));
    ASSERT_TRUE(quic_);
    url_ = fmt::format("rels://10.77.2.2:{}", quic_->Port());
    server_ = std::make_unique<relayserver::Server>(relayserver::ServerOptions{url_, kKey, 25s, nullptr});
    ASSERT_TRUE(tokens_->UpdateToken(relayserver::MintToken(kKey, SystemClock::Get().WallNow() + 1h)));
  }

  void TearDown() override {
    links_.clear();
    if (quic_) quic_->Stop();
    if (server_) server_->Stop();
  }

  // A device in DEV logged in to the relay over QUIC only. The dial runs
  // where the link puts it (not on this thread), so it enters DEV itself:
  // the socket it opens there stays in DEV.
  std::shared_ptr<Client> Device(const std::string& key) {
    Options o;
    o.dial = [dev = dev_.get()](const Context& ctx, const std::string& url) -> Result<std::unique_ptr<FrameConn>> {
      Result<std::unique_ptr<FrameConn>> conn = Fail("not run");
      if (auto in = dev->RunInside([&] { conn = transport::QUICDialer().Dial(ctx, url); }); !in) return Fail(in.error());
      return conn;
    };
    auto c = Client::New(url_, tokens_, key, o);
    Result<void> r = c->Connect(Context::Background());
    EXPECT_TRUE(r) << r.error().Message();
    links_.push_back(c);
    return c;
  }

  std::unique_ptr<Namespace> dev_, rt_, rel_;
  std::unique_ptr<tlsca::Authority> ca_;
  std::unique_ptr<tlsca::ScopedTrust> trust_;
  std::unique_ptr<relayserver::QuicListener> quic_;
  std::unique_ptr<relayserver::Server> server_;
  std::string url_;
  std::shared_ptr<relaytoken::TokenStore> tokens_ = std::make_shared<relaytoken::TokenStore>();
  std::vector<std::shared_ptr<Client>> links_;
};

TEST_F(RelayMTU, FullSizeFramesCrossASmallerHopFromTheFirstOne) {
  auto a = Device("key-a");
  auto b = Device("key-b");
  ASSERT_TRUE(a && b && a->Ready() && b->Ready());
  testing::Opening ab, ba;
  a->OpenConnAsync(Context::Background(), "key-b", ab.ex, ab.Done());
  b->OpenConnAsync(Context::Background(), "key-a", ba.ex, ba.Done());
  ASSERT_TRUE(ab.Await() && ba.Await());
  ASSERT_TRUE(ab.Get()) << ab.Get().error().Message();
  ASSERT_TRUE(ba.Get()) << ba.Get().error().Message();
  Conn& toB = **ab.Get();
  Conn& toA = **ba.Get();

  // Bulk one way, then the other, every frame full-size. Relayed frames are
  // datagrams: on a loaded machine a socket buffer may overflow and drop a
  // few, which is not the fault this test looks for (a hop that drops them
  // all). So frames go in windows, most of them must arrive, and every one
  // that arrives must be whole and in order.
  constexpr int kWindow = 30;
  constexpr uint16_t kEnd = 0xFFFF;
  for (auto [from, to, name] : {std::tuple{&toB, &toA, "A to B"}, std::tuple{&toA, &toB, "B to A"}}) {
    SCOPED_TRACE(name);
    std::atomic<int> got{0};
    std::atomic<bool> sizesOK{true}, ended{false};
    Thread reader("test-reader", Context::Background(), [&](const Context&) {
      std::vector<uint8_t> buf(2048);
      int last = -1;
      while (true) {
        auto n = to->Read(buf);
        if (!n) return;
        const uint16_t seq = uint16_t(buf[0] | buf[1] << 8);
        if (*n != kFullSize || buf[kFullSize - 1] != uint8_t(seq * 7)) sizesOK = false;
        if (seq == kEnd) break;
        if (int(seq) <= last) sizesOK = false;
        last = seq;
        ++got;
      }
      ended = true;
    });
    auto frame = [&](uint16_t seq) {
      std::vector<uint8_t> packet(kFullSize);
      packet[0] = uint8_t(seq);
      packet[1] = uint8_t(seq >> 8);
      packet[kFullSize - 1] = uint8_t(seq * 7);
      return packet;
    };
    // Waits until `want` frames arrived or nothing arrived for 3 s.
    auto settle = [&](int want) {
      int seen = got;
      auto quietSince = std::chrono::steady_clock::now();
      while (got < want && std::chrono::steady_clock::now() - quietSince < 3s) {
        std::this_thread::sleep_for(10ms);
        if (got != seen) {
          seen = got;
          quietSince = std::chrono::steady_clock::now();
        }
      }
    };
    for (int sent = 0; sent < kFrames;) {
      for (int i = 0; i < kWindow && sent < kFrames; ++i, ++sent) {
        ASSERT_TRUE(from->Write(frame(uint16_t(sent)))) << "frame " << sent;
      }
      settle(sent);
    }
    // The end mark goes until the reader has seen one (it may be dropped too).
    for (int i = 0; i < 100 && !ended; ++i) {
      ASSERT_TRUE(from->Write(frame(kEnd)));
      std::this_thread::sleep_for(100ms);
    }
    if (!ended) (void)to->Close();  // ends the reader
    reader.Join();
    EXPECT_GE(got.load(), kFrames * 9 / 10) << "full-size frames lost on the way";
    EXPECT_TRUE(sizesOK) << "frames arrive whole and in order";
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace vl::relaylink
