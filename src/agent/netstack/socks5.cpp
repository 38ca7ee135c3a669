// The SOCKS5 listener (RFC 1928): no authentication, CONNECT. The listener
// and every session live on the stack's loop; a session relays between the
// client's socket and its connection with bounded buffers and reads a side
// only while the other can take what it reads.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <vector>

#include "agent/netstack/internal.h"
#include "platform/core/fd.h"
#include "platform/core/text.h"
#include "platform/logging/logging.h"

namespace vl::netstack {
namespace {

constexpr uint8_t kVersion = 5;
constexpr uint8_t kMethodNone = 0x00;
constexpr uint8_t kNoAcceptableMethod = 0xff;
constexpr uint8_t kCmdConnect = 1;
constexpr uint8_t kAtypIPv4 = 1;
constexpr uint8_t kAtypDomain = 3;
constexpr uint8_t kAtypIPv6 = 4;

// The subset of RFC 1928 reply codes used here, sent as the second byte of the answer to a
// request.
enum Reply : uint8_t {
  kSucceeded = 0x00,
  kGeneralFailure = 0x01,
  kNetworkUnreachable = 0x03,
  kHostUnreachable = 0x04,
  kConnectionRefused = 0x05,
  kCommandNotSupported = 0x07,
  kAddressTypeNotSupported = 0x08,
};

// The longest greeting (2 bytes and 255 methods) plus the longest request (4 bytes, a length byte,
// a 255-byte name and a 2-byte port), 519 bytes in all. It caps what a client can make a session
// hold before the relay starts.
constexpr size_t kHandshakeMax = 2 + 255 + 4 + 1 + 255 + 2;
// Size of each direction's buffer, so a relaying session holds 64 KiB.
constexpr size_t kRelayBuffer = 32 * 1024;

// Translates a dial error into the code the client sees. Errors without a closer match become a
// general failure.
uint8_t replyFor(const Error& err) {
  if (Is(err, ErrConnRefused)) return kConnectionRefused;
  if (Is(err, ErrDialTimeout) || Is(err, ErrConnReset)) return kHostUnreachable;
  if (Is(err, ErrStackClosed)) return kNetworkUnreachable;
  return kGeneralFailure;
}

}  // namespace

class Session;

// Shared ownership lets loop callbacks hold weak pointers, so an event or timer that arrives after
// the proxy is gone does nothing.
struct Proxy::Impl : std::enable_shared_from_this<Proxy::Impl> {
  std::shared_ptr<ProxyDialer> dialer;
  ProxyOptions options;
  std::mutex mu;  // guards closed and listenAddr; a leaf
  bool closed = false;
  std::optional<AddrPort> listenAddr;
  // Loop only.
  Fd listener;
  // Holds the lasting reference to each session; the session's own callbacks keep weak ones.
  // Taking an entry out therefore lets the session be destroyed.
  std::set<std::shared_ptr<Session>> sessions;
  // Copy of sessions.size() that Sessions() can read from another thread without entering the
  // loop. It has to be stored again after each change to the set.
  std::atomic<size_t> sessionCount{0};

  // Failure lines, at most one per failureLogEvery (loop only).
  std::chrono::steady_clock::time_point lastFailureLog{};
  size_t unloggedFailures = 0;

  void onAcceptable();
  void remove(Session* s);
  void logFailure(const std::string& why);
};

// One client, driven as a state machine on the loop. A CONNECT goes through kGreeting, kRequest,
// kResolving, kDialing and kRelay, and skips kResolving when the destination is a literal address.
// Refusals pass through kClosing so the reply can be read, while other failures go straight to
// kClosed.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Proxy::Impl* proxy, Fd fd) : proxy_(proxy), fd_(std::move(fd)) {}

