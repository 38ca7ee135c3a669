// Exchanges over sockets kept open per name server.
//
//   UDP:  caller: id drawn, query registered, send ──▶ (socket's strand) recv ──▶ id + question match ──▶ done
//   TCP:  caller: registered, length+query appended and written ──▶ (strand) frames read ──▶ id match ──▶ done
//
// The caller's thread sends; the socket's strand runs on the process
// poller's own loop, so the thread that sees a reply arrive also reads it,
// matches it and completes its exchange, with no hand-off between. An
// exchange ends once: by its reply, by its context, by the pool's own limit
// (one sweep timer per socket, not one per exchange), or by its socket's
// failure. Whoever takes it out of its socket's table completes it.
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <unordered_map>

#include <fmt/format.h>

#include "agent/dns/upstream/upstream.h"
#include "platform/core/byteorder.h"
#include "platform/core/fd.h"
#include "platform/core/hex.h"
#include "platform/core/netaddr.h"
#include "platform/core/poller.h"
#include "platform/core/text.h"
#include "platform/logging/logging.h"

namespace vl::dns::upstream {

namespace {

constexpr Duration kDefaultTimeout = std::chrono::seconds(2);
// The largest datagram a UDP socket reads; longer ones are reported cut.
constexpr size_t kMaxDatagram = 65535;
// Exchanges one socket holds at most: half its ids, so a free one is found at once.
constexpr size_t kMaxPendingPerSocket = 32768;

bool sameQuestion(const msg::Message& query, const msg::Message& reply) {
  // Some servers leave the question out of an error reply.
  if (reply.Question.empty()) return reply.Hdr.Rcode != msg::RcodeSuccess;
  if (query.Question.size() != reply.Question.size()) return false;
  for (size_t i = 0; i < query.Question.size(); ++i) {
    const auto& a = query.Question[i];
    const auto& b = reply.Question[i];
    if (a.Type != b.Type || a.Class != b.Class || !msg::EqualNames(a.Name, b.Name)) return false;
  }
  return true;
}

}  // namespace

// One exchange waiting for its reply.
struct ExchangePool::Pending {
  msg::Message query;  // with the caller's id
  uint16_t wireId = 0;
  size_t udpSize = 0;
  MonoTime start{};
  std::optional<MonoTime> deadline;  // the pool's own limit; none when the context has a deadline
  Context ctx = Context::Background();
  ExchangeDone done;
  DoneRegistration ended;
  std::vector<uint8_t> frame;  // TCP: length and query, kept for one retry
  bool retried = false;
};

// One socket to one server: a UDP socket of the server's set, or its TCP
// connection. Its table of pending exchanges is guarded by `mu`; reads,
// the sweep and the watch run on `strand`.
struct ExchangePool::Conn : std::enable_shared_from_this<ExchangePool::Conn> {
  Conn(ExchangePool& p, std::string s, bool t)
      : pool(p), server(std::move(s)), tcp(t), strand(Poller::Shared().Loop()) {}

  ExchangePool& pool;
  const std::string server;
  const bool tcp;
  Strand strand;  // on the poller's loop
  Fd fd;
  PollWatch watch;

  std::mutex mu;
  std::unordered_map<uint16_t, std::shared_ptr<Pending>> pending;
  std::atomic<size_t> waiting{0};  // pending.size(), read without `mu` to pick a socket
  std::atomic<bool> closed{false};  // set under `mu`
  bool connected = false;  // TCP
  size_t answered = 0;
  Timer sweep;
  std::optional<MonoTime> sweepAt;
  std::vector<uint8_t> out;  // TCP bytes not yet written
  std::vector<uint8_t> in;   // TCP bytes read, not yet a whole frame
  std::vector<uint8_t> buf;  // UDP receive buffer

