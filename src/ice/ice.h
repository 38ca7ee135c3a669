// Our ICE agent (RFC 8445): candidates and their text form, server URLs,
// and the agent that gathers, checks, nominates and keeps a pair alive.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/clock.h"
#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/core/executor.h"
#include "platform/core/netaddr.h"

namespace vl::ice {

// ---------------------------------------------------------------------------
// STUN and TURN servers

enum class SchemeType { STUN, STUNS, TURN, TURNS };
enum class ProtoType { UDP, TCP };

// A server URI (RFC 7064, RFC 7065): "stun:host[:port]",
// "turn:host[:port][?transport=udp|tcp]", and the secure forms. TURN
// servers carry the credentials the network map gives them.
struct URL {
  SchemeType scheme = SchemeType::STUN;
  std::string host;
  uint16_t port = 0;
  ProtoType proto = ProtoType::UDP;
  std::string username;
  std::string password;

  static Result<URL> Parse(std::string_view text);
  bool IsTURN() const { return scheme == SchemeType::TURN || scheme == SchemeType::TURNS; }
  bool IsSecure() const { return scheme == SchemeType::STUNS || scheme == SchemeType::TURNS; }
  // "stun:host:port", or "turn:host:port?transport=udp"; never credentials.
  std::string String() const;
  friend bool operator==(const URL&, const URL&) = default;
};

std::string_view SchemeString(SchemeType s);
std::string_view ProtoString(ProtoType p);

// ---------------------------------------------------------------------------
// Candidates

enum class CandidateType { Host, ServerReflexive, PeerReflexive, Relay };
// "host", "srflx", "prflx", "relay".
std::string_view CandidateTypeString(CandidateType t);

enum class NetworkType { UDP4, UDP6, TCP4, TCP6 };
// "udp4", "udp6", "tcp4", "tcp6".
std::string_view NetworkTypeString(NetworkType n);
bool IsUDP(NetworkType n);
bool IsIPv4(NetworkType n);

// Type preferences of RFC 8445 section 5.1.2.2.
inline constexpr uint8_t TYPE_PREFERENCE_HOST = 126;
inline constexpr uint8_t TYPE_PREFERENCE_PEER_REFLEXIVE = 110;
inline constexpr uint8_t TYPE_PREFERENCE_SERVER_REFLEXIVE = 100;
inline constexpr uint8_t TYPE_PREFERENCE_RELAY = 0;
uint8_t TypePreference(CandidateType t);

// 2^24 * type preference + 2^8 * local preference + (256 - component).
uint32_t CandidatePriority(CandidateType type, uint16_t localPreference, uint16_t component);
// 2^32 * min(G, D) + 2 * max(G, D) + (G > D ? 1 : 0), G being the
// controlling agent's candidate priority and D the controlled one's.
uint64_t PairPriority(uint32_t controlling, uint32_t controlled);
// Equal for candidates of one type, base address, server address and
// transport (RFC 8445 section 5.1.1.3); decimal digits.
std::string ComputeFoundation(CandidateType type, const IPAddr& base, const std::optional<IPAddr>& server,
                              NetworkType network);

// One candidate in the "candidate" attribute form of RFC 8839:
//   candidate:<foundation> <component> <transport> <priority> <address> <port>
//     typ <type> [raddr <address>] [rport <port>] *(<name> <value>)
// Fields keep the text as written (transport case, extension order) so that a
// parsed line prints back identically.
struct Candidate {
  std::string foundation;
  uint16_t component = 1;
  std::string transport = "udp";
  uint32_t priority = 0;
  std::string address;  // an IP address; a peer may send a name
  uint16_t port = 0;
  CandidateType type = CandidateType::Host;
  std::optional<std::string> relatedAddress;
  std::optional<uint16_t> relatedPort;
  std::vector<std::pair<std::string, std::string>> extensions;

  // The IP address and port; fails when the address is a name.
  Result<AddrPort> Addr() const;
  // From the transport and the address family; fails for a name or a
  // transport other than UDP and TCP.
  Result<NetworkType> Network() const;
  std::string Marshal() const;
  std::string String() const { return Marshal(); }