  // Needs a shared_ptr to own the session already, since weak_from_this would otherwise be empty
  // and the callbacks would do nothing.
  void Start() {
    auto& loop = detail::LoopInternal::Get();
    std::weak_ptr<Session> weak = weak_from_this();
    if (auto r = loop.WatchFd(fd_.Get(), Loop::kReadable, [weak](uint32_t ev) {
          if (auto s = weak.lock()) s->onFd(ev);
        });
        !r) {
      fail(fmt::format("watch the client: {}", r.error()));
      return;
    }
    // From here on the descriptor is registered; setInterest and close touch the loop's watch only
    // while this is set.
    watching_ = true;
    // Bounds the client's greeting and request only: the timer is cancelled
    // once the request is complete.
    timer_ = loop.AddTimer(proxy_->options.handshakeTimeout, [weak] {
      if (auto s = weak.lock()) {
        s->timer_ = 0;
        // A session refused during the handshake keeps this timer, which then limits how long it
        // waits for the client to hang up.
        if (s->state_ == State::kClosing) {
          s->close();
        } else if (s->state_ == State::kGreeting || s->state_ == State::kRequest) {
          s->fail("the client did not finish its request in time");
        }
      }
    });
  }

  // Ends the session at once (the proxy is closing).
  void Abort() { close(); }

 private:
  enum class State { kGreeting, kRequest, kResolving, kDialing, kRelay, kClosing, kClosed };

  void onFd(uint32_t ev) {
    switch (state_) {
      case State::kGreeting:
      case State::kRequest:
        if (ev & Loop::kReadable) readHandshake();
        break;
      case State::kRelay:
        if (ev & Loop::kWritable) flushDown();
        // The state is tested again because flushDown can end the session, after which there is no
        // socket to read.
        if (state_ == State::kRelay && (ev & Loop::kReadable)) pumpUp();
        break;
      case State::kClosing:
        discard();
        break;
      default:
        break;
    }
  }