  std::string netName() const { return tcp ? "tcp" : "udp"; }
};

ExchangePool::ExchangePool(Clock& clock, PoolLimits limits) : clock_(clock), limits_(limits) {}

ExchangePool::~ExchangePool() {
  std::vector<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard l(mu_);
    for (auto& [_, s] : servers_) {
      conns.insert(conns.end(), s.udp.begin(), s.udp.end());
      if (s.tcp) conns.push_back(s.tcp);
    }
    servers_.clear();
  }
  for (auto& c : conns) {
    c->strand.Close();
    fail(c, ErrCanceled, false);
  }
}

ExchangePool& ExchangePool::Shared() {
  static ExchangePool* pool = new ExchangePool(SystemClock::Get());  // used until exit, by detached work too
  return *pool;
}

ExchangePool::Stats ExchangePool::ServerStats(const std::string& server) const {
  std::lock_guard l(mu_);
  Stats s;
  auto it = servers_.find(server);
  if (it == servers_.end()) return s;
  s.udpSockets = it->second.udp.size();
  s.tcpConnections = it->second.tcp ? 1 : 0;
  s.tcpOpened = it->second.tcpOpened;
  return s;
}

size_t ExchangePool::InFlight() const { return inFlight_.load(); }

Result<std::shared_ptr<ExchangePool::Conn>> ExchangePool::open(const std::string& server, bool tcp) {
  auto ap = AddrPort::Parse(server);
  if (!ap) return Fail(Wrap(fmt::format("name server address {}", Quote(server)), ap.error()));
  sockaddr_storage ss{};
  const socklen_t len = ToSockaddr(*ap, ss);
  if (len == 0) return Fail(Error(fmt::format("name server address {} cannot be used", Quote(server))));
  auto c = std::make_shared<Conn>(*this, server, tcp);
  const std::string net = c->netName();
  c->fd.Reset(::socket(ss.ss_family, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!c->fd) return Fail(Error::FromErrno(errno, "dial " + net));
  if (::connect(c->fd.Get(), reinterpret_cast<sockaddr*>(&ss), len) != 0 && errno != EINPROGRESS) {
    return Fail(Error::FromErrno(errno, fmt::format("dial {} {}", net, server)));
  }
  if (!tcp) c->buf.resize(kMaxDatagram);
  std::weak_ptr<Conn> weak = c;
  // Under the lock that the handler takes before it touches the watch: the
  // socket may be ready before the watch is stored.
  std::lock_guard l(c->mu);
  auto w = Poller::Shared().Watch(
      c->fd.Get(), c->strand,
      [this, weak](uint32_t) {
        if (auto self = weak.lock()) onReady(self);
      },
      tcp ? PollWatch::kWritable : PollWatch::kReadable);
  if (!w) return Fail(w.error());
  c->watch = std::move(*w);
  return c;
}

Result<std::shared_ptr<ExchangePool::Conn>> ExchangePool::pick(const std::string& server, bool tcp) {
  std::lock_guard l(mu_);
  auto it = servers_.find(server);
  if (it == servers_.end()) {
    if (servers_.size() >= limits_.maxServers) {
      // Room for a new server: forget those with nothing waiting.
      for (auto i = servers_.begin(); i != servers_.end();) i = dropIdle(i->second) ? servers_.erase(i) : std::next(i);
    }
    it = servers_.emplace(server, ServerConns{}).first;
  }
  ServerConns& s = it->second;
  std::erase_if(s.udp, [](const auto& c) { return c->closed.load(); });
  if (s.tcp && s.tcp->closed.load()) s.tcp.reset();
  if (tcp) {
    if (!s.tcp) {
      auto c = open(server, true);
      if (!c) return c;
      s.tcp = std::move(*c);
      ++s.tcpOpened;
    }
    return s.tcp;
  }
  std::shared_ptr<Conn> best;
  for (auto& c : s.udp) {
    if (!best || c->waiting.load() < best->waiting.load()) best = c;
  }
  if (!best || (best->waiting.load() >= limits_.queriesPerSocket && s.udp.size() < limits_.udpSocketsPerServer)) {
    auto c = open(server, false);
    if (!c) {
      if (best) return best;
      return c;
    }
    s.udp.push_back(*c);
    best = std::move(*c);
  }
  return best;
}

bool ExchangePool::dropIdle(ServerConns& s) {
  std::vector<std::shared_ptr<Conn>> all = s.udp;
  if (s.tcp) all.push_back(s.tcp);
  bool busy = false;
  for (auto& c : all) {
    std::lock_guard l(c->mu);
    if (!c->pending.empty()) {
      busy = true;
      continue;
    }
    // A sender that picked it already finds it closed and picks again.
    c->closed = true;
    // On the strand, so the watch is cancelled while no handler of it runs.
    c->strand.Post([c] {
      c->watch.Cancel();
      c->sweep.Stop();
      c->fd.Reset();
    });
  }
  return !busy;
}

void ExchangePool::forget(const std::shared_ptr<Conn>& c) {
  std::lock_guard l(mu_);
  auto it = servers_.find(c->server);
  if (it == servers_.end()) return;
  if (c->tcp) {
    if (it->second.tcp == c) it->second.tcp.reset();
  } else {
    std::erase(it->second.udp, c);
  }
}

void ExchangePool::Exchange(const Context& ctx, const ClientSettings& settings, const msg::Message& query,
                            const std::string& server, ExchangeDone done) {
  if (inFlight_.fetch_add(1, std::memory_order_relaxed) >= limits_.maxInFlight) {
    inFlight_.fetch_sub(1, std::memory_order_relaxed);
    done(ExchangeResult{std::nullopt, Duration{0}, ErrTooManyExchanges});
    return;
  }
  auto p = std::make_shared<Pending>();
  p->query = query;
  p->start = clock_.Now();
  p->ctx = ctx;
  p->done = std::move(done);
  p->udpSize = std::max<size_t>(settings.UDPSize, msg::kMinMsgSize);
  if (!ctx.Deadline()) p->deadline = p->start + (settings.Timeout > Duration{0} ? settings.Timeout : kDefaultTimeout);
  const bool tcp = settings.Net == "tcp";
  auto c = pick(server, tcp);
  if (!c) return complete(p, c.error());
  send(*c, p);
}

void ExchangePool::send(const std::shared_ptr<Conn>& c, const std::shared_ptr<Pending>& p) {
  auto wire = msg::Pack(p->query);
  if (!wire) return complete(p, wire.error());
  // Registered before the exchange is in the table, so whoever completes it
  // finds its registration set.
  std::weak_ptr<Conn> wc = c;
  std::weak_ptr<Pending> wp = p;
  p->ended = p->ctx.OnDone([this, wc, wp] {
    if (auto conn = wc.lock()) {
      conn->strand.Post([this, conn, wp] {
        if (auto pend = wp.lock(); pend && take(conn, pend)) complete(pend, *pend->ctx.Err());
      });
    }
  });
  enum { Registered, Closed, Full } state = Registered;
  {
    std::lock_guard l(c->mu);
    if (c->closed) {
      state = Closed;
    } else if (c->pending.size() >= kMaxPendingPerSocket) {
      state = Full;
    } else {
      // From the buffered secret source: no system call per query.
      uint16_t id;
      do {
        uint8_t b[2];
        CryptoRand::FillBuffered(b);
        id = LoadBE16(b);
      } while (c->pending.contains(id));
      p->wireId = id;
      StoreBE16(wire->data(), id);
      c->pending.emplace(id, p);
      c->waiting.store(c->pending.size());
      if (p->deadline) armSweep(c, *p->deadline);
      if (c->tcp) {
        p->frame.resize(2);
        StoreBE16(p->frame.data(), static_cast<uint16_t>(wire->size()));
        p->frame.insert(p->frame.end(), wire->begin(), wire->end());
        const bool idle = c->out.empty();
        c->out.insert(c->out.end(), p->frame.begin(), p->frame.end());
        if (c->connected && idle) (void)flushLocked(c);  // a failure shows on the strand's next read
      }
    }
  }
  if (state == Full) return complete(p, ErrTooManyExchanges);
  if (state == Closed) {
    // The socket was closed meanwhile: another one.
    p->ended.Release();
    auto again = pick(c->server, c->tcp);
    if (!again) return complete(p, again.error());
    return send(*again, p);
  }
  if (p->ctx.Done()) {
    // Ended before it was in the table: its callback found nothing to take.
    if (take(c, p)) complete(p, *p->ctx.Err());
    return;
  }
  if (c->tcp) return;
  if (::send(c->fd.Get(), wire->data(), wire->size(), MSG_NOSIGNAL) < 0) {
    const Error err = Error::FromErrno(errno, fmt::format("write udp {}", c->server));
    if (take(c, p)) complete(p, err);
  }
}

bool ExchangePool::take(const std::shared_ptr<Conn>& c, const std::shared_ptr<Pending>& p) {
  std::lock_guard l(c->mu);
  auto it = c->pending.find(p->wireId);
  if (it == c->pending.end() || it->second != p) return false;
  c->pending.erase(it);
  c->waiting.store(c->pending.size());
  return true;
}

void ExchangePool::complete(const std::shared_ptr<Pending>& p, std::variant<msg::Message, Error> outcome) {
  p->ended.Release();
  ExchangeResult r;
  r.rtt = clock_.Now() - p->start;
  if (auto* m = std::get_if<msg::Message>(&outcome)) {
    r.reply = std::move(*m);
    r.reply->Hdr.Id = p->query.Hdr.Id;
  } else {
    r.err = std::get<Error>(std::move(outcome));
  }
  inFlight_.fetch_sub(1, std::memory_order_relaxed);
  auto done = std::move(p->done);
  done(std::move(r));
}

void ExchangePool::armSweep(const std::shared_ptr<Conn>& c, MonoTime at) {
  if (c->sweepAt && *c->sweepAt <= at) return;
  c->sweepAt = at;
  std::weak_ptr<Conn> weak = c;
  c->sweep = clock_.PostAfter(at - clock_.Now(), c->strand, [this, weak] {
    if (auto conn = weak.lock()) sweep(conn);
  });
}

void ExchangePool::sweep(const std::shared_ptr<Conn>& c) {
  const MonoTime now = clock_.Now();
  std::vector<std::shared_ptr<Pending>> expired;
  {
    std::lock_guard l(c->mu);
    c->sweepAt.reset();
    std::optional<MonoTime> next;
    for (auto it = c->pending.begin(); it != c->pending.end();) {
      const auto& d = it->second->deadline;
      if (d && *d <= now) {
        expired.push_back(std::move(it->second));
        it = c->pending.erase(it);
        continue;
      }
      if (d && (!next || *d < *next)) next = d;
      ++it;
    }
    c->waiting.store(c->pending.size());
    if (next) armSweep(c, *next);
  }
  for (auto& p : expired) {
    // Our own limit: a transport time-out.
    complete(p, Error::Wrapping(fmt::format("read {} {}: i/o timeout", c->netName(), c->server), ErrTimeout));
  }
}

void ExchangePool::fail(const std::shared_ptr<Conn>& c, const Error& err, bool retry) {
  std::vector<std::shared_ptr<Pending>> all;
  {
    std::lock_guard l(c->mu);
    c->closed = true;
    for (auto& [_, p] : c->pending) all.push_back(std::move(p));
    c->pending.clear();
    c->waiting.store(0);
    c->out.clear();
  }
  for (auto& p : all) {
    if (retry && !p->retried) {
      // The server closed a connection it had served before: the query was
      // likely never read. Once more on a new connection.
      p->retried = true;
      p->ended.Release();
      p->frame.clear();
      auto again = pick(c->server, true);
      if (again) {
        send(*again, p);
        continue;
      }
    }
    complete(p, err);
  }
}

void ExchangePool::onReady(const std::shared_ptr<Conn>& c) {
  if (!c->fd) return;
  if (!c->tcp) return readUdp(c);
  std::optional<Error> err;
  {
    std::lock_guard l(c->mu);
    if (!c->connected) {
      int e = 0;
      socklen_t len = sizeof(e);
      if (::getsockopt(c->fd.Get(), SOL_SOCKET, SO_ERROR, &e, &len) != 0) e = errno;
      if (e != 0) {
        err = Error::FromErrno(e, fmt::format("dial tcp {}", c->server));
      } else {
        c->connected = true;
      }
    }
    if (!err) {
      if (auto r = flushLocked(c); !r) err = r.error();
    }
  }
  if (err) return closeTcp(c, *err, false);
  readTcp(c);
}

void ExchangePool::closeTcp(const std::shared_ptr<Conn>& c, const Error& err, bool retry) {
  forget(c);
  {
    // A sender re-arms the watch and the sweep under `mu` until it finds the
    // connection closed.
    std::lock_guard l(c->mu);
    c->closed = true;
    c->watch.Cancel();
    c->sweep.Stop();
  }
  fail(c, err, retry);
  c->fd.Reset();
}

Result<void> ExchangePool::flushLocked(const std::shared_ptr<Conn>& c) {
  size_t off = 0;
  while (off < c->out.size()) {
    const ssize_t n = ::send(c->fd.Get(), c->out.data() + off, c->out.size() - off, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno(errno, fmt::format("write tcp {}", c->server)));
    }
    off += static_cast<size_t>(n);
  }
  c->out.erase(c->out.begin(), c->out.begin() + static_cast<ptrdiff_t>(off));
  c->watch.Rearm(PollWatch::kReadable | (c->out.empty() ? 0u : static_cast<uint32_t>(PollWatch::kWritable)));
  return {};
}

