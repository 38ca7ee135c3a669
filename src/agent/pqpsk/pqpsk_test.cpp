#include "agent/pqpsk/pqpsk.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <thread>
#include <deque>

#include "platform/cryptobox/cryptobox.h"

namespace vl::pqpsk {
namespace {

using namespace std::chrono_literals;

// Two exchanges joined by a queue of datagrams that a test may drop from.
struct Pair {
  explicit Pair(Timings t = {}) : timings(t) {}
  Timings timings;
  StaticKeyPair aKeys = GenerateStaticKeyPair(), bKeys = GenerateStaticKeyPair();
  mlkem::EncapsulationKey aPub = aKeys.publicKey, bPub = bKeys.publicKey;
  Exchange a{aKeys, timings}, b{bKeys, timings};
  AddrPort aAddr = *AddrPort::Parse("100.64.0.1:4000"), bAddr = *AddrPort::Parse("100.64.0.2:5000");
  MonoTime now{};
  std::vector<Exchange::KeyEvent> aKeysOut, bKeysOut;  // keys and expiries
  int aConfirmed = 0;                                   // the initiator's Acks
  // Returns true to drop the datagram (its first byte is the message type).
  std::function<bool(const Exchange::Datagram&)> drop = [](const Exchange::Datagram&) { return false; };

