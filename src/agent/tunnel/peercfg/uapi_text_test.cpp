// The configuration text writer and the two dump readers, on fixed texts.
#include "agent/tunnel/peercfg/uapi_text.h"

#include <gtest/gtest.h>

#include <chrono>

#include "platform/cryptobox/cryptobox.h"

namespace vl::tunnel::peercfg {
namespace {

using namespace std::chrono_literals;

// Bytes count up from `start`, so the hex text of a key can be read off by eye. With 32 bytes,
// 0xe0 is the highest start that does not wrap: 0xe0 + 31 = 0xff.
Key seqKey(uint8_t start) {
  Key k;
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(start + i);
  return k;
}

// The hex forms of seqKey(0) and seqKey(0xe0), spelled out rather than built with hexKey, so that
// an error in hexKey cannot hide in the expected texts.
const std::string kHex00 = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
const std::string kHexE0 = "e0e1e2e3e4e5e6e7e8e9eaebecedeeeff0f1f2f3f4f5f6f7f8f9fafbfcfdfeff";

// Dereferences the parse result unchecked, so it takes valid literals only; a text under test for
// being bad goes into a dump instead.
Prefix pfx(const char* s) {
  return *Prefix::Parse(s);
}
AddrPort ap(const char* s) {
  return *AddrPort::Parse(s);
}

// An optional that holds zero counts as present: FirewallMark = 0 must give "fwmark=0", while a
// mark left unset would give no line.
TEST(UapiConfigText, InterfaceChangeIsFourLines) {
  DeviceChange c;
  c.PrivateKey = seqKey(0);
  c.ListenPort = 51820;
  c.ReplacePeers = true;
  c.FirewallMark = 0;
  EXPECT_EQ(*uapiConfigText(c), "private_key=" + kHex00 + "\nlisten_port=51820\nreplace_peers=true\nfwmark=0\n");
}

// Keepalive goes out in whole seconds, cut and not rounded: 25900ms gives 25, not 26. Flags left
// false and the unset preshared key write nothing.
TEST(UapiConfigText, PeerUpdateDropsKeepaliveFraction) {
  PeerChange p;
  p.PublicKey = seqKey(0xe0);
  p.AllowedIPs = {pfx("100.64.0.7/32"), pfx("10.1.0.0/16")};
  p.Endpoint = ap("127.1.0.7:51820");
  p.PersistentKeepaliveInterval = 25900ms;
  DeviceChange c;
  c.Peers.push_back(p);
  EXPECT_EQ(*uapiConfigText(c), "public_key=" + kHexE0 +
                                    "\nallowed_ip=100.64.0.7/32\nallowed_ip=10.1.0.0/16\n"
                                    "endpoint=127.1.0.7:51820\npersistent_keepalive_interval=25\n");
}

// Fields are assigned here in another order than they are written: Remove after PresharedKey but
// AllowedIPs before Endpoint, and fwmark after replace_peers. The expected text pins the writer's
// order, with interface lines before the first peer.
TEST(UapiConfigText, EveryFieldInProtocolOrder) {
  DeviceChange c;
  c.PrivateKey = seqKey(0);
  c.ListenPort = 7;
  c.ReplacePeers = true;
  c.FirewallMark = 42;
  PeerChange a;
  a.PublicKey = seqKey(0xe0);
  a.PresharedKey = seqKey(0);
  a.Remove = true;
  a.ReplaceAllowedIPs = true;
  // Host bits stay as given; IPv6 endpoints get brackets.
  a.AllowedIPs = {pfx("10.1.2.3/16"), pfx("fd00::1/64")};
  a.Endpoint = ap("[2001:db8::1]:51820");
  // Zero is a present value here and must reach the text, since it is how a running keepalive gets
  // turned off.
  a.PersistentKeepaliveInterval = 0s;
  // The second peer's section has no end mark before it: its public_key line alone closes the one
  // above.
  PeerChange b;
  b.PublicKey = seqKey(0);
  // An IPv4 address held in mapped form is written as plain IPv4.
  b.Endpoint = AddrPort(*IPAddr::Parse("::ffff:192.0.2.9"), 9);
  c.Peers = {a, b};
  EXPECT_EQ(*uapiConfigText(c), "private_key=" + kHex00 +
                                    "\nlisten_port=7\nreplace_peers=true\nfwmark=42\n"
                                    "public_key=" +
                                    kHexE0 + "\npreshared_key=" + kHex00 +
                                    "\nremove=true\nreplace_allowed_ips=true\n"
                                    "allowed_ip=10.1.2.3/16\nallowed_ip=fd00::1/64\n"
                                    "endpoint=[2001:db8::1]:51820\npersistent_keepalive_interval=0\n"
                                    "public_key=" +
                                    kHex00 + "\nendpoint=192.0.2.9:9\n");
}

TEST(UapiConfigText, RemoveAndEmptyReplace) {
  PeerChange p;
  p.PublicKey = seqKey(0);
  p.Remove = true;
  DeviceChange c;
  c.Peers.push_back(p);
  EXPECT_EQ(*uapiConfigText(c), "public_key=" + kHex00 + "\nremove=true\n");
  // The same change is edited and written again, which shows that each flag stands for exactly one
  // line and that the writer keeps nothing between calls.
  c.Peers[0].Remove = false;
  c.Peers[0].ReplaceAllowedIPs = true;
  EXPECT_EQ(*uapiConfigText(c), "public_key=" + kHex00 + "\nreplace_allowed_ips=true\n");
  // A change with no fields is a success with an empty text, not an error.
  EXPECT_EQ(*uapiConfigText(DeviceChange{}), "");
}

TEST(UapiConfigText, EndpointZoneCannotAddLines) {
  // The parser refuses such a zone; an address built in code may still hold one.
  EXPECT_FALSE(IPAddr::Parse("fe80::1%eth0\nprivate_key=" + kHex00));
  // V6 takes the raw address bytes and the zone as given, which is how a zone with a newline gets
  // past the parser. Written out plainly, it would add a private_key line to the body.
  const IPAddr ip = IPAddr::V6(IPAddr::Parse("fe80::1")->Bytes16(), "eth0\nprivate_key=" + kHex00);
  PeerChange p;
  p.PublicKey = seqKey(0);
  p.Endpoint = AddrPort(ip, 1);
  DeviceChange c;
  c.Peers.push_back(p);
  EXPECT_FALSE(uapiConfigText(c));
  // An ordinary zone on the same address still passes, so it is the control character that is
  // refused and not zones as such.
  c.Peers[0].Endpoint = AddrPort(*IPAddr::Parse("fe80::1%eth0"), 1);
  EXPECT_EQ(*uapiConfigText(c), "public_key=" + kHex00 + "\nendpoint=[fe80::1%eth0]:1\n");
}

// Hex is read in either case but written in lower case only.
TEST(KeyFromHex, Cases) {
  EXPECT_EQ(*keyFromHex(kHex00), seqKey(0));
  EXPECT_EQ(*keyFromHex("E0E1E2E3E4E5E6E7E8E9EAEBECEDEEEFF0F1F2F3F4F5F6F7F8F9FAFBFCFDFEFF"), seqKey(0xe0));
  EXPECT_EQ(hexKey(seqKey(0xe0)), kHexE0);
  // Digits are decoded before the size is checked: 62 digits give 31 bytes and a size error, while
  // 63 digits fail earlier as an odd length. Positions count from zero, so the "g" in "0g" is at
  // 1.
  struct Case {
    std::string in, err;
  } cases[] = {
      {kHex00.substr(0, 62), "key has 31 bytes, want 32"},
      {kHex00 + "00", "key has 33 bytes, want 32"},
      {"", "key has 0 bytes, want 32"},
      {kHex00.substr(0, 63), "key is not hex: odd length hex string"},
      {"0g" + kHex00.substr(2), "key is not hex: invalid byte at position 1"},
  };
  for (const auto& c : cases) {
    auto r = keyFromHex(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().Message(), c.err);
  }
}

// A dump as the device writes it, with two peers.
std::string goodDump() {
  return "private_key=" + kHex00 +
         "\nlisten_port=51820\nfwmark=3\n"
         "public_key=" +
         kHexE0 + "\npreshared_key=" + std::string(64, '0') +
         "\nprotocol_version=1\nendpoint=192.0.2.1:51820\n"
         "last_handshake_time_sec=1700000000\nlast_handshake_time_nsec=5\n"
         "tx_bytes=100\nrx_bytes=200\npersistent_keepalive_interval=25\n"
         "allowed_ip=10.1.2.3/16\nallowed_ip=fd00::2/128\n"
         "public_key=" +
         kHex00 + "\npreshared_key=" + kHexE0 +
         "\nendpoint=[fd00::1]:51821\nlast_handshake_time_sec=0\ntx_bytes=1\nrx_bytes=2\n";
}

TEST(ParseDeviceDump, FullDump) {
  Stats s = parseDeviceDump(goodDump(), "vl0");
  EXPECT_EQ(s.DeviceName, "vl0");
  // The dump carries only the private key; the reader has to derive the public one from it.
  EXPECT_EQ(s.PublicKey, cryptobox::KeyToBase64(cryptobox::PublicKey(seqKey(0))));
  EXPECT_EQ(s.ListenPort, 51820);
  EXPECT_EQ(s.FWMark, 3);
  ASSERT_EQ(s.Peers.size(), 2u);
  const Peer& a = s.Peers[0];
  EXPECT_EQ(a.PublicKey, cryptobox::KeyToBase64(seqKey(0xe0)));
  EXPECT_FALSE(a.PresharedKey);
  EXPECT_EQ(a.Endpoint, ap("192.0.2.1:51820"));
  // Just the seconds line counts: the dump's last_handshake_time_nsec=5 leaves no trace in the
  // expected time.
  EXPECT_EQ(a.LastHandshake, WallTime(1700000000s));
  EXPECT_EQ(a.TxBytes, 100);
  EXPECT_EQ(a.RxBytes, 200);
  EXPECT_EQ(a.AllowedIPs, (std::vector<Prefix>{pfx("10.1.0.0/16"), pfx("fd00::2/128")}));
  const Peer& b = s.Peers[1];
  EXPECT_EQ(b.PublicKey, cryptobox::KeyToBase64(seqKey(0)));
  EXPECT_TRUE(b.PresharedKey);
  EXPECT_EQ(b.Endpoint, ap("[fd00::1]:51821"));
  // Zero seconds means no handshake yet and reads as the default time, not as a moment of its own.
  EXPECT_EQ(b.LastHandshake, WallTime());
  EXPECT_EQ(b.TxBytes, 1);
  EXPECT_EQ(b.RxBytes, 2);
}

TEST(ParseDeviceDump, EmptyAndBadLinesAreSkipped) {
  Stats empty = parseDeviceDump("", "vl0");
  EXPECT_EQ(empty.DeviceName, "vl0");
  EXPECT_TRUE(empty.Peers.empty());
  EXPECT_EQ(empty.PublicKey, "");

  // Each value is wrong in its own way: tx_bytes is beyond a signed 64-bit counter, /33 is longer
  // than an IPv4 address, and port 70000 is above 65535. None of them may stop the lines after it
  // from being read.
  std::string dump =
      "  \nprivate_key=zz\nlisten_port=x\nfwmark=-\nno equals sign\n"
      "rx_bytes=5\n"  // no peer open yet
      "public_key=" +
      kHexE0 +
      "\nrx_bytes=notanumber\ntx_bytes=99999999999999999999\nallowed_ip=10.0.0.0/33\n"
      "endpoint=nohostport\nlast_handshake_time_sec=99999999999\npreshared_key=\n"
      "endpoint=192.0.2.1:http\nendpoint=192.0.2.1:70000\n"
      "public_key=abc\n"  // a bad key opens no peer: what follows is dropped
      "rx_bytes=7\nallowed_ip=10.9.0.0/16\n"
      "public_key=" +
      kHex00 + "\nendpoint=host.example:5\nfuture_key=1\n\n";
  Stats s = parseDeviceDump(dump, "vl0");
  EXPECT_EQ(s.PublicKey, "");
  EXPECT_EQ(s.ListenPort, 0);
  EXPECT_EQ(s.FWMark, 0);
  ASSERT_EQ(s.Peers.size(), 2u);
  const Peer& a = s.Peers[0];
  EXPECT_EQ(a.RxBytes, 0);
  EXPECT_EQ(a.TxBytes, 0);
  EXPECT_TRUE(a.AllowedIPs.empty());
  EXPECT_FALSE(a.Endpoint.IsValid());
  EXPECT_EQ(a.Endpoint.Port(), 0);
  EXPECT_EQ(a.LastHandshake, WallTime());
  EXPECT_FALSE(a.PresharedKey);
  // A host that is not an IP address keeps the port only.
  EXPECT_FALSE(s.Peers[1].Endpoint.IsValid());
  EXPECT_EQ(s.Peers[1].Endpoint.Port(), 5);
}

// The same dump as for the lenient reader, so both must agree on its counters. Here the result is
// a map keyed by the Base64 form of the key.
TEST(ParsePeerCounters, GoodDump) {
  auto r = parsePeerCounters(goodDump());
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->size(), 2u);
  const WGStats& a = r->at(cryptobox::KeyToBase64(seqKey(0xe0)));
  EXPECT_EQ(a.LastHandshake, WallTime(1700000000s));
  EXPECT_EQ(a.TxBytes, 100);
  EXPECT_EQ(a.RxBytes, 200);
  const WGStats& b = r->at(cryptobox::KeyToBase64(seqKey(0)));
  EXPECT_EQ(b.LastHandshake, WallTime());
  EXPECT_EQ(b.TxBytes, 1);
  EXPECT_EQ(b.RxBytes, 2);