  // Does one recv per event and hands everything gathered so far to parse, so a handshake split
  // over several segments is put together in hs_.
  void readHandshake() {
    uint8_t tmp[512];
    ssize_t n = recv(fd_.Get(), tmp, sizeof tmp, 0);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) return;
      fail(Error::FromErrno(errno, "read the request").Message());
      return;
    }
    if (n == 0) {
      fail("the client closed before its request was complete");
      return;
    }
    if (hs_.size() + static_cast<size_t>(n) > kHandshakeMax) {
      fail("the request is too long");
      return;
    }
    hs_.insert(hs_.end(), tmp, tmp + n);
    parse();
  }

  // Runs after each read and returns without consuming anything while a message is incomplete. It
  // falls through from greeting to request, because a client may send both at once and no further
  // event would come for bytes already read.
  void parse() {
    if (state_ == State::kGreeting) {
      if (hs_.size() < 2) return;
      if (hs_[0] != kVersion) {
        // Not SOCKS5: there is no reply this client would understand.
        fail(fmt::format("the client speaks version {}, not 5", hs_[0]));
        return;
      }
      // The second byte counts the methods that follow: 05 01 00 needs 3 bytes.
      size_t need = 2 + hs_[1];
      if (hs_.size() < need) return;
      bool none = false;
      for (size_t i = 2; i < need; ++i) none = none || hs_[i] == kMethodNone;
      if (!none) {
        const uint8_t r[2] = {kVersion, kNoAcceptableMethod};
        refuse(r, "the client offers no method without authentication");
        return;
      }
      const uint8_t r[2] = {kVersion, kMethodNone};
      if (!sendAll(r)) return;
      // Dropping the greeting puts the request at index 0, which the offsets below rely on.
      hs_.erase(hs_.begin(), hs_.begin() + static_cast<ptrdiff_t>(need));
      state_ = State::kRequest;
    }
    // Version, command, a reserved byte that is not checked, and address type are needed before
    // the length can be known.
    if (state_ != State::kRequest || hs_.size() < 4) return;
    if (hs_[0] != kVersion) return replyAndClose(kGeneralFailure, fmt::format("request of version {}", hs_[0]));
    if (hs_[1] != kCmdConnect) return replyAndClose(kCommandNotSupported, fmt::format("command {} is not supported", hs_[1]));
    size_t need;
    switch (hs_[3]) {
      case kAtypIPv4:
        need = 4 + 4 + 2;
        break;
      case kAtypDomain:
        if (hs_.size() < 5) return;
        // Header, length byte, name and port: "example.com" has 11 characters, so the request is 5
        // + 11 + 2 = 18 bytes long.
        need = 5 + hs_[4] + 2;
        break;
      case kAtypIPv6:
        return replyAndClose(kAddressTypeNotSupported, "IPv6 destinations are not supported");
      default:
        return replyAndClose(kAddressTypeNotSupported, fmt::format("address type {} is not supported", hs_[3]));
    }
    if (hs_.size() < need) return;
    // The request is complete: what follows is bounded by the lookup and
    // the dial.
    if (timer_) detail::LoopInternal::Get().CancelTimer(timer_);
    timer_ = 0;
    // The port is the last two bytes, high byte first: 0x01 0xBB is 443.
    const uint16_t port = static_cast<uint16_t>(hs_[need - 2] << 8 | hs_[need - 1]);
    if (hs_[3] == kAtypIPv4) {
      const IPAddr ip = IPAddr::V4(hs_[4], hs_[5], hs_[6], hs_[7]);
      hs_.erase(hs_.begin(), hs_.begin() + static_cast<ptrdiff_t>(need));
      return dial(AddrPort(ip, port));
    }
    std::string name(hs_.begin() + 5, hs_.begin() + 5 + hs_[4]);
    // The name was copied out before this erase. What stays in hs_ is data the client sent early,
    // and connected passes it on.
    hs_.erase(hs_.begin(), hs_.begin() + static_cast<ptrdiff_t>(need));
    // A literal address sent in the name field needs no lookup. An IPv4-mapped IPv6 address is
    // unwrapped and dialed as IPv4.
    if (auto parsed = IPAddr::Parse(name)) {
      if (!parsed->Unmap().Is4()) return replyAndClose(kAddressTypeNotSupported, "IPv6 destinations are not supported");
      return dial(AddrPort(parsed->Unmap(), port));
    }
    resolve(std::move(name), port);
  }

  // Looks the name up on the blocking pool; the answer comes back to the
  // loop. The lookup is cancelled when the session ends first.
  void resolve(std::string name, uint16_t port) {
    // Turns away empty names and names with spaces or control characters before they take a place
    // in the pool. Bytes from 0x80 up pass, as the comparison is unsigned.
    if (name.empty() || std::ranges::any_of(name, [](unsigned char c) { return c <= 0x20 || c == 0x7f; }))
      return replyAndClose(kHostUnreachable, fmt::format("{} is not a host name", Quote(name)));
    state_ = State::kResolving;
    // Nothing is read from the client until the relay starts, so whatever it sends meanwhile waits
    // in the socket instead of growing hs_.
    setInterest(0);
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    lookupCancel_ = cancel;
    std::weak_ptr<Session> weak = weak_from_this();
    directnet::Resolver lookup = proxy_->options.resolve ? proxy_->options.resolve : directnet::LookupIP;
    BlockingPool& pool = proxy_->options.lookups != nullptr ? *proxy_->options.lookups : BlockingPool::Shared();
    // The job runs off the loop and so does not touch the session. It carries a weak pointer
    // through and posts the answer back, and a session that ended meanwhile is simply not found.
    const bool posted = pool.TryPost([weak, ctx, lookup = std::move(lookup), name, port] {
      auto addrs = lookup(ctx, name);
      detail::LoopInternal::Get().Post([weak, addrs = std::move(addrs), name, port] {
        if (auto s = weak.lock()) s->resolved(addrs, name, port);
      });
    });
    if (!posted) replyAndClose(kGeneralFailure, fmt::format("cannot look up {}: too many lookups at once", Quote(name)));
  }

  void resolved(const Result<std::vector<IPAddr>>& addrs, const std::string& name, uint16_t port) {
    // An answer can arrive after the session was closed but before it was released; it is dropped
    // here.
    if (state_ != State::kResolving) return;
    lookupCancel_ = CancelFunc{};
    if (!addrs) return replyAndClose(kHostUnreachable, fmt::format("cannot resolve {}: {}", Quote(name), addrs.error()));
    // The first IPv4 address wins; the others are not tried if its dial fails.
    for (const IPAddr& a : *addrs) {
      if (a.Unmap().Is4()) return dial(AddrPort(a.Unmap(), port));
    }
    replyAndClose(kHostUnreachable, fmt::format("cannot resolve {}: it has no IPv4 address", Quote(name)));
  }

  void dial(const AddrPort& to) {
    // Must be set before Dial, which may call back before it returns. The callback ignores its
    // result in any other state.
    state_ = State::kDialing;
    setInterest(0);
    std::weak_ptr<Session> weak = weak_from_this();
    proxy_->dialer->Dial("tcp", to.String(), [weak](Result<std::unique_ptr<TcpConn>> r) {
      auto s = weak.lock();
      if (!s || s->state_ != State::kDialing) return;  // the connection, if any, is dropped
      if (!r) {
        s->replyAndClose(replyFor(r.error()), r.error().Message());
        return;
      }
      s->connected(std::move(*r));
    });
  }

  // Answers the client with the connection's local address, then switches to relaying. The reply
  // has to go out first, since the client takes the first bytes after its request as the answer. A
  // local address that is not IPv4 is reported as 0.0.0.0.
  void connected(std::unique_ptr<TcpConn> conn) {
    conn_ = std::move(conn);
    auto local = conn_->LocalAddr();
    auto a = local.Addr().Is4() ? local.Addr().Bytes4() : std::array<uint8_t, 4>{};
    const uint8_t r[10] = {kVersion, kSucceeded, 0, kAtypIPv4, a[0], a[1], a[2], a[3],
                           static_cast<uint8_t>(local.Port() >> 8), static_cast<uint8_t>(local.Port())};
    if (!sendAll(r)) return;
    if (timer_) detail::LoopInternal::Get().CancelTimer(timer_);
    timer_ = 0;
    state_ = State::kRelay;
    up_.resize(kRelayBuffer);
    down_.resize(kRelayBuffer);
    // Bytes the client sent right behind its request.
    upLen_ = hs_.size();
    // Fits without a check: hs_ is limited to kHandshakeMax, 519 bytes, and the buffer holds 32
    // KiB.
    std::memcpy(up_.data(), hs_.data(), upLen_);
    hs_.clear();
    hs_.shrink_to_fit();
    std::weak_ptr<Session> weak = weak_from_this();
    // The handlers hold weak pointers because the session owns conn_; strong ones would form a
    // cycle and keep both alive.
    conn_->SetHandlers({
        .readable = [weak] { if (auto s = weak.lock()) s->pumpDown(); },
        .writable = [weak] { if (auto s = weak.lock()) s->pumpUp(); },
        .failed = [weak](const Error& e) { if (auto s = weak.lock()) s->connFailed(e); },
    });
    // Both directions are started by hand, first to send the early bytes in up_ and then to fetch
    // what the connection may already hold. The first call can end the session, hence the check
    // before the second.
    pumpUp();
    if (state_ == State::kRelay) pumpDown();
  }

  // client -> stack
  void pumpUp() {
    if (state_ != State::kRelay) return;
    for (;;) {
      if (upOff_ < upLen_) {
        size_t n = conn_->Write(std::span(up_).subspan(upOff_, upLen_ - upOff_));
        upOff_ += n;
        if (upOff_ < upLen_) break;  // wait for room
        upOff_ = upLen_ = 0;
      }
      if (clientEof_) break;
      ssize_t n = recv(fd_.Get(), up_.data(), up_.size(), 0);
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) break;
        fail(Error::FromErrno(errno, "read from the client").Message());
        return;
      }
      if (n == 0) {
        // Reached only with up_ empty, so the end of stream follows all the client's data. Just
        // this direction is closed; the stack may go on sending.
        clientEof_ = true;
        conn_->CloseWrite();
        break;
      }
      upLen_ = static_cast<size_t>(n);
    }
    updateInterest();
    maybeDone();
  }

  // stack -> client
  void pumpDown() {
    // The counterpart of pumpUp: down_ is refilled only after it has been emptied into the
    // client's socket. flushDown can refill it and re-enter this method through updateInterest, so
    // state and offsets are looked at afresh after the call.
    if (state_ != State::kRelay) return;
    for (;;) {
      if (!flushDown()) return;
      // Flushing reads on when it made room, and may reach the end.
      if (state_ != State::kRelay) return;
      if (downOff_ < downLen_) break;
      size_t n = conn_->Read(down_);
      if (n == 0) {
        // Zero bytes alone means there is nothing to read now; Eof tells that apart from the end
        // of the stream. stackEof_ makes sure the client's socket is shut down for writing just
        // once.
        if (conn_->Eof() && !stackEof_) {
          stackEof_ = true;
          shutdown(fd_.Get(), SHUT_WR);
        }
        break;
      }
      downLen_ = n;
      downOff_ = 0;
    }
    updateInterest();
    maybeDone();
  }

  // Writes pending bytes to the client; false when the session ended.
  bool flushDown() {
    while (downOff_ < downLen_) {
      // MSG_NOSIGNAL turns a write to a client that has gone into an EPIPE error, where SIGPIPE
      // would by default end the process.
      ssize_t n = send(fd_.Get(), down_.data() + downOff_, downLen_ - downOff_, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) break;
        fail(Error::FromErrno(errno, "write to the client").Message());
        return false;
      }
      downOff_ += static_cast<size_t>(n);
    }
    if (downOff_ == downLen_) {
      downOff_ = downLen_ = 0;
      if (state_ == State::kRelay && !conn_->Eof()) {
        // Room again: take what the stack holds.
        updateInterest();
      }
    }
    return true;
  }

  void connFailed(const Error& e) {
    if (state_ != State::kRelay) return;
    conn_.reset();  // the stack has ended it; do not close it again below
    // With both ends already seen this is an ordinary finish, so it is not logged as a failure.
    if (clientEof_ && stackEof_) return close();
    fail(fmt::format("the tunnel connection ended: {}", e));
  }

  // Either side may finish sending first. The session ends only when both have and neither buffer
  // still holds bytes to deliver.
  void maybeDone() {
    if (state_ == State::kRelay && clientEof_ && stackEof_ && upOff_ == upLen_ && downOff_ == downLen_) close();
  }

  void updateInterest() {
    if (state_ != State::kRelay) return;
    uint32_t ev = 0;
    if (!clientEof_ && upOff_ == upLen_) ev |= Loop::kReadable;
    // Asked for only while bytes are pending: an idle socket is nearly always writable and would
    // keep waking the loop.
    if (downOff_ < downLen_) ev |= Loop::kWritable;
    setInterest(ev);
    // Data held in the stack while our buffer was full.
    if (downOff_ == downLen_ && conn_ && !stackEof_) {
      // Reading to the start of down_ overwrites nothing, because the buffer was just found empty.
      size_t n = conn_->Read(down_);
      if (n > 0) {
        downLen_ = n;
        downOff_ = 0;
        pumpDown();
      }
    }
  }

  // Calls the loop only when the mask changes. interest_ starts as kReadable to match the mask
  // Start registers with.
  void setInterest(uint32_t ev) {
    if (watching_ && ev != interest_) {
      detail::LoopInternal::Get().SetFdEvents(fd_.Get(), ev);
      interest_ = ev;
    }
  }

  // Meant for the short handshake replies. A partial write counts as failure and ends the session,
  // so a caller that gets false must return without touching it further.
  bool sendAll(std::span<const uint8_t> data) {
    ssize_t n = send(fd_.Get(), data.data(), data.size(), MSG_NOSIGNAL);
    if (n != static_cast<ssize_t>(data.size())) {
      fail(n < 0 ? Error::FromErrno(errno, "write the reply").Message() : "the client does not take the reply");
      return false;
    }
    return true;
  }

  // Failure replies have the same 10-byte layout as success, with address and port left zero.
  void replyAndClose(uint8_t rep, const std::string& why) {
    const uint8_t r[10] = {kVersion, rep, 0, kAtypIPv4, 0, 0, 0, 0, 0, 0};
    refuse(r, why);
  }

  // Sends a refusal, then lets the client read it before the socket closes:
  // closing with unread bytes would reset the connection and lose it.
  void refuse(std::span<const uint8_t> reply, const std::string& why) {
    proxy_->logFailure(why);
    if (send(fd_.Get(), reply.data(), reply.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(reply.size())) {
      close();
      return;
    }
    // Ends our side, so the client sees end of stream right after the reply.
    shutdown(fd_.Get(), SHUT_WR);
    state_ = State::kClosing;
    conn_.reset();
    // Reading may have been switched off during the lookup or dial; without it discard would not
    // run and the client's close would go unnoticed.
    setInterest(Loop::kReadable);
    // During the handshake the timer from Start is still running and does this job. It was
    // cancelled once the request was complete, so later refusals need a new one.
    if (timer_ == 0) {
      std::weak_ptr<Session> weak = weak_from_this();
      timer_ = detail::LoopInternal::Get().AddTimer(proxy_->options.handshakeTimeout, [weak] {
        if (auto s = weak.lock()) {
          s->timer_ = 0;
          s->close();
        }
      });
    }
  }

  // Throws away whatever the client still sends and closes once it hangs up or the read fails.
  void discard() {
    uint8_t tmp[512];
    for (;;) {
      ssize_t n = recv(fd_.Get(), tmp, sizeof tmp, 0);
      if (n > 0) continue;
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
      close();
      return;
    }
  }

  void fail(const std::string& why) {
    proxy_->logFailure(why);
    close();
  }

  void close() {
    if (state_ == State::kClosed) return;
    // Set before anything is torn down, so a nested or repeated call returns at the top.
    state_ = State::kClosed;
    lookupCancel_();  // a lookup still running is not waited for
    lookupCancel_ = CancelFunc{};
    auto& loop = detail::LoopInternal::Get();
    if (timer_) loop.CancelTimer(timer_);
    timer_ = 0;
    // Has to come before fd_.Reset: once closed, the number can be reused by another descriptor.
    if (watching_) loop.UnwatchFd(fd_.Get());
    watching_ = false;
    fd_.Reset();
    if (conn_) {
      if (clientEof_ && stackEof_) {
        conn_->Close();
      }
      conn_.reset();  // aborts a connection that did not end cleanly
    }
    // Released after the handler that got here has returned.
    auto self = shared_from_this();
    Proxy::Impl* proxy = proxy_;
    std::weak_ptr<Proxy::Impl> weakProxy = proxy->weak_from_this();
    // The posted task keeps the session alive until the current call chain has unwound. The proxy
    // is held weakly, since it may be gone when the task runs.
    loop.Post([self, weakProxy] {
      if (auto p = weakProxy.lock()) p->remove(self.get());
    });
  }

  // Raw because the Impl owns the sessions; a shared_ptr back would be a cycle.
  Proxy::Impl* proxy_;
  Fd fd_;
  State state_ = State::kGreeting;
  bool watching_ = false;
  uint32_t interest_ = Loop::kReadable;
  uint64_t timer_ = 0;
  CancelFunc lookupCancel_;  // ends the context of a running lookup
  // Handshake bytes not yet consumed and, after the request, early data waiting for the relay.
  std::vector<uint8_t> hs_;
  std::unique_ptr<TcpConn> conn_;
  std::vector<uint8_t> up_, down_;
  // The bytes still to deliver lie from the offset up to the length. Equal values mean the buffer
  // is empty and may be refilled.
  size_t upOff_ = 0, upLen_ = 0, downOff_ = 0, downLen_ = 0;
  bool clientEof_ = false, stackEof_ = false;
};

