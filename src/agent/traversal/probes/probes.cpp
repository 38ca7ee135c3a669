#include "agent/traversal/probes/probes.h"

#include <fmt/format.h>

#include <thread>

#include "agent/traversal/ifdiscovery/ifdiscovery.h"
#include "ice/stun/stun.h"
#include "ice/turn/turn.h"
#include "platform/core/executor.h"
#include "platform/core/queue.h"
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

// One message off a TCP stream: a STUN message or padded ChannelData.
std::optional<size_t> frameLength(std::span<const uint8_t> b) {
  if (b.size() < 4) return std::nullopt;
  const size_t length = static_cast<size_t>(b[2] << 8 | b[3]);
  const size_t n = (b[0] & 0xC0) == 0 ? ice::stun::HEADER_SIZE + length : 4 + ((length + 3) & ~size_t{3});
  if (b.size() < n) return std::nullopt;
  return n;
}

// Reads until `until`; none when that time came first (the caller's context
// still running).
template <typename ReadFn>
auto readUntil(const Context& ctx, MonoTime until, ReadFn read) -> std::optional<decltype(read(ctx))> {
  auto c = Context::WithDeadline(ctx, SystemClock::Get(), until);
  auto r = read(c.ctx);
  c.cancel();
  if (!r && !ctx.Done() && Is(r.error(), ErrDeadlineExceeded)) return std::nullopt;
  return r;
}

Result<std::string> probeSTUN(const Context& ctx, const ice::URL& uri) {
  auto made = ifdiscovery::Net::NewUnfiltered();
  if (made.err) return Fail(Wrap("new net", *made.err));
  const bool tcp = uri.proto == ice::ProtoType::TCP;
  auto conn = made.net->Dial(ctx, tcp ? "tcp" : "udp", JoinHostPort(uri.host, std::to_string(uri.port)));
  if (!conn) return Fail(Wrap("dial", conn.error()));

  auto run = [&]() -> Result<std::string> {
    const auto id = ice::stun::NewTransactionID();
    Builder builder(Method::Binding, Class::Request, id);
    const std::vector<uint8_t> request = std::move(builder).Finish();
    if (auto w = (*conn)->Write(ctx, request); !w) return Fail(Wrap("client", w.error()));
    Duration rto = kFirstRetransmit;
    MonoTime next = SystemClock::Get().Now() + rto;
    std::vector<uint8_t> buf(2048), stream;
    for (;;) {
      auto n = readUntil(ctx, next, [&](const Context& c) { return (*conn)->Read(c, buf); });
      if (ctx.Done()) return Fail(Wrap("stun request", *ctx.Err()));
      if (!n) {
        if (!tcp) (void)(*conn)->Write(ctx, request);
        rto *= 2;
        next = SystemClock::Get().Now() + rto;
        continue;
      }
      if (!*n) {
        // A refused datagram (nothing listens there) is as good as silence.
        if (!tcp) continue;
        return Fail(Wrap("request", n->error()));
      }
      std::span<const uint8_t> got(buf.data(), **n);
      if (tcp) {
        if (**n == 0) return Fail(Wrap("request", Error("connection closed by the server")));
        stream.insert(stream.end(), got.begin(), got.end());
        auto len = frameLength(stream);
        if (!len) continue;
        got = std::span<const uint8_t>(stream).first(*len);
      }
      auto m = ice::stun::Message::Parse(got);
      if (tcp) stream.erase(stream.begin(), stream.begin() + static_cast<ptrdiff_t>(got.size()));
      // Only the answer to our own request counts.
      if (!m || m->Transaction() != id || m->GetMethod() != static_cast<uint16_t>(Method::Binding)) continue;
      if (m->GetClass() == Class::ErrorResponse) {
        auto ec = m->Error();
        return Fail(Wrap("request", ec ? Error(fmt::format("STUN error {} {}", ec->code, ec->reason)) : ec.error()));
      }
      if (m->GetClass() != Class::SuccessResponse) continue;
      auto addr = m->XorAddress(ice::stun::XOR_MAPPED_ADDRESS);
      if (!addr) return Fail(Wrap("get xor addr", addr.error()));
      logging::Debug("STUN check against {} saw us as {}", uri.String(), addr->String());
      return addr->String();
    }
  };
  auto r = run();
  if (auto c = (*conn)->Close(); !c && r) return Fail(Wrap("close", c.error()));
  return r;
}

