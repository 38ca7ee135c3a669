// TURN client (RFC 8656) as a protocol core: it does no I/O. Bytes from the
// server and the current time go in (HandleInput, HandleTimeout); bytes for
// the server (PollTransmit) and outcomes (PollEvent) come out. The owner sends
// each transmit on the client's one socket to the server and calls
// HandleTimeout at NextTimeout.
//
//   Allocate ──401 (realm, nonce)──▶ Allocate with long-term credentials
//      │                                  │ 438: same again with the new nonce
//      ▼                                  ▼
//   Allocated ── Refresh before expiry, CreatePermission every 240 s,
//                ChannelBind every 540 s ──▶ Closed (Refresh lifetime 0)
//
// Over TCP the input is a byte stream: STUN messages and ChannelData are
// framed out of it (ChannelData padded to 4 bytes both ways). Not thread-safe:
// one owner drives a client.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "ice/stun/stun.h"
#include "platform/core/clock.h"
#include "platform/core/error.h"
#include "platform/core/netaddr.h"

namespace vl::ice::turn {

inline constexpr uint16_t MIN_CHANNEL_NUMBER = 0x4000;
inline constexpr uint16_t MAX_CHANNEL_NUMBER = 0x4FFF;
inline constexpr uint8_t PROTO_UDP = 17;
inline constexpr size_t CHANNEL_DATA_HEADER_SIZE = 4;

enum class Transport { UDP, TCP };

struct Timings {
  // Retransmission over UDP: first wait, number of sends, and the wait after
  // the last send as a multiple of the first wait (RFC 8489 section 6.2.1).
  Duration rto = std::chrono::milliseconds(500);
  int maxSends = 7;
  int lastWaitFactor = 16;
  // Over TCP a request is sent once and fails after this long.
  Duration tcpTimeout = std::chrono::milliseconds(39500);
  // Requested allocation lifetime, and how long before expiry to refresh.
  Duration lifetime = std::chrono::seconds(600);
  Duration refreshBefore = std::chrono::seconds(60);
  // Permissions last 300 s and channels 600 s on the server.
  Duration permissionRefresh = std::chrono::seconds(240);
  Duration channelRefresh = std::chrono::seconds(540);
};

struct ClientConfig {
  std::string username;
  std::string password;
  Transport transport = Transport::UDP;
  std::string software;  // sent in requests when not empty
  Timings timings;
};

// The allocation was granted.
struct Allocated {
  AddrPort relayed;
  AddrPort mapped;  // the server-reflexive address the server saw, when it said
  Duration lifetime{};
};
// The allocation was refused, timed out or, once granted, lost.
struct AllocationFailed {
  Error err;
};
struct PermissionResult {
  IPAddr peer;
  std::optional<Error> err;
};
struct ChannelResult {
  AddrPort peer;
  uint16_t channel = 0;
  std::optional<Error> err;
};
// Data a peer sent through the relay.
struct PeerData {
  AddrPort peer;
  std::vector<uint8_t> data;
};
using Event = std::variant<Allocated, AllocationFailed, PermissionResult, ChannelResult, PeerData>;

enum class State { Idle, Allocating, Allocated, Failed, Closed };

// Dropped input, by reason.
struct Stats {
  uint64_t malformed = 0;        // neither STUN nor ChannelData, or a bad frame
  uint64_t unmatched = 0;        // a response for no outstanding transaction
  uint64_t unauthenticated = 0;  // a response whose MESSAGE-INTEGRITY is absent or wrong
  uint64_t unknownChannel = 0;   // ChannelData on a channel we did not bind
};

// Encodes one ChannelData message; `pad` rounds it up to 4 bytes (TCP).
std::vector<uint8_t> EncodeChannelData(uint16_t channel, std::span<const uint8_t> data, bool pad);
// Frames data for a peer into `out` (replacing its contents; a reused buffer
// stops allocating once it has grown): ChannelData on `channel`, or a Send
// indication to `peer` when `channel` is 0. Thread-safe, so data can be framed
// on the sender's thread from a snapshot of the client's state.
void FrameData(uint16_t channel, const AddrPort& peer, std::span<const uint8_t> data, bool pad,
               std::vector<uint8_t>& out);

class Client {
 public:
  explicit Client(ClientConfig cfg);