void ExchangePool::readUdp(const std::shared_ptr<Conn>& c) {
  for (;;) {
    const ssize_t n = ::recv(c->fd.Get(), c->buf.data(), c->buf.size(), MSG_TRUNC);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        std::lock_guard l(c->mu);
        return c->watch.Rearm(PollWatch::kReadable);
      }
      if (errno == EINTR) continue;
      // An error the network reported for the socket (refused, unreachable):
      // it is the server's, so every exchange waiting on it gets it.
      const Error err = Error::FromErrno(errno, fmt::format("read udp {}", c->server));
      std::vector<std::shared_ptr<Pending>> all;
      {
        std::lock_guard l(c->mu);
        for (auto& [_, p] : c->pending) all.push_back(std::move(p));
        c->pending.clear();
        c->waiting.store(0);
      }
      for (auto& p : all) complete(p, err);
      continue;
    }
    if (n < 2) continue;
    const uint16_t id = LoadBE16(c->buf.data());
    std::shared_ptr<Pending> p;
    {
      std::lock_guard l(c->mu);
      auto it = c->pending.find(id);
      if (it != c->pending.end()) p = it->second;
    }
    // Not the reply to an exchange waiting here (late, or not from the server): ignored.
    if (!p) continue;
    if (static_cast<size_t>(n) > p->udpSize) {
      if (take(c, p)) {
        complete(p, Error::Wrapping(fmt::format("reply of {} bytes overflows the {}-byte buffer", n, p->udpSize),
                                    msg::ErrMessage));
      }
      continue;
    }
    auto m = msg::Unpack(std::span<const uint8_t>(c->buf.data(), static_cast<size_t>(n)));
    if (m && !sameQuestion(p->query, *m)) continue;  // an answer to another question: ignored
    if (take(c, p)) {
      if (!m) {
        complete(p, m.error());
      } else {
        complete(p, std::move(*m));
      }
    }
  }
}

