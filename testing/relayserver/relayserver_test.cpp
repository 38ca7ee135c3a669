// The test relay spoken to frame by frame, as a device would.
#include "testing/relayserver/relayserver.h"

#include <gtest/gtest.h>

#include "agent/relaylink/testing/memconn.h"

namespace vl::relayserver {
namespace {

namespace rw = relaywire;
using relaylink::testing::MemConn;
using namespace std::chrono_literals;

const std::string kKey = "test relay key";
const std::string kURL = "rel://relay.test:80";

std::vector<uint8_t> TokenBytes(const relaytoken::Token& t) {
  auto b = relaytoken::Binary(t);
  EXPECT_TRUE(b);
  return {b->begin(), b->end()};
}

class RelayServerTest : public ::testing::Test {
 protected:
  FakeClock clock;
  // Holds a pointer to clock, so clock must stay declared above it: it is then built first and
  // destroyed last.
  Server srv{ServerOptions{kURL, kKey, 25s, &clock}};
  relaytoken::Token good = MintToken(kKey, clock.WallNow() + 1h);

  // The relay owns one end of the pipe and the test keeps the other, playing the device.
  std::unique_ptr<MemConn> Connect() {
    auto [dev, relayEnd] = relaylink::testing::MemPipe("device", kURL);
    srv.Accept(std::move(relayEnd));
    return std::move(dev);
  }
  // A device logged in under `key`; the login reply is checked.
  std::unique_ptr<MemConn> Login(const std::string& key) {
    auto dev = Connect();
    // One token serves every device here, since its payload holds only an expiry and names no id.
    auto frame = rw::MarshalAuthMsg(TokenBytes(good), rw::HashID(key));
    EXPECT_TRUE(frame && dev->Write(*frame));
    // The relay replies after it has put the device online, so once this returns the device can be
    // found by others. Reading the reply also leaves the queue empty for the frames a test looks
    // for next.
    auto reply = dev->ReadFor();
    EXPECT_TRUE(reply) << reply.error().Message();
    if (reply) {
      EXPECT_EQ(std::string(reply->begin() + 2, reply->end()), kURL);
      EXPECT_EQ((*reply)[1], uint8_t(rw::MsgType::LoginReply));
    }
    return dev;
  }
  // Checks the very next frame, so an unexpected frame in between fails the test. Returns an empty
  // list on failure, which then differs from the ids the caller expects.
  std::vector<rw::DeviceID> ExpectPresence(MemConn& dev, rw::MsgType type) {
    auto f = dev.ReadFor();
    EXPECT_TRUE(f) << f.error().Message();
    if (!f) return {};
    EXPECT_EQ((*f)[1], uint8_t(type));
    auto ids = rw::ReadDeviceList(*f);
    EXPECT_TRUE(ids);
    return ids ? *ids : std::vector<rw::DeviceID>{};
  }
};

TEST_F(RelayServerTest, LoginsWithoutAValidTokenAreClosed) {
  const auto self = rw::HashID("device-a");
  struct Case {
    std::string name;
    std::vector<uint8_t> frame;
  };
  auto login = [&](const std::vector<uint8_t>& token) { return *rw::MarshalAuthMsg(token, self); };
  auto badMagic = login(TokenBytes(good));
  // Byte 3 lies in the magic, which starts at byte 2, so the token stays valid and only the magic
  // check can refuse this frame.
  badMagic[3] ^= 1;
  // Correctly signed, so only the expiry is at fault: with the clock at 1000 the payload says 999.
  auto expired = MintToken(kKey, clock.WallNow() - 1s);
  auto otherKey = MintToken("another key", clock.WallNow() + 1h);
  auto tampered = good;
  // An added digit moves the expiry far ahead, as 1000 becomes 10000, but the signature was made
  // for the shorter payload and no longer matches.
  tampered.Payload += "0";
  const std::vector<Case> cases = {
      {"no token", login({})},
      {"other key", login(TokenBytes(otherKey))},
      {"expired", login(TokenBytes(expired))},
      {"payload changed", login(TokenBytes(tampered))},
      {"bad magic", badMagic},
      {"heartbeat first", {1, 5}},
      {"one byte", {1}},
  };
  for (const auto& c : cases) {
    // A refused login ends its connection, so each case needs a new one.
    auto dev = Connect();
    ASSERT_TRUE(dev->Write(c.frame));
    auto f = dev->ReadFor();
    ASSERT_TRUE(f) << c.name;
    EXPECT_EQ(*f, std::vector<uint8_t>(rw::kCloseFrame.begin(), rw::kCloseFrame.end())) << c.name;
    EXPECT_FALSE(dev->ReadFor()) << c.name << ": the relay closes the connection";
  }
  // Malformed first frames count as refused logins too, not just those with a bad token.
  EXPECT_EQ(srv.GetStats().refusedLogins, cases.size());
  EXPECT_EQ(srv.OnlineCount(), 0u);
}

TEST_F(RelayServerTest, ForwardsBetweenDevicesAndReportsPresence) {
  auto a = Login("key-a");
  const auto idA = rw::HashID("key-a"), idB = rw::HashID("key-b");
  auto watch = rw::DeviceListFrames(rw::MsgType::PresenceWatch, std::vector{idB});
  ASSERT_TRUE(a->Write((*watch)[0]));

  // A gets exactly one notice whichever frame the relay handles first: the login finds A among the
  // watchers, or the watch finds B online.
  auto b = Login("key-b");
  EXPECT_EQ(ExpectPresence(*a, rw::MsgType::PresenceOnline), std::vector{idB});

  // Transport frames arrive with the sender's id in place of the target's.
  for (size_t len : {0, 1, 1400}) {
    // Length 0 is the shortest frame the relay forwards: a bare transport header.
    std::vector<uint8_t> f(rw::kTransportHeaderSize + len, 0x5A);
    rw::PutTransportHeader(f, idB);
    ASSERT_TRUE(a->Write(f));
    auto got = b->ReadFor();
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), f.size());
    EXPECT_EQ(rw::DeviceID::FromBytes(std::span(*got).subspan(2)), idA);
    // The comparison starts past the id, the one part that is meant to differ.
    EXPECT_TRUE(std::equal(f.begin() + 38, f.end(), got->begin() + 38));
  }

