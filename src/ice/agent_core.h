// The ICE agent's protocol core (internal to src/ice). It does no I/O and
// reads no clock: the owner registers sockets by id, feeds received bytes and
// the time, calls HandleTimeout at NextTimeout, sends each Transmit and hands
// on each event. Not thread-safe; the Agent serialises every call.
//
//   gathering:  AddHostCandidates / StartServerReflexive / StartRelay
//               ... FinishGathering  ──▶ candidate events, then GatheringDone
//   checking:   StartChecking(role, remote credentials) + AddRemoteCandidate
//               paced checks every Ta, triggered checks first; valid pairs;
//               the controlling side nominates one (USE-CANDIDATE)
//   connected:  a Binding request on the selected pair every keepalive
//               interval; silence gives Disconnected, then Failed
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "ice/ice.h"
#include "ice/stun/stun.h"
#include "ice/turn/turn.h"

namespace vl::ice {

using SocketID = int;

struct Transmit {
  SocketID socket = 0;
  AddrPort to;
  std::vector<uint8_t> bytes;
};

struct EvCandidate {
  Candidate candidate;
};
struct EvGatheringDone {};
struct EvState {
  ConnectionState state;
};
struct EvSelectedPair {
  Candidate local;
  Candidate remote;
};
struct EvRTT {
  Duration rtt;
};
struct EvData {
  std::vector<uint8_t> data;
};
using CoreEvent = std::variant<EvCandidate, EvGatheringDone, EvState, EvSelectedPair, EvRTT, EvData>;

// One-to-one NAT addresses: a plain external address per family, or
// external/internal pairs.
class NAT1To1Mapper {
 public:
  static Result<NAT1To1Mapper> Parse(const std::vector<std::string>& entries);
  // The external address for a local one, if any applies.
  std::optional<IPAddr> Map(const IPAddr& local) const;
  bool Empty() const { return !sole4_ && !sole6_ && pairs_.empty(); }

 private:
  std::optional<IPAddr> sole4_, sole6_;
  std::map<IPAddr, IPAddr> pairs_;
};

struct CoreConfig {
  std::string localUfrag;
  std::string localPwd;
  std::vector<CandidateType> candidateTypes;
  std::vector<NetworkType> networkTypes;
  NAT1To1Mapper nat;
  Timings timings;
  uint64_t tieBreaker = 0;
  // What the peer can make the core keep. At a limit the new candidate or
  // pair is refused (a check that would need it gets no answer, a signalled
  // candidate an error) and counted; what is kept stays, so the pair in use
  // and its checks carry on.
  size_t maxRemoteCandidates = 64;  // signalled by the peer
  size_t maxPeerReflexive = 32;     // learnt from checks and answers, on each side
  size_t maxPairs = 512;            // in any state
  // Pairs waiting for their first check; beyond it the lowest-priority ones
  // are failed (a check from the peer revives them).
  size_t maxWaitingPairs = 100;
};

// Dropped input, by reason.
struct CoreStats {
  uint64_t malformed = 0;
  uint64_t unauthenticated = 0;
  uint64_t unmatched = 0;
  uint64_t dataDropped = 0;
  uint64_t refused = 0;  // a candidate or pair beyond a limit of CoreConfig
};

// How much the core holds.
struct CoreSizes {
  size_t localCandidates = 0;  // peer-reflexive ones included
  size_t remoteCandidates = 0;
  size_t pairs = 0;
};

// Fills every duration of zero or less with its default.
Timings NormalizeTimings(Timings t);

class AgentCore {
 public:
  explicit AgentCore(CoreConfig cfg);

  // Gathering. A socket is registered once, before it is used.
  void AddSocket(SocketID id, const AddrPort& local);
  void AddHostCandidates(MonoTime now, SocketID socket, const std::vector<AddrPort>& addrs);
  // A Binding request to `server` through `socket`; the candidate's base is
  // `base` (the host socket, which may share one socket with `socket`).
  void StartServerReflexive(MonoTime now, SocketID socket, SocketID base, const AddrPort& server);
  // The same answered by someone else (the shared socket's cache): nothing
  // is sent; CompleteServerReflexive with the returned job gives the outcome.
  // Gathering waits for it, at most the gathering time-out.
  int StartSharedServerReflexive(MonoTime now, SocketID base, const AddrPort& server);
  void CompleteServerReflexive(MonoTime now, int job, const Result<AddrPort>& mapped);
  void StartRelay(MonoTime now, SocketID socket, const AddrPort& server, const URL& url);
  // Every source has been started; GatheringDone follows once they answer.
  void FinishGathering(MonoTime now);

