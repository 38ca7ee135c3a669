// The Noise_IKpsk2 handshake, cookies and transport keypairs.
//
// Nothing here does I/O or reads a clock: messages are byte arrays in and
// out, and times are arguments. The device does the peer lookups, index
// allocation and sending. None of these types is thread-safe on its own; the
// device guards each peer's Handshake and CookieGenerator with the peer's
// handshake lock. SharedCookieChecker is the exception.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>

#include "platform/core/clock.h"
#include "wireguard/constants.h"
#include "wireguard/crypto.h"
#include "wireguard/replay.h"
#include "wireguard/tai64n.h"

namespace vl::wireguard {

using InitiationMessage = std::array<uint8_t, MessageInitiationSize>;
using ResponseMessage = std::array<uint8_t, MessageResponseSize>;
using CookieReplyMessage = std::array<uint8_t, MessageCookieReplySize>;

// Little-endian helpers for the message fields.
inline uint32_t LoadLE32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
inline void StoreLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint64_t LoadLE64(const uint8_t* p) {
  return uint64_t{LoadLE32(p)} | uint64_t{LoadLE32(p + 4)} << 32;
}
inline void StoreLE64(uint8_t* p, uint64_t v) {
  StoreLE32(p, static_cast<uint32_t>(v));
  StoreLE32(p + 4, static_cast<uint32_t>(v >> 32));
}

// The device's own key pair.
struct StaticIdentity {
  Key privateKey{};
  Key publicKey{};
  bool IsSet() const { return !IsZero(privateKey); }
  static StaticIdentity FromPrivate(Key priv);
};

enum class HandshakeState : uint8_t {
  Zeroed,
  InitiationCreated,
  InitiationConsumed,
  ResponseCreated,
  ResponseConsumed,
};

// One peer's handshake in progress.
struct Handshake {
  HandshakeState state = HandshakeState::Zeroed;
  Hash hash{};
  Hash chainKey{};
  Key presharedKey{};
  Key localEphemeral{};
  uint32_t localIndex = 0;
  uint32_t remoteIndex = 0;
  Key remoteStatic{};
  Key remoteEphemeral{};
  // DH(local static, remote static); all zeros when the pair is unusable.
  Key precomputedStaticStatic{};
  Tai64n lastTimestamp{};
  std::optional<MonoTime> lastInitiationConsumption;