  auto empty = parsePeerCounters("");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // Lines are trimmed; device lines before the first peer do not count.
  auto trimmed = parsePeerCounters("rx_bytes=bad\n  public_key=" + kHex00 + "  \n rx_bytes=4 \nnoequals\n");
  ASSERT_TRUE(trimmed) << trimmed.error().Message();
  EXPECT_EQ(trimmed->at(cryptobox::KeyToBase64(seqKey(0))).RxBytes, 4);
}

TEST(ParsePeerCounters, BadValuesFailTheWholeRead) {
  const std::string peer = "public_key=" + kHex00 + "\n";
  // Counter errors name the field and quote the text; key errors speak of the peer. "xyz" is of
  // odd length too, yet its bad byte is reported, so the length complaint comes only once the
  // digits are good.
  struct Case {
    std::string dump, err;
  } cases[] = {
      {peer + "rx_bytes=x\n", "parse rx_bytes: parsing \"x\": invalid syntax"},
      {peer + "tx_bytes=\n", "parse tx_bytes: parsing \"\": invalid syntax"},
      {peer + "last_handshake_time_sec=1.5\n", "parse handshake sec: parsing \"1.5\": invalid syntax"},
      {peer + "last_handshake_time_sec=9999999999999\n",
       "parse handshake sec: parsing \"9999999999999\": value out of range"},
      {"public_key=xyz\n", "decode peerID: invalid byte at position 0"},
      {"public_key=abc\n", "decode peerID: odd length hex string"},
  };
  for (const auto& c : cases) {
    auto r = parsePeerCounters(c.dump);
    ASSERT_FALSE(r) << c.dump;
    EXPECT_EQ(r.error().Message(), c.err);
  }
  // The length of a peer key is not checked.
  auto shortKey = parsePeerCounters("public_key=abcd\n");
  // Hex abcd is the two bytes 0xab 0xcd, which are "q80=" in Base64.
  ASSERT_TRUE(shortKey);
  EXPECT_EQ(shortKey->count("q80="), 1u);
}

TEST(AllowedIPsWithout, Cases) {
  std::string dump = goodDump();
  // The result is what should remain after a removal, with the remaining network in its masked
  // form.
  auto kept = allowedIPsWithout(dump, kHexE0, pfx("fd00::2/128"));
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, std::vector<Prefix>{pfx("10.1.0.0/16")});

