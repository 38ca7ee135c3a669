/*
 * Answers A and AAAA queries over UDP and TCP for a configured set of domains by running blocking
 * lookups, and reports the addresses found to the status recorder and the firewall sets before it
 * replies. Sockets, connections and queries belong to one strand; lookups run on a thread pool and
 * post their results back to it. A query goes from handle into its peer's queue, then through
 * startLookups and the pool to finish, which calls the send function its transport supplied.
 * DNSForwarder opens the sockets and hands them to the strand, and Manager opens and closes the
 * firewall around it.
 */
#include "agent/dns/forwarder/forwarder.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "agent/dns/msg/msg.h"
#include "agent/peerstatus/peerstatus.h"
#include "platform/core/poller.h"
#include "platform/directnet/directnet.h"
#include "platform/logging/logging.h"

namespace vl::dns::forwarder {
namespace {

constexpr size_t kMaxTCPConns = 128;
// Datagrams taken per wake-up, so that a busy UDP socket leaves the strand time for lookup
// results, timers and TCP.
constexpr size_t kUDPPerWake = 64;
constexpr Duration kTCPIdle = std::chrono::seconds(10);
// Replies queued on one connection: a reply that would go beyond closes the
// connection, whose peer does not read what it asked for.
constexpr size_t kMaxTCPOut = 256 * 1024;
// Bytes of queries read ahead on one connection, and its queries waiting for
// a lookup: beyond either it is not read further until they are answered.
constexpr size_t kMaxTCPIn = 2 + 65535;
constexpr int kMaxTCPPending = 16;
// Lookups that wait for a thread of the pool, per peer and in total; beyond
// them a query is answered SERVFAIL at once.
constexpr size_t kMaxWaitingPerPeer = 16;
// Four peers with full queues of 16 reach this total; a fifth peer is then refused even though it
// has nothing waiting.
constexpr size_t kMaxWaiting = 64;

// Made on first use and shared by the forwarders that bring no pool of their own. TryPost can
// therefore fail although this forwarder is below its own thread count.
BlockingPool& lookupPool() {
  static BlockingPool pool(BlockingPool::Options{.maxThreads = kLookupThreads, .maxQueued = kLookupThreads});
  return pool;
}

// Logs the n-th drop of a kind when n is a power of two.
bool powerOfTwo(uint64_t n) { return n != 0 && (n & (n - 1)) == 0; }

// Takes off one final dot: "Example.ORG." becomes "example.org", and the root name "." becomes
// empty.
std::string lowerNoDot(std::string_view name) {
  std::string s = msg::ToLower(name);
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

bool equalFold(std::string_view a, std::string_view b) { return msg::EqualNames(a, b); }

// The socket address to bind: an empty host is every address (both
// families where the host has IPv6).
Result<AddrPort> parseListen(const std::string& address, bool& anyHost) {
  // The last colon separates the port, so "[::1]:53" gives the host "[::1]" and the port "53".
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos) return Fail(fmt::format("listen address {} has no port", address));
  std::string host = address.substr(0, colon);
  const std::string port = address.substr(colon + 1);
  // Stays -1 when stoi throws, for text that is no number as well as for one too large for an int,
  // so the range check below rejects both. Port 0 passes and lets the kernel choose.
  int p = -1;
  try {
    p = std::stoi(port);
  } catch (...) {
  }
  if (p < 0 || p > 65535) return Fail(fmt::format("listen address {} has a bad port", address));
  anyHost = host.empty();
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  IPAddr ip = IPAddr::V6({});
  if (!anyHost) {
    auto parsed = IPAddr::Parse(host);
    if (!parsed) return Fail(fmt::format("listen address {}: {}", address, parsed.error()));
    ip = *parsed;
  }
  return AddrPort(ip, static_cast<uint16_t>(p));
}

Result<Fd> bindSocket(const AddrPort& at, bool anyHost, int type) {
  // An IPv4 address in its IPv6-mapped form gets a plain IPv4 socket.
  int family = at.Addr().Unmap().Is4() ? AF_INET : AF_INET6;
  Fd fd(::socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  AddrPort addr = at;
  // On a host without IPv6 the any-address falls back to 0.0.0.0. A specific IPv6 address does
  // not, since it has no IPv4 equivalent.
  if (!fd && anyHost && errno == EAFNOSUPPORT) {
    family = AF_INET;
    addr = AddrPort(IPAddr::V4(0, 0, 0, 0), at.Port());
    fd = Fd(::socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  }
  if (!fd) return Fail(Error::FromErrno(errno, "socket"));
  int one = 1, zero = 0;
  // Beside a multicast DNS responder, which holds the wildcard address of
  // the same port with SO_REUSEADDR, a UDP socket binds only with it too.
  (void)::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The tunnel address may come up after the forwarder.
  if (family == AF_INET) (void)::setsockopt(fd.Get(), IPPROTO_IP, IP_FREEBIND, &one, sizeof one);
  else (void)::setsockopt(fd.Get(), IPPROTO_IPV6, IPV6_FREEBIND, &one, sizeof one);
  // The system default may limit an IPv6 socket to IPv6; turning that off lets the one socket
  // serve IPv4 peers too, who then appear with mapped addresses.
  if (family == AF_INET6 && anyHost) (void)::setsockopt(fd.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  sockaddr_storage ss{};
  socklen_t len = ToSockaddr(addr, ss, family);
  if (len == 0) return Fail(fmt::format("cannot bind to {}", addr.String()));
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&ss), len) != 0)
    return Fail(Error::FromErrno(errno, fmt::format("listen {} {}", type == SOCK_STREAM ? "tcp" : "udp", addr.String())));
  if (type == SOCK_STREAM && ::listen(fd.Get(), 128) != 0) return Fail(Error::FromErrno(errno, "listen"));
  return fd;
}

// Asks the kernel instead of reusing the configured address, because with port 0 the real port is
// known only after bind, and the UDP and TCP sockets are each given their own.
std::optional<AddrPort> localAddr(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return std::nullopt;
  AddrPort ap = FromSockaddr(ss, len);
  return AddrPort(ap.Addr().Unmap(), ap.Port());
}

}  // namespace

// ---------------------------------------------------------------------------

// Everything of one forwarder. The sockets, connections and queries in
// flight belong to the strand; the entries are read under `entriesMu`.
struct DNSForwarder::Core : std::enable_shared_from_this<Core> {
  // How one query's reply leaves (runs on the strand).
  using ReplyFn = std::function<void(msg::Message reply, bool failureReply)>;