// Accepts until the queue is empty, so one event can bring in several clients. An interrupted or
// aborted accept just waits for the next event.
void Proxy::Impl::onAcceptable() {
  for (;;) {
    int c = accept4(listener.Get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) return;
      // Out of descriptors and the like: the client stays queued and the
      // listener rests a while, instead of the loop spinning on it.
      logging::Error("a SOCKS5 connection failed: {}", Error::FromErrno(errno, "accept"));
      auto& loop = detail::LoopInternal::Get();
      loop.SetFdEvents(listener.Get(), 0);
      std::weak_ptr<Impl> weak = weak_from_this();
      loop.AddTimer(options.acceptRest, [weak] {
        // The proxy may have been closed during the rest, leaving no listener to switch back on.
        if (auto p = weak.lock(); p && p->listener) {
          detail::LoopInternal::Get().SetFdEvents(p->listener.Get(), Loop::kReadable);
        }
      });
      return;
    }
    Fd fd(c);
    // Over the limit the client is accepted and dropped without a reply, instead of being left
    // waiting in the queue.
    if (sessions.size() >= options.maxSessions) {
      logFailure(fmt::format("{} sessions are open already", sessions.size()));
      continue;  // closes it
    }
    int one = 1;
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto s = std::make_shared<Session>(this, std::move(fd));
    // Inserted before Start because the set keeps the session alive; otherwise it would be
    // destroyed at the end of this pass.
    sessions.insert(s);
    sessionCount.store(sessions.size());
    s->Start();
  }
}

