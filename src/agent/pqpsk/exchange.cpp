// The exchange's messages and per-peer state (see pqpsk.h). Every message
// starts with its type byte and three zero bytes and is accepted only at its
// exact size; session ids are in network byte order.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "agent/pqpsk/pqpsk.h"
#include "platform/core/byteorder.h"
#include "platform/core/hex.h"
#include "platform/core/rand.h"
#include "platform/logging/logging.h"

namespace vl::pqpsk {
namespace {

constexpr uint8_t kInitHello = 1, kRespHello = 2, kInitConf = 3, kAck = 4;
constexpr size_t kHeader = 4;
constexpr size_t kMac = 32;
constexpr size_t kInitHelloSize = kHeader + 4 + 32 + mlkem::kEncapsulationKeySize + mlkem::kCiphertextSize;
constexpr size_t kRespHelloSize = kHeader + 4 + 4 + 2 * mlkem::kCiphertextSize + kMac;
constexpr size_t kConfSize = kHeader + 4 + 4 + kMac;  // InitConf and Ack
constexpr std::string_view kLabel = "veltrana pq preshared key v1";

using Bytes = std::vector<uint8_t>;

void putU32(Bytes& b, uint32_t v) {
  uint8_t tmp[4];
  StoreBE32(tmp, v);
  b.insert(b.end(), tmp, tmp + 4);
}

uint32_t getU32(std::span<const uint8_t> msg, size_t at) { return LoadBE32(msg.data() + at); }

Bytes header(uint8_t type) { return {type, 0, 0, 0}; }

void append(Bytes& b, std::span<const uint8_t> s) { b.insert(b.end(), s.begin(), s.end()); }

std::array<uint8_t, 32> sha256(std::initializer_list<std::span<const uint8_t>> parts) {
  std::array<uint8_t, 32> out;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr || EVP_DigestInit_ex2(ctx, EVP_sha256(), nullptr) != 1) std::abort();
  for (auto p : parts) EVP_DigestUpdate(ctx, p.data(), p.size());
  EVP_DigestFinal_ex(ctx, out.data(), nullptr);
  EVP_MD_CTX_free(ctx);
  return out;
}

Key hmac(std::span<const uint8_t> key, std::initializer_list<std::span<const uint8_t>> parts) {
  Bytes data;
  for (auto p : parts) append(data, p);
  Key out;
  unsigned int n = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &n) ==
      nullptr) {
    std::abort();
  }
  OPENSSL_cleanse(data.data(), data.size());
  return out;
}

std::span<const uint8_t> text(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// The keys of one exchange: the new preshared key and the three
// confirmation keys, all bound to the transcript hash.
struct Derived {
  Key out{}, resp{}, init{}, ack{};
  std::array<uint8_t, 32> th{};
  ~Derived() {
    for (Key* k : {&out, &resp, &init, &ack}) OPENSSL_cleanse(k->data(), k->size());
  }
};

Derived derive(const std::optional<Key>& psk, std::span<const uint8_t> ekI, std::span<const uint8_t> ekR,
               std::span<const uint8_t> hello, std::span<const uint8_t> respBody, const mlkem::SharedKey& ssR,
               const mlkem::SharedKey& ssI, const mlkem::SharedKey& ssE) {
  Derived d;
  d.th = sha256({text(kLabel), ekI, ekR, hello, respBody});
  Key salt{};
  if (psk) salt = *psk;
  Key prk = hmac(salt, {ssR, ssI, ssE});
  const uint8_t one = 1;
  auto expand = [&](std::string_view name) { return hmac(prk, {text(name), d.th, {&one, 1}}); };
  d.out = expand("preshared key");
  d.resp = expand("responder confirms");
  d.init = expand("initiator confirms");
  d.ack = expand("responder acknowledges");
  OPENSSL_cleanse(prk.data(), prk.size());
  OPENSSL_cleanse(salt.data(), salt.size());
  return d;
}

bool macEqual(const Key& want, std::span<const uint8_t> got) {
  return got.size() == want.size() && CRYPTO_memcmp(want.data(), got.data(), want.size()) == 0;
}

}  // namespace