  // One accepted query, shared by its peer's queue, its timer and the pool task. Whichever of them
  // ends it first sets `done`, and the others then leave it alone, so `send` is called once.
  struct Query {
    msg::Message reply;
    ReplyFn send;
    std::vector<ForwarderEntry> matches;
    netmap::ResID resID;
    std::string name;  // lower case, fully qualified
    std::string network;
    uint16_t qtype = 0;
    bool done = false;
    Timer timer;
  };

  // The lookups of one peer: running on the pool, and waiting for a thread.
  struct PeerLookups {
    size_t running = 0;
    std::deque<std::shared_ptr<Query>> waiting;
  };

  // One client connection. `in` holds bytes read but not yet served and `out` holds framed replies
  // not yet sent, both with the unfinished part at the front.
  struct TCPConn {
    Fd fd;
    PollWatch watch;
    std::vector<uint8_t> in;
    std::vector<uint8_t> out;
    IPAddr peer;
    bool readClosed = false;
    // True while process runs over `in`. A reply written during that time must not start process
    // again, because the bytes already served are still in the buffer.
    bool processing = false;
    // Queries handed to handle whose reply has not been produced yet; this limits reading and
    // keeps the idle timer from closing the connection.
    int pending = 0;
    Timer idle;
  };

  // A thread count of zero is raised to one, as startLookups would otherwise never start anything.
  Core(std::string address, uint32_t ttl, pktfilter::rules::Manager* fw, peerstatus::Status* rec, Options o)
      : listenAddress(std::move(address)),
        ttl(ttl),
        firewall(fw),
        recorder(rec),
        opts(std::move(o)),
        clock(opts.clock ? *opts.clock : SystemClock::Get()),
        poller(opts.poller ? *opts.poller : Poller::Shared()),
        lookups(opts.lookups ? *opts.lookups : lookupPool()),
        lookupThreads(opts.lookupThreads == 0 ? 1 : opts.lookupThreads) {
    if (!opts.resolve) opts.resolve = directnet::LookupNetIPBlocking;
  }

  ~Core() {
    for (auto& q : queries) q->timer.Stop();
    strand.Close();
  }

  const std::string listenAddress;
  const uint32_t ttl;
  pktfilter::rules::Manager* const firewall;
  peerstatus::Status* const recorder;
  Options opts;
  Clock& clock;
  Poller& poller;
  BlockingPool& lookups;
  const size_t lookupThreads;
  Strand strand;

  mutable std::shared_mutex entriesMu;
  std::vector<ForwarderEntry> entries;

  // Listen sets the addresses on the caller's thread and any thread may ask for them, so they have
  // a lock of their own.
  mutable std::mutex addrMu;
  std::optional<AddrPort> udpAddr, tcpAddr;

  // Strand only.
  Fd udp;
  PollWatch udpWatch;
  Fd tcp;
  PollWatch tcpWatch;
  std::map<TCPConn*, std::shared_ptr<TCPConn>> conns;
  std::set<std::shared_ptr<Query>> queries;
  // Lookups by peer; a peer without lookups has no entry.
  std::map<IPAddr, PeerLookups> peers;
  IPAddr lastServed;  // round-robin position among the peers
  // Lookups that occupy a pool thread, including those whose query has already timed out, since a
  // blocking lookup is not interrupted.
  size_t running = 0;
  size_t waiting = 0;
  // Set by Close on any thread; the strand's handlers check it first.
  std::atomic<bool> closed{false};

  std::atomic<uint64_t> lookupsRefused{0};
  std::atomic<uint64_t> tcpOverflows{0};
  std::atomic<size_t> tcpQueuedPeak{0};

  // --- matching -------------------------------------------------------------