  // Starts the allocation; the outcome is an Allocated or AllocationFailed
  // event. Only from the Idle state.
  Result<void> Allocate(MonoTime now);
  // Installs a permission for the peer's address and keeps it refreshed
  // until Close. Needs an allocation; the outcome is a PermissionResult.
  Result<void> CreatePermission(MonoTime now, const IPAddr& peer);
  // Binds a channel to the peer (installing its permission too) and keeps it
  // refreshed. The outcome is a ChannelResult.
  Result<void> BindChannel(MonoTime now, const AddrPort& peer);
  // Relays data to the peer: ChannelData once a channel is bound, a Send
  // indication before. Fails without an allocation or a requested permission.
  Result<void> SendTo(const AddrPort& peer, std::span<const uint8_t> data);

  // Bytes from the server: one datagram over UDP, any chunk over TCP.
  void HandleInput(MonoTime now, std::span<const uint8_t> bytes);
  void HandleTimeout(MonoTime now);
  std::optional<MonoTime> NextTimeout() const;

  std::optional<std::vector<uint8_t>> PollTransmit();
  std::optional<Event> PollEvent();

  // Gives the allocation back (Refresh with lifetime 0, not waited for) and
  // stops every timer.
  void Close(MonoTime now);

  State GetState() const { return state_; }
  // The channel bound to `peer`, 0 when none is (yet).
  uint16_t BoundChannel(const AddrPort& peer) const;
  // A permission for the peer's address has been asked for.
  bool HasPermission(const IPAddr& peer) const;
  bool PadsFrames() const { return cfg_.transport == Transport::TCP; }
  std::optional<AddrPort> RelayedAddr() const { return relayed_; }
  const Stats& GetStats() const { return stats_; }

 private:
  enum class Kind { Allocate, Refresh, Permission, Channel };
  struct Transaction {
    Kind kind = Kind::Allocate;
    IPAddr peerIP{};       // Permission
    AddrPort peer{};       // Channel
    uint16_t channel = 0;  // Channel
    Duration lifetime{};   // Refresh
    std::vector<uint8_t> bytes{};
    int sends = 1;
    MonoTime next{};  // next retransmission, or the deadline after the last send
    bool authenticated = false;
    int staleRetries = 0;
  };
  struct Permission {
    bool installed = false;
    bool pending = false;
    MonoTime refreshAt;
  };
  struct Channel {
    uint16_t number = 0;
    bool bound = false;
    bool pending = false;
    MonoTime refreshAt;
  };

  void start(MonoTime now, Transaction t);
  std::vector<uint8_t> buildRequest(stun::Method m, const stun::TransactionID& id, const Transaction& t) const;
  void retry(MonoTime now, const Transaction& t, int staleRetries);
  void handleFrame(MonoTime now, std::span<const uint8_t> frame);
  void handleMessage(MonoTime now, const stun::Message& m);
  void handleResponse(MonoTime now, Transaction t, const stun::Message& m);
  void fail(Transaction t, Error err);
  void lose(Error err);
  void transmit(std::vector<uint8_t> bytes);

  ClientConfig cfg_;
  State state_ = State::Idle;
  std::string realm_;
  std::string nonce_;
  std::vector<uint8_t> key_;
  std::optional<AddrPort> relayed_;
  MonoTime refreshAt_{};
  std::map<stun::TransactionID, Transaction> transactions_;
  std::map<IPAddr, Permission> permissions_;
  std::map<AddrPort, Channel> channels_;
  std::map<uint16_t, AddrPort> byChannel_;
  uint16_t nextChannel_ = MIN_CHANNEL_NUMBER;
  std::vector<uint8_t> stream_;  // TCP bytes not yet framed
  std::deque<std::vector<uint8_t>> transmits_;
  std::deque<Event> events_;
  Stats stats_;
};

}  // namespace vl::ice::turn