struct Exchange::Peer {
  PeerID id{};
  mlkem::EncapsulationKey ek{};
  std::optional<Key> psk;
  IPAddr address;  // messages are taken only from here
  std::optional<AddrPort> endpoint;

  // Initiator: waiting for RespHello.
  struct Hello {
    uint32_t sid = 0;
    mlkem::KeyPair eph;
    mlkem::SharedKey ssR{};
    Bytes msg;
    MonoTime next{};
    Duration backoff{};
  };
  std::optional<Hello> hello;
  // Initiator: repeating InitConf until the Ack, which switches to `key`.
  struct Confirm {
    uint32_t sidI = 0, sidR = 0;
    Key key{}, ackKey{};
    std::array<uint8_t, 32> th{};
    Bytes msg;
    MonoTime next{};
    Duration backoff{};
    int left = 0;
  };
  std::optional<Confirm> confirm;
  // Responder: the answer to each InitHello (by the initiator's session),
  // until (and after) its InitConf, for `answerLife`.
  struct Answer {
    uint64_t seq = 0;  // order of creation
    MonoTime expires{};
    uint32_t sidI = 0, sidR = 0;
    std::array<uint8_t, 32> helloHash{};
    Bytes resp;
    Key out{}, initKey{};
    std::array<uint8_t, 32> th{};
    Bytes ack;  // sent once InitConf proves the initiator, and again for a repeat
    bool confirmed = false;
    ~Answer() {
      OPENSSL_cleanse(out.data(), out.size());
      OPENSSL_cleanse(initKey.data(), initKey.size());
    }
  };
  std::map<uint32_t, Answer> answers;  // by sidI
  // New hellos: the time at which the allowance is spent (a virtual
  // scheduling time; one hello per helloEvery, bursts of helloBurst).
  MonoTime helloAt{};

  std::optional<MonoTime> renewAt;
  std::optional<MonoTime> expireAt;

  ~Peer() {
    if (psk) OPENSSL_cleanse(psk->data(), psk->size());
    if (hello) OPENSSL_cleanse(hello->ssR.data(), hello->ssR.size());
    if (confirm) OPENSSL_cleanse(confirm->key.data(), confirm->key.size());
  }
};

StaticKeyPair GenerateStaticKeyPair() {
  mlkem::KeyPair kp = mlkem::GenerateKeyPair();
  StaticKeyPair s;
  s.publicKey = kp.ek;
  s.secretKey = kp.dk;
  return s;
}

PeerID PeerIDOf(std::span<const uint8_t> publicKey) {
  PeerID id;
  EVP_Digest(publicKey.data(), publicKey.size(), id.data(), nullptr, EVP_sha3_256(), nullptr);
  return id;
}

std::string Fingerprint(std::span<const uint8_t> publicKey) { return HexEncode(sha256({publicKey})); }

Exchange::Exchange(StaticKeyPair own, Timings timings)
    : own_(std::move(own)), ownID_(PeerIDOf(own_.publicKey)), timings_(timings) {}

Exchange::~Exchange() = default;

Exchange::Peer* Exchange::find(const PeerID& id) {
  auto it = peers_.find(id);
  return it == peers_.end() ? nullptr : it->second.get();
}

uint32_t Exchange::newSessionID() {
  for (;;) {
    uint32_t sid = CryptoRand::Uint32();
    bool used = sid == 0;
    for (const auto& [_, p] : peers_) {
      used = used || (p->hello && p->hello->sid == sid);
      for (const auto& [_, a] : p->answers) used = used || a.sidR == sid;
    }
    if (!used) return sid;
  }
}

Result<PeerID> Exchange::AddPeer(std::span<const uint8_t> publicKey, const std::optional<Key>& psk,
                                 const IPAddr& address, const std::optional<AddrPort>& endpoint, MonoTime now) {
  // An encapsulation to the key checks its size and every coefficient.
  if (auto probe = mlkem::Encapsulate(publicKey); !probe) return Fail(Wrap("peer post-quantum key", probe.error()));
  auto p = std::make_unique<Peer>();
  p->id = PeerIDOf(publicKey);
  std::memcpy(p->ek.data(), publicKey.data(), p->ek.size());
  p->psk = psk;
  p->address = address.Unmap();
  p->endpoint = endpoint;
  Peer& peer = *p;
  if (auto old = peers_.find(peer.id); old != peers_.end()) answers_ -= old->second->answers.size();
  peers_[peer.id] = std::move(p);
  if (endpoint) startInitiation(peer, now);
  return peer.id;
}