  std::pair<std::vector<ForwarderEntry>, netmap::ResID> matching(const std::string& name) const {
    // Returns all matching entries, because each one's firewall set needs the addresses, but only
    // the resource ID of the most specific. For a.b.org the entry "*.org" scores 3, "*.b.org"
    // scores 5 and "a.b.org" scores SIZE_MAX; on equal scores the earlier entry stays.
    std::shared_lock l(entriesMu);
    std::vector<ForwarderEntry> out;
    netmap::ResID best;
    size_t bestScore = 0;
    bool any = false;
    for (const auto& e : entries) {
      size_t score = 0;
      if (e.Domain.starts_with("*.")) {
        // The base domain itself matches too, unlike a "*." pattern in the handler chain. The
        // check for a dot in front keeps whole labels: "notb.org" ends with "b.org" but has a 't'
        // before it, so "*.b.org" does not take it.
        const std::string_view base = std::string_view(e.Domain).substr(2);
        const bool hit = equalFold(name, base) ||
                         (name.size() > base.size() && name.ends_with(base) && name[name.size() - base.size() - 1] == '.');
        if (!hit) continue;
        score = base.size();
      } else {
        // A plain byte comparison: `name` arrives in lower case without a final dot, so an entry's
        // domain has to be stored that way to match.
        if (e.Domain != name) continue;
        score = SIZE_MAX;
      }
      out.push_back(e);
      if (!any || score > bestScore) {
        best = e.ResID;
        bestScore = score;
        any = true;
      }
    }
    return {std::move(out), best};
  }

  // --- queries --------------------------------------------------------------

  // One query from either transport. Returns false when it gets no reply.
  bool handle(std::span<const uint8_t> wire, const IPAddr& peer, ReplyFn send) {
    // `send` may run before this returns, for a refusal, an unsupported type or a full pool, so
    // the caller's state must be ready for the reply beforehand. When false is returned it is
    // never called.
    auto m = msg::Unpack(wire);
    if (!m) {
      logging::Trace("domain forwarder dropped a malformed query: {}", m.error());
      return false;
    }
    // Answering a message that is itself a response could set two servers replying to each other
    // without end.
    if (m->Hdr.Response || m->Question.empty()) return false;
    // The reply grows out of the query message, which keeps its ID, its flags and its EDNS data;
    // onUDP later reads the client's size limit from there.
    msg::Message reply = std::move(*m);
    reply.Hdr.Response = true;
    reply.Hdr.Rcode = msg::RcodeSuccess;
    reply.Question.resize(1);
    const msg::Question q = reply.Question[0];
    logging::Trace("domain forwarder query for {} (type {}, class {})", q.Name, q.Type, q.Class);

    std::string network;
    if (q.Type == msg::TypeA) {
      network = "ip4";
    } else if (q.Type == msg::TypeAAAA) {
      network = "ip6";
    } else {
      reply.Hdr.Rcode = msg::RcodeNotImplemented;
      send(std::move(reply), false);
      return true;
    }
    // Matching uses the name without its final dot, the lookup and the answer records use the one
    // with it.
    const std::string domain = lowerNoDot(q.Name);
    auto [matches, resID] = matching(domain);
    if (matches.empty()) {
      reply.Hdr.Rcode = msg::RcodeRefused;
      send(std::move(reply), false);
      return true;
    }

    auto query = std::make_shared<Query>();
    query->reply = std::move(reply);
    query->send = std::move(send);
    query->matches = std::move(matches);
    query->resID = std::move(resID);
    query->name = msg::Fqdn(msg::ToLower(q.Name));
    query->network = network;
    query->qtype = q.Type;
    // This creates the peer's entry if it has none, so from here each path must either queue the
    // query or call dropPeerIfIdle. Leftover empty entries would count as active peers and shrink
    // everyone's share.
    PeerLookups& pl = peers[peer];
    if (pl.waiting.size() >= kMaxWaitingPerPeer || waiting >= kMaxWaiting) {
      // Read before dropPeerIfIdle, which may erase the entry that `pl` refers to.
      const size_t ofPeer = pl.waiting.size();
      dropPeerIfIdle(peer);
      if (const uint64_t n = ++lookupsRefused; powerOfTwo(n))
        logging::Warn("domain forwarder refused {} lookups: too many waiting, {} from {}", n, ofPeer, peer.String());
      query->done = true;
      query->reply.Hdr.Rcode = msg::RcodeServerFailure;
      query->send(std::move(query->reply), true);
      return true;
    }
    queries.insert(query);
    std::weak_ptr<Core> weak = weak_from_this();
    // The limit runs from acceptance, so time spent in the queue counts. When it expires the
    // client gets SERVFAIL, while a lookup already on the pool runs on and keeps its thread.
    query->timer = clock.PostAfter(opts.lookupLimit, strand, [weak, query] {
      if (auto self = weak.lock())
        self->finish(query, Fail(Wrap(fmt::format("lookup {}", query->name), ErrDeadlineExceeded)));
    });
    pl.waiting.push_back(query);
    ++waiting;
    startLookups();
    return true;
  }