void ExchangePool::readTcp(const std::shared_ptr<Conn>& c) {
  std::array<uint8_t, 16384> chunk;
  std::optional<Error> err;
  bool eof = false;
  for (;;) {
    const ssize_t n = ::recv(c->fd.Get(), chunk.data(), chunk.size(), 0);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      if (errno == EINTR) continue;
      err = Error::FromErrno(errno, fmt::format("read tcp {}", c->server));
      break;
    }
    if (n == 0) {
      eof = true;
      break;
    }
    c->in.insert(c->in.end(), chunk.begin(), chunk.begin() + n);
  }
  size_t off = 0;
  while (!err && c->in.size() - off >= 2) {
    const size_t len = LoadBE16(c->in.data() + off);
    if (c->in.size() - off - 2 < len) break;
    std::span<const uint8_t> frame(c->in.data() + off + 2, len);
    off += 2 + len;
    if (len < msg::kHeaderSize) {
      err = Error::Wrapping(fmt::format("reply of {} bytes", len), msg::ErrMessage);
      break;
    }
    const uint16_t id = LoadBE16(frame.data());
    std::shared_ptr<Pending> p;
    {
      std::lock_guard l(c->mu);
      auto it = c->pending.find(id);
      if (it != c->pending.end()) p = it->second;
    }
    if (!p) continue;  // late: its exchange has ended
    auto m = msg::Unpack(frame);
    if (m && !sameQuestion(p->query, *m)) continue;
    if (take(c, p)) {
      {
        std::lock_guard l(c->mu);
        ++c->answered;
      }
      if (!m) {
        complete(p, m.error());
      } else {
        complete(p, std::move(*m));
      }
    }
  }
  c->in.erase(c->in.begin(), c->in.begin() + static_cast<ptrdiff_t>(off));
  if (!err && !eof) {
    std::lock_guard l(c->mu);
    if (!c->closed) {
      c->watch.Rearm(PollWatch::kReadable | (c->out.empty() ? 0u : static_cast<uint32_t>(PollWatch::kWritable)));
      return;
    }
  }
  // The connection is over: the next exchange opens another.
  bool reused;
  {
    std::lock_guard l(c->mu);
    reused = c->answered > 0;
  }
  closeTcp(c, err ? *err : Error(fmt::format("read tcp {}: unexpected EOF", c->server)), reused && !err);
}

