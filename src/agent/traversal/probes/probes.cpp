#include "agent/traversal/probes/probes.h"

#include <fmt/format.h>

#include <future>
#include <mutex>
#include <thread>

#include "agent/traversal/ifdiscovery/ifdiscovery.h"
#include "ice/stun/stun.h"
#include "ice/turn/turn.h"
#include "platform/core/executor.h"
#include "platform/core/thread.h"
#include "platform/directnet/directnet.h"
#include "platform/logging/logging.h"
#include "platform/tlsconf/tlsconf.h"

namespace vl::traversal::probes {
namespace {

using namespace std::chrono_literals;
using ice::stun::Builder;
using ice::stun::Class;
using ice::stun::Method;

constexpr Duration kFirstRetransmit = 500ms;
// How long a TURN probe that gave up still waits for the server's answer to
// its allocation, so that one granted late is given back rather than left to
// expire on the server.
constexpr Duration kLateAllocationWait = 5s;

// One message off a TCP stream: a STUN message or padded ChannelData.
std::optional<size_t> frameLength(std::span<const uint8_t> b) {
  if (b.size() < 4) return std::nullopt;
  const size_t length = static_cast<size_t>(b[2] << 8 | b[3]);
  const size_t n = (b[0] & 0xC0) == 0 ? ice::stun::HEADER_SIZE + length : 4 + ((length + 3) & ~size_t{3});
  if (b.size() < n) return std::nullopt;
  return n;
}

// What the set-up found: the server's address and a socket to it.
struct Setup {
  AddrPort server;
  std::shared_ptr<ice::PacketSocket> sock;
};

// The server's address (an IPv4 one when it has both). Blocks for a name's
// lookup (bounded by `ctx`); an address needs none.
Result<AddrPort> serverAddr(const Context& ctx, const ice::URL& uri) {
  auto ips = directnet::LookupIP(ctx, uri.host);
  if (!ips || ips->empty()) return Fail(Wrap("dial", ips ? Error("no address for " + uri.host) : ips.error()));
  auto v4 = std::find_if(ips->begin(), ips->end(), [](const IPAddr& ip) { return ip.Unmap().Is4(); });
  return AddrPort((v4 != ips->end() ? *v4 : ips->front()).Unmap(), uri.port);
}

// A UDP socket of our own for a server over UDP.
Result<Setup> udpSetup(const ice::URL& uri, const AddrPort& server) {
  if (uri.IsSecure()) return Fail("conn: unknown proto: dtls");
  auto u = directnet::ListenUDP(server.Addr().Is4() ? "udp4" : "udp6", std::nullopt);
  if (!u) return Fail(Wrap("listen", u.error()));
  return Setup{server, ifdiscovery::AdaptPacketSocket(std::move(*u))};
}

// One probe of one server on a strand of its own:
//
//   start ─ lookup (BlockingPool job, or none for a server given by address)
//         ─▶ strand ─ stream dial (async, no thread held) ─▶ strand: socket
//            started, request sent
//   socket reads, timer (PostAfter), context end ─▶ strand ─▶ finish: `done`
//
// The session keeps itself alive (`self`) until it is over; every callback
// holds it weakly. Subclasses speak the protocol: opened, received, timeout.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Context ctx, ice::URL uri, ProbeDone done) : ctx_(std::move(ctx)), uri_(std::move(uri)), done_(std::move(done)) {}
  virtual ~Session() { strand_.Close(); }

  void Start() {
    self_ = shared_from_this();
    if (IPAddr::Parse(uri_.host)) {
      // No name to look up: straight to the strand.
      strand_.Post([w = weak()] {
        if (auto s = w.lock()) s->resolved(serverAddr(s->ctx_, s->uri_));
      });
    } else {
      auto job = [w = weak(), ctx = ctx_, uri = uri_] {
        auto r = serverAddr(ctx, uri);
        auto s = w.lock();
        if (!s) return;
        s->strand_.Post([w, r = std::move(r)]() mutable {
          if (auto s = w.lock()) s->resolved(std::move(r));
        });
      };
      if (!BlockingPool::Shared().TryPost(std::move(job))) {
        strand_.Post([w = weak()] {
          if (auto s = w.lock()) s->finish(Fail(Wrap("dial", ErrPoolFull)));
        });
        return;
      }
    }
    // Registered last: it may run at once.
    DoneRegistration reg = ctx_.OnDone([w = weak()] {
      auto s = w.lock();
      if (!s) return;
      s->strand_.Post([w] {
        if (auto s = w.lock()) s->ended();
      });
    });
    strand_.Post([w = weak(), reg = std::make_shared<DoneRegistration>(std::move(reg))]() mutable {
      if (auto s = w.lock(); s && !s->over_) s->reg_ = std::move(*reg);
    });
  }

