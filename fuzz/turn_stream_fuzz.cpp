// TURN over TCP: the client frames STUN messages and ChannelData out of a
// byte stream. The same stream cut into reads anywhere gives the same
// events as in one read; over UDP the bytes are one datagram.
//
// Input: one byte n, n cut points (two bytes each, scaled to the stream),
// then the stream from the server.
#include <algorithm>

#include "fuzz/driver/fuzz.h"
#include "ice/turn/turn.h"

using namespace vl;
using namespace vl::ice;
using namespace vl::ice::turn;

namespace {

const AddrPort kPeer = *AddrPort::Parse("192.0.2.15:49152");
const AddrPort kRelayed = *AddrPort::Parse("203.0.113.5:49152");
const std::vector<uint8_t> kKey = stun::LongTermKey("user", "example.org", "pass");
const MonoTime kNow = MonoTime(std::chrono::hours(1));

void answer(Client& c, stun::Class cls, void (*add)(stun::Builder&), bool integrity) {
  auto req = stun::Message::Parse(*c.PollTransmit());
  VL_FUZZ_CHECK(req);
  stun::Builder b(static_cast<stun::Method>(req->GetMethod()), cls, req->Transaction());
  add(b);
  if (integrity) b.AddIntegrity(kKey);
  c.HandleInput(kNow, b.Bytes());
}

// A client with an allocation, a permission for kPeer and channel 0x4000.
std::unique_ptr<Client> allocated(Transport t) {
  auto c = std::make_unique<Client>(ClientConfig{"user", "pass", t, "", Timings{}});
  VL_FUZZ_CHECK(c->Allocate(kNow));
  answer(
      *c, stun::Class::ErrorResponse,
      [](stun::Builder& b) {
        b.AddErrorCode(401, "Unauthorized").AddString(stun::REALM, "example.org").AddString(stun::NONCE, "n1");
      },
      false);
  answer(
      *c, stun::Class::SuccessResponse,
      [](stun::Builder& b) { b.AddXorAddress(stun::XOR_RELAYED_ADDRESS, kRelayed).AddUint32(stun::LIFETIME, 600); },
      true);
  VL_FUZZ_CHECK(c->GetState() == State::Allocated);
  VL_FUZZ_CHECK(c->BindChannel(kNow, kPeer));
  answer(
      *c, stun::Class::SuccessResponse, [](stun::Builder&) {}, true);
  while (c->PollEvent()) {
  }
  while (c->PollTransmit()) {
  }
  return c;
}

// The events as comparable text.
std::vector<std::string> drain(Client& c) {
  std::vector<std::string> out;
  while (auto e = c.PollEvent()) {
    if (auto* d = std::get_if<PeerData>(&*e)) {
      out.push_back("data " + d->peer.String() + " " + std::string(d->data.begin(), d->data.end()));
    } else if (auto* f = std::get_if<AllocationFailed>(&*e)) {
      out.push_back("failed " + f->err.Message());
    } else {
      out.push_back("event " + std::to_string(e->index()));
    }
  }
  while (c.PollTransmit()) {
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Reader r(data, size);
  std::vector<uint16_t> cuts(r.Byte() % 16);
  for (auto& c : cuts) c = r.U16();
  const auto stream = r.Rest();

  auto whole = allocated(Transport::TCP);
  whole->HandleInput(kNow, stream);
  const auto want = drain(*whole);

  std::vector<size_t> at;
  for (uint16_t c : cuts) at.push_back(static_cast<size_t>(uint64_t{c} * stream.size() >> 16));
  std::sort(at.begin(), at.end());
  auto pieces = allocated(Transport::TCP);
  size_t from = 0;
  for (size_t to : at) {
    pieces->HandleInput(kNow, stream.subspan(from, to - from));
    from = to;
  }
  pieces->HandleInput(kNow, stream.subspan(from));
  VL_FUZZ_CHECK(drain(*pieces) == want);
  VL_FUZZ_CHECK(pieces->GetState() == whole->GetState());

  auto udp = allocated(Transport::UDP);
  udp->HandleInput(kNow, stream);
  drain(*udp);
  return 0;
}

std::vector<std::vector<uint8_t>> vl::fuzz::Seeds() {
  const uint8_t abc[] = {'a', 'b', 'c'};
  const auto cd = EncodeChannelData(0x4000, abc, true);
  auto dataIndication = [](size_t n) {
    stun::Builder b(stun::Method::Data, stun::Class::Indication, stun::TransactionID{7});
    b.AddXorAddress(stun::XOR_PEER_ADDRESS, kPeer).Add(stun::DATA, std::vector<uint8_t>(n, 0x5a));
    return std::move(b).Finish();
  };
  std::vector<std::vector<uint8_t>> out;
  // The largest Data indication (STUN length 65532) between two ChannelData
  // frames, cut near its end; a small one cut in its header.
  for (auto [n, cut] : {std::pair<size_t, uint16_t>{65516, 0xfff2}, {40, 0x0100}}) {
    std::vector<uint8_t> s = {1, static_cast<uint8_t>(cut >> 8), static_cast<uint8_t>(cut)};
    s.insert(s.end(), cd.begin(), cd.end());
    auto big = dataIndication(n);
    s.insert(s.end(), big.begin(), big.end());
    s.insert(s.end(), cd.begin(), cd.end());
    out.push_back(std::move(s));
  }
  // A ChannelData of the largest size, padded.
  {
    std::vector<uint8_t> s = {2, 0x80, 0, 0xff, 0xff};
    auto big = EncodeChannelData(0x4000, std::vector<uint8_t>(65535, 0xa5), true);
    s.insert(s.end(), big.begin(), big.end());
    out.push_back(std::move(s));
  }
  return out;
}