// Limits Error lines while keeping count. With an interval of ten seconds, failures at 0, 3, 5 and
// 12 seconds give an Error at 0, Debug lines at 3 and 5, and an Error at 12 that mentions 2 more.
// The default time point means nothing was reported yet, so the first failure always gets through.
void Proxy::Impl::logFailure(const std::string& why) {
  const auto now = std::chrono::steady_clock::now();
  if (lastFailureLog != std::chrono::steady_clock::time_point{} && now - lastFailureLog < options.failureLogEvery) {
    ++unloggedFailures;
    logging::Debug("a SOCKS5 connection failed: {}", why);
    return;
  }
  if (unloggedFailures > 0) {
    logging::Error("a SOCKS5 connection failed: {} ({} more failed since the last report)", why, unloggedFailures);
  } else {
    logging::Error("a SOCKS5 connection failed: {}", why);
  }
  lastFailureLog = now;
  unloggedFailures = 0;
}

// Runs from the task that Session::close posts. Finding nothing is normal, as Proxy::Close may
// have cleared the set before.
void Proxy::Impl::remove(Session* s) {
  for (auto it = sessions.begin(); it != sessions.end(); ++it) {
    if (it->get() == s) {
      sessions.erase(it);
      break;
    }
  }
  sessionCount.store(sessions.size());
}