 protected:
  std::weak_ptr<Session> weak() { return weak_from_this(); }
  // On the strand, with the server's address: a UDP socket at once, or a
  // stream (TCP, or TLS for "turns:") whose connect holds no thread while the
  // server answers. The dial's outcome comes on the pool and goes on to the
  // strand, so it never posts to a session that is gone.
  void resolved(Result<AddrPort> r) {
    if (over_) return;
    if (!r) return finish(Fail(r.error()));
    const AddrPort server = *r;
    if (uri_.proto != ice::ProtoType::TCP) return opened(udpSetup(uri_, server));
    ifdiscovery::DialStreamAsync(
        ctx_, server, uri_.IsSecure() ? std::optional<std::string>(uri_.host) : std::nullopt, WorkerPool::Shared(),
        [w = weak(), server](Result<std::shared_ptr<ice::PacketSocket>> c) {
          auto s = w.lock();
          if (!s) return;
          s->strand_.Post([w, server, c = std::move(c)]() mutable {
            auto s = w.lock();
            if (!s) return;
            if (!c) return s->opened(Fail(Wrap("dial", c.error())));
            s->opened(Setup{server, std::move(*c)});
          });
        });
  }
  // On the strand, with the set-up's outcome.
  void opened(Result<Setup> r) {
    if (over_) {
      if (r) r->sock->Close();
      return;
    }
    if (!r) return finish(Fail(r.error()));
    server_ = r->server;
    sock_ = std::move(r->sock);
    stream_ = uri_.proto == ice::ProtoType::TCP;
    sock_->Start(strand_, [w = weak()](std::span<const uint8_t> b, const AddrPort& from) {
      if (auto s = w.lock()) s->receive(b, from);
    });
    begin();
  }
  void receive(std::span<const uint8_t> b, const AddrPort& from) {
    // Datagrams from anyone but the server are not the server's answer.
    if (!stream_ && from != server_) return;
    if (stream_ && b.empty()) return closedByServer();
    received(b);
  }
  // Calls timeout() at `at` (replacing an earlier wake-up).
  void arm(MonoTime at) {
    const MonoTime now = SystemClock::Get().Now();
    timer_ = SystemClock::Get().PostAfter(at > now ? at - now : Duration(0), strand_, [w = weak()] {
      if (auto s = w.lock(); s && s->sock_) s->timeout();
    });
  }
  // Reports once; the socket closes unless the subclass keeps it (linger).
  void finish(Result<std::string> r) {
    if (over_) return;
    over_ = true;
    reg_ = DoneRegistration();
    if (!r) logging::Debug("{} check against {} failed: {}", uri_.IsTURN() ? "TURN" : "STUN", uri_.String(), r.error());
    auto done = std::move(done_);
    if (!linger()) release();
    done(std::move(r));
  }
  // Closes the socket and lets the session go.
  void release() {
    timer_.Stop();
    if (sock_) sock_->Close();
    self_.reset();
  }
  bool over() const { return over_; }

  virtual void begin() = 0;
  virtual void received(std::span<const uint8_t> b) = 0;
  virtual void timeout() = 0;
  virtual void closedByServer() = 0;
  // The context ended before the outcome.
  virtual void ended() = 0;
  // Whether to keep the socket after `done` (release() ends it).
  virtual bool linger() { return false; }

  Context ctx_;
  ice::URL uri_;
  ProbeDone done_;
  Strand strand_{WorkerPool::Shared()};
  std::shared_ptr<Session> self_;
  DoneRegistration reg_;
  Timer timer_;
  std::shared_ptr<ice::PacketSocket> sock_;
  AddrPort server_;
  bool stream_ = false;
  bool over_ = false;
};

class StunSession final : public Session {
 public:
  using Session::Session;

