// The ICE protocol core fed what the network may send: raw datagrams,
// connectivity checks signed with the right password, answers to the
// requests it sent (checks, a STUN server's Binding, a TURN allocation) and
// the passing of time.
//
// Input: a controlling bit, then operations of one byte each (low three
// bits the kind) with their operands.
#include <deque>

#include "fuzz/driver/fuzz.h"
#include "ice/agent_core.h"

using namespace vl;
using namespace vl::ice;

namespace {

const AddrPort kLocal = *AddrPort::Parse("192.0.2.1:5000");
const AddrPort kRemote = *AddrPort::Parse("192.0.2.2:6000");
const AddrPort kStun = *AddrPort::Parse("192.0.2.10:3478");
const AddrPort kTurn = *AddrPort::Parse("192.0.2.9:3478");
const std::string kLocalPwd = "aaaa-password-0123456789abcdef";
const std::string kRemotePwd = "bbbb-password-0123456789abcdef";
const std::vector<uint8_t> kTurnKey = stun::LongTermKey("user", "example.org", "pass");

AddrPort source(fuzz::Reader& r) {
  const uint8_t pick = r.Byte();
  switch (pick % 6) {
    case 0:
      return kRemote;
    case 5:
      return kLocal;
    case 1:
      return kStun;
    case 2:
      return kTurn;
    case 3:
      return AddrPort(IPAddr::V4(198, 51, 100, pick), r.U16());
    case 4: {
      std::array<uint8_t, 16> b{0x20, 0x01, 0x0d, 0xb8};
      b[15] = pick;
      return AddrPort(IPAddr::V6(b), r.U16());
    }
  }
  return kLocal;
}

void addressAttr(stun::Builder& b, fuzz::Reader& r) {
  b.AddXorAddress(stun::XOR_MAPPED_ADDRESS, source(r));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Reader r(data, size);
  const uint8_t setup = r.Byte();
  CoreConfig cfg;
  cfg.localUfrag = "aaaa";
  cfg.localPwd = kLocalPwd;
  cfg.tieBreaker = 0x0123456789abcdefULL;
  AgentCore core(std::move(cfg));
  MonoTime now = MonoTime(std::chrono::hours(1));
  core.AddSocket(1, kLocal);
  core.AddSocket(2, *AddrPort::Parse("192.0.2.1:5001"));
  core.AddHostCandidates(now, 1, {kLocal});
  core.StartServerReflexive(now, 1, 1, kStun);
  URL turn = *URL::Parse("turn:192.0.2.9:3478");
  turn.username = "user";
  turn.password = "pass";
  core.StartRelay(now, 2, kTurn, turn);
  core.FinishGathering(now);
  VL_FUZZ_CHECK(core.StartChecking(now, setup & 1, "bbbb", kRemotePwd));
  VL_FUZZ_CHECK(core.AddRemoteCandidate(now, MakeCandidate(CandidateType::Host, kRemote, std::nullopt)));

  std::deque<Transmit> sent;
  auto pump = [&] {
    while (auto t = core.PollTransmit()) {
      VL_FUZZ_CHECK(t->socket == 1 || t->socket == 2);
      sent.push_back(std::move(*t));
      if (sent.size() > 16) sent.pop_front();
    }
    while (core.PollEvent()) {
    }
  };
  pump();
  for (int ops = 0; ops < 256 && !r.Empty(); ++ops) {
    const uint8_t op = r.Byte();
    switch (op & 7) {
      case 0: {  // any datagram
        const AddrPort from = source(r);
        core.HandleReceive(now, op & 8 ? 2 : 1, from, r.Take(r.Byte()));
        break;
      }
      case 1: {  // an answer to a request we sent (0: the newest)
        if (sent.empty()) break;
        Transmit t = std::move(sent[sent.size() - 1 - r.Byte() % sent.size()]);
        auto req = stun::Message::Parse(t.bytes);
        if (!req || req->GetClass() != stun::Class::Request) break;
        const bool error = op & 8;
        stun::Builder b(static_cast<stun::Method>(req->GetMethod()),
                        error ? stun::Class::ErrorResponse : stun::Class::SuccessResponse, req->Transaction());
        if (error) {
          const int codes[] = {401, 438, 487, 420, 400, 500, 300};
          b.AddErrorCode(codes[r.Byte() % 7], "x").AddString(stun::REALM, "example.org").AddString(stun::NONCE, "n");
        } else {
          addressAttr(b, r);
          b.AddXorAddress(stun::XOR_RELAYED_ADDRESS, AddrPort(IPAddr::V4(203, 0, 113, 5), 49152));
          b.AddUint32(stun::LIFETIME, 600);
        }
        switch (op >> 4 & 3) {
          case 0:
            b.AddIntegrity(stun::ShortTermKey(kRemotePwd));
            break;
          case 1:
            b.AddIntegrity(kTurnKey);
            break;
          default:
            break;
        }
        if (op & 0x40) b.AddFingerprint();
        core.HandleReceive(now, t.socket, t.to, b.Bytes());
        break;
      }
      case 2: {  // a connectivity check from the peer
        const AddrPort from = source(r);
        stun::Builder b(stun::Method::Binding, stun::Class::Request, stun::NewTransactionID());
        b.AddString(stun::USERNAME, op & 8 ? "aaaa:bbbb" : "aaaa:x");
        b.AddUint32(stun::PRIORITY, static_cast<uint32_t>(r.U16()) << 16 | r.U16());
        b.AddUint64(op & 0x10 ? stun::ICE_CONTROLLING : stun::ICE_CONTROLLED, r.U16());
        if (op & 0x20) b.AddEmpty(stun::USE_CANDIDATE);
        if (op & 0x40) b.Add(static_cast<uint16_t>(r.U16() & 0x7fff), r.Take(r.Byte() % 16));
        b.AddIntegrity(stun::ShortTermKey(kLocalPwd)).AddFingerprint();
        core.HandleReceive(now, 1, from, b.Bytes());
        break;
      }
      case 3: {  // time passes
        now += std::chrono::milliseconds(10) * (1 + r.Byte());
        core.HandleTimeout(now);
        break;
      }
      case 4: {  // a candidate from signalling
        const AddrPort a = source(r);
        const CandidateType types[] = {CandidateType::Host, CandidateType::ServerReflexive, CandidateType::Relay,
                                       CandidateType::PeerReflexive};
        (void)core.AddRemoteCandidate(now, MakeCandidate(types[r.Byte() % 4], a, std::nullopt, r.U16()));
        break;
      }
      default:  // data, and the timeouts the core asked for
        (void)core.SendData(now, r.Take(r.Byte()));
        if (auto next = core.NextTimeout(); next && *next <= now) core.HandleTimeout(now);
        break;
    }
    pump();
  }
  core.Close(now);
  pump();
  return 0;
}

std::vector<std::vector<uint8_t>> vl::fuzz::Seeds() {
  // Controlling: our check answered, the nomination answered, data. Then
  // controlled: the peer's nominating check, our triggered check answered.
  // Then a STUN server's and a TURN server's answers (401, then success).
  return {
      {1, 3, 5, 0x41, 0, 5, 3, 5, 0x41, 0, 5, 3, 100, 5, 3, 'a', 'b', 'c', 3, 255},
      {0, 0x3a, 0, 0x7e, 0, 0, 0, 0x12, 0x34, 3, 5, 0x41, 0, 5, 3, 100, 0x3a, 0, 0x7e, 0, 0, 0, 0x12, 0x34, 3, 255},
      {1, 0x61, 1, 3, 0x10, 0x00, 0x29, 0, 0, 0x51, 0, 5, 3, 10, 3, 255, 3, 255, 3, 255},
  };
}