  // a initiates towards b.
  void Register(std::optional<Key> aPSK = std::nullopt, std::optional<Key> bPSK = std::nullopt) {
    ASSERT_TRUE(b.AddPeer(aPub, bPSK, aAddr.Addr(), std::nullopt, now));
    ASSERT_TRUE(a.AddPeer(bPub, aPSK, bAddr.Addr(), bAddr, now));
    Pump();
  }
  void Pump() {
    for (int round = 0; round < 20; ++round) {
      bool any = false;
      for (auto [from, to, fromAddr] : {std::tuple{&a, &b, aAddr}, std::tuple{&b, &a, bAddr}}) {
        for (auto& d : from->TakeDatagrams()) {
          any = true;
          if (!drop(d)) to->Receive(fromAddr, d.bytes, now);
        }
      }
      if (!any) break;
    }
    for (auto& e : a.TakeKeyEvents()) {
      if (e.confirmed) {
        ++aConfirmed;
      } else {
        aKeysOut.push_back(e);
      }
    }
    for (auto& e : b.TakeKeyEvents()) bKeysOut.push_back(e);
  }
  void Advance(Duration d) {
    MonoTime end = now + d;
    for (;;) {
      auto next = std::min(a.NextDeadline().value_or(end), b.NextDeadline().value_or(end));
      if (next > end) break;
      now = std::max(now, next);
      a.Tick(now);
      b.Tick(now);
      Pump();
      if (now == end) break;
    }
    now = end;
  }
};

bool dropsType(const Exchange::Datagram& d, uint8_t type) { return !d.bytes.empty() && d.bytes[0] == type; }

TEST(Exchange, BothSidesDeriveTheSameKeyAndRenewIt) {
  Pair p;
  p.Register();
  ASSERT_EQ(p.aKeysOut.size(), 1u);
  ASSERT_EQ(p.bKeysOut.size(), 1u);
  ASSERT_TRUE(p.aKeysOut[0].key && p.bKeysOut[0].key);
  EXPECT_EQ(*p.aKeysOut[0].key, *p.bKeysOut[0].key);
  EXPECT_NE(*p.aKeysOut[0].key, Key{});
  EXPECT_EQ(p.aKeysOut[0].id, PeerIDOf(p.bPub));
  EXPECT_EQ(p.bKeysOut[0].id, PeerIDOf(p.aPub));

  // Renewal: a new key on both sides before anything expires.
  p.Advance(p.timings.renew);
  ASSERT_EQ(p.aKeysOut.size(), 2u);
  ASSERT_EQ(p.bKeysOut.size(), 2u);
  ASSERT_TRUE(p.aKeysOut[1].key && p.bKeysOut[1].key);
  EXPECT_EQ(*p.aKeysOut[1].key, *p.bKeysOut[1].key);
  EXPECT_NE(*p.aKeysOut[1].key, *p.aKeysOut[0].key);
  EXPECT_EQ(p.a.Dropped() + p.b.Dropped(), 0u);
}

TEST(Exchange, StaticPresharedKeyIsMixedInAndMustMatch) {
  Key psk1{}, psk2{};
  psk1.fill(1);
  psk2.fill(2);
  Pair same, plain, differ;
  same.Register(psk1, psk1);
  plain.Register();
  ASSERT_EQ(same.aKeysOut.size(), 1u);
  EXPECT_EQ(*same.aKeysOut[0].key, *same.bKeysOut[0].key);

  differ.Register(psk1, psk2);
  EXPECT_TRUE(differ.aKeysOut.empty());
  EXPECT_TRUE(differ.bKeysOut.empty());
  EXPECT_GT(differ.a.Dropped(), 0u);  // RespHello failed its MAC
}

// Each lost message is repeated; the responder answers a repeat without a
// second key, and the keys still agree.
TEST(Exchange, LostMessagesAreRepeated) {
  struct Case {
    const char* name;
    uint8_t type;
  } cases[] = {{"InitHello", 1}, {"RespHello", 2}, {"InitConf", 3}, {"Ack", 4}};
  for (const auto& tc : cases) {
    Pair p;
    int dropped = 0;
    p.drop = [&](const Exchange::Datagram& d) { return dropsType(d, tc.type) && dropped++ == 0; };
    p.Register();
    p.Advance(p.timings.retransmitFirst * 3);
    EXPECT_EQ(dropped, 2) << tc.name;  // the lost one and the repeat that went through
    ASSERT_EQ(p.aKeysOut.size(), 1u) << tc.name;
    ASSERT_EQ(p.bKeysOut.size(), 1u) << tc.name;
    EXPECT_EQ(*p.aKeysOut[0].key, *p.bKeysOut[0].key) << tc.name;
    EXPECT_EQ(p.aConfirmed, 1) << tc.name;
  }
}

// A cut path: both keys expire into "expired" events, again each period,
// and the next exchange after the path returns agrees again.
TEST(Exchange, ExpiryRepeatsUntilAnExchangeCompletes) {
  Pair p;
  p.Register();
  ASSERT_EQ(p.bKeysOut.size(), 1u);
  bool cut = true;
  p.drop = [&](const Exchange::Datagram&) { return cut; };
  p.Advance(p.timings.expire * 2);
  auto expiries = [](const std::vector<Exchange::KeyEvent>& ev) {
    return std::count_if(ev.begin(), ev.end(), [](const auto& e) { return !e.key; });
  };
  EXPECT_EQ(expiries(p.aKeysOut), 2);
  EXPECT_EQ(expiries(p.bKeysOut), 2);
  EXPECT_EQ(p.aKeysOut.size(), 3u);  // the first key and two expiries

  cut = false;
  p.Advance(p.timings.retransmitMax);
  ASSERT_TRUE(p.aKeysOut.back().key && p.bKeysOut.back().key);
  EXPECT_EQ(*p.aKeysOut.back().key, *p.bKeysOut.back().key);
}

// Altered, truncated, unknown or unregistered datagrams are dropped and
// counted, and never complete an exchange.
TEST(Exchange, ForgedOrMalformedDatagramsAreDropped) {
  for (uint8_t type : {1, 2, 3, 4}) {
    for (size_t pos : {size_t{0}, size_t{1}, size_t{9}, size_t{43}}) {
      Pair p;
      p.drop = [&](const Exchange::Datagram& d) {
        if (!dropsType(d, type)) return false;
        auto bad = d.bytes;
        bad[std::min(pos, bad.size() - 1)] ^= 0x40;
        (d.to == p.bAddr ? p.b : p.a).Receive(d.to == p.bAddr ? p.aAddr : p.bAddr, bad, p.now);
        return true;
      };
      p.Register();
      EXPECT_GT(p.a.Dropped() + p.b.Dropped(), 0u) << int(type) << " at " << pos;
      // The responder takes its key at InitConf, the initiator at the Ack.
      EXPECT_TRUE(p.aKeysOut.empty()) << int(type) << " at " << pos;
      if (type <= 3) {
        EXPECT_TRUE(p.bKeysOut.empty()) << int(type) << " at " << pos;
      }
    }
  }

  Pair p;
  Exchange stranger(GenerateStaticKeyPair(), p.timings);
  ASSERT_TRUE(stranger.AddPeer(p.bPub, std::nullopt, p.bAddr.Addr(), p.bAddr, p.now));
  for (auto& d : stranger.TakeDatagrams()) p.b.Receive(p.aAddr, d.bytes, p.now);
  std::vector<uint8_t> shortMsg = {1, 0, 0, 0, 9}, unknown(44, 0);
  unknown[0] = 9;
  p.b.Receive(p.aAddr, shortMsg, p.now);
  p.b.Receive(p.aAddr, unknown, p.now);
  p.b.Receive(p.aAddr, {}, p.now);
  EXPECT_EQ(p.b.Dropped(), 4u);
  EXPECT_TRUE(p.b.TakeDatagrams().empty());
}

// InitHellos that claim to be `victim` (whose peer id anyone learns), built
// by an exchange with keys of its own towards `to`.
struct Forger {
  Exchange ex{GenerateStaticKeyPair(), Timings{}};
  PeerID victim;
  PeerID toID;
  Forger(const mlkem::EncapsulationKey& victimKey, const mlkem::EncapsulationKey& toKey, const AddrPort& to)
      : victim(PeerIDOf(victimKey)), toID(PeerIDOf(toKey)) {
    EXPECT_TRUE(ex.AddPeer(toKey, std::nullopt, to.Addr(), to, MonoTime{}));
  }
  std::vector<uint8_t> Hello() {
    ex.Initiate(toID, MonoTime{});
    auto out = ex.TakeDatagrams();
    auto bytes = out.back().bytes;
    std::copy(victim.begin(), victim.end(), bytes.begin() + 8);
    return bytes;
  }
};

// Forged hellos in the middle of every exchange (between RespHello and
// InitConf), from an address that is no peer's, from another registered
// peer's, and (a few, within the rate) from the initiator's own address: the
// exchange and every renewal still give both sides one key.
TEST(Exchange, ForgedHellosNeverSplitTheKeys) {
  struct Case {
    const char* name;
    const char* from;
  } cases[] = {{"stranger", "100.64.0.9:4000"},
               {"another peer", "100.64.0.3:4000"},
               {"the initiator's address", "100.64.0.1:9999"}};
  for (const auto& tc : cases) {
    Pair p;
    StaticKeyPair c = GenerateStaticKeyPair();
    ASSERT_TRUE(p.b.AddPeer(c.publicKey, std::nullopt, *IPAddr::Parse("100.64.0.3"), std::nullopt, p.now));
    Forger forger(p.aPub, p.bPub, p.bAddr);
    const AddrPort from = *AddrPort::Parse(tc.from);
    int forged = 0;
    p.drop = [&](const Exchange::Datagram& d) {
      if (dropsType(d, 3)) {
        for (int i = 0; i < 3; ++i, ++forged) p.b.Receive(from, forger.Hello(), p.now);
      }
      return false;
    };
    p.Register();
    p.Advance(p.timings.renew * 3);
    EXPECT_GE(forged, 12) << tc.name;
    ASSERT_EQ(p.aKeysOut.size(), 4u) << tc.name;  // the first key and three renewals
    ASSERT_EQ(p.bKeysOut.size(), 4u) << tc.name;
    for (size_t i = 0; i < 4; ++i) {
      ASSERT_TRUE(p.aKeysOut[i].key && p.bKeysOut[i].key) << tc.name << " " << i;
      EXPECT_EQ(*p.aKeysOut[i].key, *p.bKeysOut[i].key) << tc.name << " " << i;
    }
  }
}

// The initiator switches only once the responder has acknowledged: with
// every InitConf lost neither side switches, and once the path is back a
// new exchange gives both the same key.
TEST(Exchange, InitiatorSwitchesOnlyAtTheAck) {
  Pair p;
  bool cut = true;
  p.drop = [&](const Exchange::Datagram& d) { return cut && dropsType(d, 3); };
  p.Register();
  EXPECT_TRUE(p.aKeysOut.empty());
  p.Advance(p.timings.retransmitMax * p.timings.confirmTries);
  EXPECT_TRUE(p.aKeysOut.empty());
  EXPECT_TRUE(p.bKeysOut.empty());
  cut = false;
  p.Advance(p.timings.retransmitMax * 2);
  ASSERT_EQ(p.aKeysOut.size(), 1u);
  ASSERT_EQ(p.bKeysOut.size(), 1u);
  EXPECT_EQ(*p.aKeysOut[0].key, *p.bKeysOut[0].key);
  EXPECT_EQ(p.aConfirmed, 1);
}

// New hellos of one peer (from its own address) are taken at the rate and
// within the caps; a repeat of an answered hello is answered again; answers
// expire and make room.
TEST(Exchange, NewHellosAreRateLimitedAndAnswersCapped) {
  Timings t;
  t.answersTotal = 6;
  Pair p(t);
  StaticKeyPair c = GenerateStaticKeyPair();
  const AddrPort cAddr = *AddrPort::Parse("100.64.0.3:4000");
  ASSERT_TRUE(p.b.AddPeer(p.aPub, std::nullopt, p.aAddr.Addr(), std::nullopt, p.now));
  ASSERT_TRUE(p.b.AddPeer(c.publicKey, std::nullopt, cAddr.Addr(), std::nullopt, p.now));
  // Genuine hellos, each of a new session.
  Forger fromA(p.aPub, p.bPub, p.bAddr), fromC(c.publicKey, p.bPub, p.bAddr);
  auto answers = [&] {
    size_t n = 0;
    for (auto& d : p.b.TakeDatagrams()) n += dropsType(d, 2);
    return n;
  };
  std::vector<uint8_t> first = fromA.Hello();
  p.b.Receive(p.aAddr, first, p.now);
  for (int i = 0; i < 19; ++i) p.b.Receive(p.aAddr, fromA.Hello(), p.now);
  EXPECT_EQ(answers(), size_t(t.helloBurst));
  EXPECT_EQ(p.b.Refused(), 20u - t.helloBurst);

  p.b.Receive(p.aAddr, first, p.now);  // a repeat: answered from what is kept
  EXPECT_EQ(answers(), 1u);
  EXPECT_EQ(p.b.Refused(), 20u - t.helloBurst);

  struct Step {
    const char* name;
    Duration wait;
    bool fromC;
    int sent;
    size_t answered;
  } steps[] = {
      {"the rate allows, one peer's answers are full", t.helloEvery * 10, false, 1, 0},
      {"another peer's first two", Duration{}, true, 2, 2},
      {"another peer's, all answers are full", t.helloEvery * 2, true, 1, 0},
      {"after the answers expired", t.answerLife, false, 1, 1},
  };
  for (const auto& s : steps) {
    p.now += s.wait;
    for (int i = 0; i < s.sent; ++i) p.b.Receive(s.fromC ? cAddr : p.aAddr, (s.fromC ? fromC : fromA).Hello(), p.now);
    EXPECT_EQ(answers(), s.answered) << s.name;
  }
  EXPECT_EQ(p.b.Dropped(), 0u);
}

TEST(Exchange, RegistrationChecksTheKeyAndRemovalTheId) {
  Pair p;
  std::vector<uint8_t> shortKey(p.bPub.begin(), p.bPub.end() - 1);
  EXPECT_FALSE(p.a.AddPeer(shortKey, std::nullopt, p.bAddr.Addr(), std::nullopt, p.now));
  EXPECT_FALSE(p.a.RemovePeer(PeerIDOf(p.bPub)));
  auto id = p.a.AddPeer(p.bPub, std::nullopt, p.bAddr.Addr(), std::nullopt, p.now);
  ASSERT_TRUE(id);
  EXPECT_TRUE(p.a.TakeDatagrams().empty());  // no endpoint: it only answers
  EXPECT_TRUE(p.a.RemovePeer(*id));
}

// ---------------------------------------------------------------------------

// Records the keys written, and lets a test wait for them.
class FakeWriter final : public KeyWriter {
 public:
  struct Write {
    std::string peer;
    Key key;
    bool restart;
  };
  Result<void> SetPresharedKey(const std::string& peer, const Key& key, bool restart) override {
    std::lock_guard l(mu_);
    writes_.push_back({peer, key, restart});
    cv_.notify_all();
    if (fail) return Fail("device gone");
    return {};
  }
  std::vector<Write> Writes() {
    std::lock_guard l(mu_);
    return writes_;
  }
  bool WaitFor(size_t n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, 30s, [&] { return writes_.size() >= n; });
  }
  bool fail = false;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Write> writes_;
};

// Keys are written in place; only the first, once confirmed, restarts the
// session (with the same key).
TEST(Handler, FirstKeyRestartsTheSessionOnceConfirmed) {
  auto writer = std::make_shared<FakeWriter>();
  Handler h(std::nullopt, "vl0", writer);
  PeerID id{}, unknown{};
  id.fill(7);
  Key k1{}, k2{};
  k1.fill(1);
  k2.fill(2);
  h.HandshakeCompleted(unknown, k1);  // no target: nothing
  h.AddPeer(id, "vl0", "peerkey");
  h.HandshakeCompleted(id, k1);
  h.HandshakeConfirmed(id);
  h.HandshakeCompleted(id, k2);
  h.HandshakeConfirmed(id);  // not the first: nothing
  h.HandshakeExpired(id);
  h.HandshakeExpired(id);
  h.AddPeer(id, "vl0", "peerkey");  // registered again after a path switch
  h.HandshakeCompleted(id, k2);
  h.HandshakeConfirmed(id);
  h.RemovePeer(id);
  h.HandshakeCompleted(id, k2);

  auto w = writer->Writes();
  ASSERT_EQ(w.size(), 7u);
  const bool restarts[] = {false, true, false, false, false, false, true};
  for (size_t i = 0; i < w.size(); ++i) {
    EXPECT_EQ(w[i].peer, "peerkey");
    EXPECT_EQ(w[i].restart, restarts[i]) << i;
  }
  EXPECT_EQ(w[0].key, k1);
  EXPECT_EQ(w[1].key, k1);
  EXPECT_EQ(w[2].key, k2);
  // Expiries write random keys, different each time.
  EXPECT_NE(w[3].key, Key{});
  EXPECT_NE(w[3].key, w[4].key);
  EXPECT_NE(w[3].key, k2);
  EXPECT_EQ(w[6].key, k2);
}

// ---------------------------------------------------------------------------
// Two managers over real UDP on loopback.

// A manager whose tunnel address is `ip` (a loopback address; loopback stands
// in for the tunnel interface).
struct Node {
  std::shared_ptr<FakeWriter> writer = std::make_shared<FakeWriter>();
  std::unique_ptr<Manager> m;
  std::string ip;
  std::string wgKey = cryptobox::KeyToBase64(cryptobox::PublicKey(cryptobox::NewPrivateKey()));
  explicit Node(std::string tunnelIP = "127.0.0.1", Manager::Deps deps = {}) : ip(std::move(tunnelIP)) {
    m = std::move(*Manager::New(std::nullopt, "lo", *IPAddr::Parse(ip), writer, std::move(deps)));
    EXPECT_TRUE(m->Run());
  }
  std::string addr() const { return ":" + std::to_string(m->Port()); }
};

// Which of the two has the greater key and so initiates.
std::pair<Node*, Node*> byRole(Node& x, Node& y) {
  auto kx = x.m->GetPubKey(), ky = y.m->GetPubKey();
  return kx > ky ? std::pair{&x, &y} : std::pair{&y, &x};
}

TEST(Manager, GreaterKeyInitiatesInsideTheTunnelAndBothApplyTheKey) {
  Node x, y;
  auto [init, resp] = byRole(x, y);
  // The responder never uses the address it is given: a bad one is harmless.
  resp->m->OnConnected(init->wgKey, init->m->GetPubKey(), "127.0.0.1", "not an address");
  init->m->OnConnected(resp->wgKey, resp->m->GetPubKey(), "127.0.0.1", resp->addr());
  // The initiator writes the key, then restarts the session once the
  // responder, which writes it in place, has acknowledged it.
  ASSERT_TRUE(init->writer->WaitFor(2));
  ASSERT_TRUE(resp->writer->WaitFor(1));
  auto wi = init->writer->Writes(), wr = resp->writer->Writes();
  EXPECT_EQ(wi[0].peer, resp->wgKey);
  EXPECT_EQ(wr[0].peer, init->wgKey);
  EXPECT_EQ(wi[0].key, wr[0].key);
  EXPECT_EQ(wi[1].key, wr[0].key);
  EXPECT_FALSE(wi[0].restart || wr[0].restart);
  EXPECT_TRUE(wi[1].restart);

  resp->m->OnDisconnected(init->wgKey);
  resp->m->OnDisconnected(init->wgKey);  // not registered any more: nothing
  x.m->Close();
  x.m->Close();
}

// UDP from `ip` (any port).
struct UDPSender {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  explicit UDPSender(const std::string& ip) {
    sockaddr_storage ss{};
    socklen_t len = ToSockaddr(AddrPort(*IPAddr::Parse(ip), 0), ss, AF_INET);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&ss), len), 0) << ip;
  }
  ~UDPSender() { ::close(fd); }
  void Send(const AddrPort& to, const std::vector<uint8_t>& bytes) {
    sockaddr_storage ss{};
    socklen_t len = ToSockaddr(to, ss, AF_INET);
    (void)::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&ss), len);
  }
};

