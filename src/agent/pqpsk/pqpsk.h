// Post-quantum preshared keys: every WireGuard peer's preshared key is
// replaced, again and again, by a key that an ML-KEM-768 exchange with that
// peer produced inside the tunnel.
//
//   Manager (one per engine) ── registers peers ──▶ Server (UDP, strand) ── Exchange (no I/O)
//                                                        │ completed / expired
//                                                        ▼
//                                              Handler ── SetPresharedKey ──▶ tunnel interface
//
// The exchange (three messages and an acknowledgement; I initiates, R answers):
//
//   I ─ InitHello: sidI, H(ekI), ephemeral ekE, ctR = Encaps(ekR)        ─▶ R
//   I ◀─ RespHello: sidI, sidR, ctI = Encaps(ekI), ctE = Encaps(ekE), macR ─ R
//   I ─ InitConf: sidI, sidR, macI                                       ─▶ R
//   I ◀─ Ack: sidI, sidR, macA                                             ─ R
//
// th = SHA-256(label || ekI || ekR || InitHello || RespHello without macR);
// prk = HMAC-SHA256(static preshared key or zeros, ssR || ssI || ssE); the new
// key and the three confirmation keys are HMAC-SHA256(prk, name || th || 1).
// macR proves R holds dkR, macI that I holds dkI; the ephemeral key gives
// forward secrecy. R takes the key at InitConf; I repeats InitConf until the
// Ack and takes the key only then, so both switch for the same exchange (an
// InitConf that never gets its Ack starts a new exchange). The initiator
// renews every `renew`; a key older than `expire` on either side is replaced
// by a random one (and again each `expire` after), so WireGuard stops until
// an exchange completes.
//
// A peer's messages are taken only from its overlay address, which the
// tunnel authenticates; the server listens on the tunnel address alone. R
// keeps one answer per initiator session (a new hello never replaces an
// answer still waiting for its InitConf), at most `answersPerPeer` per peer
// and `answersTotal` in all, and takes new hellos of a peer at most one per
// `helloEvery` (bursts of `helloBurst`) before any decapsulation.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/pqpsk/mlkem/mlkem.h"
#include "platform/core/clock.h"
#include "platform/core/error.h"
#include "platform/core/executor.h"
#include "platform/core/fd.h"
#include "platform/core/netaddr.h"
#include "platform/core/poller.h"

namespace vl::pqpsk {

using Key = std::array<uint8_t, 32>;
// SHA3-256 of a peer's post-quantum public key.
using PeerID = std::array<uint8_t, 32>;

struct StaticKeyPair {
  mlkem::EncapsulationKey publicKey{};
  mlkem::DecapsulationKey secretKey;
};
StaticKeyPair GenerateStaticKeyPair();
PeerID PeerIDOf(std::span<const uint8_t> publicKey);
// Lower-case hex SHA-256 of a public key, for log lines.
std::string Fingerprint(std::span<const uint8_t> publicKey);

struct Timings {
  Duration renew = std::chrono::seconds(120);
  Duration expire = std::chrono::seconds(180);
  Duration retransmitFirst = std::chrono::seconds(1);
  Duration retransmitMax = std::chrono::seconds(16);
  int confirmTries = 8;  // InitConf sends before the initiator starts a new exchange
  // The responder's limits on new hellos and the answers it keeps.
  Duration helloEvery = std::chrono::seconds(1);
  int helloBurst = 4;
  Duration answerLife = std::chrono::seconds(120);
  int answersPerPeer = 4;
  int answersTotal = 1024;
};

// Where completed keys and expiries go. Called on the server's strand.
class KeySink {
 public:
  virtual ~KeySink() = default;
  virtual void HandshakeCompleted(const PeerID& id, const Key& key) = 0;
  virtual void HandshakeExpired(const PeerID& id) = 0;
  // The initiator's last key reached the responder too (its Ack arrived).
  virtual void HandshakeConfirmed(const PeerID& id) { (void)id; }
};

// The protocol of one device, without I/O: datagrams and `now` go in;
// datagrams to send, key events and the next deadline come out. Not
// thread-safe (the server runs it on its strand).
class Exchange {
 public:
  struct Datagram {
    AddrPort to;
    std::vector<uint8_t> bytes;
  };
  struct KeyEvent {
    PeerID id;
    std::optional<Key> key;  // none: the last key expired, or confirmed
    bool confirmed = false;  // the responder acknowledged the initiator's last key
  };

