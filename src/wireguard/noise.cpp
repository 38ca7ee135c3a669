// Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s as WireGuard uses it. The step
// comments name the chaining-key and hash updates of the protocol.
#include "wireguard/noise.h"

#include <cstring>
#include <string_view>

#include "platform/core/rand.h"

namespace vl::wireguard {
namespace {

constexpr std::string_view kConstruction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
constexpr std::string_view kIdentifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";
constexpr std::string_view kLabelMac1 = "mac1----";
constexpr std::string_view kLabelCookie = "cookie--";

Bytes asBytes(std::string_view s) { return Bytes(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

// The chaining key and hash that both roles start from. They depend on constants alone, and
// chainKey must be set first because hash is computed over it.
struct InitialState {
  Hash chainKey;
  Hash hash;
  InitialState() {
    chainKey = HashOf(asBytes(kConstruction));
    hash = HashOf(chainKey, asBytes(kIdentifier));
  }
};

// Built on the first call, which C++ makes safe between threads, and only read afterwards.
const InitialState& initial() {
  static const InitialState s;
  return s;
}

// Both sides must mix the same bytes in the same order. One difference changes h, and the next
// AeadOpen that takes it as additional data fails.
void mixHash(Hash& h, Bytes data) { h = HashOf(h, data); }
void mixKey(Hash& c, Bytes data) { Kdf1(c, c, data); }

// Offsets inside the messages.
constexpr size_t kInitSender = 4, kInitEphemeral = 8, kInitStatic = 40, kInitTimestamp = 88,
                 kInitMac1 = 116, kInitMac2 = 132;
// Each offset is the one before plus that field's length: 12 + a 32-byte key = 44, + a 16-byte tag
// = 60, + a 16-byte MAC = 76.
constexpr size_t kRespSender = 4, kRespReceiver = 8, kRespEphemeral = 12, kRespEmpty = 44,
                 kRespMac1 = 60, kRespMac2 = 76;

// Does no bounds check; callers compare the message size with the fixed one first.
Key keyAt(Bytes msg, size_t off) {
  Key k;
  std::memcpy(k.data(), msg.data() + off, k.size());
  return k;
}

}  // namespace

StaticIdentity StaticIdentity::FromPrivate(Key priv) {
  StaticIdentity s;
  // Tested before clamping, which sets a high bit and would make a zero key look like a real one.
  if (IsZero(priv)) return s;
  ClampPrivateKey(priv);
  s.privateKey = priv;
  s.publicKey = PublicKeyOf(priv);
  return s;
}

// Computes the static-static secret once per key pair, for use in initiations sent and received.
// All zeros marks it unusable, and CreateInitiation and CheckInitiation then refuse. Call it again
// when either key changes.
void Handshake::SetRemote(const StaticIdentity& local, const Key& remote) {
  remoteStatic = remote;
  if (!local.IsSet() || !SharedSecret(precomputedStaticStatic, local.privateKey, remote)) {
    precomputedStaticStatic.fill(0);
  }
}

// Ends one handshake but keeps what belongs to the peer: its static key, the preshared key, the
// precomputed secret, and the last timestamp and consumption time, so replay checks carry over to
// the next handshake.
void Handshake::Clear() {
  Wipe(localEphemeral);
  Wipe(remoteEphemeral);
  Wipe(chainKey);
  Wipe(hash);
  localIndex = 0;
  remoteIndex = 0;
  state = HandshakeState::Zeroed;
}

// Leaves both MAC fields zero for CookieGenerator::AddMacs to fill. The ephemeral key must be new
// for each call, since the sealing keys derive from it and the nonce is fixed at 0.
bool CreateInitiation(const StaticIdentity& local, Handshake& hs, const Key& ephemeral,
                      const Tai64n& timestamp, uint32_t senderIndex, InitiationMessage& msg) {
  if (!local.IsSet() || IsZero(hs.precomputedStaticStatic)) return false;
  msg.fill(0);
  StoreLE32(msg.data(), MessageInitiationType);
  StoreLE32(msg.data() + kInitSender, senderIndex);

  hs.hash = initial().hash;
  hs.chainKey = initial().chainKey;
  // The responder's static key is never sent here; DecryptInitiation mixes its own public key at
  // the same point, so an initiation meant for another key fails to open.
  mixHash(hs.hash, hs.remoteStatic);

  // e
  hs.localEphemeral = ephemeral;
  Key epub = PublicKeyOf(ephemeral);
  std::memcpy(msg.data() + kInitEphemeral, epub.data(), epub.size());
  mixKey(hs.chainKey, epub);
  mixHash(hs.hash, epub);

  // es
  Key ss;
  if (!SharedSecret(ss, ephemeral, hs.remoteStatic)) return false;
  Hash key;
  // The first output replaces the chaining key and the second seals a single field, which is why
  // nonce 0 does not repeat under one key.
  Kdf2(hs.chainKey, key, hs.chainKey, ss);
  AeadSeal(msg.data() + kInitStatic, key, 0, local.publicKey, hs.hash);
  // The hash takes the ciphertext and tag, not the plaintext, and only after sealing, because the
  // seal itself is bound to the hash before it.
  mixHash(hs.hash, Bytes(msg.data() + kInitStatic, KeySize + AeadTagSize));

  // ss
  Kdf2(hs.chainKey, key, hs.chainKey, hs.precomputedStaticStatic);
  AeadSeal(msg.data() + kInitTimestamp, key, 0, timestamp, hs.hash);
  mixHash(hs.hash, Bytes(msg.data() + kInitTimestamp, timestamp.size() + AeadTagSize));
  Wipe(ss);
  Wipe(key);

  hs.localIndex = senderIndex;
  hs.state = HandshakeState::InitiationCreated;
  return true;
}

// First half of receiving an initiation. It needs only the local identity and touches no
// Handshake, so it can run before the sender is known; the decrypted remoteStatic tells which
// peer's Handshake to pass to CheckInitiation.
std::optional<ConsumedInitiation> DecryptInitiation(const StaticIdentity& local, Bytes msg) {
  if (msg.size() != MessageInitiationSize || LoadLE32(msg.data()) != MessageInitiationType ||
      !local.IsSet()) {
    return std::nullopt;
  }
  ConsumedInitiation ci;
  ci.senderIndex = LoadLE32(msg.data() + kInitSender);
  ci.hash = initial().hash;
  ci.chainKey = initial().chainKey;
  mixHash(ci.hash, local.publicKey);

  ci.remoteEphemeral = keyAt(msg, kInitEphemeral);
  mixKey(ci.chainKey, ci.remoteEphemeral);
  mixHash(ci.hash, ci.remoteEphemeral);

  Key ss;
  // Gives the same secret the initiator got from its ephemeral private key and our static public
  // key.
  if (!SharedSecret(ss, local.privateKey, ci.remoteEphemeral)) return std::nullopt;
  Hash key;
  Kdf2(ci.chainKey, key, ci.chainKey, ss);
  Wipe(ss);
  bool ok = AeadOpen(ci.remoteStatic.data(), key, 0,
                     msg.subspan(kInitStatic, KeySize + AeadTagSize), ci.hash);
  Wipe(key);
  if (!ok) return std::nullopt;
  mixHash(ci.hash, msg.subspan(kInitStatic, KeySize + AeadTagSize));
  return ci;
}

// Second half, run against one peer. msg must be the message DecryptInitiation accepted, as its
// size is not checked again. The work is done on copies, so a false return leaves both hs and ci
// unchanged.
bool CheckInitiation(Handshake& hs, ConsumedInitiation& ci, Bytes msg, MonoTime now,
                     std::chrono::nanoseconds initiationRate) {
  if (IsZero(hs.precomputedStaticStatic) || !ConstantTimeEqual(hs.remoteStatic, ci.remoteStatic)) {
    return false;
  }
  Hash chainKey = ci.chainKey;
  Hash hash = ci.hash;
  Hash key;
  Kdf2(chainKey, key, chainKey, hs.precomputedStaticStatic);
  Tai64n ts;
  bool ok = AeadOpen(ts.data(), key, 0, msg.subspan(kInitTimestamp, ts.size() + AeadTagSize), hash);
  Wipe(key);
  if (!ok) {
    Wipe(chainKey);
    return false;
  }
  mixHash(hash, msg.subspan(kInitTimestamp, ts.size() + AeadTagSize));

  // Replays and floods: the timestamp must move forward, and one initiation
  // per rate interval is enough.
  if (!Tai64nAfter(ts, hs.lastTimestamp) ||
      (hs.lastInitiationConsumption && now - *hs.lastInitiationConsumption < initiationRate)) {
    Wipe(chainKey);
    return false;
  }
  hs.lastTimestamp = ts;
  hs.lastInitiationConsumption = now;
  ci.chainKey = chainKey;
  ci.hash = hash;
  ci.timestamp = ts;
  Wipe(chainKey);
  return true;
}

// Commits a checked initiation to hs, replacing the handshake values held there, and sets the
// state CreateResponse requires.
bool AcceptInitiation(Handshake& hs, ConsumedInitiation& ci, Bytes msg, MonoTime now,
                      std::chrono::nanoseconds initiationRate) {
  if (!CheckInitiation(hs, ci, msg, now, initiationRate)) return false;
  hs.hash = ci.hash;
  hs.chainKey = ci.chainKey;
  hs.remoteIndex = ci.senderIndex;
  hs.remoteEphemeral = ci.remoteEphemeral;
  hs.state = HandshakeState::InitiationConsumed;
  Wipe(ci.chainKey);
  return true;
}

// Success moves the state on, so one accepted initiation yields at most one response.
bool CreateResponse(Handshake& hs, const Key& ephemeral, uint32_t senderIndex, ResponseMessage& msg) {
  if (hs.state != HandshakeState::InitiationConsumed) return false;
  msg.fill(0);
  StoreLE32(msg.data(), MessageResponseType);
  StoreLE32(msg.data() + kRespSender, senderIndex);
  StoreLE32(msg.data() + kRespReceiver, hs.remoteIndex);

  // e
  hs.localEphemeral = ephemeral;
  Key epub = PublicKeyOf(ephemeral);
  std::memcpy(msg.data() + kRespEphemeral, epub.data(), epub.size());
  // Hash and chaining key are separate values, so mixing them in the opposite order to
  // CreateInitiation makes no difference.
  mixHash(hs.hash, epub);
  mixKey(hs.chainKey, epub);

  // ee, se
  Key ss;
  if (!SharedSecret(ss, ephemeral, hs.remoteEphemeral)) return false;
  mixKey(hs.chainKey, ss);
  if (!SharedSecret(ss, ephemeral, hs.remoteStatic)) return false;
  mixKey(hs.chainKey, ss);
  Wipe(ss);

  // psk
  Hash tau, key;
  // The preshared key enters both the chaining key and, through tau, the hash. If the two sides
  // hold different ones, the tag below does not open.
  Kdf3(hs.chainKey, tau, key, hs.chainKey, hs.presharedKey);
  mixHash(hs.hash, tau);
  // Seals an empty plaintext, so the field is just a tag, which shows that the responder derived
  // the same keys.
  AeadSeal(msg.data() + kRespEmpty, key, 0, {}, hs.hash);
  mixHash(hs.hash, Bytes(msg.data() + kRespEmpty, AeadTagSize));
  Wipe(tau);
  Wipe(key);

  hs.localIndex = senderIndex;
  hs.state = HandshakeState::ResponseCreated;
  return true;
}

// Works on copies until the tag has opened, so a forged or damaged response leaves hs waiting and
// the real one can still complete it.
bool ConsumeResponse(const StaticIdentity& local, Handshake& hs, Bytes msg) {
  if (msg.size() != MessageResponseSize || LoadLE32(msg.data()) != MessageResponseType ||
      hs.state != HandshakeState::InitiationCreated ||
      LoadLE32(msg.data() + kRespReceiver) != hs.localIndex) {
    return false;
  }
  Hash hash = hs.hash;
  Hash chainKey = hs.chainKey;
  Key repub = keyAt(msg, kRespEphemeral);
  mixHash(hash, repub);
  mixKey(chainKey, repub);

  Key ss;
  // The same two secrets as in CreateResponse, from the other halves: our ephemeral key first,
  // then our static key. The order must match.
  if (!SharedSecret(ss, hs.localEphemeral, repub)) return false;
  mixKey(chainKey, ss);
  if (!SharedSecret(ss, local.privateKey, repub)) return false;
  mixKey(chainKey, ss);
  Wipe(ss);

  Hash tau, key;
  Kdf3(chainKey, tau, key, chainKey, hs.presharedKey);
  mixHash(hash, tau);
  uint8_t nothing[1];
  bool ok = AeadOpen(nothing, key, 0, msg.subspan(kRespEmpty, AeadTagSize), hash);
  Wipe(tau);
  Wipe(key);
  if (!ok) return false;
  mixHash(hash, msg.subspan(kRespEmpty, AeadTagSize));

  hs.hash = hash;
  hs.chainKey = chainKey;
  hs.remoteIndex = LoadLE32(msg.data() + kRespSender);
  hs.remoteEphemeral = repub;
  hs.state = HandshakeState::ResponseConsumed;
  return true;
}

// The initiator sends with the first derived key and the responder receives with it; the second
// key serves the other direction. A second call returns nullopt, because Clear has reset the
// state.
std::optional<SessionKeys> BeginSymmetricSession(Handshake& hs) {
  SessionKeys keys;
  Hash t1, t2;
  if (hs.state == HandshakeState::ResponseConsumed) {
    Kdf2(t1, t2, hs.chainKey, {});
    std::memcpy(keys.send.data(), t1.data(), KeySize);
    std::memcpy(keys.receive.data(), t2.data(), KeySize);
    keys.isInitiator = true;
  } else if (hs.state == HandshakeState::ResponseCreated) {
    Kdf2(t1, t2, hs.chainKey, {});
    std::memcpy(keys.receive.data(), t1.data(), KeySize);
    std::memcpy(keys.send.data(), t2.data(), KeySize);
    keys.isInitiator = false;
  } else {
    return std::nullopt;
  }
  Wipe(t1);
  Wipe(t2);
  // Copied before Clear sets both indexes to zero.
  keys.localIndex = hs.localIndex;
  keys.remoteIndex = hs.remoteIndex;
  hs.Clear();
  return keys;
}

// --- cookies ---

void CookieChecker::Init(const Key& localPublic) {
  // Keyed by the receiver's public key, so CookieGenerator::Init derives the same two keys from
  // its remotePublic. The labels keep them distinct.
  mac1Key_ = HashOf(asBytes(kLabelMac1), localPublic);
  encryptionKey_ = HashOf(asBytes(kLabelCookie), localPublic);
  secretSet_.reset();
}

// The MACs are the last two fields of a message. In an initiation, mac2 starts at 132 and mac1 at
// 116, so mac1 covers bytes 0 to 115.
bool CookieChecker::CheckMAC1(Bytes msg) const {
  if (msg.size() < 2 * MacSize) return false;
  size_t smac2 = msg.size() - MacSize;
  size_t smac1 = smac2 - MacSize;
  Mac want = MacOf(mac1Key_, msg.first(smac1));
  return ConstantTimeEqual(want, msg.subspan(smac1, MacSize));
}

bool CookieChecker::SecretFresh(MonoTime now) const {
  return secretSet_ && now - *secretSet_ <= CookieRefreshTime;
}

void CookieChecker::SetSecret(const Key& secret, MonoTime now) {
  secret_ = secret;
  secretSet_ = now;
}

// The cookie is recomputed from the secret and the source, so nothing is stored per sender. A
// cookie stops working once the secret is replaced or too old.
bool CookieChecker::CheckMAC2(Bytes msg, Bytes src, MonoTime now) const {
  if (!SecretFresh(now) || msg.size() < 2 * MacSize) return false;
  Mac cookie = MacOf(secret_, src);
  size_t smac2 = msg.size() - MacSize;
  Mac want = MacOf(cookie, msg.first(smac2));
  return ConstantTimeEqual(want, msg.subspan(smac2, MacSize));
}

void CookieChecker::CreateReplyWithCookie(Bytes mac1, uint32_t receiverIndex, const Mac& cookie,
                                          const std::array<uint8_t, XNonceSize>& nonce,
                                          CookieReplyMessage& out) const {
  out.fill(0);
  StoreLE32(out.data(), MessageCookieReplyType);
  StoreLE32(out.data() + 4, receiverIndex);
  std::memcpy(out.data() + 8, nonce.data(), nonce.size());
  Key key;
  std::memcpy(key.data(), encryptionKey_.data(), KeySize);
  // Passing mac1 as additional data ties the reply to the message that caused it. The sealed
  // cookie follows the 24-byte nonce at 8, hence 32.
  XAeadSeal(out.data() + 32, key, nonce, cookie, mac1);
}

// Derives the cookie as CheckMAC2 does, so it is accepted only from the same src. A secret must
// have been set before.
void CookieChecker::CreateReply(Bytes mac1, uint32_t receiverIndex, Bytes src,
                                const std::array<uint8_t, XNonceSize>& nonce, CookieReplyMessage& out) const {
  CreateReplyWithCookie(mac1, receiverIndex, MacOf(secret_, src), nonce, out);
}

void SharedCookieChecker::Init(const Key& localPublic) {
  std::lock_guard l(mu_);
  checker_.Init(localPublic);
  version_.fetch_add(1, std::memory_order_release);
}

// Brings a caller's own copy up to date, taking the lock only when the version has moved. copy and
// seen belong together and to one caller.
void SharedCookieChecker::Refresh(CookieChecker& copy, uint64_t& seen) const {
  if (version_.load(std::memory_order_acquire) == seen) return;
  std::lock_guard l(mu_);
  copy = checker_;
  // Read again under the lock, since a writer may have moved the version from 4 to 5 after the
  // first load; writers bump it while holding mu_, so it matches the copied state.
  seen = version_.load(std::memory_order_relaxed);
}

void SharedCookieChecker::RenewSecret(CookieChecker& copy, uint64_t& seen, MonoTime now) {
  {
    std::lock_guard l(mu_);
    // Checked under the lock, so when several callers find their copies stale, the first makes a
    // secret and the rest pick it up.
    if (!checker_.SecretFresh(now)) {
      Key secret;
      CryptoRand::Fill(std::span<uint8_t>(secret));
      checker_.SetSecret(secret, now);
      Wipe(secret);
      version_.fetch_add(1, std::memory_order_release);
    }
  }
  // Outside the block above, because Refresh takes mu_ itself.
  Refresh(copy, seen);
}

void CookieGenerator::Init(const Key& remotePublic) {
  mac1Key_ = HashOf(asBytes(kLabelMac1), remotePublic);
  encryptionKey_ = HashOf(asBytes(kLabelCookie), remotePublic);
  cookieSet_.reset();
  lastMac1_.reset();
}

// msg must be complete except for its last two MAC fields, and at least that long. mac1 is written
// first because mac2 covers it. Changing the message afterwards invalidates both.
void CookieGenerator::AddMacs(std::span<uint8_t> msg, MonoTime now) {
  size_t smac2 = msg.size() - MacSize;
  size_t smac1 = smac2 - MacSize;
  Mac mac1 = MacOf(mac1Key_, Bytes(msg.data(), smac1));
  std::memcpy(msg.data() + smac1, mac1.data(), MacSize);
  // Kept because ConsumeReply needs it to open a reply to this message; the next call replaces it.
  lastMac1_ = mac1;
  if (!cookieSet_ || now - *cookieSet_ > CookieRefreshTime) {
    std::memset(msg.data() + smac2, 0, MacSize);
    return;
  }
  Mac mac2 = MacOf(cookie_, Bytes(msg.data(), smac2));
  std::memcpy(msg.data() + smac2, mac2.data(), MacSize);
}

bool CookieGenerator::ConsumeReply(Bytes msg, MonoTime now) {
  if (msg.size() != MessageCookieReplySize || !lastMac1_) return false;
  std::array<uint8_t, XNonceSize> nonce;
  std::memcpy(nonce.data(), msg.data() + 8, nonce.size());
  Key key;
  std::memcpy(key.data(), encryptionKey_.data(), KeySize);
  Mac cookie;
  // Opened into a local, so a reply that fails leaves the current cookie in use.
  if (!XAeadOpen(cookie.data(), key, nonce, msg.subspan(32, MacSize + AeadTagSize), *lastMac1_)) {
    return false;
  }
  cookie_ = cookie;
  // The cookie's age counts from its arrival here, not from when the peer made its secret.
  cookieSet_ = now;
  return true;
}

}  // namespace vl::wireguard