  friend bool operator==(const Candidate&, const Candidate&) = default;
};

// Parses the "candidate:" attribute value (an "a=" in front is accepted, as
// is the bare value without "candidate:"). Unknown extensions are kept.
Result<Candidate> UnmarshalCandidate(std::string_view text);

// A candidate of this agent's making: component 1, UDP, its priority from
// the type and local preference, its foundation from the type and base (the
// related address when given, else the address).
Candidate MakeCandidate(CandidateType type, const AddrPort& addr, const std::optional<AddrPort>& related,
                        uint16_t localPreference = 65535);

struct CandidatePair {
  Candidate local;
  Candidate remote;
};

// ---------------------------------------------------------------------------
// Agent settings and states

enum class ConnectionState { New, Checking, Connected, Completed, Failed, Disconnected, Closed };
// "New", "Checking", "Connected", "Completed", "Failed", "Disconnected", "Closed".
std::string_view ConnectionStateString(ConnectionState s);

// The agent's periods. A duration of zero or less means its default.
struct Timings {
  // Binding requests on the selected pair; authenticated requests and
  // responses from the peer count as liveness. No 15 s indication rule.
  Duration keepaliveInterval = std::chrono::seconds(1);
  // Silence after which the agent reports Disconnected, and the further
  // silence after which it reports Failed. Checking that has selected no pair
  // after both together also ends in Failed. A cut path reads as down within
  // about three seconds, while a path that loses one packet in ten (with
  // both sides' keepalives, six chances to hear the peer in that time) does
  // not; checking still has twelve seconds.
  Duration disconnectedTimeout = std::chrono::seconds(3);
  Duration failedTimeout = std::chrono::seconds(9);
  // How long after checks start a valid pair may be nominated, by the type of
  // its candidates (the longer of the two applies).
  Duration hostAcceptanceMinWait = Duration(0);
  Duration srflxAcceptanceMinWait = std::chrono::milliseconds(500);
  Duration prflxAcceptanceMinWait = std::chrono::seconds(1);
  Duration relayAcceptanceMinWait = std::chrono::seconds(2);
  // Pacing of new checks (Ta) and the retransmission interval of a check;
  // a check that got no answer after maxBindingRequests sends fails.
  Duration checkInterval = std::chrono::milliseconds(50);
  Duration checkRto = std::chrono::milliseconds(500);
  int maxBindingRequests = 7;
  // Longest wait for a STUN or TURN server while gathering.
  Duration gatherTimeout = std::chrono::seconds(5);
};

// ---------------------------------------------------------------------------
// What the agent needs of the platform. Each is thread-safe.

// A socket the agent sends and receives on: a connection of the shared
// socket's mux, or a socket of its own (UDP, or a TCP or TLS stream to a TURN server,
// whose WriteTo ignores the destination and whose receiver gets chunks, and
// one empty chunk when the server closes the stream).
// No socket has a thread of its own: it reports what it received on the
// executor its owner gives it.
class PacketSocket {
 public:
  using Receiver = std::function<void(std::span<const uint8_t> packet, const AddrPort& from)>;
  virtual ~PacketSocket() = default;
  // Never waits for the peer: the datagram is sent at once or the call fails
  // (a stream queues what the kernel does not take yet, up to a bound, and
  // fails beyond it).
  virtual Result<void> WriteTo(std::span<const uint8_t> packet, const AddrPort& to) = 0;
  virtual AddrPort LocalAddr() const = 0;
  // Hands every packet received from now on to `fn`, run on `ex` (the
  // agent's strand, which must outlive the socket's use of it: until Close).
  // The socket reads on `ex` only what is ready, never blocking it. Called
  // once. `fn` may call WriteTo of this socket (the agent answers checks from
  // inside it).
  virtual void Start(Executor& ex, Receiver fn) = 0;
  // Stops delivery and releases the socket: no call of `fn` starts after it
  // returns (one already running on `ex` may finish). Later calls do nothing.
  virtual void Close() = 0;
};

// Host candidates through one shared socket: connections keyed by the
// agent's local user fragment.
class UDPMux {
 public:
  virtual ~UDPMux() = default;
  virtual std::vector<AddrPort> GetListenAddresses() = 0;
  virtual Result<std::shared_ptr<PacketSocket>> GetConn(const std::string& ufrag, const AddrPort& local) = 0;
  virtual void RemoveConnByUfrag(const std::string& ufrag) = 0;
};

// The same socket for server-reflexive candidates: one connection per STUN
// server, keyed by user fragment and server URL.
class UniversalUDPMux : public UDPMux {
 public:
  virtual Result<std::shared_ptr<PacketSocket>> GetConnForURL(const std::string& ufrag, const std::string& url,
                                                              const AddrPort& local) = 0;
  // The address `server` sees the shared socket at, from a cache that every
  // agent on the mux shares: agents asking at once wait for one Binding
  // exchange. `done` gets the address or the error once, within `timeout`;
  // it may run inside this call or on a thread of the mux, so it must only
  // hand the result on. Never waits. Only a mux that says it keeps the cache
  // is asked; otherwise the agent asks the server itself through
  // GetConnForURL (and a call here fails at once).
  virtual bool SharesMappedAddr() const { return false; }
  using MappedDone = std::function<void(Result<AddrPort>)>;
  virtual void GetXORMappedAddrAsync(const AddrPort& server, Duration timeout, MappedDone done) {
    (void)server, (void)timeout;
    done(Fail(ErrNoSharedMappedCache));
  }
  static inline const Error ErrNoSharedMappedCache = Error::Sentinel("the mux keeps no server-reflexive cache");
};

struct Interface {
  int index = 0;
  std::string name;
  bool up = false;
  bool loopback = false;
  std::vector<Prefix> addrs;
};

// Interfaces and sockets that stay outside the tunnel.
class Net {
 public:
  virtual ~Net() = default;
  virtual Result<std::vector<Interface>> Interfaces() = 0;
  virtual Result<std::shared_ptr<PacketSocket>> ListenUDP(const AddrPort& local) = 0;
  virtual Result<std::shared_ptr<PacketSocket>> DialTCP(const Context& ctx, const AddrPort& remote) = 0;
  // A TCP stream with a TLS session over it ("turns:" servers): the server's
  // certificate must chain to a trusted root and name `serverName` (a DNS
  // name or an IP address). Returns once the handshake is done.
  virtual Result<std::shared_ptr<PacketSocket>> DialTLS(const Context& ctx, const AddrPort& remote,
                                                        const std::string& serverName) {
    (void)ctx, (void)remote, (void)serverName;
    return Fail("TLS is not available on this network view");
  }
  virtual Result<std::vector<IPAddr>> LookupHost(const Context& ctx, const std::string& host) = 0;

