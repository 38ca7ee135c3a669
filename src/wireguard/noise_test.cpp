/*
 * Plays both ends of a handshake in one process and checks the bytes, keys and refusals that
 * result. Pair sets up an initiator `i` and a responder `r` that know each other's public key. In
 * the reference test a message goes from its create call through AddMacs and CheckMAC1 into the
 * other end's Handshake, until both ends derive transport keys. Fixed keys and ephemerals make
 * those results repeatable to the byte; the tests of cookie sharing and replay rules use fresh
 * ones. Time is passed in as a value, so expiry and flood limits are crossed by adding to `now`,
 * without sleeping.
 */
#include "wireguard/noise.h"

#include <gtest/gtest.h>

#include "platform/core/hex.h"
#include "wireguard/testing/hex.h"

namespace vl::wireguard {
namespace {

using testing::ArrayFromHex;
using testing::FromHex;

// The reference handshake: fixed keys, ephemerals, timestamp and indices.
constexpr const char* kPrivI = "28f3f6fdfbb04de5bb8fc4679fac42f00f3d0ba92e2dadeca9d3c8e135b62b46";
constexpr const char* kPrivR = "28f6ceda1a82494ba055abb88d5172e33b12f4d8bd8b82fcbb251e51d94c2672";
constexpr const char* kEphI = "80734324a71404cd0bc6e07bb5548eaaa6b666752f7fa93ad3fedcc6ac3eb546";
constexpr const char* kEphR = "6822f8da2208d9329482532a3cfca2b571363266d18087350649139bf4295049";
constexpr const char* kPsk = "52817d925889b2b1f14ca2e1a6595ff2e1d4f04e4596b5bb7bf0cddee9206a47";
constexpr const char* kTimestamp = "400000006592008a00000000";
// Each index has four different bytes, so a wrong byte order would show in the messages:
// 0x01020304 travels as 04 03 02 01.
constexpr uint32_t kIndexI = 0x01020304;
constexpr uint32_t kIndexR = 0x0a0b0c0d;

// One constant serves both runs of the reference test, because the preshared key plays no part in
// an initiation. The last 16 of the 148 bytes are mac2, zeros here since the initiator holds no
// cookie.
constexpr const char* kInitiation =
    "0100000004030201246def205cd6c28090e412604322ae2197dcd7c284607b5bdca8f15764628e6486c2438fba6a7636"
    "f15bf651be5b8c65e1a269a5abe259b241c6da77641c58e10530fa858376c2c2172df077ac0e54ec929b5f3f8c3b39b7"
    "010b00757b169a018b838931f67e399c4dc93e0ab867033a68cdf14a646a1102aa8266d1000000000000000000000000"
    "00000000";
// The two responses agree in their first 44 bytes (type, two indices, ephemeral: 4 + 8 + 32) and
// differ after that, since the preshared key enters only once the ephemeral is written.
constexpr const char* kResponsePsk =
    "020000000d0c0b0a04030201df49d2f631c80a805db98cb472a3bfb3d56f87fa55528ec2ccd9fdd425dc4a702260373c"
    "819e76549cb8b267e960b16620bca3cbc31cfe1a64e435e631b8d85200000000000000000000000000000000";
constexpr const char* kResponseNoPsk =
    "020000000d0c0b0a04030201df49d2f631c80a805db98cb472a3bfb3d56f87fa55528ec2ccd9fdd425dc4a70e0c34387"
    "35ff6e865105d293cdb5226d2db6171723dc85b6fa1c3959ef6c074a00000000000000000000000000000000";

struct Side {
  StaticIdentity id;
  Handshake hs;
  CookieGenerator cookies;
  CookieChecker checker;
};

struct Pair {
  Side i, r;
  explicit Pair(bool withPsk) {
    i.id = StaticIdentity::FromPrivate(ArrayFromHex<32>(kPrivI));
    r.id = StaticIdentity::FromPrivate(ArrayFromHex<32>(kPrivR));
    // Both identities must be complete before this: SetRemote computes the static-static secret
    // from the local private key and the remote public key.
    i.hs.SetRemote(i.id, r.id.publicKey);
    r.hs.SetRemote(r.id, i.id.publicKey);
    if (withPsk) {
      i.hs.presharedKey = ArrayFromHex<32>(kPsk);
      r.hs.presharedKey = ArrayFromHex<32>(kPsk);
    }
    // The mac keys follow the receiver of a message, so a generator takes the other end's public
    // key and a checker takes its own. With the two swapped, CheckMAC1 would refuse what the other
    // end sends.
    i.cookies.Init(r.id.publicKey);
    r.cookies.Init(i.id.publicKey);
    i.checker.Init(i.id.publicKey);
    r.checker.Init(r.id.publicKey);
  }
};

TEST(NoiseTest, ReferenceHandshakeByteForByte) {
  for (bool withPsk : {true, false}) {
    SCOPED_TRACE(withPsk);
    Pair p(withPsk);
    MonoTime now{};
    InitiationMessage init;
    ASSERT_TRUE(CreateInitiation(p.i.id, p.i.hs, ArrayFromHex<32>(kEphI), ArrayFromHex<12>(kTimestamp), kIndexI, init));
    // CreateInitiation leaves mac1 and mac2 unfilled, so the array is complete, and can be
    // compared, only after this call.
    p.i.cookies.AddMacs(init, now);
    EXPECT_EQ(HexEncode(init), kInitiation);

    ASSERT_TRUE(p.r.checker.CheckMAC1(init));
    auto ci = DecryptInitiation(p.r.id, init);
    ASSERT_TRUE(ci);
    EXPECT_EQ(ci->remoteStatic, p.i.id.publicKey);
    ASSERT_TRUE(AcceptInitiation(p.r.hs, *ci, init, now, HandshakeInitiationRate));
    // DecryptInitiation stops short of the timestamp, which needs the peer's precomputed secret.
    // AcceptInitiation fills it in, so it can be compared only now.
    EXPECT_EQ(HexEncode(ci->timestamp), kTimestamp);

    ResponseMessage resp;
    ASSERT_TRUE(CreateResponse(p.r.hs, ArrayFromHex<32>(kEphR), kIndexR, resp));
    p.r.cookies.AddMacs(resp, now);
    EXPECT_EQ(HexEncode(resp), withPsk ? kResponsePsk : kResponseNoPsk);

    ASSERT_TRUE(p.i.checker.CheckMAC1(resp));
    ASSERT_TRUE(ConsumeResponse(p.i.id, p.i.hs, resp));
    // Deriving the keys also clears the handshake, hence the Zeroed state checked at the end.
    auto ki = BeginSymmetricSession(p.i.hs);
    auto kr = BeginSymmetricSession(p.r.hs);
    ASSERT_TRUE(ki && kr);
    EXPECT_TRUE(ki->isInitiator);
    EXPECT_FALSE(kr->isInitiator);
    EXPECT_EQ(ki->remoteIndex, kIndexR);
    EXPECT_EQ(kr->remoteIndex, kIndexI);
    EXPECT_EQ(HexEncode(ki->send), withPsk ? "dff2d5cf3b0d72fbde58b16be18e73ad1d1047910b86f7d63923a10536bd4a28"
                                           : "632b67425821f14d4369d5f377859a94b589345c0fea001d4336a3586216e198");
    EXPECT_EQ(HexEncode(ki->receive), withPsk ? "8dc143ac3447015f1377876939c0bae69e6621ea04d961432a71b46cda74d4e3"
                                              : "180897748cb0d18d1ad7af6122c7482ec507e8cf5559772edf8107d0eab74d1a");
    EXPECT_EQ(kr->send, ki->receive);
    EXPECT_EQ(kr->receive, ki->send);
    EXPECT_EQ(p.i.hs.state, HandshakeState::Zeroed);
  }
}

TEST(NoiseTest, ReferenceTransportPackets) {
  auto send = ArrayFromHex<32>("dff2d5cf3b0d72fbde58b16be18e73ad1d1047910b86f7d63923a10536bd4a28");
  auto payload = FromHex("4500002c12340000400154010a4d00010a4d0002080038aa574700017265666572656e63652d766563746f72");
  payload.resize(48, 0);  // padded to 16
  // Header 16, payload 44 padded to 48, tag 16: 80 bytes in all. The header holds the type, the
  // receiver's index and the 8-byte counter, which must match the counter given to AeadSeal.
  std::vector<uint8_t> pkt(16 + payload.size() + 16);
  StoreLE32(pkt.data(), MessageTransportType);
  StoreLE32(pkt.data() + 4, kIndexR);
  StoreLE64(pkt.data() + 8, 0);
  AeadSeal(pkt.data() + 16, send, 0, payload, {});
  EXPECT_EQ(HexEncode(pkt),
            "040000000d0c0b0a0000000000000000121cdf638c56cabe6ad4920f1e3abf262ce7bf473a87bfe9b9b7bb70486a"
            "c2904eb99b89518911c150edfe50aed856d3899261e150208bf8e0cc7cd704893343");

  auto rsend = ArrayFromHex<32>("8dc143ac3447015f1377876939c0bae69e6621ea04d961432a71b46cda74d4e3");
  // An empty payload leaves just header and tag, 16 + 16 = 32 bytes. The counter field is not
  // written because the vector starts as zeros.
  std::vector<uint8_t> ka(32);
  StoreLE32(ka.data(), MessageTransportType);
  StoreLE32(ka.data() + 4, kIndexI);
  AeadSeal(ka.data() + 16, rsend, 0, {}, {});
  EXPECT_EQ(HexEncode(ka), "04000000040302010000000000000000e95910f4e3c63d6c84331390aac68973");
}

TEST(NoiseTest, CookieReplyVectorAndMac2) {
  Pair p(true);
  MonoTime now{};
  auto init = FromHex(kInitiation);
  // The initiator must have sent this message to accept a reply for it.
  InitiationMessage sent;
  ASSERT_TRUE(CreateInitiation(p.i.id, p.i.hs, ArrayFromHex<32>(kEphI), ArrayFromHex<12>(kTimestamp), kIndexI, sent));
  // AddMacs also remembers the mac1 it wrote, and ConsumeReply needs it to open the reply. `sent`
  // has the same inputs as kInitiation, so a reply made from the mac1 of `init` fits it.
  p.i.cookies.AddMacs(sent, now);

  CookieReplyMessage reply;
  // Mac1Of counts back from the end: in 148 bytes, mac1 is bytes 116 to 131 and mac2 the 16 from
  // 132.
  p.r.checker.CreateReplyWithCookie(Mac1Of(init), kIndexI, ArrayFromHex<16>("54d872f6394f0130f6c89f235718e1c7"),
                                    ArrayFromHex<24>("aaac34a16050c00a0aebc8b783069946ef5e231a554b1162"), reply);
  EXPECT_EQ(HexEncode(reply),
            "0300000004030201aaac34a16050c00a0aebc8b783069946ef5e231a554b1162d59c1421de329c24c0e791de2778"
            "e6d2c1b2eb89d83aafae0da144ed00cdb205");
  ASSERT_TRUE(p.i.cookies.ConsumeReply(reply, now));
  p.i.cookies.AddMacs(sent, now);
  EXPECT_EQ(HexEncode(std::span<const uint8_t>(sent).subspan(132)), "7fca4fe8521c756ddfbdab0f6e92a7f4");

  // A cookie older than the refresh time is no longer used.
  p.i.cookies.AddMacs(sent, now + CookieRefreshTime + std::chrono::seconds(1));
  // The earlier mac2 must be overwritten, not left in place: 32 hex zeros are its 16 bytes.
  EXPECT_EQ(HexEncode(std::span<const uint8_t>(sent).subspan(132)), std::string(32, '0'));
}

TEST(NoiseTest, CheckerRoundTripsItsOwnCookie) {
  Pair p(false);
  MonoTime now{};
  InitiationMessage init;
  ASSERT_TRUE(CreateInitiation(p.i.id, p.i.hs, NewPrivateKey(), Tai64nOf(WallTime{}), 1, init));
  p.i.cookies.AddMacs(init, now);
  const uint8_t src[] = {192, 0, 2, 1, 0x12, 0x34};
  // No secret has been set and the initiator holds no cookie, so no valid mac2 can exist yet.
  EXPECT_FALSE(p.r.checker.CheckMAC2(init, src, now));
  CookieReplyMessage reply;
  p.r.checker.SetSecret(NewPrivateKey(), now);
  p.r.checker.CreateReply(Mac1Of(init), 1, src, {}, reply);
  ASSERT_TRUE(p.i.cookies.ConsumeReply(reply, now));
  p.i.cookies.AddMacs(init, now);
  EXPECT_TRUE(p.r.checker.CheckMAC2(init, src, now));
  const uint8_t other[] = {192, 0, 2, 2, 0x12, 0x34};
  // Only the fourth byte of the source differs, yet the cookie is bound to the whole of it, so the
  // mac2 earned from `src` does not carry over.
  EXPECT_FALSE(p.r.checker.CheckMAC2(init, other, now));
  // A tampered reply is refused.
  reply[40] ^= 1;
  // Byte 40 lies in the sealed cookie, which starts after type, index and nonce (4 + 4 + 24 = 32).
  EXPECT_FALSE(p.i.cookies.ConsumeReply(reply, now));
}

// Threads check and reply with their own copies of the shared cookie state:
// a cookie one copy made must pass another's mac2 check, a renewal must
// reach every copy, and a new identity must change every copy's mac1 key.
TEST(NoiseTest, SharedCookieCheckerCopiesAgree) {
  Pair p(false);
  MonoTime now{};
  SharedCookieChecker shared;
  shared.Init(p.r.id.publicKey);
  CookieChecker replier, checker;
  // The shared version starts at 1, so a copy that has seen 0 is out of date and its first Refresh
  // fills it.
  uint64_t replierSeen = 0, checkerSeen = 0;
  InitiationMessage init;
  ASSERT_TRUE(CreateInitiation(p.i.id, p.i.hs, NewPrivateKey(), Tai64nOf(WallTime{}), 1, init));
  const uint8_t src[] = {192, 0, 2, 1, 0x12, 0x34};

  for (MonoTime t : {now, now + CookieRefreshTime + std::chrono::seconds(1)}) {
    p.i.cookies.AddMacs(init, t);
    shared.Refresh(replier, replierSeen);
    // Holds in both passes for different reasons: at first no secret was ever set, and in the
    // second the one from the first pass is a second too old.
    ASSERT_FALSE(replier.SecretFresh(t));
    shared.RenewSecret(replier, replierSeen, t);
    ASSERT_TRUE(replier.SecretFresh(t));
    CookieReplyMessage reply;
    replier.CreateReply(Mac1Of(init), 1, src, {}, reply);
    ASSERT_TRUE(p.i.cookies.ConsumeReply(reply, t));
    p.i.cookies.AddMacs(init, t);
    // The renewal reached only `replier` and the shared state. `checker` learns the new secret
    // here; without this call it could not confirm the cookie.
    shared.Refresh(checker, checkerSeen);
    EXPECT_TRUE(checker.CheckMAC1(init));
    EXPECT_TRUE(checker.CheckMAC2(init, src, t));
  }
  // A second renewal while the secret is fresh changes nothing.
  const uint64_t seen = checkerSeen;
  // The second pass renewed at CookieRefreshTime plus one second, so this time is a second before
  // that renewal and the secret counts as fresh.
  shared.RenewSecret(checker, checkerSeen, now + CookieRefreshTime);
  EXPECT_EQ(checkerSeen, seen);

  shared.Init(p.i.id.publicKey);
  shared.Refresh(checker, checkerSeen);
  // The message carries a mac1 made for the old identity's public key.
  EXPECT_FALSE(checker.CheckMAC1(init));
}

// An end that keeps its own initiation only checks the peer's: its handshake
// stays as it was, and the checked initiation counts against replays.
TEST(NoiseTest, ACheckedInitiationLeavesTheHandshakeAndCountsAgainstReplays) {
  Pair p(false);
  MonoTime now{};
  WallTime wall{std::chrono::seconds(1704067200)};
  InitiationMessage ours, theirs;
  ASSERT_TRUE(CreateInitiation(p.r.id, p.r.hs, NewPrivateKey(), Tai64nOf(wall), 7, ours));
  const Handshake before = p.r.hs;
  ASSERT_TRUE(CreateInitiation(p.i.id, p.i.hs, NewPrivateKey(), Tai64nOf(wall), 1, theirs));
  auto ci = DecryptInitiation(p.r.id, theirs);
  ASSERT_TRUE(ci);
  ASSERT_TRUE(CheckInitiation(p.r.hs, *ci, theirs, now, HandshakeInitiationRate));
  EXPECT_EQ(p.r.hs.state, HandshakeState::InitiationCreated);
  EXPECT_EQ(p.r.hs.localIndex, before.localIndex);
  EXPECT_EQ(p.r.hs.chainKey, before.chainKey);
  EXPECT_EQ(p.r.hs.hash, before.hash);
  auto again = DecryptInitiation(p.r.id, theirs);
  ASSERT_TRUE(again);
  // `again` is decrypted anew because CheckInitiation moved `ci` past the timestamp. A full second
  // has gone by, so it is the timestamp, equal and not newer, that refuses the message.
  EXPECT_FALSE(AcceptInitiation(p.r.hs, *again, theirs, now + std::chrono::seconds(1), HandshakeInitiationRate));
}

TEST(NoiseTest, RejectsReplayedOrTamperedInitiations) {
  Pair p(false);
  MonoTime now{};
  WallTime wall{std::chrono::seconds(1704067200)};
  InitiationMessage init;
  ASSERT_TRUE(CreateInitiation(p.i.id, p.i.hs, NewPrivateKey(), Tai64nOf(wall), 1, init));
  p.i.cookies.AddMacs(init, now);
  auto ci = DecryptInitiation(p.r.id, init);
  ASSERT_TRUE(ci);
  ASSERT_TRUE(AcceptInitiation(p.r.hs, *ci, init, now, HandshakeInitiationRate));
  // Same message again, even after the flood interval: old timestamp.
  auto again = DecryptInitiation(p.r.id, init);
  ASSERT_TRUE(again);
  EXPECT_FALSE(AcceptInitiation(p.r.hs, *again, init, now + std::chrono::seconds(1), HandshakeInitiationRate));
  // A newer one inside the flood interval is refused, after it accepted.
  ASSERT_TRUE(CreateInitiation(p.i.id, p.i.hs, NewPrivateKey(), Tai64nOf(wall + std::chrono::seconds(1)), 2, init));
  auto fresh = DecryptInitiation(p.r.id, init);
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(AcceptInitiation(p.r.hs, *fresh, init, now + std::chrono::milliseconds(10), HandshakeInitiationRate));
  // The refused try at 10 ms left both `hs` and `fresh` unchanged, so the same object can be used
  // again, and the interval still runs from the accepted message at `now`.
  EXPECT_TRUE(AcceptInitiation(p.r.hs, *fresh, init, now + std::chrono::milliseconds(30), HandshakeInitiationRate));
  // Tampering with the static part fails decryption; wrong responder fails too.
  init[50] ^= 1;
  // The sealed static key starts at byte 40 (4 + 4 + 32), so byte 50 falls inside it.
  EXPECT_FALSE(DecryptInitiation(p.r.id, init));
  init[50] ^= 1;
  // DecryptInitiation does not check mac1; here another private key yields another shared secret,
  // and the static key does not open.
  EXPECT_FALSE(DecryptInitiation(StaticIdentity::FromPrivate(NewPrivateKey()), init));
  EXPECT_FALSE(DecryptInitiation(p.r.id, std::span<const uint8_t>(init).first(147)));
}

}  // namespace
}  // namespace vl::wireguard
