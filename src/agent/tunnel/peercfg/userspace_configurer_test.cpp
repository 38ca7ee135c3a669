// The configurer over real devices: two devices joined by the in-memory
// network, configured only through the configurer, then read back.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "agent/tunnel/peercfg/peercfg.h"
#include "platform/cryptobox/cryptobox.h"
#include "wireguard/activity_recorder.h"
#include "wireguard/device.h"
#include "wireguard/testing/fakes.h"

namespace vl::tunnel::peercfg {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

Prefix pfx(const char* s) {
  return *Prefix::Parse(s);
}

struct TempDir {
  fs::path path;
  // Process id and counter keep parallel runs and several folders in one run apart. The folder is
  // cleared but not created, so a socket found in it later shows that the listener made the folder
  // as well.
  TempDir() {
    path = fs::temp_directory_path() / fmt::format("vl-peercfg-{}-{}", ::getpid(), counter()++);
    fs::remove_all(path);
  }
  ~TempDir() { fs::remove_all(path); }
  static int& counter() {
    static int n = 0;
    return n;
  }
};

// One device with its configurer. Members in construction order.
struct Node {
  // The two texts are computed from `priv`, which therefore has to be declared before them.
  cryptobox::Key priv = cryptobox::NewPrivateKey();
  std::string privText = cryptobox::KeyToBase64(priv);
  std::string pubText = cryptobox::KeyToBase64(cryptobox::PublicKey(priv));
  wireguard::testing::FakeTun tun;
  wireguard::testing::FakeBind bind;
  std::unique_ptr<wireguard::Device> dev;
  wireguard::ActivityRecorder recorder;
  std::unique_ptr<WGUSPConfigurer> cfg;

  Node(wireguard::testing::FakeNetwork& net, const char* addr, FakeClock& clock, const std::string& name,
       const std::string& socketDir)
      : bind(net, *IPAddr::Parse(addr)), recorder(clock) {
    // Device and recorder share one fake clock, so their times belong to the same timeline.
    wireguard::DeviceOptions o;
    o.clock = &clock;
    dev = std::make_unique<wireguard::Device>(tun, bind, o);
    cfg = std::make_unique<WGUSPConfigurer>(*dev, name, recorder, socketDir);
  }
  // The configurer goes first because its control socket serves the device; the device is then
  // closed while its tunnel and bind still exist.
  ~Node() {
    cfg.reset();
    dev->Close();
  }
  // Reads the device's text form directly, so the tests can check the configurer's writes without
  // relying on its own readers.
  std::string dump() { return *dev->IpcGet(); }
};

struct Configurer : ::testing::Test {
  FakeClock clock;
  wireguard::testing::FakeNetwork net;
  TempDir dir;
  std::unique_ptr<Node> a, b;

  void SetUp() override {
    a = std::make_unique<Node>(net, "192.0.2.1", clock, "vlt0", dir.path.string());
    b = std::make_unique<Node>(net, "192.0.2.2", clock, "vlt1", dir.path.string());
  }
  // Closes both nodes while the network, the clock and the socket folder are still there.
  void TearDown() override {
    a.reset();
    b.reset();
  }
};

TEST_F(Configurer, HandshakeThenStatistics) {
  ASSERT_TRUE(a->cfg->ConfigureInterface(a->privText, 51820));
  ASSERT_TRUE(b->cfg->ConfigureInterface(b->privText, 51821));
  ASSERT_TRUE(a->dev->Up());
  ASSERT_TRUE(b->dev->Up());
  auto bEndpoint = *AddrPort::Parse("192.0.2.2:51821");
  // Only A is told where its peer is, so A has to send first. B can answer because it takes A's
  // address from the handshake.
  ASSERT_TRUE(a->cfg->UpdatePeer(b->pubText, {pfx("10.0.0.2/32")}, 0s, bEndpoint, std::nullopt));
  ASSERT_TRUE(b->cfg->UpdatePeer(a->pubText, {pfx("10.0.0.1/32")}, 0s, std::nullopt, std::nullopt));

  auto ping = wireguard::testing::IPv4Packet({10, 0, 0, 1}, {10, 0, 0, 2}, 64);
  a->tun.Inject(ping);
  // The first packet has to wait for the handshake, hence the generous limit; it must then arrive
  // unchanged.
  auto got = b->tun.NextWritten(5s);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, ping);
  b->tun.Inject(wireguard::testing::IPv4Packet({10, 0, 0, 2}, {10, 0, 0, 1}, 64));
  ASSERT_TRUE(a->tun.NextWritten(5s));