  // DialTCP and DialTLS without holding the calling thread: `done` is posted
  // to `ex` once, with the stream or the error (the context's once it ended).
  // These forms run the blocking ones on the shared BlockingPool (for views
  // whose dials answer at once, as in-memory ones do; the view must outlive
  // the dial); a view on the real network overrides them so that no thread
  // waits for the server.
  using StreamDone = std::function<void(Result<std::shared_ptr<PacketSocket>>)>;
  virtual void DialTCPAsync(const Context& ctx, const AddrPort& remote, Executor& ex, StreamDone done);
  virtual void DialTLSAsync(const Context& ctx, const AddrPort& remote, const std::string& serverName, Executor& ex,
                            StreamDone done);
};

struct AgentConfig {
  std::vector<URL> urls;
  // Empty: host, server-reflexive and relay.
  std::vector<CandidateType> candidateTypes;
  std::string localUfrag;
  std::string localPwd;
  // Empty: UDP over IPv4 and IPv6. Only UDP is gathered.
  std::vector<NetworkType> networkTypes;
  // One-to-one NAT: "ext" or "ext/int" addresses that replace the addresses
  // of host candidates (one plain "ext" per family, or pairs).
  std::vector<std::string> nat1To1IPs;
  // Keeps an interface for host candidates when true; none keeps all.
  std::function<bool(std::string_view name)> interfaceFilter;
  bool includeLoopback = false;
  Timings timings;
  // Host candidates come from `udpMux` when set, else from a socket per
  // interface address of `net`. Server-reflexive ones use `udpMuxSrflx` when
  // set (its shared cache when it keeps one), else the host sockets. Relayed ones always use sockets of `net`.
  std::shared_ptr<UDPMux> udpMux;
  std::shared_ptr<UniversalUDPMux> udpMuxSrflx;
  std::shared_ptr<Net> net;
  // Defaults: the system clock and the shared worker pool. The agent runs on
  // a strand of its own over `executor` (which may itself be the strand of
  // the agent's owner); both must outlive the agent.
  Clock* clock = nullptr;
  Executor* executor = nullptr;
};

class Conn;

// One ICE agent: gathers candidates, checks pairs with the peer's candidates,
// selects one and keeps it alive. Thread-safe.
//
// The agent is a state machine on its own strand: packets from its sockets,
// its timers (Clock::PostAfter) and its handlers all run there; it has no
// thread of its own. Name lookups, the only step of gathering that blocks,
// run on the shared BlockingPool; TCP connections to TURN servers wait on the
// network view's asynchronous dials (Net::DialTCPAsync), holding no thread;
// both hand their results back to the strand. API calls take the agent's lock briefly and
// never wait for the strand; DialAsync and AcceptAsync post their outcome to
// the caller's executor.
//
// Handlers run on the strand, one at a time and in the order of the events,
// with no lock of the agent held; they may call the agent, Close included.
// Set them before GatherCandidates.
class Agent {
 public:
  // Fails for settings it cannot use (credentials, 1:1 NAT addresses).
  static Result<std::unique_ptr<Agent>> New(AgentConfig cfg);
  // Closes the agent. When it returns no handler runs any more (one that
  // is running on another thread is waited for; events still queued are
  // dropped), so the handlers' captures may go with the agent.
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Each gathered candidate; no candidate once gathering has ended.
  void OnCandidate(std::function<void(const std::optional<Candidate>&)> fn);
  void OnConnectionStateChange(std::function<void(ConnectionState)> fn);
  void OnSelectedCandidatePairChange(std::function<void(const Candidate& local, const Candidate& remote)> fn);
  // The round-trip time of every successful Binding on the selected pair.
  void OnSuccessfulSelectedPairBindingResponse(std::function<void(Duration rtt)> fn);

