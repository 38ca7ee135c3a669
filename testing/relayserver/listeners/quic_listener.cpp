// The test relay's QUIC side: one UDP socket and one I/O thread for every
// connection, demultiplexed by connection id.
//
//   UDP socket ──recvmmsg──▶ runIO: by DCID ──▶ QuicSession.Read ──recv_datagram──▶ conn's pipe ──▶ Read
//   Write ──▶ conn's pipe ──(shared eventfd wakes runIO)──▶ QuicSession.Write ──sendmmsg──▶ UDP socket
//   handshake done ──▶ accept queue (bounded, 64; a full one refuses the connection) ──▶ acceptor thread ──▶ AcceptFn
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <gnutls/crypto.h>
#include <unordered_map>

#include <fmt/format.h>

#include "agent/relaylink/transport/datagram_pipe.h"
#include "agent/relaylink/transport/quic_session.h"
#include "platform/core/thread.h"
#include "platform/logging/logging.h"
#include "testing/relayserver/listeners/handover.h"
#include "testing/relayserver/listeners/listeners.h"

namespace vl::relayserver {
namespace {

using relaylink::transport::detail::CidRegistry;
using relaylink::transport::detail::DatagramPipe;
using relaylink::transport::detail::PacketIn;
using relaylink::transport::detail::PacketOut;
using relaylink::transport::detail::QuicNow;
using relaylink::transport::detail::QuicSession;
using relaylink::transport::detail::ServerCredentials;

// Runs a QUIC server on a single thread that owns all session state. Arriving packets are matched
// to a session by connection id or start a new one, and each pass of the loop then runs due
// timers, sends output and offers finished handshakes to the acceptor. Callers hold a ServerConn,
// which touches just the session's pipe, so sessions and maps need no lock. Pushing to a pipe or
// cancelling the context signals an eventfd that ends the loop's wait. On stop, the same thread
// flushes and closes the sessions before it destroys them.
constexpr char kClosed[] = "relay closed the QUIC session";

// One accepted device connection. Its pipe wakes the listener's I/O thread
// through the shared eventfd, which this object keeps open as long as it
// lives (it may outlive the listener).
class ServerConn final : public detail::ServerConnBase {
 public:
  ServerConn(std::shared_ptr<DatagramPipe> pipe, std::shared_ptr<Fd> wake, std::string local, std::string remote)
      : ServerConnBase(std::move(local), std::move(remote)), pipe_(std::move(pipe)), wake_(std::move(wake)) {}
  // Dropping the object ends the connection, which also covers one that was handed over and not
  // kept.
  ~ServerConn() override { (void)Close(); }
  Result<size_t> Read(std::span<uint8_t> buf) override { return pipe_->Pop(buf); }
  // Success means the frame is queued, not sent; the I/O thread sends it later. A full queue drops
  // the frame and reports it without making the caller wait.
  Result<void> Write(std::span<const uint8_t> frame) override {
    switch (pipe_->Push(frame)) {
      case DatagramPipe::PushResult::Queued:
        return {};
      case DatagramPipe::PushResult::Full:
        return Fail(Error("QUIC send queue is full, frame dropped"));
      case DatagramPipe::PushResult::TooBig:
        return Fail(Error(fmt::format("frame of {} bytes does not fit in a QUIC datagram", frame.size())));
      case DatagramPipe::PushResult::Closed:
        break;
    }
    return Fail(pipe_->ClosedError().value_or(Error(kClosed)));
  }
  // Only leaves a request in the pipe. The I/O thread carries it out, as the session may not be
  // touched from here.
  Result<void> Close() override {
    pipe_->RequestClose();
    return {};
  }