  Exchange(StaticKeyPair own, Timings timings);
  ~Exchange();
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // Registers (or registers again, replacing) the peer, whose messages are
  // taken only from `address` (its overlay address); with an endpoint this
  // side initiates at once. Fails for a key that is not an ML-KEM-768
  // encapsulation key.
  Result<PeerID> AddPeer(std::span<const uint8_t> publicKey, const std::optional<Key>& psk, const IPAddr& address,
                         const std::optional<AddrPort>& endpoint, MonoTime now);
  Result<void> RemovePeer(const PeerID& id);
  // Starts a new exchange with a peer that has an endpoint.
  void Initiate(const PeerID& id, MonoTime now);
  // A datagram from `from`; anything malformed, unknown or unauthentic is
  // dropped and counted.
  void Receive(const AddrPort& from, std::span<const uint8_t> bytes, MonoTime now);
  // Retransmissions, renewals and expiries due by `now`.
  void Tick(MonoTime now);
  std::optional<MonoTime> NextDeadline() const;
  std::vector<Datagram> TakeDatagrams();
  std::vector<KeyEvent> TakeKeyEvents();
  uint64_t Dropped() const { return dropped_; }
  // New hellos refused by the rate limit or the caps on answers.
  uint64_t Refused() const { return refused_; }
  const mlkem::EncapsulationKey& PublicKey() const { return own_.publicKey; }

 private:
  struct Peer;
  Peer* find(const PeerID& id);
  void startInitiation(Peer& p, MonoTime now);
  void onInitHello(const AddrPort& from, std::span<const uint8_t> msg, MonoTime now);
  void onRespHello(const AddrPort& from, std::span<const uint8_t> msg, MonoTime now);
  void onInitConf(const AddrPort& from, std::span<const uint8_t> msg, MonoTime now);
  void onAck(const AddrPort& from, std::span<const uint8_t> msg, MonoTime now);
  void completed(Peer& p, const Key& key, MonoTime now);
  bool admitHello(Peer& p, MonoTime now);
  void refuse(std::string_view why);
  void dropExpiredAnswers(Peer& p, MonoTime now);
  uint32_t newSessionID();

  StaticKeyPair own_;
  PeerID ownID_;
  Timings timings_;
  std::map<PeerID, std::unique_ptr<Peer>> peers_;
  std::vector<Datagram> out_;
  std::vector<KeyEvent> events_;
  uint64_t dropped_ = 0;
  uint64_t refused_ = 0;
  size_t answers_ = 0;  // answers kept over all peers
  uint64_t answerSeq_ = 0;
};

struct ServerDeps {
  Clock* clock = nullptr;        // the system clock when null
  Executor* executor = nullptr;  // under the strand; the shared pool when null
  Poller* poller = nullptr;      // the shared poller when null
};

// The exchange on a UDP socket of the tunnel's IPv4 address. The host takes
// a datagram for that address on any of its interfaces, so one that did not
// arrive on the tunnel interface is dropped before the exchange sees it: its
// source address is not vouched for. The exchange and the socket live on the
// server's strand; the operations post to it and never wait for it, so they
// may be called under the caller's locks. Sink calls run on the strand.
// Thread-safe.
class Server {
 public:
  using Deps = ServerDeps;
  // Binds `address` (the tunnel's, which need not be up yet) and the port
  // (0: any) and starts serving datagrams that arrive on the interface
  // `ifaceName` (which need not exist yet); fails when it cannot bind.
  static Result<std::shared_ptr<Server>> Start(StaticKeyPair own, const IPAddr& address, std::string ifaceName,
                                               uint16_t port, std::shared_ptr<KeySink> sink, Timings timings = {},
                                               Deps deps = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  uint16_t Port() const { return port_; }
  // Datagrams dropped because they arrived on another interface.
  uint64_t NotFromTunnel() const;
  // Validates the key and answers the peer id at once; the registration
  // itself (and an exchange when an endpoint is given) follows on the strand.
  // The peer's messages are taken only from `address`.
  Result<PeerID> AddPeer(std::span<const uint8_t> publicKey, const std::optional<Key>& psk, const IPAddr& address,
                         const std::optional<AddrPort>& endpoint);
  // Fails for an id that is not registered.
  Result<void> RemovePeer(const PeerID& id);
  void Initiate(const PeerID& id);
  // Stops the socket and the timers; no sink call follows once it returns
  // (unless called from the strand itself). Idempotent.
  void Close();

  struct Private;
  Server(std::shared_ptr<Private> p, uint16_t port);

 private:
  std::shared_ptr<Private> p_;
  uint16_t port_;
  std::mutex mu_;
  std::set<PeerID> registered_;
  bool closed_ = false;
};

// What the handler writes keys through: the tunnel interface.
class KeyWriter {
 public:
  virtual ~KeyWriter() = default;
  // `peerKey` is the WireGuard key in standard Base64.
  virtual Result<void> SetPresharedKey(const std::string& peerKey, const Key& key, bool restartSession) = 0;
};

// The key sink that writes into the WireGuard peers. Every key replaces the
// preshared key in place and counts from WireGuard's next handshake. The
// first key after a peer is registered (while WireGuard still holds the
// initial key: zero, the static or the derived one) is to take effect at
// once: once the responder has confirmed it too, the initiator restarts the
// peer's session. (Restarting at the key itself would cut the exchange's own
// last message, which travels through the tunnel, while the other side still
// holds the old key.) The peer itself is never removed. Thread-safe.
class Handler final : public KeySink {
 public:
  Handler(std::optional<Key> basePSK, std::string ifaceName, std::shared_ptr<KeyWriter> writer);
  void AddPeer(const PeerID& id, const std::string& ifaceName, const std::string& wgKey);
  void RemovePeer(const PeerID& id);
  void HandshakeCompleted(const PeerID& id, const Key& key) override;
  void HandshakeExpired(const PeerID& id) override;
  void HandshakeConfirmed(const PeerID& id) override;