  // The share of the pool's threads one peer may hold: an equal part among
  // the peers that have lookups, and never every thread while the pool has
  // more than one, so a peer with slow names leaves room for the others.
  size_t share() const {
    // With eight threads, a single peer may hold 7, three peers 2 each, and twenty peers 1 each,
    // where the division gives 0 and is raised.
    const size_t active = std::max<size_t>(1, peers.size());
    size_t s = std::max<size_t>(1, lookupThreads / active);
    if (lookupThreads > 1) s = std::min(s, lookupThreads - 1);
    return s;
  }

  // Starts waiting lookups while threads are free, taking the peers in turn.
  void startLookups() {
    while (running < lookupThreads && waiting > 0) {
      // Computed anew for each start, because a peer dropped in the last round raises the share of
      // the rest.
      const size_t limit = share();
      // Begins with the peer after the one served last and wraps around: with A, B and C, and B
      // served last, the order is C, A, B. Searching by address works even if that peer's entry is
      // gone by now.
      auto it = peers.upper_bound(lastServed);
      bool started = false;
      for (size_t i = 0; i < peers.size(); ++i, ++it) {
        if (it == peers.end()) it = peers.begin();
        PeerLookups& pl = it->second;
        if (pl.waiting.empty() || pl.running >= limit) continue;
        auto q = std::move(pl.waiting.front());
        pl.waiting.pop_front();
        --waiting;
        lastServed = it->first;
        started = true;
        // finish does not search the queues, so a query that timed out stays in its queue,
        // counting as waiting, until its turn comes. It is then discarded here without using a
        // thread.
        if (q->done) {  // past its limit while it waited
          dropPeerIfIdle(it->first);
          break;
        }
        // Leave the inner loop afterwards: startLookup may erase peers or even start further
        // lookups, which makes `it` and `pl` unusable.
        startLookup(it->first, q);
        break;
      }
      // Peers that still wait have all reached their share; lookupEnded calls this again when a
      // thread comes free.
      if (!started) return;
    }
  }

  void startLookup(const IPAddr& peer, const std::shared_ptr<Query>& query) {
    std::weak_ptr<Core> weak = weak_from_this();
    // Counted before posting, because the failure path below goes through lookupEnded, which takes
    // both counts back.
    ++peers[peer].running;
    ++running;
    // The task holds the core weakly, as a lookup may outlast the forwarder, and carries its own
    // copy of the resolver, so the pool thread reads none of the core's strand-owned state.
    const bool posted = lookups.TryPost([weak, query, peer, resolve = opts.resolve] {
      auto r = resolve(query->network, query->name);
      if (auto self = weak.lock()) {
        self->strand.Post([weak, query, peer, r = std::move(r)]() mutable {
          auto s = weak.lock();
          if (!s) return;
          // Comes before finish and does not depend on it: the thread must be given back even if
          // the query timed out and finish returns at once.
          s->lookupEnded(peer);
          s->finish(query, std::move(r));
        });
      }
    });
    if (!posted) {
      // lookupEnded also calls startLookups, so while the pool stays full the waiting queries are
      // refused one after another instead of staying queued with nothing to wake them.
      lookupEnded(peer);
      finish(query, Fail(Wrap(fmt::format("lookup {}", query->name), ErrPoolFull)));
    }
  }

  void lookupEnded(const IPAddr& peer) {
    --running;
    // The entry can be missing: closeAll empties the map while lookups are still on the pool, and
    // their results arrive here later. Nothing is waiting then, so startLookups has no work.
    if (auto it = peers.find(peer); it != peers.end()) {
      --it->second.running;
      dropPeerIfIdle(peer);
    }
    startLookups();
  }

  void dropPeerIfIdle(const IPAddr& peer) {
    auto it = peers.find(peer);
    if (it != peers.end() && it->second.running == 0 && it->second.waiting.empty()) peers.erase(it);
  }

  void finish(const std::shared_ptr<Query>& q, Result<std::vector<IPAddr>> r) {
    // Reached from the timer, from a lookup result and from a full pool; the first one wins. After
    // Close nothing is sent.
    if (q->done || closed) return;
    q->done = true;
    q->timer.Stop();
    queries.erase(q);
    if (!r) {
      // Only a definite "no such host" becomes NXDOMAIN. Timeouts, a full pool and other errors
      // become SERVFAIL, so that a client does not take a passing failure for a name that does not
      // exist.
      q->reply.Hdr.Rcode =
          Is(r.error(), directnet::ErrNoSuchHost) ? msg::RcodeNameError : msg::RcodeServerFailure;
      logging::Warn("lookup domain={} failed: {}", q->name, r.error());
      q->send(std::move(q->reply), true);
      return;
    }
    // Runs before the reply is sent, so the client does not learn an address ahead of the firewall
    // update for it.
    recordAddrs(*r, q->resID, q->matches);
    // The record type follows the address, with mapped IPv4 reduced to its four bytes for an A
    // record. An empty result sends a successful reply without answers.
    for (const IPAddr& raw : *r) {
      const IPAddr ip = raw.Unmap();
      msg::RR rr;
      rr.Name = q->name;
      rr.Class = msg::ClassINET;
      rr.TTL = ttl;
      rr.Type = ip.Is4() ? msg::TypeA : msg::TypeAAAA;
      rr.Data.assign(ip.data(), ip.data() + ip.size());
      logging::Trace("forwarder answer domain={} -> {} ({})", q->name, ip.String(), ip.Is4() ? "v4" : "v6");
      q->reply.Answer.push_back(std::move(rr));
    }
    q->send(std::move(q->reply), false);
  }