// How long a probe that gave up still waits for the server's answer to its
// allocation, so that one granted late is given back rather than left to
// expire on the server.
constexpr Duration kLateAllocationWait = 5s;
// Chunks from the server waiting for the probe; more are dropped (the client
// retransmits).
constexpr size_t kInbox = 64;

// A TURN probe's socket and client. The socket reads on the session's strand
// into `inbox`; whoever drives the client (the probe, then perhaps the job
// waiting for a late answer) takes from there. Owned by one driver at a time.
struct TurnSession {
  explicit TurnSession(ice::turn::ClientConfig cfg) : client(std::move(cfg)) {}
  ~TurnSession() {
    if (sock) sock->Close();
    strand.Close();
  }
  Strand strand{WorkerPool::Shared()};
  std::shared_ptr<BoundedQueue<std::vector<uint8_t>>> inbox =
      std::make_shared<BoundedQueue<std::vector<uint8_t>>>(kInbox);
  std::shared_ptr<ice::PacketSocket> sock;
  AddrPort server;
  bool stream = false;
  ice::turn::Client client;

  void start() {
    sock->Start(strand,
                [inbox = inbox, server = server, stream = stream](std::span<const uint8_t> b, const AddrPort& from) {
                  // Datagrams from anyone but the server are not the server's answer.
                  if (!stream && from != server) return;
                  inbox->TrySend(std::vector<uint8_t>(b.begin(), b.end()));
                });
  }
  // Sends what the client has for the server; a stream that refuses it fails.
  Result<void> flush() {
    while (auto b = client.PollTransmit()) {
      auto w = sock->WriteTo(*b, server);
      if (!w && stream) return Fail(w.error());
    }
    return {};
  }
  // Drives the client until the allocation is granted or refused, or `ctx` ends.
  Result<ice::turn::Event> outcome(const Context& ctx) {
    Clock& clock = SystemClock::Get();
    for (;;) {
      if (auto f = flush(); !f) return Fail(f.error());
      while (auto e = client.PollEvent()) {
        if (std::holds_alternative<ice::turn::Allocated>(*e) || std::holds_alternative<ice::turn::AllocationFailed>(*e))
          return std::move(*e);
      }
      const MonoTime until = client.NextTimeout().value_or(clock.Now() + 1s);
      auto c = Context::WithDeadline(ctx, clock, until);
      auto got = inbox->Receive(c.ctx);
      c.cancel();
      if (ctx.Done()) return Fail(*ctx.Err());
      if (got && got->empty() && stream) return Fail("connection closed by the TURN server");
      if (got) client.HandleInput(clock.Now(), *got);
      client.HandleTimeout(clock.Now());
    }
  }
};

// After the probe gave up: a job of the BlockingPool waits a little longer for
// the allocation and gives it back if it comes.
void releaseLate(std::shared_ptr<TurnSession> s, std::string uri) {
  auto job = [s, uri = std::move(uri)] {
    auto c = Context::WithTimeout(Context::Background(), SystemClock::Get(), kLateAllocationWait);
    auto e = s->outcome(c.ctx);
    c.cancel();
    if (e && std::holds_alternative<ice::turn::Allocated>(*e)) {
      logging::Debug("TURN check against {}: allocation granted after the check gave up, released", uri);
      s->client.Close(SystemClock::Get().Now());
      (void)s->flush();
    }
  };
  if (!BlockingPool::Shared().TryPost(std::move(job))) {
    logging::Debug("TURN check against {}: cannot wait for a late allocation: {}", uri, ErrPoolFull);
  }
}

