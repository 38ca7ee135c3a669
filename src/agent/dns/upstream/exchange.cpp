// One DNS exchange as a state machine on its own strand:
//
//   UDP:  send ──▶ wait readable ──▶ reply (id matches) ──▶ done
//   TCP:  connect ──▶ wait writable ──▶ write length+query ──▶ read length, then message ──▶ done
//
// The poller wakes it; the context (with the exchange's deadline) ending
// fails it. Whatever ends it first closes the socket and calls `done` once.
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <variant>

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

std::atomic<size_t> inFlight{0};

constexpr Duration kDefaultTimeout = std::chrono::seconds(2);

class Exchanger final : public std::enable_shared_from_this<Exchanger> {
 public:
  Exchanger(Clock& clock, ClientSettings s, msg::Message query, std::string server, ExchangeDone done)
      : clock_(clock),
        settings_(std::move(s)),
        query_(std::move(query)),
        server_(std::move(server)),
        done_(std::move(done)) {}

  void Begin(const Context& parent) {
    parent_ = parent;
    start_ = clock_.Now();
    auto d = parent.Deadline() ? Context::WithCancel(parent)
                               : Context::WithTimeout(parent, clock_,
                                                      settings_.Timeout > Duration{0} ? settings_.Timeout
                                                                                      : kDefaultTimeout);
    ctx_ = d.ctx;
    cancel_ = d.cancel;
    std::weak_ptr<Exchanger> weak = weak_from_this();
    ended_ = ctx_.OnDone([weak] {
      if (auto self = weak.lock()) self->strand_.Post([self] { self->onContextDone(); });
    });
    auto self = shared_from_this();
    strand_.Post([self] { self->start(); });
  }

 private:
  enum class Phase { Udp, Connect, Write, Read };

  void start() {
    if (finished_) return;
    auto wire = msg::Pack(query_);
    if (!wire) return finish(wire.error());
    auto ap = AddrPort::Parse(server_);
    if (!ap) return finish(Wrap(fmt::format("name server address {}", Quote(server_)), ap.error()));
    sockaddr_storage ss{};
    const socklen_t len = ToSockaddr(*ap, ss);
    if (len == 0) return finish(Error(fmt::format("name server address {} cannot be used", server_)));
    const bool tcp = settings_.Net == "tcp";
    fd_.Reset(::socket(ss.ss_family, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd_) return finish(Error::FromErrno(errno, "dial " + netName()));
    if (::connect(fd_.Get(), reinterpret_cast<sockaddr*>(&ss), len) != 0 && errno != EINPROGRESS) {
      return finish(Error::FromErrno(errno, fmt::format("dial {} {}", netName(), server_)));
    }
    std::weak_ptr<Exchanger> weak = weak_from_this();
    auto self = shared_from_this();
    if (!tcp) {
      if (::send(fd_.Get(), wire->data(), wire->size(), MSG_NOSIGNAL) < 0) {
        return finish(Error::FromErrno(errno, fmt::format("write udp {}", server_)));
      }
      phase_ = Phase::Udp;
      in_.resize(std::max<size_t>(settings_.UDPSize, msg::kMinMsgSize));
    } else {
      out_.resize(2);
      StoreBE16(out_.data(), static_cast<uint16_t>(wire->size()));
      out_.insert(out_.end(), wire->begin(), wire->end());
      phase_ = Phase::Connect;
    }
    // The watch holds the exchange alive until it is cancelled in finish().
    auto w = Poller::Shared().Watch(
        fd_.Get(), strand_, [self](uint32_t) { self->onReady(); },
        tcp ? PollWatch::kWritable : PollWatch::kReadable);
    if (!w) return finish(w.error());
    watch_ = std::move(*w);
  }

  std::string netName() const { return settings_.Net == "tcp" ? "tcp" : "udp"; }

  void onContextDone() {
    if (finished_) return;
    if (auto e = parent_.Err()) return finish(*e);
    // Our own limit: a transport time-out.
    finish(Error::Wrapping(fmt::format("read {} {}: i/o timeout", netName(), server_), ErrTimeout));
  }

  void onReady() {
    if (finished_) return;
    switch (phase_) {
      case Phase::Udp: return readUdp();
      case Phase::Connect: {
        int err = 0;
        socklen_t l = sizeof(err);
        if (::getsockopt(fd_.Get(), SOL_SOCKET, SO_ERROR, &err, &l) != 0) err = errno;
        if (err != 0) return finish(Error::FromErrno(err, fmt::format("dial tcp {}", server_)));
        phase_ = Phase::Write;
        return writeTcp();
      }
      case Phase::Write: return writeTcp();
      case Phase::Read: return readTcp();
    }
  }

  void readUdp() {
    for (;;) {
      const ssize_t n = ::recv(fd_.Get(), in_.data(), in_.size(), MSG_TRUNC);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return watch_.Rearm(PollWatch::kReadable);
        if (errno == EINTR) continue;
        return finish(Error::FromErrno(errno, fmt::format("read udp {}", server_)));
      }
      // Datagrams that are not the reply to this query are ignored.
      if (n < 2 || LoadBE16(in_.data()) != query_.Hdr.Id) continue;
      if (static_cast<size_t>(n) > in_.size()) {
        return finish(Error::Wrapping(fmt::format("reply of {} bytes overflows the {}-byte buffer", n, in_.size()),
                                      msg::ErrMessage));
      }
      auto m = msg::Unpack(std::span<const uint8_t>(in_.data(), static_cast<size_t>(n)));
      if (!m) return finish(m.error());
      return finish(std::move(*m));
    }
  }