 private:
  void begin() override {
    if (auto w = sock_->WriteTo(request_, server_); !w) return finish(Fail(Wrap("client", w.error())));
    next_ = SystemClock::Get().Now() + rto_;
    if (!stream_) arm(next_);
  }
  void timeout() override {
    if (over()) return;
    (void)sock_->WriteTo(request_, server_);
    rto_ *= 2;
    next_ = SystemClock::Get().Now() + rto_;
    arm(next_);
  }
  void received(std::span<const uint8_t> got) override {
    if (over()) return;
    if (stream_) {
      stream_buf_.insert(stream_buf_.end(), got.begin(), got.end());
      while (!over()) {
        auto len = frameLength(stream_buf_);
        if (!len) return;
        std::vector<uint8_t> frame(stream_buf_.begin(), stream_buf_.begin() + static_cast<ptrdiff_t>(*len));
        stream_buf_.erase(stream_buf_.begin(), stream_buf_.begin() + static_cast<ptrdiff_t>(*len));
        answer(frame);
      }
      return;
    }
    answer(got);
  }
  void answer(std::span<const uint8_t> got) {
    auto m = ice::stun::Message::Parse(got);
    // Only the answer to our own request counts.
    if (!m || m->Transaction() != id_ || m->GetMethod() != static_cast<uint16_t>(Method::Binding)) return;
    if (m->GetClass() == Class::ErrorResponse) {
      auto ec = m->Error();
      return finish(
          Fail(Wrap("request", ec ? Error(fmt::format("STUN error {} {}", ec->code, ec->reason)) : ec.error())));
    }
    if (m->GetClass() != Class::SuccessResponse) return;
    auto addr = m->XorAddress(ice::stun::XOR_MAPPED_ADDRESS);
    if (!addr) return finish(Fail(Wrap("get xor addr", addr.error())));
    logging::Debug("STUN check against {} saw us as {}", uri_.String(), addr->String());
    finish(addr->String());
  }
  void closedByServer() override { finish(Fail(Wrap("request", Error("connection closed by the server")))); }
  void ended() override { finish(Fail(Wrap("stun request", ctx_.Err().value_or(ErrCanceled)))); }

  ice::stun::TransactionID id_ = ice::stun::NewTransactionID();
  std::vector<uint8_t> request_ = Builder(Method::Binding, Class::Request, id_).Finish();
  Duration rto_ = kFirstRetransmit;
  MonoTime next_{};
  std::vector<uint8_t> stream_buf_;
};

class TurnSession final : public Session {
 public:
  TurnSession(Context ctx, ice::URL uri, ProbeDone done)
      : Session(std::move(ctx), std::move(uri), std::move(done)), client_(clientConfig(uri_)) {}

 private:
  static ice::turn::ClientConfig clientConfig(const ice::URL& uri) {
    ice::turn::ClientConfig cfg;
    cfg.username = uri.username;
    cfg.password = uri.password;
    cfg.transport = uri.proto == ice::ProtoType::TCP ? ice::turn::Transport::TCP : ice::turn::Transport::UDP;
    return cfg;
  }
  void begin() override {
    (void)client_.Allocate(SystemClock::Get().Now());
    step();
  }
  void received(std::span<const uint8_t> b) override {
    client_.HandleInput(SystemClock::Get().Now(), b);
    step();
  }
  void timeout() override {
    if (late_ && SystemClock::Get().Now() >= lateUntil_) return release();
    client_.HandleTimeout(SystemClock::Get().Now());
    step();
  }
  void closedByServer() override {
    if (late_) return release();
    finish(Fail(Wrap("allocate", Error("connection closed by the TURN server"))));
  }
  void ended() override {
    if (over()) return;
    late_ = client_.GetState() == ice::turn::State::Allocating && sock_ != nullptr;
    lateUntil_ = SystemClock::Get().Now() + kLateAllocationWait;
    finish(Fail(Wrap("allocate", ctx_.Err().value_or(ErrCanceled))));
    if (late_) step();
  }
  bool linger() override { return late_; }

  // Sends what the client has, takes its outcome, and sets the next wake-up.
  void step() {
    while (auto b = client_.PollTransmit()) {
      auto w = sock_->WriteTo(*b, server_);
      if (!w && stream_) {
        if (late_) return release();
        return finish(Fail(Wrap("allocate", w.error())));
      }
    }
    while (auto e = client_.PollEvent()) {
      if (auto* a = std::get_if<ice::turn::Allocated>(&*e)) {
        if (late_) {
          logging::Debug("TURN check against {}: allocation granted after the check gave up, released", uri_.String());
        } else {
          logging::Debug("TURN check against {} allocated {}", uri_.String(), a->relayed.String());
        }
        giveBack();
        if (!late_) finish(a->relayed.String());
        return release();
      }
      if (auto* f = std::get_if<ice::turn::AllocationFailed>(&*e)) {
        if (late_) return release();
        return finish(Fail(Wrap("allocate", f->err)));
      }
    }
    MonoTime next = client_.NextTimeout().value_or(SystemClock::Get().Now() + 1s);
    if (late_) next = std::min(next, lateUntil_);
    arm(next);
  }
  void giveBack() {
    client_.Close(SystemClock::Get().Now());
    while (auto b = client_.PollTransmit()) (void)sock_->WriteTo(*b, server_);
  }