  // Sets the remote key and the precomputed static-static secret.
  void SetRemote(const StaticIdentity& local, const Key& remoteStatic);
  // Forgets the session state (keeps the keys and the timestamp memory).
  void Clear();
};

// Fills `msg` except mac1/mac2. `ephemeral` is a fresh clamped private key.
// Fails when no usable static-static secret exists.
[[nodiscard]] bool CreateInitiation(const StaticIdentity& local, Handshake& hs, const Key& ephemeral,
                                    const Tai64n& timestamp, uint32_t senderIndex, InitiationMessage& msg);

// What a valid initiation tells the responder before the peer is known.
struct ConsumedInitiation {
  Key remoteStatic{};
  Key remoteEphemeral{};
  Hash hash{};
  Hash chainKey{};
  Tai64n timestamp{};
  uint32_t senderIndex = 0;
};
// Decrypts an initiation addressed to `local` (mac1 already checked). The
// caller looks the peer up by remoteStatic and then calls AcceptInitiation.
std::optional<ConsumedInitiation> DecryptInitiation(const StaticIdentity& local, Bytes msg);
// Completes the decryption with the peer's precomputed secret and checks the
// timestamp (strictly newer) and the flood limit. On success the timestamp
// and the time count as taken for later checks, `ci` holds the state past
// the timestamp, and the rest of `hs` is untouched; on failure nothing
// changes.
[[nodiscard]] bool CheckInitiation(Handshake& hs, ConsumedInitiation& ci, Bytes msg, MonoTime now,
                                   std::chrono::nanoseconds initiationRate);
// CheckInitiation, then moves `hs` to InitiationConsumed.
[[nodiscard]] bool AcceptInitiation(Handshake& hs, ConsumedInitiation& ci, Bytes msg, MonoTime now,
                                    std::chrono::nanoseconds initiationRate);

// Fills `msg` except mac1/mac2; `hs` must be InitiationConsumed.
[[nodiscard]] bool CreateResponse(Handshake& hs, const Key& ephemeral, uint32_t senderIndex, ResponseMessage& msg);
// Consumes a response for `hs` (whose localIndex the caller matched with the
// receiver index); on success `hs` is ResponseConsumed.
[[nodiscard]] bool ConsumeResponse(const StaticIdentity& local, Handshake& hs, Bytes msg);

struct SessionKeys {
  Key send{};
  Key receive{};
  bool isInitiator = false;
  uint32_t localIndex = 0;
  uint32_t remoteIndex = 0;
};
// Derives the transport keys from a finished handshake and clears it.
std::optional<SessionKeys> BeginSymmetricSession(Handshake& hs);

// A transport keypair. Shared between the send and receive paths; the send
// counter is atomic and the replay filter has its own small lock.
struct Keypair {
  std::atomic<uint64_t> sendNonce{0};
  AeadKey send;  // set once, before the keypair is shared
  AeadKey receive;
  MonoTime created{};
  uint32_t localIndex = 0;
  uint32_t remoteIndex = 0;
  bool isInitiator = false;
  std::mutex replayMu;
  ReplayFilter replay;
};

// The mac1 field of an initiation or response.
inline Bytes Mac1Of(Bytes msg) {
  return msg.subspan(msg.size() - 2 * MacSize, MacSize);
}

// Receiving side of mac1/mac2: checks macs, makes cookie replies.
class CookieChecker {
 public:
  void Init(const Key& localPublic);
  bool CheckMAC1(Bytes msg) const;
  // `src` is the sender's address in any stable encoding. False once the
  // secret is older than the refresh time.
  bool CheckMAC2(Bytes msg, Bytes src, MonoTime now) const;
  // Whether the secret still makes cookies at `now`; the caller renews it
  // with SetSecret otherwise.
  bool SecretFresh(MonoTime now) const;
  void SetSecret(const Key& secret, MonoTime now);
  // A reply to a message with `mac1` from `src`, with the current secret
  // (a stale one makes a cookie that CheckMAC2 refuses).
  void CreateReply(Bytes mac1, uint32_t receiverIndex, Bytes src, const std::array<uint8_t, XNonceSize>& nonce,
                   CookieReplyMessage& out) const;
  // For tests: a reply with a given cookie.
  void CreateReplyWithCookie(Bytes mac1, uint32_t receiverIndex, const Mac& cookie,
                             const std::array<uint8_t, XNonceSize>& nonce, CookieReplyMessage& out) const;

 private:
  Hash mac1Key_{};
  Hash encryptionKey_{};
  Key secret_{};
  std::optional<MonoTime> secretSet_;
};

// Our cookie keys (they follow the identity) and the cookie secret (renewed
// every two minutes when a reply needs it), shared by the receive threads
// and the workers. Each thread checks and replies with its own copy, which
// Refresh brings up to date when the shared state moved: checking a message
// takes no lock. Thread-safe.
class SharedCookieChecker {
 public:
  void Init(const Key& localPublic);
  // Makes `copy` current; `seen` is the version it holds (0 at first).
  void Refresh(CookieChecker& copy, uint64_t& seen) const;
  // Renews the secret when it has expired at `now`, then refreshes `copy`,
  // so that every thread makes and checks the same cookies.
  void RenewSecret(CookieChecker& copy, uint64_t& seen, MonoTime now);

 private:
  mutable std::mutex mu_;
  CookieChecker checker_;
  std::atomic<uint64_t> version_{1};
};

// Sending side: adds mac1/mac2, consumes cookie replies. Per peer.
class CookieGenerator {
 public:
  void Init(const Key& remotePublic);
  // Sets mac1 and (with a fresh cookie) mac2 on a 148- or 92-byte message.
  void AddMacs(std::span<uint8_t> msg, MonoTime now);
  bool ConsumeReply(Bytes msg, MonoTime now);

 private:
  Hash mac1Key_{};
  Hash encryptionKey_{};
  Mac cookie_{};
  std::optional<MonoTime> cookieSet_;
  std::optional<Mac> lastMac1_;
};

}  // namespace vl::wireguard