void ExchangePool::ExchangeWithFallback(const Context& ctx, ClientSettings settings, const msg::Message& query,
                                        const std::string& server, ExchangeDone done) {
  settings.UDPSize = kFallbackUDPSize;
  auto udpDone = [this, ctx, settings, query, server, done = std::move(done)](ExchangeResult r) mutable {
    if (r.err && !Is(*r.err, msg::ErrMessage)) {
      r.err = Wrap("udp exchange", *r.err);
      return done(std::move(r));
    }
    if (!r.err && (!r.reply || !r.reply->Hdr.Truncated)) return done(std::move(r));
    const auto& q = query.Question.front();
    logging::Trace("UDP reply for {} (type {}, class {}) was cut short ({}), asking again over TCP", q.Name, q.Type,
                   q.Class, r.err ? r.err->Message() : std::string("<nil>"));
    settings.Net = "tcp";
    Exchange(ctx, settings, query, server, [done = std::move(done)](ExchangeResult t) {
      if (t.err) t.err = Wrap("tcp exchange", *t.err);
      done(std::move(t));
    });
  };
  Exchange(ctx, settings, query, server, std::move(udpDone));
}

std::string GenerateRequestID() {
  std::array<uint8_t, 4> b;
  CryptoRand::Fill(std::span<uint8_t>(b));
  return HexEncode(b);
}

bool IsTimeout(const Error& err) { return Is(err, ErrTimeout) || Is(err, std::errc::timed_out); }

void DefaultExchangeClient::Exchange(const Context& ctx, const msg::Message& query, const std::string& server,
                                     Duration timeout, ExchangeDone done) {
  ClientSettings settings;
  settings.Timeout = timeout;
  pool_.ExchangeWithFallback(ctx, settings, query, server, std::move(done));
}

}  // namespace vl::dns::upstream