Result<void> Exchange::RemovePeer(const PeerID& id) {
  auto it = peers_.find(id);
  if (it == peers_.end()) return Fail("no such post-quantum peer");
  answers_ -= it->second->answers.size();
  peers_.erase(it);
  return {};
}

void Exchange::Initiate(const PeerID& id, MonoTime now) {
  Peer* p = find(id);
  if (p && p->endpoint) startInitiation(*p, now);
}

void Exchange::startInitiation(Peer& p, MonoTime now) {
  auto enc = mlkem::Encapsulate(p.ek);
  if (!enc) return;  // checked at registration
  Peer::Hello h;
  h.sid = newSessionID();
  h.eph = mlkem::GenerateKeyPair();
  h.ssR = enc->key;
  h.msg = header(kInitHello);
  putU32(h.msg, h.sid);
  append(h.msg, ownID_);
  append(h.msg, h.eph.ek);
  append(h.msg, enc->c);
  h.next = now + timings_.retransmitFirst;
  h.backoff = timings_.retransmitFirst;
  out_.push_back({*p.endpoint, h.msg});
  p.hello = std::move(h);
  if (p.confirm) OPENSSL_cleanse(p.confirm->key.data(), p.confirm->key.size());
  p.confirm.reset();
  p.renewAt.reset();
}

void Exchange::Receive(const AddrPort& from, std::span<const uint8_t> msg, MonoTime now) {
  if (msg.size() < kHeader || msg[1] != 0 || msg[2] != 0 || msg[3] != 0) {
    ++dropped_;
    return;
  }
  switch (msg[0]) {
    case kInitHello:
      if (msg.size() == kInitHelloSize) return onInitHello(from, msg, now);
      break;
    case kRespHello:
      if (msg.size() == kRespHelloSize) return onRespHello(from, msg, now);
      break;
    case kInitConf:
      if (msg.size() == kConfSize) return onInitConf(from, msg, now);
      break;
    case kAck:
      if (msg.size() == kConfSize) return onAck(from, msg, now);
      break;
  }
  ++dropped_;
}

// New hellos of one peer: at most one per helloEvery, in bursts of at most
// helloBurst.
bool Exchange::admitHello(Peer& p, MonoTime now) {
  const MonoTime base = std::max(p.helloAt, now);
  if (base - now > timings_.helloEvery * (std::max(1, timings_.helloBurst) - 1)) return false;
  p.helloAt = base + timings_.helloEvery;
  return true;
}

void Exchange::refuse(std::string_view why) {
  const uint64_t n = ++refused_;
  // Logged when the count reaches a power of two: a flood does not flood
  // the log.
  if ((n & (n - 1)) == 0) logging::Warn("post-quantum key exchange refused a new hello: {} ({} so far)", why, n);
}

void Exchange::dropExpiredAnswers(Peer& p, MonoTime now) {
  std::erase_if(p.answers, [&](const auto& kv) {
    if (kv.second.expires > now) return false;
    --answers_;
    return true;
  });
}