  void writeTcp() {
    while (written_ < out_.size()) {
      const ssize_t n = ::send(fd_.Get(), out_.data() + written_, out_.size() - written_, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return watch_.Rearm(PollWatch::kWritable);
        if (errno == EINTR) continue;
        return finish(Error::FromErrno(errno, fmt::format("write tcp {}", server_)));
      }
      written_ += static_cast<size_t>(n);
    }
    phase_ = Phase::Read;
    in_.assign(2, 0);
    got_ = 0;
    watch_.Rearm(PollWatch::kReadable);
  }

  void readTcp() {
    for (;;) {
      const ssize_t n = ::recv(fd_.Get(), in_.data() + got_, in_.size() - got_, 0);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return watch_.Rearm(PollWatch::kReadable);
        if (errno == EINTR) continue;
        return finish(Error::FromErrno(errno, fmt::format("read tcp {}", server_)));
      }
      if (n == 0) return finish(Error(fmt::format("read tcp {}: unexpected EOF", server_)));
      got_ += static_cast<size_t>(n);
      if (got_ < in_.size()) continue;
      if (!haveLength_) {
        const size_t len = LoadBE16(in_.data());
        if (len < msg::kHeaderSize) {
          return finish(Error::Wrapping(fmt::format("reply of {} bytes", len), msg::ErrMessage));
        }
        haveLength_ = true;
        in_.assign(len, 0);
        got_ = 0;
        continue;
      }
      auto m = msg::Unpack(in_);
      if (!m) return finish(m.error());
      if (m->Hdr.Id != query_.Hdr.Id) return finish(Error::Wrapping("reply id mismatch", msg::ErrMessage));
      return finish(std::move(*m));
    }
  }

  void finish(std::variant<msg::Message, Error> outcome) {
    if (finished_) return;
    finished_ = true;
    watch_.Cancel();
    fd_.Reset();
    ExchangeResult r;
    r.rtt = clock_.Now() - start_;
    if (auto* m = std::get_if<msg::Message>(&outcome)) {
      r.reply = std::move(*m);
    } else {
      r.err = std::get<Error>(std::move(outcome));
    }
    ended_.Release();
    cancel_();
    inFlight.fetch_sub(1, std::memory_order_relaxed);
    auto done = std::move(done_);
    done(std::move(r));
  }

  Clock& clock_;
  const ClientSettings settings_;
  const msg::Message query_;
  const std::string server_;
  ExchangeDone done_;

  Strand strand_;
  Context parent_ = Context::Background();
  Context ctx_ = Context::Background();
  CancelFunc cancel_;
  DoneRegistration ended_;
  MonoTime start_{};
  Fd fd_;
  PollWatch watch_;
  Phase phase_ = Phase::Udp;
  std::vector<uint8_t> out_;
  size_t written_ = 0;
  std::vector<uint8_t> in_;
  size_t got_ = 0;
  bool haveLength_ = false;
  bool finished_ = false;
};

}  // namespace

void Exchange(const Context& ctx, Clock& clock, const ClientSettings& settings, const msg::Message& query,
              const std::string& server, ExchangeDone done) {
  if (inFlight.fetch_add(1, std::memory_order_relaxed) >= kMaxExchangesInFlight) {
    inFlight.fetch_sub(1, std::memory_order_relaxed);
    done(ExchangeResult{std::nullopt, Duration{0}, ErrTooManyExchanges});
    return;
  }
  auto ex = std::make_shared<Exchanger>(clock, settings, query, server, std::move(done));
  ex->Begin(ctx);
}

void ExchangeWithFallback(const Context& ctx, Clock& clock, ClientSettings settings, const msg::Message& query,
                          const std::string& server, ExchangeDone done) {
  settings.UDPSize = kFallbackUDPSize;
  auto udpDone = [ctx, &clock, settings, query, server, done = std::move(done)](ExchangeResult r) mutable {
    if (r.err && !Is(*r.err, msg::ErrMessage)) {
      r.err = Wrap("udp exchange", *r.err);
      return done(std::move(r));
    }
    if (!r.err && (!r.reply || !r.reply->Hdr.Truncated)) return done(std::move(r));
    const auto& q = query.Question.front();
    logging::Trace("UDP reply for {} (type {}, class {}) was cut short ({}), asking again over TCP", q.Name, q.Type,
                   q.Class, r.err ? r.err->Message() : std::string("<nil>"));
    settings.Net = "tcp";
    Exchange(ctx, clock, settings, query, server, [done = std::move(done)](ExchangeResult t) {
      if (t.err) t.err = Wrap("tcp exchange", *t.err);
      done(std::move(t));
    });
  };
  Exchange(ctx, clock, settings, query, server, std::move(udpDone));
}

std::string GenerateRequestID() {
  std::array<uint8_t, 4> b;
  CryptoRand::Fill(std::span<uint8_t>(b));
  return HexEncode(b);
}

bool IsTimeout(const Error& err) { return Is(err, ErrTimeout) || Is(err, std::errc::timed_out); }

void DefaultExchangeClient::Exchange(const Context& ctx, const msg::Message& query, const std::string& server,
                                     ExchangeDone done) {
  ExchangeWithFallback(ctx, clock_, ClientSettings{}, query, server, std::move(done));
}

}  // namespace vl::dns::upstream