// The key writes that are keys (not the restart of a session).
std::vector<Key> keysOf(FakeWriter& w) {
  std::vector<Key> out;
  for (const auto& x : w.Writes()) {
    if (!x.restart) out.push_back(x.key);
  }
  return out;
}

// Two managers on their own tunnel addresses renew over and over while hellos
// claiming to be the initiator arrive from an address that is no peer's and
// from another registered peer's address: every key is the same on both
// sides. The server listens on its tunnel address alone.
TEST(Manager, ForgedHellosDuringRenewalsOverUDP) {
  Manager::Deps deps;
  deps.timings.renew = 50ms;
  deps.timings.helloEvery = 10ms;
  Node x("127.0.0.1", deps), y("127.0.0.2", deps), other("127.0.0.4", deps);
  auto [init, resp] = byRole(x, y);
  const AddrPort respAt(*IPAddr::Parse(resp->ip), resp->m->Port());

  // The port is free on every other address.
  {
    sockaddr_storage ss{};
    socklen_t len = ToSockaddr(AddrPort(*IPAddr::Parse("127.0.0.5"), respAt.Port()), ss, AF_INET);
    int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&ss), len), 0) << std::strerror(errno);
    ::close(probe);
  }

  resp->m->OnConnected(other.wgKey, other.m->GetPubKey(), other.ip, other.addr());
  resp->m->OnConnected(init->wgKey, init->m->GetPubKey(), init->ip, init->addr());

  mlkem::EncapsulationKey initKey{}, respKey{};
  auto ik = init->m->GetPubKey(), rk = resp->m->GetPubKey();
  std::copy(ik.begin(), ik.end(), initKey.begin());
  std::copy(rk.begin(), rk.end(), respKey.begin());
  Forger forger(initKey, respKey, respAt);
  std::vector<std::vector<uint8_t>> forged;
  for (int i = 0; i < 16; ++i) forged.push_back(forger.Hello());

  std::atomic<bool> stop{false};
  std::mutex mu;
  std::condition_variable cv;
  std::thread flood([&] {
    UDPSender stranger("127.0.0.3"), fromOther(other.ip);
    for (size_t i = 0; !stop; ++i) {
      stranger.Send(respAt, forged[i % forged.size()]);
      fromOther.Send(respAt, forged[(i + 1) % forged.size()]);
      // Paced so that the flood does not fill the socket's buffer.
      std::unique_lock l(mu);
      cv.wait_for(l, 1ms, [&] { return stop.load(); });
    }
  });
  init->m->OnConnected(resp->wgKey, resp->m->GetPubKey(), resp->ip, resp->addr());
  const bool renewed = init->writer->WaitFor(9);  // the first key, its restart and 7 renewals
  {
    std::lock_guard l(mu);
    stop = true;
  }
  cv.notify_all();
  flood.join();
  ASSERT_TRUE(renewed);
  // The responder writes each key before its Ack leaves, the initiator at
  // the Ack: the initiator's keys are a prefix of the responder's.
  auto ki = keysOf(*init->writer), kr = keysOf(*resp->writer);
  ASSERT_GE(ki.size(), 8u);
  ASSERT_GE(kr.size(), ki.size());
  for (size_t i = 0; i < ki.size(); ++i) EXPECT_EQ(ki[i], kr[i]) << i;
  init->m->Close();
  resp->m->Close();
}