  // A sender counts its bytes once the send returned, which may be after the
  // other side has the packet.
  auto sa = a->cfg->GetStats();
  auto sb = b->cfg->GetStats();
  // Polls on the real clock, as the fake one does not move with the threads. The loop ends once
  // both senders show more than 64 bytes, or after five seconds, when the checks below report what
  // is missing.
  for (const auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;) {
    if (sa && sb && sa->size() == 1 && sb->size() == 1 && sa->begin()->second.TxBytes > 64 &&
        sb->begin()->second.TxBytes > 64) {
      break;
    }
    std::this_thread::sleep_for(5ms);
    sa = a->cfg->GetStats();
    sb = b->cfg->GetStats();
  }
  ASSERT_TRUE(sa) << sa.error().Message();
  ASSERT_TRUE(sb) << sb.error().Message();
  ASSERT_EQ(sa->size(), 1u);
  ASSERT_EQ(sb->size(), 1u);
  // `ab` is A's view of B and `ba` is B's view of A, each looked up by the other side's public
  // key.
  const WGStats& ab = sa->at(b->pubText);
  const WGStats& ba = sb->at(a->pubText);
  // The fake clock's calendar is far past the epoch, and so is a handshake.
  EXPECT_GT(ab.LastHandshake, WallTime(1'000'000'000s));
  EXPECT_GT(ba.LastHandshake, WallTime(1'000'000'000s));
  EXPECT_GT(ab.TxBytes, 64);
  EXPECT_GT(ab.RxBytes, 64);
  EXPECT_GT(ba.TxBytes, 64);
  EXPECT_GT(ba.RxBytes, 64);
  // One peer's read agrees; a peer the device does not hold has none.
  auto one = a->cfg->PeerStats(b->pubText);
  ASSERT_TRUE(one) << one.error().Message();
  EXPECT_EQ(one->LastHandshake, ab.LastHandshake);
  EXPECT_EQ(one->TxBytes, ab.TxBytes);
  // A's own key is well formed but is no peer of A; the next call fails earlier, in the key
  // parser.
  EXPECT_FALSE(a->cfg->PeerStats(a->pubText));
  EXPECT_FALSE(a->cfg->PeerStats("not base64!"));

  auto full = a->cfg->FullStats();
  ASSERT_TRUE(full) << full.error().Message();
  EXPECT_EQ(full->DeviceName, "vlt0");
  EXPECT_EQ(full->PublicKey, a->pubText);
  EXPECT_EQ(full->ListenPort, 51820);
  EXPECT_EQ(full->FWMark, 0);
  ASSERT_EQ(full->Peers.size(), 1u);
  const Peer& p = full->Peers[0];
  EXPECT_EQ(p.PublicKey, b->pubText);
  EXPECT_EQ(p.Endpoint, bEndpoint);
  EXPECT_EQ(p.AllowedIPs, std::vector<Prefix>{pfx("10.0.0.2/32")});
  EXPECT_FALSE(p.PresharedKey);
  EXPECT_EQ(p.LastHandshake, ab.LastHandshake);
  // B learned A's endpoint from the handshake.
  auto fullB = b->cfg->FullStats();
  ASSERT_TRUE(fullB);
  ASSERT_EQ(fullB->Peers.size(), 1u);
  EXPECT_EQ(fullB->Peers[0].Endpoint, *AddrPort::Parse("192.0.2.1:51820"));

  // The endpoint given to UpdatePeer is in the activity records; B set none.
  auto act = a->cfg->LastActivities();
  // Just an endpoint passed to UpdatePeer makes a record. B learned A's address from the
  // handshake, and its map is still empty.
  ASSERT_EQ(act.size(), 1u);
  EXPECT_EQ(act.begin()->first, b->pubText);
  EXPECT_TRUE(b->cfg->LastActivities().empty());
}

// A field of the peer of `key` (hex) in the device's dump, all values in order.
std::vector<std::string> peerField(const std::string& dump, const std::string& pubText, const std::string& field) {
  // The dump names peers in lower-case hex while the tests hold Base64, so the key is converted
  // before comparing.
  auto key = *cryptobox::ParseKey(pubText);
  std::string hex;
  for (uint8_t c : key) hex += fmt::format("{:02x}", c);
  std::vector<std::string> out;
  bool in = false;
  size_t pos = 0;
  while (pos < dump.size()) {
    size_t nl = dump.find('\n', pos);
    // On a last line without a newline `nl` is npos; the length is then huge and substr stops at
    // the end of the text.
    std::string line = dump.substr(pos, nl - pos);
    pos = nl == std::string::npos ? dump.size() : nl + 1;
    // Every public_key line either opens the wanted section or closes it. Doing this before the
    // match below lets "public_key" itself be asked for, which later checks use to see whether the
    // peer exists.
    if (line.starts_with("public_key=")) in = line == "public_key=" + hex;
    // The "=" stops a field name from matching a longer one that begins with it.
    if (in && line.starts_with(field + "=")) out.push_back(line.substr(field.size() + 1));
  }
  return out;
}

TEST_F(Configurer, PeerOperations) {
  ASSERT_TRUE(a->cfg->ConfigureInterface(a->privText, 51820));
  const std::string peer = b->pubText;
  cryptobox::Key psk = cryptobox::NewPrivateKey();
  ASSERT_TRUE(a->cfg->UpdatePeer(peer, {pfx("100.64.0.7/32")}, 25900ms, *AddrPort::Parse("127.1.0.7:51820"), psk));
  // Leaves out the endpoint and the preshared key on purpose: the checks below expect both to
  // survive from the first update.
  ASSERT_TRUE(a->cfg->UpdatePeer(peer, {pfx("10.1.0.0/16")}, 0s, std::nullopt, std::nullopt));
  std::string d = a->dump();
  // Two updates leave the union; keepalive 0 turns it off again.
  EXPECT_EQ(peerField(d, peer, "allowed_ip"), (std::vector<std::string>{"100.64.0.7/32", "10.1.0.0/16"}));
  EXPECT_EQ(peerField(d, peer, "persistent_keepalive_interval"), std::vector<std::string>{"0"});
  EXPECT_EQ(peerField(d, peer, "endpoint"), std::vector<std::string>{"127.1.0.7:51820"});
  ASSERT_TRUE(a->cfg->UpdatePeer(peer, {}, 25900ms, std::nullopt, std::nullopt));
  EXPECT_EQ(peerField(a->dump(), peer, "persistent_keepalive_interval"), std::vector<std::string>{"25"});
  auto full = a->cfg->FullStats();
  ASSERT_TRUE(full);
  ASSERT_EQ(full->Peers.size(), 1u);
  // The preshared key was given in the first of three updates only.
  EXPECT_TRUE(full->Peers[0].PresharedKey);

  ASSERT_TRUE(a->cfg->AddAllowedIP(peer, pfx("fd00::7/128")));
  // Networks are compared as an ordered list: a new one goes to the end, and a removal must not
  // reorder the rest.
  EXPECT_EQ(peerField(a->dump(), peer, "allowed_ip"),
            (std::vector<std::string>{"100.64.0.7/32", "10.1.0.0/16", "fd00::7/128"}));
  ASSERT_TRUE(a->cfg->RemoveAllowedIP(peer, pfx("10.1.0.0/16")));
  EXPECT_EQ(peerField(a->dump(), peer, "allowed_ip"), (std::vector<std::string>{"100.64.0.7/32", "fd00::7/128"}));

  // A prefix the peer lacks, or a peer that does not exist: the shared error, nothing written.
  std::string before = a->dump();
  // This prefix was removed a few lines above, so the peer exists but no longer holds it.
  auto missing = a->cfg->RemoveAllowedIP(peer, pfx("10.1.0.0/16"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrAllowedIPNotFound));
  // Made from a fresh private key, so it is a valid name that no peer on the device has.
  const std::string stranger = cryptobox::KeyToBase64(cryptobox::PublicKey(cryptobox::NewPrivateKey()));
  auto unknown = a->cfg->RemoveAllowedIP(stranger, pfx("100.64.0.7/32"));
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(Is(unknown.error(), ErrAllowedIPNotFound));
  // Comparing the whole dump would also reveal the unknown peer having been created by the failed
  // removal.
  EXPECT_EQ(a->dump(), before);

  ASSERT_TRUE(a->cfg->RemoveAllowedIP(peer, pfx("100.64.0.7/32")));
  ASSERT_TRUE(a->cfg->RemoveAllowedIP(peer, pfx("fd00::7/128")));
  EXPECT_TRUE(peerField(a->dump(), peer, "allowed_ip").empty());
  // Losing its last network does not remove the peer itself.
  EXPECT_EQ(peerField(a->dump(), peer, "public_key").size(), 1u);

  // The record stems from the endpoint in the first update and outlived the later ones that had
  // none.
  EXPECT_EQ(a->cfg->LastActivities().count(peer), 1u);
  ASSERT_TRUE(a->cfg->RemovePeer(peer));
  EXPECT_TRUE(peerField(a->dump(), peer, "public_key").empty());
  EXPECT_TRUE(a->cfg->LastActivities().empty());
  // Removing an unknown peer is not an error.
  EXPECT_TRUE(a->cfg->RemovePeer(stranger));

  // ConfigureInterface replaces every peer.
  ASSERT_TRUE(a->cfg->UpdatePeer(peer, {pfx("10.2.0.0/16")}, 0s, std::nullopt, std::nullopt));
  // The private key stays the same and only the port differs, so the peers are dropped by the
  // replace flag and not by a change of identity.
  ASSERT_TRUE(a->cfg->ConfigureInterface(a->privText, 51822));
  auto after = a->cfg->FullStats();
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->Peers.empty());
  EXPECT_EQ(after->ListenPort, 51822);
}

TEST_F(Configurer, BadInputChangesNothing) {
  ASSERT_TRUE(a->cfg->ConfigureInterface(a->privText, 51820));
  const std::string peer = b->pubText;
  ASSERT_TRUE(a->cfg->UpdatePeer(peer, {pfx("10.0.0.2/32")}, 0s, std::nullopt, std::nullopt));
  const std::string before = a->dump();
  // Forty Base64 characters carry 30 bytes and "AA==" carries one more, so the text is valid
  // Base64 of the wrong size.
  const std::string shortKey = cryptobox::KeyToBase64(cryptobox::Key{}).substr(0, 40) + "AA==";  // 31 bytes
  // The last two are near misses: a good key with a protocol line glued on, and 64 characters that
  // look like a hex key but are Base64 for 48 bytes.
  for (const std::string& key :
       {std::string("not base64!"), std::string(""), shortKey, peer + "\nremove=true", std::string(64, 'a')}) {
    SCOPED_TRACE(key);
    // The other arguments in this loop are acceptable, so the key alone accounts for each failure.
    EXPECT_FALSE(a->cfg->ConfigureInterface(key, 1));
    EXPECT_FALSE(a->cfg->UpdatePeer(key, {pfx("10.9.0.0/16")}, 0s, std::nullopt, std::nullopt));
    EXPECT_FALSE(a->cfg->RemovePeer(key));
    EXPECT_FALSE(a->cfg->AddAllowedIP(key, pfx("10.9.0.0/16")));
    EXPECT_FALSE(a->cfg->RemoveAllowedIP(key, pfx("10.0.0.2/32")));
  }
  auto bad = a->cfg->RemovePeer("not base64!");
  // Text that is not Base64 and text that decodes to the wrong size are reported differently.
  EXPECT_EQ(bad.error().Message(), "failed to parse base64-encoded key: illegal base64 data");
  bad = a->cfg->RemovePeer(shortKey);
  EXPECT_EQ(bad.error().Message(), "incorrect key size: 31");

  // Values the device refuses come back as the set's error, and the
  // endpoint is not recorded then.
  EXPECT_FALSE(a->cfg->UpdatePeer(peer, {}, 70000s, *AddrPort::Parse("192.0.2.9:1"), std::nullopt));
  // A default Prefix holds no network, unlike an empty list, which is allowed.
  EXPECT_FALSE(a->cfg->UpdatePeer(peer, {Prefix()}, 0s, std::nullopt, std::nullopt));
  EXPECT_FALSE(a->cfg->AddAllowedIP(peer, Prefix()));
  EXPECT_FALSE(a->cfg->ConfigureInterface(a->privText, 70000));
  EXPECT_FALSE(a->cfg->UpdatePeer(
      peer, {}, 0s, AddrPort(IPAddr::V6(IPAddr::Parse("fe80::1")->Bytes16(), "x\nremove=true"), 1), std::nullopt));
  // One comparison covers every failed call above: the port, the single peer and its network must
  // all be as they were.
  EXPECT_EQ(a->dump(), before);
  EXPECT_TRUE(a->cfg->LastActivities().empty());
}

TEST_F(Configurer, ServesTheConfigurationSocket) {
  ASSERT_TRUE(a->cfg->HasListener());
  // The socket is named after the device, inside the folder given to the configurer.
  fs::path sock = dir.path / "vlt0.sock";
  ASSERT_TRUE(fs::exists(sock));
  ASSERT_TRUE(a->cfg->ConfigureInterface(a->privText, 51820));

  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copies at most one byte less than the field holds; as `addr` starts zeroed, the path stays
  // terminated even when cut.
  std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The empty line ends the request, as the protocol wants.
  std::string req = "get=1\n\n";
  ASSERT_EQ(::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  ::shutdown(fd, SHUT_WR);
  // The reply may come in pieces, so it is gathered until the server closes. Shutting down the
  // write side tells the server that no further request follows.
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  // The port was set through the configurer and is read through the socket, so both act on one
  // device. "errno=0" and an empty line end a successful reply.
  EXPECT_TRUE(out.find("listen_port=51820\n") != std::string::npos);
  EXPECT_TRUE(out.ends_with("errno=0\n\n"));

  a->cfg->Close();
  // The socket file must go at Close and not only with the configurer, which is still alive here.
  EXPECT_FALSE(fs::exists(sock));
  a->cfg->Close();  // idempotent
}

TEST(ConfigurerListener, AbsentWhenTheSocketCannotBeOpened) {
  FakeClock clock;
  wireguard::testing::FakeNetwork net;
  TempDir dir;
  fs::create_directories(dir.path);
  // A regular file where the socket folder should be.
  fs::path blocked = dir.path / "file";
  // The temporary stream is closed at the end of this statement, so the file is in place before
  // the node tries to use its path as a folder.
  std::ofstream(blocked) << "x";
  Node n(net, "192.0.2.3", clock, "vlt2", blocked.string());
  EXPECT_FALSE(n.cfg->HasListener());
  // Configuring and reading do not depend on the control socket.
  ASSERT_TRUE(n.cfg->ConfigureInterface(n.privText, 51823));
  auto s = n.cfg->FullStats();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->ListenPort, 51823);
  // With no listener there is nothing to close, and the call must simply return.
  n.cfg->Close();
}

}  // namespace
}  // namespace vl::tunnel::peercfg