  // Starts connectivity checks with the peer's credentials.
  Result<void> StartChecking(MonoTime now, bool controlling, const std::string& remoteUfrag,
                             const std::string& remotePwd);
  Result<void> AddRemoteCandidate(MonoTime now, const Candidate& c);
  // The peer signalled again while no pair is selected: every failed pair
  // is checked again (the best ones, up to the waiting limit), and when any
  // is, checking has its whole time once more (nominations still wait from
  // its start). Checks that all failed while the path was cut would
  // otherwise leave both sides silent until checking times out. Nothing
  // happens once a pair is selected, or before StartChecking.
  void RetryFailedPairs(MonoTime now);

  void HandleReceive(MonoTime now, SocketID socket, const AddrPort& from, std::span<const uint8_t> bytes);
  void HandleTimeout(MonoTime now);
  std::optional<MonoTime> NextTimeout() const;

  // Sends application data on the selected pair.
  Result<void> SendData(MonoTime now, std::span<const uint8_t> data);
  // A dial or accept gave up: Failed unless already connected or closed.
  void GiveUp();
  void Close(MonoTime now);

  std::optional<Transmit> PollTransmit();
  std::optional<CoreEvent> PollEvent();

  ConnectionState State() const { return state_; }
  bool Controlling() const { return controlling_; }
  std::optional<CandidatePair> SelectedPair() const;
  // Where data on the selected pair goes when the pair is direct: the socket
  // and the peer's address. None while no pair is selected, once closed, and
  // for a relayed pair (data then takes SendData, which frames it for the
  // TURN server).
  struct DirectRoute {
    SocketID socket = 0;
    AddrPort to;
  };
  std::optional<DirectRoute> SelectedDirectRoute() const {
    if (selected_ < 0 || state_ == ConnectionState::Closed) return std::nullopt;
    const Pair& p = pairs_[selected_];
    if (locals_[p.local].relay >= 0) return std::nullopt;
    return DirectRoute{locals_[p.local].socket, remotes_[p.remote].addr};
  }
  // The same for a relayed pair: data goes to the TURN server through
  // `socket`, framed by turn::FrameData for `peer` on `channel` (0: a Send
  // indication, until the channel is bound). None while no relayed pair is
  // selected, once closed, and while the allocation is not usable.
  struct RelayRoute {
    SocketID socket = 0;
    AddrPort server;
    AddrPort peer;
    uint16_t channel = 0;
    bool pad = false;
  };
  std::optional<RelayRoute> SelectedRelayRoute() const;
  // Moves on whenever either route may have changed (a selection, a channel
  // or permission outcome, a lost allocation, the close).
  uint64_t RouteEpoch() const { return routeEpoch_; }
  // The gathered candidates (host, server-reflexive, relay).
  std::vector<Candidate> LocalCandidates() const;
  const CoreStats& Stats() const { return stats_; }
  CoreSizes Sizes() const { return {locals_.size(), remotes_.size(), pairs_.size()}; }
  // Why the last input was dropped; empty when it was not.
  const std::string& LastDrop() const { return lastDrop_; }

 private:
  enum class PairState { Frozen, Waiting, InProgress, Succeeded, Failed };
  struct Socket {
    AddrPort local;
    int relay = -1;  // a TURN server's socket
  };
  struct Local {
    Candidate cand;
    AddrPort addr;
    SocketID socket = 0;
    int relay = -1;  // sends through this TURN allocation
    uint16_t localPref = 0;
    bool pairable = false;   // checks are sent from it
    bool announced = false;  // reported as gathered
  };
  struct Remote {
    Candidate cand;
    AddrPort addr;
    std::vector<int> pairs;  // with each local candidate it pairs with
  };
  struct Pair {
    int local = 0;
    int remote = 0;
    PairState state = PairState::Frozen;
    bool valid = false;
    bool nominated = false;
    bool nominateOnSuccess = false;
    bool checkable = true;  // false for valid pairs learnt from a mapped address
    bool answered = false;  // we answered a check of the peer's on it
    std::string foundation;
  };
  struct Check {
    int pair = 0;
    bool useCandidate = false;
    bool keepalive = false;
    bool controlling = false;  // our role when it was sent
    uint32_t priority = 0;
    std::vector<uint8_t> bytes;
    int sends = 1;
    MonoTime lastSent{};
    MonoTime next{};
    // Replaced by a new check (RFC 8445 section 7.3.1.4): not sent again and
    // no failure when unanswered, but an answer still counts until `next`.
    bool cancelled = false;
  };
  struct SrflxJob {
    SocketID socket = 0;
    SocketID base = 0;
    AddrPort server;
    stun::TransactionID id{};
    std::vector<uint8_t> bytes;
    int sends = 1;
    MonoTime next{};
    MonoTime deadline{};
    bool done = false;
    bool shared = false;  // answered through CompleteServerReflexive
  };
  struct Relay {
    SocketID socket = 0;
    AddrPort server;
    std::unique_ptr<turn::Client> client;
    MonoTime deadline{};
    int local = -1;
    bool done = false;
  };