Result<std::string> probeTURN(const Context& ctx, const ice::URL& uri) {
  const bool tcp = uri.proto == ice::ProtoType::TCP;
  auto ips = directnet::LookupIP(ctx, uri.host);
  if (!ips || ips->empty()) return Fail(Wrap("create client", ips ? Error("no address for " + uri.host) : ips.error()));
  auto v4 = std::find_if(ips->begin(), ips->end(), [](const IPAddr& ip) { return ip.Unmap().Is4(); });
  const AddrPort serverAddr((v4 != ips->end() ? *v4 : ips->front()).Unmap(), uri.port);

  ice::turn::ClientConfig cfg;
  cfg.username = uri.username;
  cfg.password = uri.password;
  cfg.transport = tcp ? ice::turn::Transport::TCP : ice::turn::Transport::UDP;
  auto s = std::make_shared<TurnSession>(cfg);
  s->server = serverAddr;
  s->stream = tcp;
  if (tcp) {
    auto c = directnet::NewDialer().DialContext(ctx, "tcp", serverAddr.String());
    if (!c) return Fail(Wrap("dial", c.error()));
    if (uri.scheme == ice::SchemeType::TURNS) {
      // The certificate must chain to a trusted root and name the host of the URI.
      auto t = ifdiscovery::AdaptTLSStream(ctx, std::move(*c), uri.host, tlsconf::ClientTLSConfig());
      if (!t) return Fail(Wrap("dial", t.error()));
      s->sock = std::move(*t);
    } else {
      s->sock = ifdiscovery::AdaptStream(std::move(*c));
    }
  } else {
    if (uri.scheme == ice::SchemeType::TURNS) return Fail("conn: unknown proto: dtls");
    auto u = directnet::ListenUDP(serverAddr.Addr().Is4() ? "udp4" : "udp6", std::nullopt);
    if (!u) return Fail(Wrap("listen", u.error()));
    s->sock = ifdiscovery::AdaptPacketSocket(std::move(*u));
  }
  auto made = ifdiscovery::Net::NewUnfiltered();
  if (made.err) return Fail(Wrap("new net", *made.err));
  s->start();
  (void)s->client.Allocate(SystemClock::Get().Now());
  auto e = s->outcome(ctx);
  if (!e) {
    if (ctx.Done() && s->client.GetState() == ice::turn::State::Allocating) releaseLate(std::move(s), uri.String());
    return Fail(Wrap("allocate", e.error()));
  }
  if (auto* f = std::get_if<ice::turn::AllocationFailed>(&*e)) return Fail(Wrap("allocate", f->err));
  const auto& a = std::get<ice::turn::Allocated>(*e);
  logging::Debug("TURN check against {} allocated {}", uri.String(), a.relayed.String());
  s->client.Close(SystemClock::Get().Now());
  (void)s->flush();
  return a.relayed.String();
}

}  // namespace

std::vector<ProbeResult> ProbeAll(const Context& ctx, const ProbeFunc& probe, const std::vector<ice::URL>& uris,
                                  Clock& clock) {
  std::vector<ProbeResult> results(uris.size());
  std::vector<std::thread> tasks;
  tasks.reserve(uris.size());
  for (size_t i = 0; i < uris.size(); ++i) {
    tasks.emplace_back([&, i] {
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

Result<std::string> ProbeSTUN(const Context& ctx, const ice::URL& uri) {
  auto r = probeSTUN(ctx, uri);
  if (!r) logging::Debug("STUN check against {} failed: {}", uri.String(), r.error());
  return r;
}

Result<std::string> ProbeTURN(const Context& ctx, const ice::URL& uri) {
  auto r = probeTURN(ctx, uri);
  if (!r) logging::Debug("TURN check against {} failed: {}", uri.String(), r.error());
  return r;
}

}  // namespace vl::traversal::probes
