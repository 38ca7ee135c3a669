// Relay frames from the other side of a relay link, both ways: a relay that
// sends anything after a valid login reply (the link must neither crash nor
// wedge: a heartbeat sent last is still answered unless the link ended), and
// a logged-in device that sends anything to the test relay (which must go on
// serving other devices). The input is a list of frames, each a length byte
// then that many bytes.
#include <algorithm>
#include <thread>

#include "agent/relaylink/relaylink.h"
#include "agent/relaylink/testing/memconn.h"
#include "fuzz/driver/fuzz.h"
#include "testing/relayserver/relayserver.h"

using namespace vl;
using namespace std::chrono_literals;
namespace rw = vl::relaywire;

namespace {

const std::string kKey = "fuzz relay key";

// An input of 02 01 05 00 gives two frames, {1, 5} and an empty one. Empty frames are kept, and
// the length byte limits a frame to 255 bytes.
std::vector<std::vector<uint8_t>> frames(const uint8_t* data, size_t size) {
  vl::fuzz::Reader in(data, size);
  std::vector<std::vector<uint8_t>> out;
  while (!in.Empty()) {
    auto f = in.Take(in.Byte());
    out.emplace_back(f.begin(), f.end());
  }
  return out;
}

// The version is at byte 0, the type at byte 1 and the hashed id from byte 2 on, so callers can
// append a payload after the id.
std::vector<uint8_t> idFrame(rw::MsgType t, const rw::DeviceID& id) {
  std::vector<uint8_t> f(2 + id.bytes.size());
  f[0] = rw::kVersion;
  f[1] = uint8_t(t);
  std::copy(id.bytes.begin(), id.bytes.end(), f.begin() + 2);
  return f;
}

void hostileRelay(const std::vector<std::vector<uint8_t>>& input) {
  relaylink::testing::MemNetwork net;
  std::unique_ptr<relaylink::FrameConn> far;
  // The reply is written while the connection is being accepted, before c is moved into far; after
  // that move c is null. The first two bytes of the reply, 1 and 7, sit where idFrame puts version
  // and type.
  net.Listen("rel://fuzz.test", [&](std::unique_ptr<relaylink::FrameConn> c) {
    const std::string reply = "\x01\x07rel://fuzz.test:80";
    (void)c->Write(std::span(reinterpret_cast<const uint8_t*>(reply.data()), reply.size()));
    far = std::move(c);
  });
  relaylink::Options o;
  o.dial = net.Dialer();
  o.missLimit = 1;
  auto tokens = std::make_shared<relaytoken::TokenStore>();
  auto client = relaylink::Client::New("rel://fuzz.test", tokens, "key-a", o);
  VL_FUZZ_CHECK(client->Connect(Context::Background()).has_value());
  // The Listen callback fills far, so it may be dereferenced only once Connect has succeeded.
  auto& relay = static_cast<relaylink::testing::MemConn&>(*far);

  Result<std::unique_ptr<relaylink::Conn>> conn = Fail("not run");
  // OpenConn needs the relay to report key-b online, and this thread plays the relay, so the call
  // runs on a second thread. The reads below take the login and the watch off the pipe first, then
  // presence is announced.
  std::thread t([&] { conn = client->OpenConn(Context::Background(), "key-b"); });
  VL_FUZZ_CHECK(relay.ReadFor(5s).has_value());  // the login
  VL_FUZZ_CHECK(relay.ReadFor(5s).has_value());  // the watch
  (void)relay.Write(idFrame(rw::MsgType::PresenceOnline, rw::HashID("key-b")));
  // The thread writes conn, so it must not be read before this join.
  t.join();
  VL_FUZZ_CHECK(conn.has_value());

  for (const auto& f : input) (void)relay.Write(f);
  (void)relay.Write(rw::kHeartbeatFrame);
  bool answered = false;
  // Other frames the client sent are skipped. The loop ends at the first heartbeat, or when a read
  // yields nothing within five seconds.
  for (;;) {
    auto f = relay.ReadFor(5s);
    if (!f) break;
    if (*f == std::vector<uint8_t>(rw::kHeartbeatFrame.begin(), rw::kHeartbeatFrame.end())) answered = true;
    if (answered) break;
  }
  // Silence is accepted only if the client no longer reports itself ready; a link that is ready
  // but mute is the wedged case.
  VL_FUZZ_CHECK(answered || !client->Ready());
  (void)(*conn)->Close();
  (void)client->Close();
}

std::unique_ptr<relaylink::testing::MemConn> login(relayserver::Server& srv, const std::string& key,
                                                   const relaytoken::Token& token) {
  auto [dev, relayEnd] = relaylink::testing::MemPipe(key, "relay");
  srv.Accept(std::move(relayEnd));
  auto bin = relaytoken::Binary(token);
  auto f = rw::MarshalAuthMsg(std::span(reinterpret_cast<const uint8_t*>(bin->data()), bin->size()), rw::HashID(key));
  (void)dev->Write(*f);
  // The move has to be spelled out: dev is a structured binding, which a return statement does not
  // move from implicitly, and a unique_ptr cannot be copied.
  return std::move(dev);
}

void hostileDevice(const std::vector<std::vector<uint8_t>>& input) {
  relayserver::Server srv(relayserver::ServerOptions{"rel://fuzz.test:80", kKey, 25s, nullptr});
  const auto token = relayserver::MintToken(kKey, SystemClock::Get().WallNow() + 1h);
  auto bad = login(srv, "key-bad", token);
  (void)bad->ReadFor(5s);
  for (const auto& f : input) (void)bad->Write(f);
  auto good = login(srv, "key-good", token);
  auto reply = good->ReadFor(5s);
  // The size test comes first so that indexing the type byte stays within the reply.
  VL_FUZZ_CHECK(reply.has_value() && reply->size() > 2 && (*reply)[1] == uint8_t(rw::MsgType::LoginReply));
  srv.Stop();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    logging::SetLevel(logging::Level::Panic);
    return true;
  }();
  (void)quiet;
  const auto input = frames(data, size);
  hostileRelay(input);
  hostileDevice(input);
  return 0;
}

std::vector<std::vector<uint8_t>> vl::fuzz::Seeds() {
  const auto peer = rw::HashID("key-b");
  // This is the inverse of frames(). The length is cut to one byte, so a seed frame must not
  // exceed 255 bytes.
  auto framed = [](std::vector<std::vector<uint8_t>> fs) {
    std::vector<uint8_t> out;
    for (auto& f : fs) {
      out.push_back(uint8_t(f.size()));
      out.insert(out.end(), f.begin(), f.end());
    }
    return out;
  };
  // The id is that of key-b, the peer hostileRelay has open, so the payload "hi" is addressed to
  // an existing connection.
  auto transport = idFrame(rw::MsgType::Transport, peer);
  transport.insert(transport.end(), {'h', 'i'});
  return {
      framed({transport, {1, 5}, idFrame(rw::MsgType::PresenceOffline, peer)}),
      framed({idFrame(rw::MsgType::PresenceOnline, peer), {1, 7, 'x'}, {2, 3}, {1, 8}}),
      framed({idFrame(rw::MsgType::PresenceWatch, peer), idFrame(rw::MsgType::PresenceUnwatch, peer), {1, 4}}),
      framed({{1}, {}, {1, 3, 0, 0}, {1, 11, 1, 2, 3}}),
  };
}