  ice::turn::Client client_;
  bool late_ = false;
  MonoTime lateUntil_{};
};

// Waits on the calling thread for an asynchronous probe.
Result<std::string> await(const Context& ctx, const ice::URL& uri, const AsyncProbeFunc& probe) {
  std::promise<Result<std::string>> p;
  auto f = p.get_future();
  probe(ctx, uri, [&p](Result<std::string> r) { p.set_value(std::move(r)); });
  return f.get();
}

}  // namespace

std::vector<ProbeResult> ProbeAll(const Context& ctx, const ProbeFunc& probe, const std::vector<ice::URL>& uris,
                                  Clock& clock) {
  std::vector<ProbeResult> results(uris.size());
  std::vector<std::thread> tasks;
  tasks.reserve(uris.size());
  for (size_t i = 0; i < uris.size(); ++i) {
    tasks.emplace_back([&, i] {
      SetThreadName(IndexedThreadName("vl-probe", i));
      auto c = Context::WithTimeout(ctx, clock, kProbeTimeout);
      results[i].URI = uris[i].String();
      auto r = probe(c.ctx, uris[i]);
      if (r) {
        results[i].Addr = *r;
      } else {
        results[i].Err = r.error();
      }
      c.cancel();
    });
  }
  for (std::thread& t : tasks) t.join();
  return results;
}

void ProbeSTUNAsync(const Context& ctx, const ice::URL& uri, ProbeDone done) {
  std::make_shared<StunSession>(ctx, uri, std::move(done))->Start();
}

void ProbeTURNAsync(const Context& ctx, const ice::URL& uri, ProbeDone done) {
  std::make_shared<TurnSession>(ctx, uri, std::move(done))->Start();
}

void ProbeAllAsync(const Context& ctx, Executor& ex, AsyncProbeFunc probe, std::vector<ice::URL> uris,
                   std::function<void(std::vector<ProbeResult>)> done, Clock& clock) {
  struct Gather {
    std::mutex mu;
    std::vector<ProbeResult> results;
    size_t left = 0;
    std::vector<CancelFunc> limits;
    Executor* ex = nullptr;
    std::function<void(std::vector<ProbeResult>)> done;
  };
  auto g = std::make_shared<Gather>();
  g->results.resize(uris.size());
  g->left = uris.size();
  g->ex = &ex;
  g->done = std::move(done);
  if (uris.empty()) {
    ex.Post([g] { g->done({}); });
    return;
  }
  for (size_t i = 0; i < uris.size(); ++i) {
    g->results[i].URI = uris[i].String();
    auto limit = Context::WithTimeout(ctx, clock, kProbeTimeout);
    {
      std::lock_guard l(g->mu);
      g->limits.push_back(limit.cancel);
    }
    probe(limit.ctx, uris[i], [g, i](Result<std::string> r) {
      std::unique_lock l(g->mu);
      if (r) {
        g->results[i].Addr = *r;
      } else {
        g->results[i].Err = r.error();
      }
      if (--g->left > 0) return;
      auto limits = std::move(g->limits);
      l.unlock();
      for (auto& c : limits) c();
      g->ex->Post([g] { g->done(std::move(g->results)); });
    });
  }
}

std::vector<ProbeResult> ProbeAll(const Context& ctx, const AsyncProbeFunc& probe, const std::vector<ice::URL>& uris,
                                  Clock& clock) {
  std::promise<std::vector<ProbeResult>> p;
  auto f = p.get_future();
  ProbeAllAsync(ctx, WorkerPool::Shared(), probe, uris, [&p](std::vector<ProbeResult> r) { p.set_value(std::move(r)); },
                clock);
  return f.get();
}

Result<std::string> ProbeSTUN(const Context& ctx, const ice::URL& uri) {
  return await(ctx, uri, ProbeSTUNAsync);
}

Result<std::string> ProbeTURN(const Context& ctx, const ice::URL& uri) {
  return await(ctx, uri, ProbeTURNAsync);
}

}  // namespace vl::traversal::probes