 private:
  void applyKey(const PeerID& id, const Key& key);
  struct Target {
    std::string iface;
    std::string wgKey;
    bool pqKeyApplied = false;
    bool restartPending = false;  // the first key is written, its session not restarted yet
    Key last{};
  };
  const std::string ifaceName_;
  const Key basePSK_;
  std::shared_ptr<KeyWriter> writer_;
  std::mutex mu_;  // over targets_; never held while writing a key
  std::map<PeerID, Target> targets_;
};

struct ManagerDeps {
  ServerDeps server;
  Timings timings;
  // Picks the port the server is to bind (0.0.0.0, system-chosen); tests
  // replace it to make the pick race another program.
  std::function<Result<uint16_t>()> pickPort;
  int bindTries = 3;
};

// One per engine: the device's key pair, the server (on the tunnel address
// `address`, taking datagrams only from the tunnel interface `ifaceName`) and
// the registrations.
// OnConnected and OnDisconnected may be called from any thread (the peer
// connections' strands); they are serialised by mu_ and never wait for the
// server. Lock order: mu_, then the server's lock, then the handler's.
class Manager {
 public:
  using Deps = ManagerDeps;
  static Result<std::unique_ptr<Manager>> New(std::optional<Key> presharedKey, std::string ifaceName,
                                              IPAddr address, std::shared_ptr<KeyWriter> writer, Deps deps = {});
  ~Manager();

  // Picks a port and starts the server on it, picking again (up to
  // bindTries) when another program took the port in between.
  Result<void> Run();
  void Close();
  std::vector<uint8_t> GetPubKey() const;
  // The server's port (0 before Run).
  uint16_t Port() const;
  // Registers the peer: with no post-quantum key it keeps its static key;
  // the side with the greater key initiates, to overlayIP:port of pqAddr.
  // Either side takes the peer's messages only from overlayIP.
  void OnConnected(const std::string& wgKey, const std::vector<uint8_t>& pqKey, const std::string& overlayIP,
                   const std::string& pqAddr);
  void OnDisconnected(const std::string& wgKey);

 private:
  Manager(std::optional<Key> presharedKey, std::string ifaceName, IPAddr address, std::shared_ptr<KeyWriter> writer,
          Deps deps);
  StaticKeyPair keys_;
  std::string fingerprint_;
  std::optional<Key> basePSK_;
  std::string ifaceName_;
  IPAddr address_;
  Deps deps_;
  std::shared_ptr<Handler> sink_;
  mutable std::mutex mu_;
  std::shared_ptr<Server> server_;
  uint16_t port_ = 0;
  std::map<std::string, PeerID> peerIDs_;
};

// Opens a UDP socket on 0.0.0.0 with a system-chosen port and answers the
// port ("no free UDP port for the PSK server: %w").
Result<uint16_t> PickFreeUDPPort();

}  // namespace vl::pqpsk
