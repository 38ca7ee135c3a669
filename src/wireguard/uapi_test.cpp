/*
 * Checks the text configuration protocol from three sides: sets and gets called straight on a
 * device, the same changes in typed form, and requests sent over a real Unix socket. The device
 * runs on a fake clock, tun and network, so ports and marks can be refused at will. The refusal
 * tests share one pattern: dump the device, try a change that must fail, then dump again and
 * expect the same text. The request framer is tested alone on a stream cut at each position.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <future>

#include "platform/core/fd.h"
#include "platform/core/hex.h"
#include "platform/core/poller.h"
#include "platform/core/testing/threads.h"
#include "wireguard/crypto.h"
#include "wireguard/device.h"
#include "wireguard/testing/fakes.h"
#include "wireguard/uapi_server.h"

namespace vl::wireguard {
namespace {

using namespace std::chrono_literals;

// A device that SetUp leaves down, so listen_port and fwmark are only stored until a test calls
// Up. dev is declared after the clock, tun and bind it is built on, and members are destroyed in
// reverse order, so the device goes first. The keys are new for each test, which is why expected
// text is built from them and not written out.
struct Uapi : ::testing::Test {
  FakeClock clock;
  testing::FakeNetwork net;
  testing::FakeTun tun;
  testing::FakeBind bind{net, *IPAddr::Parse("192.0.2.1")};
  std::unique_ptr<Device> dev;
  Key priv = NewPrivateKey();
  Key peer1 = PublicKeyOf(NewPrivateKey());
  Key peer2 = PublicKeyOf(NewPrivateKey());
  Key psk = NewPrivateKey();

  void SetUp() override {
    DeviceOptions o;
    o.clock = &clock;
    dev = std::make_unique<Device>(tun, bind, o);
  }
  // Dereferences the result without a check, as IpcGet has no path that returns an error.
  std::string get() { return *dev->IpcGet(); }
  // Gives the number the socket would put after errno=, since IpcRequest passes a failed set
  // through the same IpcErrno.
  int set(const std::string& text) {
    auto r = dev->IpcSet(text);
    return r ? 0 : IpcErrno(r.error());
  }
};

// Compares the dump as one whole string, so a change in the order, spelling or presence of a line
// fails here. Clients parse this text, so its layout is part of the protocol.
TEST_F(Uapi, GetLayoutKeyByKey) {
  ASSERT_EQ(set(fmt::format("private_key={}\nlisten_port=51899\nfwmark=7\n", HexEncode(priv))), 0);
  // The second public_key line ends the first peer's section, so the endpoint after it belongs to
  // peer2. protocol_version=1 is checked by the parser and stored nowhere; the dump writes that
  // line for both peers whether or not it was set.
  ASSERT_EQ(set(fmt::format("public_key={}\npreshared_key={}\nendpoint=127.0.0.1:51898\n"
                            "persistent_keepalive_interval=25\nallowed_ip=10.77.0.1/32\n"
                            "allowed_ip=10.78.0.0/16\nallowed_ip=fd00::/64\n"
                            "public_key={}\nendpoint=[2001:db8::1]:7\nprotocol_version=1\n",
                            HexEncode(peer1), HexEncode(psk), HexEncode(peer2))),
            0);
  // Device lines come first, then one block per peer in the order they were added. peer2 was given
  // no preshared key or keepalive, yet both lines are expected, because IpcGet leaves out only
  // private_key, fwmark and endpoint when they are unset.
  std::string want = fmt::format(
      "private_key={}\nlisten_port=51899\nfwmark=7\n"
      "public_key={}\npreshared_key={}\nprotocol_version=1\nendpoint=127.0.0.1:51898\n"
      "last_handshake_time_sec=0\nlast_handshake_time_nsec=0\ntx_bytes=0\nrx_bytes=0\n"
      "persistent_keepalive_interval=25\nallowed_ip=10.77.0.1/32\nallowed_ip=10.78.0.0/16\n"
      "allowed_ip=fd00::/64\n"
      "public_key={}\npreshared_key={}\nprotocol_version=1\nendpoint=[2001:db8::1]:7\n"
      "last_handshake_time_sec=0\nlast_handshake_time_nsec=0\ntx_bytes=0\nrx_bytes=0\n"
      "persistent_keepalive_interval=0\n",
      HexEncode(priv), HexEncode(peer1), HexEncode(psk), HexEncode(peer2), std::string(64, '0'));
  EXPECT_EQ(get(), want);
  // No private key: the line is left out; fwmark 0 likewise.
  ASSERT_EQ(set(fmt::format("private_key={}\nfwmark=0\nreplace_peers=true\n", std::string(64, '0'))), 0);
  // The port stays from the first set: a change touches only the fields it names, and while the
  // device is down the dump shows the configured port, not a bound one.
  EXPECT_EQ(get(), "listen_port=51899\n");
}

// Parsing finishes before Apply is called, so a bad last line must also discard the valid lines
// above it.
TEST_F(Uapi, BadLinesAnswerErrnoAndChangeNothing) {
  ASSERT_EQ(
      set(fmt::format("private_key={}\npublic_key={}\nallowed_ip=10.0.0.1/32\n", HexEncode(priv), HexEncode(peer1))),
      0);
  const std::string before = get();
  // A valid section that would add peer2. Put in front of a bad line, it would show up in the dump
  // if lines were applied as they are read.
  std::string good = fmt::format("public_key={}\nallowed_ip=10.9.0.0/16\n", HexEncode(peer2));
  struct {
    std::string text;
    // Negative errno values as Linux numbers them: -22 is EINVAL, for an unknown key or a bad
    // value, and -71 is EPROTO, for a line without an equals sign.
    int errnum;
  } cases[] = {
      {"bogus_key=1\n", -22},
      {"noequalsign\n", -71},
      {good + "noequalsign\n", -71},
      {good + "bogus=1\n", -22},
      {"private_key=zz\n", -22},
      {"private_key=" + std::string(63, 'a') + "\n", -22},
      {"private_key=" + std::string(62, 'a') + "zz\n", -22},
      {"listen_port=65536\n", -22},
      {"listen_port=-1\n", -22},
      {"fwmark=x\n", -22},
      {"replace_peers=false\n", -22},
      {"endpoint=127.0.0.1:1\n", -22},  // peer key before any public_key
      {good + "endpoint=nonsense\n", -22},
      {good + "allowed_ip=10.0.0.0/33\n", -22},
      {good + "allowed_ip=-10.0.0.0/8\n", -22},
      {good + "persistent_keepalive_interval=65536\n", -22},
      {good + "protocol_version=2\n", -22},
      {good + "remove=false\n", -22},
      {good + "update_only=true\n", -22},  // only right after public_key
      {good + "replace_allowed_ips=yes\n", -22},
      {"public_key=" + HexEncode(peer2) + "\nreplace_peers=true\n", -22},  // device key in a peer section
  };
  // The cases share one device and one earlier dump, so a case that leaked a change would also
  // fail those after it.
  for (const auto& c : cases) {
    EXPECT_EQ(set(c.text), c.errnum) << c.text;
    EXPECT_EQ(get(), before) << c.text;
  }
}

// A set that the limit or the system refuses part-way leaves the device as
// it was: key, port (still bound), mark and peers.
TEST_F(Uapi, RefusedSetChangesNothing) {
  // The device must be up: Apply reopens the port and sets the mark on the bind only then, and
  // those are the steps that can be refused after the checks have passed.
  ASSERT_TRUE(dev->Up());
  ASSERT_EQ(set(fmt::format("private_key={}\nlisten_port=51820\nfwmark=3\npublic_key={}\nallowed_ip=10.0.0.1/32\n",
                            HexEncode(priv), HexEncode(peer1))),
            0);
  const std::string before = get();
  // Holds port 51821 on the device's own address in the fake network, so moving the device there
  // fails.
  testing::FakeBind squatter(net, *IPAddr::Parse("192.0.2.1"));
  ASSERT_TRUE(squatter.Open(51821));

  // Valid by itself, and it alters the private key and the peers, so applying any of it would
  // change the dump. The cases put listen_port and fwmark in front because device keys are refused
  // once a public_key line has begun a peer section.
  const std::string change = fmt::format("private_key={}\nreplace_peers=true\npublic_key={}\nallowed_ip=10.0.0.1/32\n",
                                         HexEncode(NewPrivateKey()), HexEncode(peer2));
  std::string tooMany = change;
  // replace_peers starts the count at zero and peer2 takes one place, so these MaxPeers distinct
  // keys go exactly one over: the last finds the count at MaxPeers and withinPeerLimit refuses the
  // whole change.
  for (uint32_t i = 0; i < MaxPeers; ++i) {
    Key k{};
    std::memcpy(k.data(), &i, sizeof i);
    k[31] = 1;
    tooMany += "public_key=" + HexEncode(k) + "\n";
  }
  struct {
    const char* name;
    std::string text;
    int errnum;
    bool failMark;
  } cases[] = {
      {"peer limit", tooMany, -5, false},
      {"listen port taken", "listen_port=51821\n" + change, -98, false},
      {"mark refused", "fwmark=9\n" + change, -98, true},
      {"mark refused after a port change", "listen_port=51822\nfwmark=9\n" + change, -98, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set in each case, so a refusal does not carry over to the next one.
    bind.FailSetMark(c.failMark);
    EXPECT_EQ(set(c.text), c.errnum);
    EXPECT_TRUE(get() == before);  // (not EQ: the dump of a wrongly applied case is 65536 peers long)
    // The dump shows the port the device believes it has; this asks the bind itself. In the last
    // case the socket had already moved to 51822 when the mark was refused, so 51820 here means
    // that restorePort reopened it.
    EXPECT_EQ(bind.LocalAddr().Port(), 51820);
  }
  bind.FailSetMark(false);
  // Within the limit the same change goes through.
  EXPECT_EQ(set("listen_port=51822\nfwmark=9\n" + change), 0);
  EXPECT_EQ(bind.LocalAddr().Port(), 51822);
  EXPECT_EQ(get().find(HexEncode(peer1)), std::string::npos);
}

TEST_F(Uapi, PeerOperations) {
  ASSERT_EQ(set(fmt::format("private_key={}\n", HexEncode(priv))), 0);
  // update_only does not create.
  ASSERT_EQ(set(fmt::format("public_key={}\nupdate_only=true\nallowed_ip=10.0.0.1/32\n", HexEncode(peer1))), 0);
  EXPECT_EQ(get().find("public_key"), std::string::npos);
  ASSERT_EQ(set(fmt::format("public_key={}\nallowed_ip=10.0.0.1/32\n", HexEncode(peer1))), 0);
  ASSERT_EQ(set(fmt::format("public_key={}\nupdate_only=true\nallowed_ip=10.0.0.2/32\n", HexEncode(peer1))), 0);
  std::string d = get();
  // New prefixes are appended, so without replace_allowed_ips the second set adds to the list and
  // keeps the order.
  EXPECT_NE(d.find("allowed_ip=10.0.0.1/32\nallowed_ip=10.0.0.2/32\n"), std::string::npos) << d;

  // A prefix given to another peer leaves the first.
  ASSERT_EQ(set(fmt::format("public_key={}\nallowed_ip=10.0.0.2/32\n", HexEncode(peer2))), 0);
  d = get();
  // Equal first and last positions mean that the prefix is not listed twice. Apply erases it from
  // the old holder's list as well as moving it in the trie; otherwise the dump would show it under
  // both peers.
  EXPECT_EQ(d.find("allowed_ip=10.0.0.2/32"), d.rfind("allowed_ip=10.0.0.2/32"));
  EXPECT_GT(d.find("allowed_ip=10.0.0.2/32"), d.find(HexEncode(peer2)));

  // replace_allowed_ips with nothing after it empties the list; host bits are cleared.
  ASSERT_EQ(set(fmt::format("public_key={}\nreplace_allowed_ips=true\n", HexEncode(peer1))), 0);
  ASSERT_EQ(set(fmt::format("public_key={}\nreplace_allowed_ips=true\nallowed_ip=10.5.6.7/8\n", HexEncode(peer2))), 0);
  d = get();
  EXPECT_EQ(d.find("allowed_ip=10.0.0.1/32"), std::string::npos);
  EXPECT_NE(d.find("allowed_ip=10.0.0.0/8\n"), std::string::npos);

  // An IPv4-mapped prefix keeps its length in the IPv4 space.
  for (auto [given, kept] : {std::pair{"::ffff:10.0.0.0/104", "10.0.0.0/8"},
                             {"::ffff:10.1.2.3/128", "10.1.2.3/32"},
                             {"::ffff:10.1.2.3/96", "0.0.0.0/0"},
                             {"::ffff:10.1.2.3/80", "::/80"}}) {
    // Worked through canonical: /104 becomes 104 - 96 = 8 bits of IPv4, and /96 becomes 0 bits, so
    // the whole address is masked away. /80 is below 96 and stays IPv6; the ffff group lies in
    // bits 80 to 95, so masking clears it too and leaves ::/80. Replacing the list on each pass
    // keeps an earlier result from matching.
    ASSERT_EQ(set(fmt::format("public_key={}\nreplace_allowed_ips=true\nallowed_ip={}\n", HexEncode(peer2), given)), 0);
    d = get();
    EXPECT_NE(d.find(fmt::format("allowed_ip={}\n", kept)), std::string::npos) << given << "\n" << d;
  }
  ASSERT_EQ(set(fmt::format("public_key={}\nreplace_allowed_ips=true\nallowed_ip=10.0.0.0/8\n", HexEncode(peer2))), 0);

  // remove, and our own key is never a peer.
  ASSERT_EQ(set(fmt::format("public_key={}\nremove=true\npublic_key={}\nallowed_ip=10.1.0.0/16\n", HexEncode(peer1),
                            HexEncode(PublicKeyOf(priv)))),
            0);
  d = get();
  EXPECT_EQ(d.find(HexEncode(peer1)), std::string::npos);
  // The section for the device's own key is skipped without an error, so the set still answers 0
  // and the rest of it applies.
  EXPECT_EQ(d.find(HexEncode(PublicKeyOf(priv))), std::string::npos);
  EXPECT_NE(d.find(HexEncode(peer2)), std::string::npos);
}

// The typed change: fields, allowed-IP removal (all or nothing), the typed
// reads, and values the text parser would have refused.
TEST_F(Uapi, TypedChangeAndReads) {
  ASSERT_EQ(set(fmt::format("private_key={}\nlisten_port=51899\n", HexEncode(priv))), 0);
  DeviceChange add;
  // A reference into the vector: it is filled in completely before the next emplace_back, which
  // may move the elements and leave it dangling.
  PeerChange& p1 = add.peers.emplace_back();
  p1.publicKey = peer1;
  p1.presharedKey = psk;
  p1.endpoint = Endpoint{*AddrPort::Parse("[::ffff:192.0.2.9]:7"), {}, 0};
  p1.keepaliveSeconds = 25;
  p1.allowedIPs = {*Prefix::Parse("10.0.0.1/32"), *Prefix::Parse("::ffff:10.2.0.0/112"), *Prefix::Parse("fd00::9/64")};
  PeerChange& p2 = add.peers.emplace_back();
  p2.publicKey = peer2;
  p2.allowedIPs = {*Prefix::Parse("10.0.0.2/32")};
  ASSERT_TRUE(dev->Apply(add));

  DeviceInfo info = dev->Info();
  EXPECT_EQ(info.publicKey, PublicKeyOf(priv));
  EXPECT_EQ(info.listenPort, 51899);
  ASSERT_EQ(info.peers.size(), 2u);
  EXPECT_EQ(info.peers[0].publicKey, peer1);
  EXPECT_TRUE(info.peers[0].hasPresharedKey);
  EXPECT_FALSE(info.peers[1].hasPresharedKey);
  EXPECT_EQ(info.peers[0].endpoint, AddrPort::Parse("192.0.2.9:7"));
  EXPECT_EQ(info.peers[0].keepaliveSeconds, 25);
  EXPECT_EQ(info.peers[0].allowedIPs,
            (std::vector{*Prefix::Parse("10.0.0.1/32"), *Prefix::Parse("10.2.0.0/16"), *Prefix::Parse("fd00::/64")}));
  auto stats = dev->GetPeerStats(peer1);
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->lastHandshake, WallTime{});
  EXPECT_EQ(stats->txBytes, 0u);
  EXPECT_EQ(dev->GetPeerStats(PublicKeyOf(priv)), std::nullopt);

  // The packet path routes by the published table (the device is down, so
  // a routed packet finds its peer not running).
  const auto packet = testing::IPv4Packet({10, 0, 0, 9}, {10, 0, 0, 2}, 8);
  // The address to route by is passed apart from the packet, so one packet serves for all lookups.
  // The error text tells the outcomes apart: "peer not running" means that the table found a peer,
  // "no peer found" that it did not.
  auto routed = [&](const char* ip) {
    auto r = dev->CreateOutboundPacket(packet, *IPAddr::Parse(ip));
    return r ? std::string("sent") : r.error().Message();
  };
  EXPECT_EQ(routed("10.0.0.2"), "peer not running");
  EXPECT_EQ(routed("10.2.3.4"), "peer not running");

  // A removal of a prefix the peer does not hold fails the whole change.
  const std::string before = get();
  // The first removal is one peer1 can make; only the second varies. When the second is refused,
  // the unchanged dump shows that the first was not carried out either.
  auto removal = [&](Key key, const char* prefix) {
    DeviceChange c;
    PeerChange& a = c.peers.emplace_back();
    a.publicKey = peer1;
    a.removeAllowedIPs = {*Prefix::Parse("10.2.0.0/16")};
    PeerChange& b = c.peers.emplace_back();
    b.publicKey = key;
    b.removeAllowedIPs = {*Prefix::Parse(prefix)};
    return dev->Apply(c);
  };
  for (auto [key, prefix] : {std::pair{peer2, "10.0.0.1/32"},  // another peer's
                             {peer2, "10.0.0.3/32"},           // nobody's
                             {peer2, "10.0.0.0/24"},           // only a part of it is held
                             {PublicKeyOf(NewPrivateKey()), "10.0.0.2/32"}}) {
    auto r = removal(key, prefix);
    ASSERT_FALSE(r) << prefix;
    EXPECT_TRUE(Is(r.error(), ErrAllowedIPNotHeld)) << r.error().Message();
    EXPECT_EQ(get(), before) << prefix;
  }
  // Held (mapped form included): both come off, the rest stays in order.
  ASSERT_TRUE(removal(peer2, "::ffff:10.0.0.2/128"));
  info = dev->Info();
  EXPECT_EQ(info.peers[0].allowedIPs, (std::vector{*Prefix::Parse("10.0.0.1/32"), *Prefix::Parse("fd00::/64")}));
  EXPECT_TRUE(info.peers[1].allowedIPs.empty());
  // The lookup reads the published table, so this also shows that Apply published the trie after
  // the removals.
  EXPECT_EQ(routed("10.0.0.2"), "no peer found for IP 10.0.0.2");
  EXPECT_EQ(routed("10.2.3.4"), "no peer found for IP 10.2.3.4");
  EXPECT_EQ(routed("10.0.0.1"), "peer not running");

  // Values the text could not carry are refused with the same errno.
  const std::string now = get();
  for (auto bad : {Prefix(), Prefix(*IPAddr::Parse("fe80::1%eth0"), 128)}) {
    DeviceChange c;
    c.peers.emplace_back().publicKey = peer2;
    c.peers.back().allowedIPs = {bad};
    auto r = dev->Apply(c);
    ASSERT_FALSE(r);
    EXPECT_EQ(IpcErrno(r.error()), -22);
  }
  // A zoned endpoint is refused in the first loop of Apply, before the lock is taken and anything
  // is touched.
  DeviceChange zoned;
  zoned.peers.emplace_back().publicKey = peer2;
  zoned.peers.back().endpoint = Endpoint{*AddrPort::Parse("[fe80::1%eth0]:5"), {}, 0};
  auto r = dev->Apply(zoned);
  ASSERT_FALSE(r);
  EXPECT_EQ(IpcErrno(r.error()), -22);
  EXPECT_EQ(get(), now);
}

// Requests come out whole wherever the stream is cut, and finding their
// ends looks at each byte once however small the pieces.
TEST(RequestFramer, CutsAtBlankLinesWhereverTheStreamIsSplit) {
  const std::string stream = "set=1\nlisten_port=6\n\nget=1\n\n\n";
  // Runs from 0 to the full size, so one of the two parts is empty at either end, and some cuts
  // fall between the two newlines that end a request.
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    SCOPED_TRACE(cut);
    RequestFramer f;
    std::vector<std::string> got;
    for (std::string_view part : {std::string_view(stream).substr(0, cut), std::string_view(stream).substr(cut)}) {
      f.Append(part);
      while (auto r = f.Next()) got.push_back(*r);
    }
    // A request keeps its last line's newline and loses only the blank line. The newline left over
    // stands where a request should begin, so it comes out as an empty string, which the server
    // takes as the sign to close.
    EXPECT_EQ(got, (std::vector<std::string>{"set=1\nlisten_port=6\n", "get=1\n", ""}));
    EXPECT_EQ(f.Pending(), 0u);
  }

  RequestFramer f;
  std::string line = "allowed_ip=10.0.0.0/8\n";
  size_t total = 0;
  // 50000 lines of 22 bytes make 1,100,000 bytes with a search after each line. Starting every
  // search from the beginning would look at about 27 billion bytes in all, so the Examined bound
  // below fails clearly if scanned_ stops being kept.
  for (int i = 0; i < 50000; ++i) {
    f.Append(line);
    total += line.size();
    EXPECT_FALSE(f.Next());
  }
  // Completes the pair with the newline that ended the last line, a byte the previous search had
  // already passed. Next finds it by looking back one byte from where it resumes.
  f.Append("\n");
  auto r = f.Next();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), total);
  EXPECT_LE(f.Examined(), total + 1);
}

// Runs the real server on a socket in a temporary folder: file mode, name conflicts, request round
// trips, idle connections and Close. The server is a local, so it is gone before the fixture's
// device, which its requests use.
TEST_F(Uapi, ServedOnRootOnlySocket) {
  auto dir = std::filesystem::temp_directory_path() / fmt::format("vl-wg-uapi-{}", ::getpid());
  std::filesystem::remove_all(dir);
  // The pools' threads come and go with the process's load.
  auto threads = [] { return ThreadNamesBesidesThePools().size(); };
  (void)Poller::Shared();  // the process's, started on first use
  // Counted once the poller is running, so that its thread is not taken for one of the server's.
  const size_t alone = threads();
  auto server = UapiServer::Listen(*dev, "wgt0", dir.string());
  ASSERT_TRUE(server) << server.error().Message();
  EXPECT_EQ(threads(), alone) << "the server holds a thread of its own";
  struct stat st {};
  ASSERT_EQ(::stat((*server)->Path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // A Unix socket file is created with 0777 less the umask, so 077 leaves 0700.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A second device cannot take the same name.
  EXPECT_FALSE(UapiServer::Listen(*dev, "wgt0", dir.string()));
  {
    // Nor the name of a live socket whose owner does not accept: its full
    // queue refuses the probe at once instead of holding up the open.
    Fd foreign(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = (dir / "wgt1.sock").string();
    std::strcpy(addr.sun_path, path.c_str());
    ASSERT_EQ(::bind(foreign.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(foreign.Get(), 0), 0);
    std::vector<Fd> queued;
    // Fills the accept queue until a connect is refused. The clients are non-blocking, so a full
    // queue fails the call instead of blocking it, and queued keeps them open for the probe that
    // follows.
    for (;;) {
      Fd c(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
      if (::connect(c.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) break;
      queued.push_back(std::move(c));
      ASSERT_LT(queued.size(), 64u);
    }
    // Run on another thread because a probe that waits would hang the test. A future from
    // std::async also waits in its destructor, so on a timeout the listener has to be closed
    // before FAIL returns.
    auto second = std::async(std::launch::async, [&] { return UapiServer::Listen(*dev, "wgt1", dir.string()); });
    if (second.wait_for(10s) != std::future_status::ready) {
      foreign.Reset();  // lets the waiting probe fail, so the test ends
      FAIL() << "opening waits for a socket owner that does not accept";
    }
    EXPECT_FALSE(second.get());
  }

  // Sends the request, ends its writing side and reads up to end of file. The server looks for
  // further buffered requests after an answer before it reads again, so it meets the end of input,
  // and closes, only once all of them are answered.
  auto roundTrip = [&](const std::string& request) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, (*server)->Path().c_str());
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    ::shutdown(fd, SHUT_WR);
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return out;
  };
  EXPECT_EQ(roundTrip(fmt::format("set=1\nprivate_key={}\nlisten_port=5\n\n", HexEncode(priv))), "errno=0\n\n");
  EXPECT_EQ(roundTrip("get=1\n\n"), fmt::format("private_key={}\nlisten_port=5\nerrno=0\n\n", HexEncode(priv)));
  EXPECT_EQ(roundTrip("set=1\nbogus_key=1\n\n"), "errno=-22\n\n");
  EXPECT_EQ(roundTrip("set=1\nnoequalsign\n\n"), "errno=-71\n\n");
  // The request arrives as "get=1\nextra\n". What follows the first newline is the body, and a get
  // must have none.
  EXPECT_EQ(roundTrip("get=1\nextra\n\n"), "errno=-22\n\n");
  // Two requests on one connection.
  EXPECT_EQ(roundTrip("set=1\nlisten_port=6\n\nget=1\n\n"),
            fmt::format("errno=0\n\nprivate_key={}\nlisten_port=6\nerrno=0\n\n", HexEncode(priv)));

  // Connections that stay open cost no thread each, and do not hold up others.
  const size_t before = threads();
  std::vector<int> idle;
  // Twenty stay well below kMaxConnections, so the round trip after them is still accepted.
  for (int i = 0; i < 20; ++i) {
    idle.push_back(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, (*server)->Path().c_str());
    ASSERT_EQ(::connect(idle.back(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::write(idle.back(), "get", 3), 3);  // half a request
  }
  EXPECT_EQ(roundTrip("get=1\n\n"), fmt::format("private_key={}\nlisten_port=6\nerrno=0\n\n", HexEncode(priv)));
  EXPECT_EQ(threads(), before);
  (*server)->Close();  // ends the open connections too
  for (int fd : idle) {
    char c;
    // A read of 0 is end of file: Close dropped the connections, although their requests were
    // never completed.
    EXPECT_EQ(::read(fd, &c, 1), 0);
    ::close(fd);
  }
  (*server)->Close();
  // The second Close returned at once, and Path still names the file that the first one removed.
  EXPECT_FALSE(std::filesystem::exists((*server)->Path()));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vl::wireguard