 private:
  std::shared_ptr<DatagramPipe> pipe_;
  // The pipe was given just the descriptor number, so the descriptor must stay open while a Push
  // or RequestClose can still signal it.
  std::shared_ptr<Fd> wake_;
};

// Sessions report the connection ids they take on and retire through the CidRegistry side, which
// keeps cids_ in step with them. Those calls belong on the I/O thread, since the map has no lock.
class QuicListenerImpl final : public QuicListener, public CidRegistry {
 public:
  QuicListenerImpl(Fd sock, std::shared_ptr<Fd> wake, AddrPort local, std::unique_ptr<ServerCredentials> cred,
                   AcceptFn accept)
      : sock_(std::move(sock)),
        wake_(std::move(wake)),
        local_(std::move(local)),
        cred_(std::move(cred)),
        out_(std::make_unique<PacketOut>()),
        in_(std::make_unique<PacketIn>()),
        accepted_(std::move(accept)) {
    // A fresh random secret per listener, shared with each session through its config.
    gnutls_rnd(GNUTLS_RND_RANDOM, resetSecret_.data(), resetSecret_.size());
    (void)relaylink::transport::detail::EnableCoalescing(sock_.Get(), *in_);
  }
  ~QuicListenerImpl() override { Stop(); }

  void Start() {
    // Separate from the constructor because the thread uses the whole object through this.
    io_ = Thread("relaysrv-quic", Context::Background(), [this](const Context& ctx) { runIO(ctx); });
    accepted_.Start();
  }

  uint16_t Port() const override { return local_.Port(); }

  void Stop() override {
    // The I/O thread feeds the accept queue, so it ends first; nothing is offered to the queue
    // once that is being stopped.
    io_.Stop();
    accepted_.Stop();
  }

  void AddCid(const ngtcp2_cid& cid, QuicSession* s) override {
    // The key is built with an explicit length, since a connection id is raw bytes and may contain
    // zeros.
    cids_[std::string(reinterpret_cast<const char*>(cid.data), cid.datalen)] = s;
  }
  void RemoveCid(const ngtcp2_cid& cid) override {
    cids_.erase(std::string(reinterpret_cast<const char*>(cid.data), cid.datalen));
  }

 private:
  // A short header does not state the length of its connection id, so the parser has to be told.
  // This must equal the length of the ids the sessions register, or lookups of established
  // connections miss.
  static constexpr size_t kServerCidLen = 18;

  struct Entry {
    std::unique_ptr<QuicSession> session;
    // Keeps a connection from being offered again on later passes, even if the queue refused it.
    bool handedOver = false;
  };

  void onDatagram(const uint8_t* data, size_t len, const sockaddr_storage& from, socklen_t fromLen, uint64_t now) {
    ngtcp2_version_cid vc;
    // A packet that cannot be parsed, or whose version would call for negotiation, is dropped
    // without an answer.
    if (ngtcp2_pkt_decode_version_cid(&vc, data, len, kServerCidLen) != 0) return;
    // A session can have several ids, each mapped to the same pointer. Every pointer stored here
    // needs its entry in sessions_, because at() throws on a missing one.
    auto it = cids_.find(std::string(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen));
    if (it != cids_.end()) {
      // From another address too: a device whose NAT mapped it anew keeps
      // its connection once the session has validated the new address.
      sessions_.at(it->second)->session->Read(data, len, from, now);
      return;
    }
    if ((data[0] & 0x80) == 0) return;  // short header for a connection we do not know
    ngtcp2_pkt_hd hd;
    // Passes just those packets that can open a new connection, so stray long-header packets
    // create no state.
    if (ngtcp2_accept(&hd, data, len) != 0) return;
    // The pipe gets the shared eventfd, so a frame pushed from another thread wakes the I/O loop.
    auto pipe = DatagramPipe::New({}, wake_->Get());
    if (!pipe) return;
    QuicSession::ServerConfig cfg;
    cfg.local = local_;
    cfg.remote = FromSockaddr(reinterpret_cast<const sockaddr*>(&from), fromLen, ZoneForm::Index);
    cfg.cred = cred_.get();
    cfg.resetSecret = &resetSecret_;
    cfg.cids = this;
    auto s = QuicSession::NewServer(cfg, hd, *pipe);
    if (!s) {
      logging::Warn("test relay: refusing a QUIC connection: {}", s.error());
      return;
    }
    auto e = std::make_unique<Entry>();
    e->session = std::move(*s);
    // Taken before e is moved. The session stays at the same address when its owner moves, so the
    // pointer can serve as the map key.
    QuicSession* key = e->session.get();
    sessions_[key] = std::move(e);
    // The first packet has to be fed in as well: NewServer used just its header, and the handshake
    // data is in the body.
    key->Read(data, len, from, now);
  }