  // Starts gathering and returns; candidates arrive through OnCandidate.
  // Sockets are opened on the calling thread (its network namespace). When
  // some server is given by name or reached over TCP, the relay sockets open
  // after the lookups (on the BlockingPool) and the dials, on other threads:
  // those belong to the process's own namespace.
  // Gathering that yields no candidate ends in Failed.
  Result<void> GatherCandidates();
  Result<void> AddRemoteCandidate(const Candidate& c);
  // The peer signalled again (a new offer or answer) while checking: every
  // failed check goes again and checking has its time again, so a path that
  // came back after the checks gave up is found. Nothing once connected.
  void RetryFailedPairs();
  // Connects as the controlling (DialAsync) or controlled (AcceptAsync)
  // agent with the peer's credentials, without waiting: `done` is posted to
  // `ex` (the caller's strand) once, with the connection when a pair is
  // selected, or with the error when the agent fails ("the ICE connection
  // failed"), closes ("the ICE agent is closed") or `ctx` ends (the context's
  // error). It never runs inside the call, and nothing waits for it: no
  // thread is held while the checks run. Any failure leaves the agent Failed
  // (or Closed). One dial or accept per agent. `ex` must outlive the agent or
  // the posting of `done`, whichever comes first (Close posts it at the
  // latest).
  using ConnectDone = std::function<void(Result<std::shared_ptr<Conn>>)>;
  void DialAsync(const Context& ctx, Executor& ex, const std::string& remoteUfrag, const std::string& remotePwd,
                 ConnectDone done);
  void AcceptAsync(const Context& ctx, Executor& ex, const std::string& remoteUfrag, const std::string& remotePwd,
                   ConnectDone done);

  Result<CandidatePair> GetSelectedCandidatePair() const;
  Result<std::vector<Candidate>> GetLocalCandidates() const;
  ConnectionState State() const;
  // Gives every resource back (TURN allocations, sockets, mux connections).
  // Later calls do nothing.
  Result<void> Close();

  struct Impl;

 private:
  explicit Agent(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// The connection over the selected pair. Thread-safe.
class Conn {
 public:
  // The next packet that is not STUN from the peer on the selected pair
  // (relayed pairs carry data here; the shared socket's owner reads its own).
  // Fails when `buf` is too short (the packet is lost), at Close, or when
  // `ctx` ends. A queue of 128 packets waits for the reader; more are dropped.
  Result<size_t> Read(const Context& ctx, std::span<uint8_t> buf);
  // Hands every such packet to `fn` instead, on the agent's strand as the
  // socket's read is handled there (packets waiting for Read go first), so
  // relayed data reaches its consumer without another queue or thread. `fn`
  // must not block or call the agent: it hands the packet to a bounded
  // queue, dropping when it is full. Replaces an earlier `fn`; no call
  // starts after the agent is destroyed.
  using DataFn = std::function<void(std::span<const uint8_t> packet)>;
  void OnData(DataFn fn);
  // Sends at once on the caller's thread; never blocks, and takes no lock of
  // the agent (the route is a snapshot the agent publishes when it selects a
  // pair or the relay's state changes). On a relayed pair the packet is
  // framed for the TURN server here (ChannelData once the channel is bound,
  // a Send indication before). A packet the socket refuses, or that finds
  // the relayed path without a permission yet, is dropped, counted in
  // WriteDrops, and fails.
  Result<size_t> Write(std::span<const uint8_t> data);
  uint64_t WriteDrops() const;
  // The selected pair's addresses; invalid when there is none.
  AddrPort LocalAddr() const;
  AddrPort RemoteAddr() const;
  // Closes the agent.
  Result<void> Close();

  struct Shared;
  explicit Conn(std::shared_ptr<Shared> s) : s_(std::move(s)) {}

 private:
  std::shared_ptr<Shared> s_;
};

}  // namespace vl::ice