  // A watch of a device already online is answered at once.
  auto watchA = rw::DeviceListFrames(rw::MsgType::PresenceWatch, std::vector{idA});
  ASSERT_TRUE(b->Write((*watchA)[0]));
  EXPECT_EQ(ExpectPresence(*b, rw::MsgType::PresenceOnline), std::vector{idA});

  ASSERT_TRUE(srv.DropDevice(idB));
  EXPECT_EQ(ExpectPresence(*a, rw::MsgType::PresenceOffline), std::vector{idB});
  // leave removes the entry before it sends the notice, so after the notice above this holds
  // without waiting.
  EXPECT_TRUE(srv.AwaitOnline(idB, false));
  EXPECT_TRUE(srv.Online(idA));
}

// A login repeated on its connection (its reply may have been lost on the
// way) is answered again and changes nothing else: no new login, no
// presence notice. One naming another device there is dropped.
TEST_F(RelayServerTest, ARepeatedLoginIsAnsweredAgainAndChangesNothingElse) {
  const auto idA = rw::HashID("key-a"), idW = rw::HashID("key-w");
  auto w = Login("key-w");
  ASSERT_TRUE(w->Write((*rw::DeviceListFrames(rw::MsgType::PresenceWatch, std::vector{idA}))[0]));
  auto a = Login("key-a");
  EXPECT_EQ(ExpectPresence(*w, rw::MsgType::PresenceOnline), std::vector{idA});

  // Three frames are sent before anything is read, so the order of the answers shows which were
  // answered: nothing for key-x, then the login reply, then the presence notice.
  ASSERT_TRUE(a->Write(*rw::MarshalAuthMsg(TokenBytes(good), rw::HashID("key-x"))));
  ASSERT_TRUE(a->Write(*rw::MarshalAuthMsg(TokenBytes(good), idA)));
  ASSERT_TRUE(a->Write((*rw::DeviceListFrames(rw::MsgType::PresenceWatch, std::vector{idW}))[0]));
  auto reply = a->ReadFor();
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_EQ((*reply)[1], uint8_t(rw::MsgType::LoginReply));
  EXPECT_EQ(std::string(reply->begin() + 2, reply->end()), kURL);
  // The watch's answer comes next: the other device's login got nothing.
  EXPECT_EQ(ExpectPresence(*a, rw::MsgType::PresenceOnline), std::vector{idW});

  // The watcher's next notice is the drop's: nothing came in between.
  ASSERT_TRUE(srv.DropDevice(idA));
  EXPECT_EQ(ExpectPresence(*w, rw::MsgType::PresenceOffline), std::vector{idA});
  EXPECT_FALSE(srv.Online(rw::HashID("key-x")));
  // The two logins are those of key-w and key-a; the repeated one is counted apart, and the one
  // for key-x in neither counter.
  EXPECT_EQ(srv.GetStats().logins, 2u);
  EXPECT_EQ(srv.GetStats().repeatedLogins, 1u);
}

TEST_F(RelayServerTest, HeartbeatsEveryPeriodUnlessPaused) {
  auto a = Login("key-a");
  clock.Advance(25s);
  auto hb = a->ReadFor();
  ASSERT_TRUE(hb);
  EXPECT_EQ(*hb, std::vector<uint8_t>(rw::kHeartbeatFrame.begin(), rw::kHeartbeatFrame.end()));
  ASSERT_TRUE(a->Write(rw::kHeartbeatFrame));

  srv.PauseHeartbeats(true);
  // The tick at 50 s sends nothing but arms the next one, which is why the advance to 75 s below
  // brings a heartbeat again.
  clock.Advance(25s);
  // A short limit, because the test has to wait it out in full when no frame comes.
  EXPECT_FALSE(a->ReadFor(100ms));
  srv.PauseHeartbeats(false);
  clock.Advance(25s);
  EXPECT_TRUE(a->ReadFor());
}

TEST_F(RelayServerTest, StopSendsCloseFrames) {
  auto a = Login("key-a");
  srv.Stop();
  // The close frame was queued before the connection closed and can still be read; the read after
  // it fails because nothing else is left.
  auto f = a->ReadFor();
  ASSERT_TRUE(f);
  EXPECT_EQ((*f)[1], uint8_t(rw::MsgType::Close));
  EXPECT_FALSE(a->ReadFor());
}

}  // namespace
}  // namespace vl::relayserver