  void receive() {
    relaylink::transport::detail::ReceivePackets(
        sock_.Get(), *in_,
        [this](std::span<const uint8_t> p, const sockaddr_storage& from, socklen_t fromLen, uint64_t now) {
          onDatagram(p.data(), p.size(), from, fromLen, now);
        });
  }

  void serviceAll(uint64_t now) {
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      Entry& e = *it->second;
      QuicSession& s = *e.session;
      // Timers run before Write, so whatever an expiry calls for, such as a retransmission, goes
      // out in this same pass.
      if (now >= s.Expiry()) s.OnExpiry(now);
      bool more;
      // out_ holds one batch and is shared by all sessions, so each batch is sent before the next
      // Write fills it. Write returns true while more is waiting.
      do {
        more = s.Write(*out_, now);
        relaylink::transport::detail::SendPackets(sock_.Get(), s.SendTo(), *out_);
      } while (more && !s.Ended());
      // Checked after writing, so a connection is offered with its pending handshake output
      // already sent.
      if (s.HandshakeDone() && !e.handedOver && !s.Ended()) {
        e.handedOver = true;
        auto conn = std::make_unique<ServerConn>(s.Pipe().shared_from_this(), wake_, local_.String(),
                                                 s.Remote().String());
        accepted_.Offer(std::move(conn), "a QUIC connection");
      }
      if (s.Ended()) {
        // The ids go before the session, so cids_ is not left pointing at a destroyed object.
        // erase then returns the next entry, which is why the loop advances by hand.
        forget(it->first);
        it = sessions_.erase(it);
      } else {
        ++it;
      }
    }
  }

  void forget(QuicSession* s) {
    for (auto it = cids_.begin(); it != cids_.end();) {
      it = it->second == s ? cids_.erase(it) : std::next(it);
    }
  }

  void runIO(const Context& ctx) {
    // Cancelling the context does not interrupt ppoll, so the callback signals the eventfd. It
    // holds its own reference to keep the descriptor open.
    DoneRegistration reg = ctx.OnDone([w = wake_] {
      uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(w->Get(), &one, sizeof one);
    });
    while (!ctx.Done()) {
      uint64_t now = QuicNow();
      serviceAll(now);
      uint64_t expiry = UINT64_MAX;
      // Read after serviceAll, because writing and handling expiries move the sessions' deadlines.
      for (auto& [k, e] : sessions_) expiry = std::min(expiry, e->session->Expiry());
      now = QuicNow();
      timespec ts{};
      timespec* tsp = nullptr;
      if (expiry != UINT64_MAX) {
        // The values are unsigned, so a deadline already past must become 0 instead of wrapping to
        // a huge wait. A deadline 2.5 s ahead gives tv_sec 2 and tv_nsec 500000000. With no
        // deadline tsp stays null and ppoll waits for a descriptor.
        uint64_t wait = expiry > now ? expiry - now : 0;
        ts.tv_sec = static_cast<time_t>(wait / NGTCP2_SECONDS);
        ts.tv_nsec = static_cast<long>(wait % NGTCP2_SECONDS);
        tsp = &ts;
      }
      pollfd pfds[2] = {{sock_.Get(), POLLIN, 0}, {wake_->Get(), POLLIN, 0}};
      int rv = ::ppoll(pfds, 2, tsp, nullptr);
      // An interrupted wait falls through both checks below and starts a new pass; other errors
      // end the loop and go on to the closing steps.
      if (rv < 0 && errno != EINTR) break;
      if (rv > 0 && (pfds[1].revents & POLLIN) != 0) {
        uint64_t v;
        // One read resets the counter, however many pushes raised it. Left unread, it would make
        // each ppoll return at once.
        [[maybe_unused]] ssize_t n = ::read(wake_->Get(), &v, sizeof v);
      }
      // POLLERR is included because reading the socket also collects its pending error, which
      // would otherwise keep waking the loop.
      if (rv > 0 && (pfds[0].revents & (POLLIN | POLLERR)) != 0) receive();
    }
    // Stopping: what was written before the stop goes out (a relay that
    // stops writes each device a close frame first), then every connection
    // is closed with a close the device sees.
    uint64_t now = QuicNow();
    for (auto& [k, e] : sessions_) {
      for (bool more = true; more && !e->session->Ended();) {
        more = e->session->Write(*out_, now);
        relaylink::transport::detail::SendPackets(sock_.Get(), e->session->SendTo(), *out_);
      }
      e->session->Pipe().RequestClose();
      // Runs Write at least once after the request, so the close packet is produced and sent
      // before the session is destroyed.
      for (bool more = true; more;) {
        more = e->session->Write(*out_, now);
        relaylink::transport::detail::SendPackets(sock_.Get(), e->session->SendTo(), *out_);
      }
      // A ServerConn may outlive its session, so the pipe itself records the end and its reason,
      // which ServerConn::Write then reports.
      if (!e->session->Ended()) e->session->Pipe().MarkClosed(Error(kClosed));
    }
    sessions_.clear();
    cids_.clear();
  }