  void recordAddrs(const std::vector<IPAddr>& addrs, const netmap::ResID& resID,
                   const std::vector<ForwarderEntry>& matches) {
    std::vector<Prefix> prefixes;
    for (const IPAddr& raw : addrs) {
      // Zone and IPv4 mapping are removed and the prefix covers one host: /32 for IPv4, /128 for
      // IPv6.
      const IPAddr ip = raw.Unmap().WithZone("");
      Prefix p(ip, ip.BitLen());
      prefixes.push_back(p);
      if (recorder) recorder->AddResolvedIPLookupEntry(p, resID);
    }
    if (!firewall) return;
    std::vector<Error> errs;
    for (const auto& e : matches) {
      // A set that fails does not hold up the others; failures are logged together and the client
      // still gets its answer.
      if (auto r = firewall->UpdateSet(e.Set, prefixes); !r)
        errs.push_back(Wrap(fmt::format("refresh firewall set for domain={}", e.Domain), r.error()));
    }
    if (!errs.empty()) {
      logging::Error("refresh firewall sets, {} of {} failed: {}", errs.size(), matches.size(),
                     *FormatErrorOrNil(errs));
    }
  }

  // --- UDP ------------------------------------------------------------------

  void onUDP() {
    if (closed) return;
    std::vector<uint8_t> buf(msg::kMaxMsgSize);
    for (size_t i = 0; i < kUDPPerWake; ++i) {
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      ssize_t n = ::recvfrom(udp.Get(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&ss), &len);
      if (n < 0) {
        if (errno == EINTR) continue;
        // Any other error ends the round, normally because the socket is empty. The watch is
        // rearmed below in either case.
        break;
      }
      std::weak_ptr<Core> weak = weak_from_this();
      // Lookups are counted by address without the port, and unmapped, so one client has a single
      // quota across ports and across UDP and TCP.
      const IPAddr from = FromSockaddr(ss, len).Addr().Unmap();
      handle(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)), from,
             [weak, ss, len](msg::Message reply, bool failure) {
               auto self = weak.lock();
               if (!self || self->closed) return;
               // Without EDNS in the query the reply is cut to the minimum message size, since the
               // client has not said it accepts more.
               const auto e = reply.GetEdns();
               auto r = msg::Truncate(reply, e ? e->UDPSize : msg::kMinMsgSize);
               Result<std::vector<uint8_t>> packed = r ? msg::Pack(reply) : Result<std::vector<uint8_t>>(Fail(r.error()));
               if (packed && ::sendto(self->udp.Get(), packed->data(), packed->size(), MSG_NOSIGNAL,
                                      reinterpret_cast<const sockaddr*>(&ss), len) < 0) {
                 packed = Fail(Error::FromErrno(errno, "write udp"));
               }
               if (!packed) {
                 logging::Error("{}: {}", failure ? "could not send the DNS failure reply" : "could not send the DNS reply",
                                packed.error());
               }
             });
    }
    udpWatch.Rearm();
  }

  // --- TCP ------------------------------------------------------------------

  void onAccept() {
    if (closed) return;
    while (true) {
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      Fd c(::accept4(tcp.Get(), reinterpret_cast<sockaddr*>(&ss), &len, SOCK_NONBLOCK | SOCK_CLOEXEC));
      if (!c) {
        if (errno == EINTR) continue;
        break;
      }
      if (conns.size() >= kMaxTCPConns) continue;  // closed at once
      auto conn = std::make_shared<TCPConn>();
      conn->fd = std::move(c);
      conn->peer = FromSockaddr(ss, len).Addr().Unmap();
      std::weak_ptr<Core> weak = weak_from_this();
      // The connection owns its watch, so a strong reference in the watch's handler would form a
      // cycle and keep the connection alive for good.
      std::weak_ptr<TCPConn> wc = conn;
      auto w = poller.Watch(conn->fd.Get(), strand, [weak, wc](uint32_t ev) {
        auto self = weak.lock();
        auto c = wc.lock();
        if (self && c) self->onConn(c, ev);
      });
      // Dropping the only reference to the connection closes its socket.
      if (!w) continue;
      conn->watch = std::move(*w);
      // Being in this map is what makes a connection open: later callbacks look it up here before
      // they touch it. The watch's handler runs on this same strand, so it cannot come before this
      // line.
      conns[conn.get()] = conn;
      armIdle(conn);
    }
    tcpWatch.Rearm();
  }

  // The idle time starts at accept and starts over whenever the connection is read.
  void armIdle(const std::shared_ptr<TCPConn>& c) {
    c->idle.Stop();
    std::weak_ptr<Core> weak = weak_from_this();
    std::weak_ptr<TCPConn> wc = c;
    c->idle = clock.PostAfter(kTCPIdle, strand, [weak, wc] {
      auto self = weak.lock();
      auto c = wc.lock();
      if (self && c && c->pending == 0) self->closeConn(c);
    });
  }

  // The caller's reference keeps the object valid after the erase, so functions that may end up
  // here return false or look in `conns` again before going on.
  void closeConn(const std::shared_ptr<TCPConn>& c) {
    c->watch.Cancel();
    c->idle.Stop();
    conns.erase(c.get());
  }

  void onConn(const std::shared_ptr<TCPConn>& c, uint32_t ev) {
    // An event may already have been queued on the strand when the connection was closed.
    if (closed || !conns.count(c.get())) return;
    if (ev & PollWatch::kWritable) {
      if (!flush(c)) return;
    }
    if (readable(*c)) {
      uint8_t buf[4096];
      // The cap of 65537 bytes is the two-byte length plus the largest message that length can
      // express, so a whole query always fits and the connection cannot stall on one too big for
      // the buffer.
      while (c->in.size() < kMaxTCPIn) {
        ssize_t n = ::read(c->fd.Get(), buf, std::min(sizeof buf, kMaxTCPIn - c->in.size()));
        if (n > 0) {
          c->in.insert(c->in.end(), buf, buf + n);
          continue;
        }
        // The peer may close its sending side and still wait for answers, so the connection stays
        // until rearm finds nothing pending and nothing left to send.
        if (n == 0) c->readClosed = true;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
          closeConn(c);
          return;
        }
        break;
      }
      armIdle(c);
    }
    if (!process(c)) return;
    rearm(c);
  }

  // Whether the connection is read further: not while it has as many
  // queries read ahead or waiting as it may.
  static bool readable(const TCPConn& c) {
    return !c.readClosed && c.in.size() < kMaxTCPIn && c.pending < kMaxTCPPending;
  }

  // Serves the whole queries read so far, up to the connection's share of
  // waiting queries. False when the connection was closed.
  bool process(const std::shared_ptr<TCPConn>& c) {
    c->processing = true;
    size_t off = 0;
    while (c->in.size() - off >= 2 && c->pending < kMaxTCPPending) {
      // Each message on TCP follows a two-byte length, high byte first: the bytes 1 and 44 mean
      // 300. If the rest has not arrived, the loop stops and the partial message stays in `in`.
      const size_t len = (size_t{c->in[off]} << 8) | c->in[off + 1];
      if (c->in.size() - off - 2 < len) break;
      std::weak_ptr<Core> weak = weak_from_this();
      std::weak_ptr<TCPConn> wc = c;
      // Raised before the call because handle may reply at once, and the reply function lowers it
      // again.
      ++c->pending;
      const bool replies = handle(std::span<const uint8_t>(c->in.data() + off + 2, len), c->peer,
                                  [weak, wc](msg::Message reply, bool failure) {
                                    auto self = weak.lock();
                                    auto conn = wc.lock();
                                    if (!self || !conn || self->closed) return;
                                    --conn->pending;
                                    self->writeTCP(conn, reply, failure);
                                  });
      // A dropped query never reaches the reply function, so its place is given back here.
      if (!replies) --c->pending;
      off += 2 + len;
      // A reply written during handle may have closed the connection, through a send error or a
      // full output queue.
      if (!conns.count(c.get())) return false;
    }
    // Served bytes are removed once at the end, so the offsets and the span given to handle stay
    // valid throughout the loop.
    c->in.erase(c->in.begin(), c->in.begin() + static_cast<ptrdiff_t>(off));
    c->processing = false;
    return true;
  }

  void writeTCP(const std::shared_ptr<TCPConn>& c, const msg::Message& reply, bool failure) {
    if (!conns.count(c.get())) return;
    auto packed = msg::Pack(reply);
    if (!packed) {
      logging::Error("{}: {}", failure ? "could not send the DNS failure reply" : "could not send the DNS reply",
                     packed.error());
      // Nothing goes out, but one query fewer is pending, so the connection may be read again.
      if (!c->processing) rearm(c);
      return;
    }
    // The 2 is the length in front of the reply. With nothing sent yet, three replies of the
    // largest size fit (196611 bytes), and a fourth would make 262148, over the limit of 262144.
    if (c->out.size() + 2 + packed->size() > kMaxTCPOut) {
      if (const uint64_t n = ++tcpOverflows; powerOfTwo(n))
        logging::Warn("domain forwarder closed {} TCP connections whose peer does not read its replies, last {}", n,
                      c->peer.String());
      closeConn(c);
      return;
    }
    c->out.push_back(static_cast<uint8_t>(packed->size() >> 8));
    c->out.push_back(static_cast<uint8_t>(packed->size()));
    c->out.insert(c->out.end(), packed->begin(), packed->end());
    size_t peak = tcpQueuedPeak.load();
    // Raises the peak without a lock; a failed exchange reloads `peak`, and the loop ends once the
    // stored value is at least as large. It is measured before flush, so a reply sent at once
    // counts too.
    while (c->out.size() > peak && !tcpQueuedPeak.compare_exchange_weak(peak, c->out.size())) {
    }
    // Inside process the running loop carries on with the next query, and its caller rearms the
    // watch.
    if (!flush(c) || c->processing) return;
    // A reply that came later frees the connection's share: serve what was
    // read ahead, and read on.
    if (!process(c)) return;
    rearm(c);
  }

  // Writes what it can; false when the connection was closed.
  bool flush(const std::shared_ptr<TCPConn>& c) {
    while (!c->out.empty()) {
      ssize_t n = ::send(c->fd.Get(), c->out.data(), c->out.size(), MSG_NOSIGNAL);
      if (n > 0) {
        c->out.erase(c->out.begin(), c->out.begin() + n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      // The socket's buffer is full: the rest stays in `out`, and rearm asks for a writable event
      // to continue.
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      logging::Error("could not send the DNS reply: {}", Error::FromErrno(errno, "write tcp"));
      closeConn(c);
      return false;
    }
    return true;
  }

  void rearm(const std::shared_ptr<TCPConn>& c) {
    if (!conns.count(c.get())) return;
    if (c->readClosed && c->pending == 0 && c->out.empty()) {
      closeConn(c);
      return;
    }
    uint32_t ev = 0;
    if (readable(*c)) ev |= PollWatch::kReadable;
    if (!c->out.empty()) ev |= PollWatch::kWritable;
    // With 16 queries pending and nothing to send, no event is wanted and the watch stays unarmed.
    // The next reply lowers pending to 15, and writeTCP calls this again.
    if (ev) c->watch.Rearm(ev);
  }

  // --- stop -----------------------------------------------------------------

  void closeAll() {
    // Watches are cancelled before their sockets close, since the kernel may give a closed
    // descriptor's number to a new file.
    udpWatch.Cancel();
    tcpWatch.Cancel();
    udp.Reset();
    tcp.Reset();
    for (auto& [_, c] : conns) {
      c->watch.Cancel();
      c->idle.Stop();
    }
    conns.clear();
    for (auto& q : queries) q->timer.Stop();
    queries.clear();
    peers.clear();
    // `running` is left alone: lookups still on the pool come back through lookupEnded, and each
    // lowers it by one.
    waiting = 0;
  }
};

// ---------------------------------------------------------------------------

DNSForwarder::DNSForwarder(std::shared_ptr<Core> core) : core_(std::move(core)) {}

std::shared_ptr<DNSForwarder> DNSForwarder::New(std::string listenAddress, uint32_t ttl,
                                                pktfilter::rules::Manager* firewall, peerstatus::Status* recorder,
                                                Options options) {
  logging::Debug("new domain forwarder, listen={} ttl={}", listenAddress, ttl);
  auto core = std::make_shared<Core>(std::move(listenAddress), ttl, firewall, recorder, std::move(options));
  return std::shared_ptr<DNSForwarder>(new DNSForwarder(std::move(core)));
}

// Close does its work once, so an earlier call by the owner does no harm.
DNSForwarder::~DNSForwarder() { (void)Close(Context::Background()); }

Result<void> DNSForwarder::Listen(const std::vector<ForwarderEntry>& entries) {
  Core& c = *core_;
  logging::Info("domain forwarder listening on {}", c.listenAddress);
  // The entries are in place before a socket opens, so the first query already finds its domain.
  UpdateDomains(entries);
  bool anyHost = false;
  auto at = parseListen(c.listenAddress, anyHost);
  if (!at) return Fail(at.error());
  std::weak_ptr<Core> weak = core_;
  // Keeps the first error. UDP and TCP are set up independently, so when one fails the other still
  // serves, although the caller is told of the failure.
  std::optional<Error> failure;
  // No handler runs before its socket is watched, so the sockets are set
  // here; from their first notification on they belong to the strand. Each
  // is watched with no events until its watch is stored, since the handler
  // rearms that watch.
  if (auto udp = bindSocket(*at, anyHost, SOCK_DGRAM); !udp) {
    failure = udp.error();
  } else {
    c.udp = std::move(*udp);
    {
      std::lock_guard l(c.addrMu);
      c.udpAddr = localAddr(c.udp.Get());
    }
    auto w = c.poller.Watch(
        c.udp.Get(), c.strand,
        [weak](uint32_t) {
          if (auto s = weak.lock()) s->onUDP();
        },
        0);
    if (!w) {
      failure = w.error();
    } else {
      c.udpWatch = std::move(*w);
      c.udpWatch.Rearm();
      logging::Info("forwarder is serving {} queries on {}", "UDP", c.listenAddress);
    }
  }
  if (auto tcp = bindSocket(*at, anyHost, SOCK_STREAM); !tcp) {
    if (!failure) failure = tcp.error();
  } else {
    c.tcp = std::move(*tcp);
    {
      std::lock_guard l(c.addrMu);
      c.tcpAddr = localAddr(c.tcp.Get());
    }
    auto w = c.poller.Watch(
        c.tcp.Get(), c.strand,
        [weak](uint32_t) {
          if (auto s = weak.lock()) s->onAccept();
        },
        0);
    if (!w) {
      if (!failure) failure = w.error();
    } else {
      c.tcpWatch = std::move(*w);
      c.tcpWatch.Rearm();
      logging::Info("forwarder is serving {} queries on {}", "TCP", c.listenAddress);
    }
  }
  if (failure) return Fail(*failure);
  return {};
}

void DNSForwarder::UpdateDomains(const std::vector<ForwarderEntry>& entries) {
  {
    std::unique_lock l(core_->entriesMu);
    // The list is replaced as a whole. Queries already accepted carry copies of their matches and
    // finish with the old entries.
    core_->entries = entries;
  }
  logging::Debug("domain forwarder now serves {} domains", entries.size());
}

Result<void> DNSForwarder::Close(const Context&) {
  // Nothing waits here: the strand closes the sockets after any handler
  // that still runs, and handlers that follow see the flag and do nothing.
  if (core_->closed.exchange(true)) return {};
  // The task holds the core weakly: a forwarder dropped before it runs
  // closes everything in the core's destructor, and no task keeps the core
  // (and through its strand, itself) alive.
  core_->strand.Post([weak = std::weak_ptr<Core>(core_)] {
    if (auto core = weak.lock()) core->closeAll();
  });
  return {};
}

DNSForwarder::Stats DNSForwarder::Counters() const {
  // Three separate reads, so the values may come from slightly different moments.
  return {core_->lookupsRefused.load(), core_->tcpOverflows.load(), core_->tcpQueuedPeak.load()};
}

// Empty until Listen has bound the UDP socket; Close does not clear it.
std::optional<AddrPort> DNSForwarder::UDPAddr() const {
  std::lock_guard l(core_->addrMu);
  return core_->udpAddr;
}

std::optional<AddrPort> DNSForwarder::TCPAddr() const {
  std::lock_guard l(core_->addrMu);
  return core_->tcpAddr;
}

// ---------------------------------------------------------------------------

Manager::Manager(pktfilter::rules::Manager* firewall, peerstatus::Status* recorder, std::string listenAddress,
                 Options options)
    : firewall_(firewall), recorder_(recorder), options_(std::move(options)), listenAddress_(std::move(listenAddress)) {}

// Lets go of the forwarder, but the firewall rules are removed only by Stop.
Manager::~Manager() = default;

Result<void> Manager::allowDNSFirewall() {
  bool anyHost = false;
  auto at = parseListen(listenAddress_, anyHost);
  if (!at) return Fail(at.error());
  auto port = filterrules::NewPort({at->Port()});
  if (!port) return Fail(port.error());
  const std::pair<filterrules::Protocol, std::vector<pktfilter::rules::RulePtr>*> kinds[] = {
      {filterrules::Protocol(filterrules::ProtocolUDP), &fwRules_}, {filterrules::Protocol(filterrules::ProtocolTCP), &tcpRules_}};
  for (const auto& [proto, into] : kinds) {
    auto rules = firewall_->AddPeerFiltering("", IPAddr::V4(0, 0, 0, 0), proto, std::nullopt, *port,
                                             filterrules::Action::Accept, "");
    if (!rules) {
      logging::Error("open firewall for the domain forwarder: {}", rules.error());
      return Fail(rules.error());
    }
    // The rules are kept because dropDNSFirewall later deletes exactly these.
    into->insert(into->end(), rules->begin(), rules->end());
  }
  return {};
}

std::vector<Error> Manager::dropDNSFirewall() {
  std::vector<Error> errs;
  for (auto* list : {&fwRules_, &tcpRules_}) {
    for (const auto& r : *list) {
      // A rule that cannot be deleted is reported and the rest are still tried. The list is
      // emptied either way, so a second call does not try it again.
      if (auto d = firewall_->DeletePeerRule(r); !d)
        errs.push_back(Error(fmt::format("close firewall for the domain forwarder: {}", d.error())));
    }
    list->clear();
  }
  return errs;
}

Result<void> Manager::Start(const std::vector<ForwarderEntry>& entries) {
  logging::Info("bringing up the domain forwarder");
  // A second Start changes nothing, not even the entries; those go through UpdateDomains.
  if (forwarder_) return {};
  if (firewall_) {
    if (auto r = allowDNSFirewall(); !r) return r;
  }
  forwarder_ = DNSForwarder::New(listenAddress_, kTTL, firewall_, recorder_, options_);
  // A listen error, such as a port already in use, is logged but does not fail Start. The
  // forwarder is kept, so whichever transport did open goes on serving and a later Stop still
  // removes the rules.
  if (auto r = forwarder_->Listen(entries); !r) logging::Error("domain forwarder stopped: {}", r.error());
  return {};
}

Result<void> Manager::Stop(const Context& ctx) {
  if (!forwarder_) return {};
  std::vector<Error> errs;
  // Errors are gathered instead of returned at once, so the forwarder is closed and released even
  // when a rule could not be deleted, and Start can run again.
  if (firewall_) errs = dropDNSFirewall();
  if (auto r = forwarder_->Close(ctx); !r) errs.push_back(r.error());
  forwarder_.reset();
  if (auto e = FormatErrorOrNil(errs)) return Fail(*e);
  return {};
}

void Manager::UpdateDomains(const std::vector<ForwarderEntry>& entries) {
  // Without a running forwarder the entries are not remembered; Start takes its own list.
  if (forwarder_) forwarder_->UpdateDomains(entries);
}

}  // namespace vl::dns::forwarder