  bool wantType(CandidateType t) const;
  bool wantNetwork(const IPAddr& ip) const;
  int addLocal(Local l);
  void pairLocal(MonoTime now, int local);
  // The pair's index, or -1 when the pair limit refused it.
  int addPair(MonoTime now, int local, int remote, bool checkable);
  int addRemote(const Candidate& c, const AddrPort& addr);
  int findRemote(const AddrPort& addr) const;
  int findPair(int local, int remote) const;
  uint64_t pairPriority(int pair) const;
  Duration acceptanceWait(int pair) const;
  int primaryLocal(SocketID socket, const AddrPort& from) const;
  void drop(std::string reason, uint64_t CoreStats::*counter);
  void setState(ConnectionState s);
  void sendFrom(int local, const AddrPort& to, std::vector<uint8_t> bytes);
  void flushRelay(int relay);
  void drainRelay(MonoTime now, int relay);
  void alive(MonoTime now);
  void maybeGatheringDone();
  void addServerReflexive(SocketID base, const AddrPort& mapped);
  // `owned`, when given, holds `bytes` and may be taken for the data event.
  void handlePacket(MonoTime now, int local, const AddrPort& from, std::span<const uint8_t> bytes,
                    std::vector<uint8_t>* owned = nullptr);
  void handleRequest(MonoTime now, int local, const AddrPort& from, const stun::Message& m);
  void handleResponse(MonoTime now, const AddrPort& from, const stun::Message& m);
  void respondError(int local, const AddrPort& to, const stun::Message& req, int code, std::string_view reason,
                    bool withIntegrity, std::span<const uint16_t> unknown = {});
  void sendCheck(MonoTime now, int pair, bool useCandidate, bool keepalive);
  void triggerCheck(int pair);
  // Cancels the checks in flight for `pair` (all pairs when -1) that are
  // not nominations or keepalives, and queues a new check of each pair.
  void recheck(MonoTime now, int pair);
  // Whether data from `from` on `local` arrives on a pair that may carry
  // it: a valid one, one whose check from the peer we answered (the peer may
  // have selected it), or one whose own check is in flight (its answer may
  // be on the way or lost), as RFC 8445 section 12.2 allows.
  bool mayCarryData(int local, const AddrPort& from) const;
  void select(MonoTime now, int pair);
  void unfreeze(const std::string& foundation);
  void runChecks(MonoTime now);
  int bestValidPair() const;
  bool canCheck() const;

  CoreConfig cfg_;
  bool controlling_ = false;
  bool checking_ = false;  // StartChecking was called
  std::string remoteUfrag_;
  std::string remotePwd_;
  ConnectionState state_ = ConnectionState::New;

  std::map<SocketID, Socket> sockets_;
  std::vector<Local> locals_;
  std::vector<Remote> remotes_;
  std::vector<Pair> pairs_;
  // Lookups on every check, without a scan.
  std::unordered_map<AddrPort, int> remoteIndex_;
  std::map<std::pair<int, int>, int> pairIndex_;
  size_t signalledRemotes_ = 0, reflexiveRemotes_ = 0, reflexiveLocals_ = 0;
  std::map<stun::TransactionID, Check> checks_;
  std::deque<int> triggered_;
  std::vector<SrflxJob> srflx_;
  std::vector<Relay> relays_;
  int hostCount_ = 0, srflxCount_ = 0, relayCount_ = 0;
  bool gatherSetupDone_ = false;
  bool gatheringDone_ = false;

  MonoTime checkingSince_{};  // nominations wait from here
  MonoTime checksRenewed_{};  // checking that selects no pair fails both time-outs after this
  MonoTime nextCheck_{};
  int nominating_ = -1;
  int selected_ = -1;
  MonoTime lastReceived_{};
  MonoTime nextKeepalive_{};

  uint64_t routeEpoch_ = 0;
  std::deque<Transmit> transmits_;
  std::deque<CoreEvent> events_;
  CoreStats stats_;
  std::string lastDrop_;
};

}  // namespace vl::ice