Proxy::Proxy(std::shared_ptr<ProxyDialer> dialer, ProxyOptions options) : impl_(std::make_shared<Impl>()) {
  impl_->dialer = std::move(dialer);
  impl_->options = options;
}

Proxy::~Proxy() { (void)Close(); }

Result<std::unique_ptr<Proxy>> NewSocks5(std::shared_ptr<ProxyDialer> dialer, ProxyOptions options) {
  if (!dialer) return Fail("the SOCKS5 proxy needs a dialer");
  return std::make_unique<Proxy>(std::move(dialer), options);
}

// Opens and binds the socket on the calling thread, then hands it to the loop. It returns when
// serving has begun, not when it ends.
Result<void> Proxy::ListenAndServe(std::string_view address) {
  auto open = [&]() -> Result<Fd> {
    auto ap = AddrPort::Parse(address);
    if (!ap) return Fail(ap.error());
    sockaddr_storage ss{};
    socklen_t len = 0;
    int family;
    if (ap->Addr().Unmap().Is4()) {
      auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
      sin->sin_family = family = AF_INET;
      sin->sin_port = htons(ap->Port());
      std::memcpy(&sin->sin_addr, ap->Addr().Unmap().data(), 4);
      len = sizeof *sin;
    } else {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
      sin6->sin6_family = family = AF_INET6;
      sin6->sin6_port = htons(ap->Port());
      std::memcpy(&sin6->sin6_addr, ap->Addr().data(), 16);
      len = sizeof *sin6;
    }
    Fd fd(socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) return Fail(Error::FromErrno(errno, "socket"));
    int one = 1;
    // Lets a restarted process bind the port while old connections are still in TIME_WAIT.
    setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd.Get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
      return Fail(Error::FromErrno(errno, fmt::format("listen tcp {}", address)));
    }
    if (listen(fd.Get(), 128) != 0) return Fail(Error::FromErrno(errno, fmt::format("listen tcp {}", address)));
    return fd;
  };
  auto fd = open();
  if (!fd) {
    logging::Error("could not open the SOCKS5 listener: {}", fd.error());
    return Fail(fd.error());
  }
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // Asks the kernel for the real address, which matters for port 0, where it picks the port
  // itself.
  getsockname(fd->Get(), reinterpret_cast<sockaddr*>(&ss), &len);
  std::optional<AddrPort> bound;
  if (ss.ss_family == AF_INET) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    auto* b = reinterpret_cast<uint8_t*>(&sin->sin_addr);
    bound = AddrPort(IPAddr::V4(b[0], b[1], b[2], b[3]), ntohs(sin->sin_port));
  } else {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), &sin6->sin6_addr, 16);
    bound = AddrPort(IPAddr::V6(b), ntohs(sin6->sin6_port));
  }

  // Serving starts on the loop, under the same check that Close makes there,
  // so a Close that came first leaves nothing listening.
  std::optional<Error> failure;
  auto impl = impl_;
  detail::LoopInternal::Get().RunSync([&] {
    std::lock_guard l(impl->mu);
    if (impl->closed) {
      failure = Error("the SOCKS5 proxy is closed");
      return;
    }
    std::weak_ptr<Impl> weak = impl;
    if (auto r = detail::LoopInternal::Get().WatchFd(fd->Get(), Loop::kReadable, [weak](uint32_t) {
          if (auto p = weak.lock()) p->onAcceptable();
        });
        !r) {
      failure = r.error();
      return;
    }
    // Ownership passes to the proxy only after the watch succeeded. On the failure paths fd stays
    // local and is closed on return.
    impl->listener = std::move(*fd);
    impl->listenAddr = bound;
  });
  if (failure) return Fail(*failure);
  return {};
}

// Runs on the loop and waits for it, so no session is in the middle of a handler. A repeated call
// finds closed set and returns success.
Result<void> Proxy::Close() {
  auto impl = impl_;
  Result<void> result;
  detail::LoopInternal::Get().RunSync([&] {
    {
      std::lock_guard l(impl->mu);
      if (impl->closed) return;
      impl->closed = true;
    }
    if (impl->listener) {
      detail::LoopInternal::Get().UnwatchFd(impl->listener.Get());
      result = impl->listener.Close();
    }
    // The copy keeps the sessions alive while they are aborted. Each Abort also posts a removal,
    // which later finds the set already empty.
    auto sessions = impl->sessions;
    for (auto& s : sessions) s->Abort();
    impl->sessions.clear();
    impl->sessionCount.store(0);
  });
  return result;
}

// Empty until ListenAndServe has succeeded. Close does not reset it, so a value does not prove
// that the proxy is still listening.
std::optional<AddrPort> Proxy::ListenAddr() const {
  std::lock_guard l(impl_->mu);
  return impl_->listenAddr;
}

// Counts sessions from accept on, including those still in the handshake and closed ones whose
// removal is pending.
size_t Proxy::Sessions() const { return impl_->sessionCount.load(); }

}  // namespace vl::netstack
