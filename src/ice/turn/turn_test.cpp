/*
 * These tests run the TURN client against a scripted server with no socket and no real clock.
 * Script takes what the client wants to send, builds an answer with the request's transaction ID,
 * feeds it back through HandleInput and decides what time it is. Tests that need a live allocation
 * begin with Script::Allocate, which leaves the transmit and event queues empty, so what they poll
 * next comes from their own steps. Time passes either through Advance, which fires each timer at
 * its own deadline, or by a test setting `now` itself.
 */
#include "ice/turn/turn.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

namespace vl::ice::turn {
namespace {

using namespace std::chrono_literals;
using stun::Builder;
using stun::Class;
using stun::Method;

const AddrPort kRelayed = *AddrPort::Parse("203.0.113.5:49152");
const AddrPort kMapped = *AddrPort::Parse("198.51.100.7:40000");
const AddrPort kPeer = *AddrPort::Parse("192.0.2.15:49152");

// Plays the server: reads the client's requests and scripts the answers.
struct Script {
  Client client;
  // Moves only when Advance or a test assigns it, so deadlines can be compared for exact equality.
  MonoTime now = MonoTime(std::chrono::hours(1));
  // The server's key, from the password "pass" whatever password the client was given. Answer
  // signs with the value held at the time of the call, so a test forges answers by changing it.
  std::vector<uint8_t> key = stun::LongTermKey("user", "example.org", "pass");
  bool tcp;

  explicit Script(Transport t = Transport::UDP, std::string password = "pass")
      : client(ClientConfig{"user", std::move(password), t, "", Timings{}}), tcp(t == Transport::TCP) {}