  // Only the wanted peer's section counts.
  auto other = allowedIPsWithout(dump, kHex00, pfx("fd00::2/128"));
  ASSERT_FALSE(other);
  EXPECT_TRUE(Is(other.error(), ErrAllowedIPNotFound));
  EXPECT_EQ(other.error().Message(), "peer has no such allowed IP");
  // A peer that the dump does not hold fails as well, rather than giving an empty list.
  EXPECT_FALSE(allowedIPsWithout(dump, std::string(64, 'f'), pfx("fd00::2/128")));

  // Taking away a peer's last network succeeds with an empty list, so callers must tell empty from
  // failed.
  auto only = allowedIPsWithout("public_key=" + kHex00 + "\nallowed_ip=10.0.0.1/32\n", kHex00, pfx("10.0.0.1/32"));
  ASSERT_TRUE(only);
  EXPECT_TRUE(only->empty());

  // An unreadable network in the peer's section fails the call even though the wanted prefix
  // follows it. The error must differ from ErrAllowedIPNotFound, or a caller would take a broken
  // dump for a missing prefix.
  auto bad = allowedIPsWithout("public_key=" + kHex00 + "\nallowed_ip=junk\nallowed_ip=10.0.0.1/32\n", kHex00,
                               pfx("10.0.0.1/32"));
  ASSERT_FALSE(bad);
  EXPECT_FALSE(Is(bad.error(), ErrAllowedIPNotFound));
}

}  // namespace
}  // namespace vl::tunnel::peercfg