  Fd sock_;
  std::shared_ptr<Fd> wake_;
  AddrPort local_;
  std::unique_ptr<ServerCredentials> cred_;
  std::array<uint8_t, 32> resetSecret_{};
  // I/O thread only:
  std::unique_ptr<PacketOut> out_;
  std::unique_ptr<PacketIn> in_;
  std::unordered_map<QuicSession*, std::unique_ptr<Entry>> sessions_;
  std::unordered_map<std::string, QuicSession*> cids_;
  detail::AcceptQueue accepted_;  // fed by the I/O thread
  // Declared last, so it is destroyed before the members that runIO uses.
  Thread io_;
};

}  // namespace

Result<std::unique_ptr<QuicListener>> ListenQuic(const std::string& addr, const TlsIdentity& tls, AcceptFn accept) {
  auto ap = AddrPort::Parse(addr);
  if (!ap) return Fail(Wrap(fmt::format("listen QUIC on {}", addr), ap.error()));
  auto cred = ServerCredentials::New(tls.certPem, tls.keyPem);
  if (!cred) return Fail(cred.error());
  int family = ap->Addr().Is4() ? AF_INET : AF_INET6;
  Fd sock(::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!sock) return Fail(Error::FromErrno(errno, "socket"));
  // Keeps an IPv6 socket from also claiming the IPv4 side of its port.
  if (family == AF_INET6) {
    int one = 1;
    ::setsockopt(sock.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  }
  // 4 MiB each way, since one socket carries the traffic of all connections. The kernel may grant
  // less; the results are ignored because the listener works with smaller buffers too.
  int bufBytes = 4 << 20;
  ::setsockopt(sock.Get(), SOL_SOCKET, SO_RCVBUF, &bufBytes, sizeof bufBytes);
  ::setsockopt(sock.Get(), SOL_SOCKET, SO_SNDBUF, &bufBytes, sizeof bufBytes);
  relaylink::transport::detail::AllowFragments(sock.Get(), family == AF_INET);
  sockaddr_storage ss{};
  socklen_t len = ToSockaddr(*ap, ss, family);
  if (len == 0) return Fail(fmt::format("listen QUIC on {}: bad address", addr));
  if (::bind(sock.Get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    return Fail(Error::FromErrno(errno, fmt::format("listen QUIC on {}", addr)));
  }
  // getsockname takes the buffer's capacity here, while len held the shorter length of the bound
  // address. The call is needed because port 0 lets the kernel choose, and Port() reports that
  // choice.
  len = sizeof ss;
  if (::getsockname(sock.Get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return Fail(Error::FromErrno(errno, "getsockname"));
  }
  AddrPort local = FromSockaddr(ss, len, ZoneForm::Index);
  auto wake = std::make_shared<Fd>(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!*wake) return Fail(Error::FromErrno(errno, "eventfd"));
  auto l = std::make_unique<QuicListenerImpl>(std::move(sock), std::move(wake), local, std::move(*cred),
                                              std::move(accept));
  // Started once the object is at its final heap address; moving the unique_ptr below does not
  // move what the thread points to.
  l->Start();
  return std::unique_ptr<QuicListener>(std::move(l));
}

}  // namespace vl::relayserver