TEST(Manager, PeersThatCannotRegister) {
  Node x, y;
  auto [init, resp] = byRole(x, y);
  struct Case {
    const char* name;
    std::vector<uint8_t> pqKey;
    std::string overlay, addr;
  } cases[] = {
      {"no post-quantum key", {}, "127.0.0.1", resp->addr()},
      {"address without port", resp->m->GetPubKey(), "127.0.0.1", "127.0.0.1"},
      {"overlay address not an IP", resp->m->GetPubKey(), "peer.example", resp->addr()},
      {"key of the wrong size", std::vector<uint8_t>(100, 0xff), "127.0.0.1", resp->addr()},
  };
  for (const auto& tc : cases) init->m->OnConnected(resp->wgKey, tc.pqKey, tc.overlay, tc.addr);
  // None registered: the responder, which knows the initiator, never hears
  // from it, and a disconnect finds nothing to remove.
  resp->m->OnConnected(init->wgKey, init->m->GetPubKey(), "127.0.0.1", "");
  init->m->OnDisconnected(resp->wgKey);
  EXPECT_TRUE(init->writer->Writes().empty());
  EXPECT_TRUE(resp->writer->Writes().empty());
}

TEST(Manager, PicksAgainWhenThePortWasTakenBeforeTheBind) {
  int taken = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  socklen_t len = sizeof(sa);
  ::getsockname(taken, reinterpret_cast<sockaddr*>(&sa), &len);
  const uint16_t takenPort = ntohs(sa.sin_port);

  int picks = 0;
  Manager::Deps deps;
  deps.pickPort = [&]() -> Result<uint16_t> { return picks++ == 0 ? takenPort : PickFreeUDPPort(); };
  const IPAddr loopback = IPAddr::V4(127, 0, 0, 1);
  auto m = Manager::New(std::nullopt, "lo", loopback, std::make_shared<FakeWriter>(), deps);
  ASSERT_TRUE(m);
  ASSERT_TRUE((*m)->Run());
  EXPECT_EQ(picks, 2);
  EXPECT_NE((*m)->Port(), takenPort);

  deps.pickPort = [&]() -> Result<uint16_t> { return takenPort; };
  auto stuck = Manager::New(std::nullopt, "lo", loopback, std::make_shared<FakeWriter>(), deps);
  EXPECT_FALSE((*stuck)->Run());
  ::close(taken);
}

}  // namespace
}  // namespace vl::pqpsk