// Responder: answers an InitHello of a registered peer, from that peer's
// address. A repeated hello gets the same answer again, without new
// encapsulations; a new one gets its own answer beside the others, within
// the rate and the caps, which are checked before any decapsulation.
void Exchange::onInitHello(const AddrPort& from, std::span<const uint8_t> msg, MonoTime now) {
  PeerID id;
  std::memcpy(id.data(), msg.data() + 8, id.size());
  Peer* p = find(id);
  if (p == nullptr || from.Addr().Unmap() != p->address) {
    ++dropped_;
    return;
  }
  const uint32_t sidI = getU32(msg, 4);
  const auto helloHash = sha256({msg});
  if (auto it = p->answers.find(sidI); it != p->answers.end()) {
    if (it->second.helloHash != helloHash) {
      ++dropped_;  // another hello under a session already answered
      return;
    }
    out_.push_back({from, it->second.resp});
    return;
  }
  if (!admitHello(*p, now)) return refuse("too many new hellos from one peer");
  dropExpiredAnswers(*p, now);
  if (p->answers.size() >= size_t(std::max(1, timings_.answersPerPeer))) {
    return refuse("too many exchanges waiting for one peer");
  }
  if (answers_ >= size_t(std::max(1, timings_.answersTotal))) {
    for (auto& [_, other] : peers_) dropExpiredAnswers(*other, now);
    if (answers_ >= size_t(std::max(1, timings_.answersTotal))) return refuse("too many exchanges waiting");
  }
  std::span<const uint8_t> ekE = msg.subspan(40, mlkem::kEncapsulationKeySize);
  std::span<const uint8_t> ctR = msg.subspan(40 + mlkem::kEncapsulationKeySize, mlkem::kCiphertextSize);
  auto ssR = mlkem::Decapsulate(own_.secretKey.bytes, ctR);
  auto toI = mlkem::Encapsulate(p->ek);
  auto toE = mlkem::Encapsulate(ekE);
  if (!ssR || !toI || !toE) {
    ++dropped_;
    return;
  }
  Peer::Answer& a = p->answers[sidI];
  ++answers_;
  a.seq = ++answerSeq_;
  a.expires = now + timings_.answerLife;
  a.sidI = sidI;
  a.sidR = newSessionID();
  a.helloHash = helloHash;
  a.resp = header(kRespHello);
  putU32(a.resp, a.sidI);
  putU32(a.resp, a.sidR);
  append(a.resp, toI->c);
  append(a.resp, toE->c);
  Derived d = derive(p->psk, p->ek, own_.publicKey, msg, a.resp, *ssR, toI->key, toE->key);
  append(a.resp, hmac(d.resp, {d.th}));
  a.out = d.out;
  a.initKey = d.init;
  a.th = d.th;
  a.ack = header(kAck);
  putU32(a.ack, a.sidI);
  putU32(a.ack, a.sidR);
  append(a.ack, hmac(d.ack, {d.th}));
  out_.push_back({from, a.resp});
}

// Initiator: RespHello proves the responder; InitConf is repeated until the
// Ack, which switches to the key.
void Exchange::onRespHello(const AddrPort& from, std::span<const uint8_t> msg, MonoTime now) {
  const uint32_t sidI = getU32(msg, 4);
  Peer* p = nullptr;
  for (auto& [_, candidate] : peers_) {
    if (candidate->hello && candidate->hello->sid == sidI) p = candidate.get();
  }
  if (p == nullptr || !p->endpoint || from.Addr().Unmap() != p->address) {
    ++dropped_;
    return;
  }
  const Peer::Hello& h = *p->hello;
  std::span<const uint8_t> ctI = msg.subspan(12, mlkem::kCiphertextSize);
  std::span<const uint8_t> ctE = msg.subspan(12 + mlkem::kCiphertextSize, mlkem::kCiphertextSize);
  auto ssI = mlkem::Decapsulate(own_.secretKey.bytes, ctI);
  auto ssE = mlkem::Decapsulate(h.eph.dk.bytes, ctE);
  if (!ssI || !ssE) {
    ++dropped_;
    return;
  }
  std::span<const uint8_t> body = msg.first(kRespHelloSize - kMac);
  Derived d = derive(p->psk, own_.publicKey, p->ek, h.msg, body, h.ssR, *ssI, *ssE);
  if (!macEqual(hmac(d.resp, {d.th}), msg.last(kMac))) {
    ++dropped_;
    return;
  }
  Peer::Confirm c;
  c.sidI = sidI;
  c.sidR = getU32(msg, 8);
  c.key = d.out;
  c.ackKey = d.ack;
  c.th = d.th;
  c.msg = header(kInitConf);
  putU32(c.msg, c.sidI);
  putU32(c.msg, c.sidR);
  append(c.msg, hmac(d.init, {d.th}));
  c.next = now + timings_.retransmitFirst;
  c.backoff = timings_.retransmitFirst;
  c.left = timings_.confirmTries - 1;
  out_.push_back({*p->endpoint, c.msg});
  p->hello.reset();
  p->confirm = std::move(c);
}