  // Pops the oldest queued transmit, so requests must be taken in the order they were sent. It
  // returns a value, which rules out ASSERT macros. With nothing queued it records the failure and
  // hands back a dummy Binding request, so that the test can go on.
  stun::Message Take() {
    auto b = client.PollTransmit();
    EXPECT_TRUE(b) << "no transmit";
    if (!b) return *stun::Message::Parse(Builder(Method::Binding, Class::Request, {}).Bytes());
    auto m = stun::Message::Parse(*b);
    EXPECT_TRUE(m) << m.error().Message();
    return *m;
  }
  // Copies the method and transaction ID from `req`, since the client matches a response to its
  // request by that ID. `integrity` is off for the 401 and 438 challenges and for answers that are
  // meant to be dropped.
  void Answer(const stun::Message& req, Class cls, const std::function<void(Builder&)>& add, bool integrity = true) {
    Builder b(static_cast<Method>(req.GetMethod()), cls, req.Transaction());
    add(b);
    // Comes after `add`, because MESSAGE-INTEGRITY covers only the attributes in front of it.
    if (integrity) b.AddIntegrity(key);
    auto bytes = std::move(b).Finish();
    client.HandleInput(now, bytes);
  }
  // The challenge is unsigned: the client needs the realm it carries before it can compute the
  // key. A different `nonce` makes a second challenge distinguishable from the first.
  void Unauthorized(const stun::Message& req, const char* nonce = "n1") {
    Answer(
        req, Class::ErrorResponse,
        [&](Builder& b) {
          b.AddErrorCode(401, "Unauthorized").AddString(stun::REALM, "example.org").AddString(stun::NONCE, nonce);
        },
        false);
  }
  // Walks through both round trips, the bare request and the one with credentials. It needs a
  // client whose password is "pass", or the integrity check on the second request fails. A failed
  // ASSERT here leaves only this helper, not the test that called it.
  void Allocate() {
    ASSERT_TRUE(client.Allocate(now));
    auto first = Take();
    EXPECT_FALSE(first.Has(stun::USERNAME));
    Unauthorized(first);
    auto second = Take();
    ASSERT_TRUE(second.Is(Method::Allocate, Class::Request));
    EXPECT_EQ(*second.Username(), "user");
    EXPECT_EQ(*second.Nonce(), "n1");
    EXPECT_TRUE(second.CheckIntegrity(key));
    Answer(second, Class::SuccessResponse, [](Builder& b) {
      b.AddXorAddress(stun::XOR_RELAYED_ADDRESS, kRelayed).AddXorAddress(stun::XOR_MAPPED_ADDRESS, kMapped);
      // With the default timings, 600 s granted less the 60 s margin puts the refresh at 540 s,
      // the figure the later tests count on.
      b.AddUint32(stun::LIFETIME, 600);
    });
    // Takes the Allocated event off the queue so that callers see only later ones.
    auto e = client.PollEvent();
    ASSERT_TRUE(e && std::holds_alternative<Allocated>(*e));
    EXPECT_EQ(std::get<Allocated>(*e).relayed, kRelayed);
    EXPECT_EQ(std::get<Allocated>(*e).mapped, kMapped);
    EXPECT_EQ(client.GetState(), State::Allocated);
  }
  // Steps from deadline to deadline rather than jumping, and asks for NextTimeout again each time
  // because HandleTimeout may set new timers. A deadline exactly at the end still fires:
  // Advance(540s) right after allocating sends the refresh. Nothing is answered meanwhile, so
  // going 500 ms past a UDP request also queues its retransmission.
  void Advance(Duration d) {
    const MonoTime until = now + d;
    for (auto t = client.NextTimeout(); t && *t <= until; t = client.NextTimeout()) {
      // A deadline may already have passed; the clock must not go back to it.
      now = std::max(now, *t);
      client.HandleTimeout(now);
    }
    now = until;
  }
};

TEST(TurnClient, AllocatesWithLongTermCredentials) {
  Script s;
  s.Allocate();
  EXPECT_FALSE(s.client.PollTransmit());
  EXPECT_EQ(s.client.RelayedAddr(), kRelayed);
}

// Client and server derive different keys. The first 401 is the normal challenge, but a second
// one, to a request that already carried credentials, must end the attempt even though it brings a
// new nonce. Otherwise a wrong password would loop forever.
TEST(TurnClient, WrongPasswordFailsTheAllocation) {
  Script s(Transport::UDP, "wrong");
  ASSERT_TRUE(s.client.Allocate(s.now));
  s.Unauthorized(s.Take());
  auto second = s.Take();
  EXPECT_FALSE(second.CheckIntegrity(s.key));
  s.Unauthorized(second, "n2");
  auto e = s.client.PollEvent();
  ASSERT_TRUE(e && std::holds_alternative<AllocationFailed>(*e));
  EXPECT_EQ(std::get<AllocationFailed>(*e).err.Message(), "Allocate failed: 401 Unauthorized");
  EXPECT_EQ(s.client.GetState(), State::Failed);
  EXPECT_FALSE(s.client.PollTransmit());
}

TEST(TurnClient, StaleNonceRetriesWithTheNewNonce) {
  Script s;
  s.Allocate();
  s.Advance(540s);  // refresh one minute before the 600 s lifetime ends
  auto refresh = s.Take();
  ASSERT_TRUE(refresh.Is(Method::Refresh, Class::Request));
  EXPECT_EQ(*refresh.Uint32(stun::LIFETIME), 600u);
  s.Answer(
      refresh, Class::ErrorResponse,
      [](Builder& b) {
        b.AddErrorCode(438, "Stale Nonce").AddString(stun::REALM, "example.org").AddString(stun::NONCE, "n2");
      },
      false);
  auto again = s.Take();
  EXPECT_EQ(*again.Nonce(), "n2");
  EXPECT_TRUE(again.CheckIntegrity(s.key));
  s.Answer(again, Class::SuccessResponse, [](Builder& b) { b.AddUint32(stun::LIFETIME, 600); });
  // A successful refresh is silent: the owner hears of the allocation again only if it is lost.
  EXPECT_FALSE(s.client.PollEvent());
  // The clock has not moved since the refresh went out, so the new deadline is again 600 s less 60
  // s from now.
  EXPECT_EQ(s.client.NextTimeout(), s.now + 540s);
}

TEST(TurnClient, RefreshRefusedLosesTheAllocation) {
  Script s;
  s.Allocate();
  s.Advance(540s);
  // Signed with the right key, so the client takes this as a genuine refusal and not as a forgery
  // to drop.
  s.Answer(s.Take(), Class::ErrorResponse, [](Builder& b) { b.AddErrorCode(437, "Allocation Mismatch"); });
  auto e = s.client.PollEvent();
  ASSERT_TRUE(e && std::holds_alternative<AllocationFailed>(*e));
  EXPECT_EQ(s.client.GetState(), State::Failed);
  EXPECT_FALSE(s.client.SendTo(kPeer, std::vector<uint8_t>{1}));
}

TEST(TurnClient, ForgedAndUnmatchedResponsesAreDropped) {
  Script s;
  ASSERT_TRUE(s.client.Allocate(s.now));
  s.Unauthorized(s.Take());
  auto req = s.Take();
  // An answer for a transaction we never started.
  Builder other(Method::Allocate, Class::SuccessResponse, stun::NewTransactionID());
  // Carries the correct key, so only the unknown transaction ID can be the reason it is dropped.
  other.AddXorAddress(stun::XOR_RELAYED_ADDRESS, kRelayed).AddIntegrity(s.key);
  s.client.HandleInput(s.now, std::move(other).Finish());
  // A matching answer with a wrong key, and one without any integrity.
  const auto goodKey = s.key;
  // Answer now signs with a key the client does not share.
  s.key = stun::LongTermKey("user", "example.org", "guess");
  s.Answer(req, Class::SuccessResponse, [](Builder& b) { b.AddXorAddress(stun::XOR_RELAYED_ADDRESS, kRelayed); });
  s.Answer(
      req, Class::SuccessResponse, [](Builder& b) { b.AddXorAddress(stun::XOR_RELAYED_ADDRESS, kRelayed); }, false);
  // Garbage.
  s.client.HandleInput(s.now, std::vector<uint8_t>{0xff, 0, 0, 0, 1, 2});
  EXPECT_FALSE(s.client.PollEvent());
  // A bad answer must not use up the transaction. If it did, the real answer below would count as
  // unmatched and anyone able to inject a packet could stop the allocation.
  EXPECT_EQ(s.client.GetState(), State::Allocating);
  EXPECT_EQ(s.client.GetStats().unmatched, 1u);
  EXPECT_EQ(s.client.GetStats().unauthenticated, 2u);
  // The garbage starts with 0xff, which begins neither a STUN message (top two bits 00) nor a
  // channel number from 0x4000 to 0x4FFF.
  EXPECT_EQ(s.client.GetStats().malformed, 1u);
  // The real answer still counts.
  s.key = goodKey;
  s.Answer(req, Class::SuccessResponse, [](Builder& b) { b.AddXorAddress(stun::XOR_RELAYED_ADDRESS, kRelayed); });
  EXPECT_EQ(s.client.GetState(), State::Allocated);
}

TEST(TurnClient, RetransmitsOverUdpThenTimesOut) {
  Script s;
  const MonoTime start = s.now;
  ASSERT_TRUE(s.client.Allocate(s.now));
  std::vector<int64_t> sends;
  // Each pass drains the sends due at this moment, then jumps to the next deadline, until the
  // client gives up.
  while (s.client.GetState() == State::Allocating) {
    while (s.client.PollTransmit()) sends.push_back((s.now - start) / 1ms);
    auto t = s.client.NextTimeout();
    ASSERT_TRUE(t);
    s.now = *t;
    s.client.HandleTimeout(s.now);
  }
  // The wait doubles from 500 ms after each of the first six sends: 500, then 500 + 1000 = 1500,
  // then 1500 + 2000 = 3500, up to 15500 + 16000 = 31500.
  EXPECT_EQ(sends, (std::vector<int64_t>{0, 500, 1500, 3500, 7500, 15500, 31500}));
  // After the seventh send the client waits 16 times the first wait: 31500 + 16 * 500 = 39500.
  EXPECT_EQ((s.now - start) / 1ms, 39500);
  auto e = s.client.PollEvent();
  ASSERT_TRUE(e && std::holds_alternative<AllocationFailed>(*e));
}

TEST(TurnClient, SendsOnceOverTcpAndFramesTheStream) {
  Script s(Transport::TCP);
  ASSERT_TRUE(s.client.Allocate(s.now));
  auto first = s.Take();
  // No retransmission timer over TCP: the only deadline is the one at which the request fails.
  EXPECT_EQ(s.client.NextTimeout(), s.now + 39500ms);
  // The 401 arrives in three pieces, glued to nothing else.
  Builder b(Method::Allocate, Class::ErrorResponse, first.Transaction());
  b.AddErrorCode(401, "Unauthorized").AddString(stun::REALM, "example.org").AddString(stun::NONCE, "n1");
  auto bytes = std::move(b).Finish();
  // Three bytes are too few even for the type and length fields. The next 20 complete the 20-byte
  // STUN header but not the body, so the client must go on buffering until the last piece.
  s.client.HandleInput(s.now, std::span(bytes).first(3));
  s.client.HandleInput(s.now, std::span(bytes).subspan(3, 20));
  EXPECT_FALSE(s.client.PollTransmit());
  s.client.HandleInput(s.now, std::span(bytes).subspan(23));
  auto second = s.Take();
  // Success and a ChannelData frame for an unbound channel in one chunk.
  Builder ok(Method::Allocate, Class::SuccessResponse, second.Transaction());
  ok.AddXorAddress(stun::XOR_RELAYED_ADDRESS, kRelayed).AddIntegrity(s.key);
  auto chunk = std::move(ok).Finish();
  const uint8_t abc[] = {'a', 'b', 'c'};
  // Four header bytes, three of data and one of padding. Channel 0x4001 is not bound, so the
  // unknownChannel count shows that the second frame was found right where the first one ended.
  auto cd = EncodeChannelData(0x4001, abc, true);
  chunk.insert(chunk.end(), cd.begin(), cd.end());
  s.client.HandleInput(s.now, chunk);
  EXPECT_EQ(s.client.GetState(), State::Allocated);
  EXPECT_EQ(s.client.GetStats().unknownChannel, 1u);

  ASSERT_TRUE(s.client.BindChannel(s.now, kPeer));
  auto bind = s.Take();
  s.Answer(bind, Class::SuccessResponse, [](Builder&) {});
  ASSERT_TRUE(s.client.SendTo(kPeer, abc));
  // The length field says 3 and leaves out the zero byte that pads the frame to a multiple of 4.
  EXPECT_EQ(*s.client.PollTransmit(), (std::vector<uint8_t>{0x40, 0x00, 0x00, 0x03, 'a', 'b', 'c', 0}));
}

// A Data indication of the largest size (STUN length 65532) followed by a
// ChannelData frame, split into two reads at every offset near the end of
// the first: both arrive whole and the stream stays in step.
TEST(TurnClient, LargestFramesSplitAnywhereOverTcp) {
  Builder big(Method::Data, Class::Indication, stun::NewTransactionID());
  big.AddXorAddress(stun::XOR_PEER_ADDRESS, kPeer);
  // Leaves out 12 bytes for the IPv4 peer address attribute and 4 for the DATA header. The
  // remaining 65516 is a multiple of 4, so DATA needs no padding and the message length comes to
  // exactly 65532.
  const std::vector<uint8_t> payload(65532 - 12 - 4, 0x5a);
  big.Add(stun::DATA, payload);
  std::vector<uint8_t> stream = std::move(big).Finish();
  ASSERT_EQ(stream.size(), stun::HEADER_SIZE + 65532);
  const size_t firstEnd = stream.size();
  const uint8_t abc[] = {'a', 'b', 'c'};
  const auto cd = EncodeChannelData(0x4000, abc, true);
  stream.insert(stream.end(), cd.begin(), cd.end());

  std::vector<size_t> splits;
  for (size_t at = 1; at < 24; ++at) splits.push_back(at);
  // From 32 bytes before the end of the first frame (65552) to the last byte of the second. The
  // range crosses 65535, the most a 16-bit size can hold, and includes a split exactly between the
  // frames.
  for (size_t at = 65520; at < stream.size(); ++at) splits.push_back(at);
  for (size_t at : splits) {
    // A new client for each split, so that bytes left over from one cannot affect the next.
    Script s(Transport::TCP);
    s.Allocate();
    ASSERT_TRUE(s.client.BindChannel(s.now, kPeer));
    s.Answer(s.Take(), Class::SuccessResponse, [](Builder&) {});
    ASSERT_TRUE(s.client.PollEvent());  // the channel
    s.client.HandleInput(s.now, std::span(stream).first(at));
    s.client.HandleInput(s.now, std::span(stream).subspan(at));
    auto e = s.client.PollEvent();
    ASSERT_TRUE(e && std::holds_alternative<PeerData>(*e)) << "split at " << at << " of " << firstEnd;
    EXPECT_EQ(std::get<PeerData>(*e).data, payload) << at;
    e = s.client.PollEvent();
    ASSERT_TRUE(e && std::holds_alternative<PeerData>(*e)) << "split at " << at;
    EXPECT_EQ(std::get<PeerData>(*e).data, (std::vector<uint8_t>{'a', 'b', 'c'})) << at;
    EXPECT_FALSE(s.client.PollEvent()) << at;
    EXPECT_EQ(s.client.GetStats().malformed, 0u) << at;
    EXPECT_EQ(s.client.GetState(), State::Allocated) << at;
  }
}

TEST(TurnClient, PermissionsChannelsAndPeerData) {
  Script s;
  s.Allocate();
  const uint8_t abc[] = {'a', 'b', 'c'};
  EXPECT_FALSE(s.client.SendTo(kPeer, abc));  // no permission yet

  ASSERT_TRUE(s.client.CreatePermission(s.now, kPeer.Addr()));
  auto perm = s.Take();
  ASSERT_TRUE(perm.Is(Method::CreatePermission, Class::Request));
  // Permissions are held per IP address, so the port is not compared.
  EXPECT_EQ(perm.XorAddress(stun::XOR_PEER_ADDRESS)->Addr(), kPeer.Addr());
  s.Answer(perm, Class::SuccessResponse, [](Builder&) {});
  auto e = s.client.PollEvent();
  ASSERT_TRUE(e && std::holds_alternative<PermissionResult>(*e));
  EXPECT_FALSE(std::get<PermissionResult>(*e).err);

  // Before a channel: a Send indication.
  ASSERT_TRUE(s.client.SendTo(kPeer, abc));
  auto send = s.Take();
  ASSERT_TRUE(send.Is(Method::Send, Class::Indication));
  EXPECT_EQ(*send.XorAddress(stun::XOR_PEER_ADDRESS), kPeer);
  EXPECT_EQ(send.Get(stun::DATA)->size(), 3u);

  ASSERT_TRUE(s.client.BindChannel(s.now, kPeer));
  auto bind = s.Take();
  ASSERT_TRUE(bind.Is(Method::ChannelBind, Class::Request));
  EXPECT_EQ(*bind.ChannelNumber(), 0x4000);
  s.Answer(bind, Class::SuccessResponse, [](Builder&) {});
  e = s.client.PollEvent();
  ASSERT_TRUE(e && std::holds_alternative<ChannelResult>(*e));
  ASSERT_TRUE(s.client.SendTo(kPeer, abc));
  // Seven bytes: over UDP the datagram marks the end of the frame and no padding is added.
  EXPECT_EQ(*s.client.PollTransmit(), (std::vector<uint8_t>{0x40, 0x00, 0x00, 0x03, 'a', 'b', 'c'}));

  // From the peer: a Data indication and ChannelData.
  Builder data(Method::Data, Class::Indication, stun::NewTransactionID());
  data.AddXorAddress(stun::XOR_PEER_ADDRESS, kPeer).Add(stun::DATA, abc);
  s.client.HandleInput(s.now, std::move(data).Finish());
  s.client.HandleInput(s.now, EncodeChannelData(0x4000, abc, false));
  s.client.HandleInput(s.now, std::vector<uint8_t>{0x40, 0x00, 0x00, 0x09, 'a'});  // shorter than its length
  // Both forms must reach the owner as the same PeerData, with the channel number translated back
  // to the peer.
  for (int i = 0; i < 2; ++i) {
    e = s.client.PollEvent();
    ASSERT_TRUE(e && std::holds_alternative<PeerData>(*e)) << i;
    EXPECT_EQ(std::get<PeerData>(*e).peer, kPeer);
    EXPECT_EQ(std::get<PeerData>(*e).data, (std::vector<uint8_t>{'a', 'b', 'c'}));
  }
  EXPECT_FALSE(s.client.PollEvent());
  EXPECT_EQ(s.client.GetStats().malformed, 1u);

  // Refreshes, every request answered: permission every 240 s, the
  // allocation and the channel at 540 s.
  const MonoTime bound = s.now;
  std::vector<std::pair<int64_t, uint16_t>> refreshes;
  // The clock has stood still since setup, so timers fall due on whole seconds. Each request is
  // answered at the instant it is sent, and no retransmission gets into the list.
  for (int i = 0; i < 540; ++i) {
    s.Advance(1s);
    while (auto b = s.client.PollTransmit()) {
      auto m = stun::Message::Parse(*b);
      ASSERT_TRUE(m);
      refreshes.emplace_back((s.now - bound) / 1s, m->GetMethod());
      s.Answer(*m, Class::SuccessResponse, [](Builder&) {});
    }
  }
  // The refresh and the channel bind fall due together at 540 s; sorting by time and then method
  // number makes the comparison independent of which is sent first.
  std::sort(refreshes.begin(), refreshes.end());
  const uint16_t permission = static_cast<uint16_t>(Method::CreatePermission);
  EXPECT_EQ(refreshes, (std::vector<std::pair<int64_t, uint16_t>>{{240, permission},
                                                                  {480, permission},
                                                                  {540, static_cast<uint16_t>(Method::Refresh)},
                                                                  {540, static_cast<uint16_t>(Method::ChannelBind)}}));
  EXPECT_FALSE(s.client.PollEvent());

  // Close gives the allocation back.
  s.client.Close(s.now);
  auto close = s.Take();
  EXPECT_TRUE(close.Is(Method::Refresh, Class::Request));
  EXPECT_EQ(*close.Uint32(stun::LIFETIME), 0u);
  // The final refresh is not tracked: with no timer left it is neither repeated nor waited for.
  EXPECT_FALSE(s.client.NextTimeout());
}

// Passes if the client survives, whatever it makes of the bytes. Each transport keeps one client
// for all rounds, so over TCP an input can continue a frame left unfinished by an earlier one.
TEST(TurnClient, RandomInputNeverCrashes) {
  for (Transport t : {Transport::UDP, Transport::TCP}) {
    Script s(t);
    s.Allocate();
    ASSERT_TRUE(s.client.BindChannel(s.now, kPeer));
    s.Answer(s.Take(), Class::SuccessResponse, [](Builder&) {});
    // A fixed seed, so that a failure can be repeated.
    std::mt19937 rng(3);
    for (int i = 0; i < 5000; ++i) {
      std::vector<uint8_t> b(rng() % 64);
      for (auto& x : b) x = static_cast<uint8_t>(rng());
      // About half of the inputs get a first byte from 0x40 to 0x4F, a channel number's. By chance
      // only one in sixteen would, and the ChannelData path would see little use.
      if (!b.empty() && rng() % 2) b[0] = static_cast<uint8_t>(0x40 | (b[0] & 0x0f));
      s.client.HandleInput(s.now, b);
      while (s.client.PollEvent()) {
      }
      while (s.client.PollTransmit()) {
      }
    }
  }
}

}  // namespace
}  // namespace vl::ice::turn