// Responder: InitConf proves the initiator; the key is taken once, and
// every InitConf of the session is acknowledged.
void Exchange::onInitConf(const AddrPort& from, std::span<const uint8_t> msg, MonoTime now) {
  const uint32_t sidI = getU32(msg, 4), sidR = getU32(msg, 8);
  Peer* p = nullptr;
  Peer::Answer* a = nullptr;
  for (auto& [_, candidate] : peers_) {
    auto it = candidate->answers.find(sidI);
    if (it != candidate->answers.end() && it->second.sidR == sidR) {
      p = candidate.get();
      a = &it->second;
      break;
    }
  }
  if (p == nullptr || from.Addr().Unmap() != p->address || !macEqual(hmac(a->initKey, {a->th}), msg.last(kMac))) {
    ++dropped_;
    return;
  }
  out_.push_back({from, a->ack});
  if (a->confirmed) return;
  a->confirmed = true;
  // The initiator has moved past every older session: none of them can
  // complete any more.
  const uint64_t seq = a->seq;
  std::erase_if(p->answers, [&](const auto& kv) {
    if (kv.second.seq >= seq) return false;
    --answers_;
    return true;
  });
  completed(*p, a->out, now);
}

// Initiator: the Ack proves the responder took the key; this side takes it
// now.
void Exchange::onAck(const AddrPort& from, std::span<const uint8_t> msg, MonoTime now) {
  const uint32_t sidI = getU32(msg, 4), sidR = getU32(msg, 8);
  for (auto& [_, p] : peers_) {
    if (!p->confirm || p->confirm->sidI != sidI || p->confirm->sidR != sidR) continue;
    if (from.Addr().Unmap() != p->address || !macEqual(hmac(p->confirm->ackKey, {p->confirm->th}), msg.last(kMac))) {
      break;
    }
    Key key = p->confirm->key;
    OPENSSL_cleanse(p->confirm->key.data(), p->confirm->key.size());
    p->confirm.reset();
    p->renewAt = now + timings_.renew;
    completed(*p, key, now);
    OPENSSL_cleanse(key.data(), key.size());
    events_.push_back({p->id, std::nullopt, true});
    return;
  }
  ++dropped_;
}

void Exchange::completed(Peer& p, const Key& key, MonoTime now) {
  p.expireAt = now + timings_.expire;
  events_.push_back({p.id, key});
}

void Exchange::Tick(MonoTime now) {
  for (auto& [_, owned] : peers_) {
    Peer& p = *owned;
    if (p.hello && p.endpoint && p.hello->next <= now) {
      out_.push_back({*p.endpoint, p.hello->msg});
      p.hello->backoff = std::min(p.hello->backoff * 2, timings_.retransmitMax);
      p.hello->next = now + p.hello->backoff;
    }
    if (p.confirm && p.endpoint && p.confirm->next <= now) {
      if (p.confirm->left-- > 0) {
        out_.push_back({*p.endpoint, p.confirm->msg});
        p.confirm->backoff = std::min(p.confirm->backoff * 2, timings_.retransmitMax);
        p.confirm->next = now + p.confirm->backoff;
      } else {
        // No Ack: whether the responder took the key is unknown, so a new
        // exchange settles it.
        OPENSSL_cleanse(p.confirm->key.data(), p.confirm->key.size());
        p.confirm.reset();
        startInitiation(p, now);
      }
    }
    if (p.renewAt && *p.renewAt <= now) startInitiation(p, now);
    if (p.expireAt && *p.expireAt <= now) {
      p.expireAt = now + timings_.expire;
      events_.push_back({p.id, std::nullopt});
    }
  }
}

std::optional<MonoTime> Exchange::NextDeadline() const {
  std::optional<MonoTime> next;
  auto consider = [&](const std::optional<MonoTime>& t) {
    if (t && (!next || *t < *next)) next = t;
  };
  for (const auto& [_, p] : peers_) {
    if (p->hello && p->endpoint) consider(p->hello->next);
    if (p->confirm && p->endpoint) consider(p->confirm->next);
    consider(p->renewAt);
    consider(p->expireAt);
  }
  return next;
}

std::vector<Exchange::Datagram> Exchange::TakeDatagrams() { return std::exchange(out_, {}); }

std::vector<Exchange::KeyEvent> Exchange::TakeKeyEvents() { return std::exchange(events_, {}); }

}  // namespace vl::pqpsk
