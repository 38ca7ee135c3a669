// Relay transports: relay frames over QUIC datagrams or WebSocket binary
// messages, and the race that keeps whichever comes up first.
//
//   RaceDial ──┬── QUICDialer.DialAsync ──▶ QUICConn (on the relay loop: UDP socket + QUIC timers)
//              └── WSDialer.DialAsync   ──▶ WSConn   (on the relay loop: reads, writes, handshakes)
//
// Both connections are FrameConns: Read returns one frame, Write queues one
// frame on a bounded queue that the connection's loop drains (a full queue
// fails the write and counts it; it never waits), Close ends the connection
// (off the loop, once the loop has passed the handler running now). Every
// relay connection of the process runs on one loop and its one thread
// (relay_loop.h). A dial completes on the caller's executor: both
// handshakes run on the loop, and the TCP connect waits on the poller; only
// a name lookup and reading the trusted roots run on the blocking pool. Relay URLs are "rels://host[:port]"
// (default port 443) and "rel://host[:port]" (default port 80); QUIC always
// runs over TLS, WebSocket over TLS for "rels" only. Certificates are checked
// against the system roots (SSL_CERT_FILE or the system bundle), or the
// built-in roots when those cannot be read.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/relaylink/frameconn.h"
#include "agent/relaylink/transport/datagram_pipe.h"
#include "platform/core/clock.h"
#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/core/executor.h"

namespace vl::relaylink::transport {

inline constexpr std::string_view kDeadlineRead = "relay conns do not support SetReadDeadline";
inline constexpr std::string_view kDeadlineWrite = "relay conns do not support SetWriteDeadline";
inline constexpr std::string_view kDeadlineBoth = "relay conns do not support SetDeadline";

// The text of a QUIC read or write on a connection that either side closed
// normally.
inline constexpr std::string_view kQUICSessionClosed = "relay closed the QUIC session";

// ---------------------------------------------------------------------------
// URL forms

// host:port for QUIC ("unsupported scheme: <url>" for any other scheme); the
// host as the TLS server name (empty for an IP address).
struct QUICTarget {
  std::string hostPort;    // "relay.example:443", "[::1]:8443"
  std::string host;        // without brackets
  std::string serverName;  // empty for an IP address
};
Result<QUICTarget> QUICHostPort(std::string_view relayURL);

// The WebSocket URL: "rel" becomes "ws", "rels" becomes "wss", the path is
// "/relay" whatever the relay URL had.
struct WSTarget {
  bool tls = false;
  std::string host;       // without brackets
  std::string port;       // explicit or the scheme's default
  std::string hostPort;   // for the TCP dial
  std::string hostField;  // the HTTP Host header: no port when it is the default
  std::string url;        // "wss://relay.example/relay"
};
Result<WSTarget> WSURLFor(std::string_view relayURL);

// ---------------------------------------------------------------------------
// QUIC

struct QUICOptions {
  std::chrono::nanoseconds keepAlive = std::chrono::seconds(30);
  std::chrono::nanoseconds idleTimeout = std::chrono::seconds(240);
  // The check of a silent path (detail::QuicTimings): a PING after pathCheck
  // without a packet from the relay, the session's end after pathSilence
  // more.
  std::chrono::nanoseconds pathCheck = std::chrono::seconds(5);
  std::chrono::nanoseconds pathSilence = std::chrono::seconds(5);
  // Bytes of frames waiting for the congestion window (see kSendQueueBytes);
  // a frame beyond them fails the write and is counted.
  size_t sendQueueBytes = detail::kSendQueueBytes;
  size_t recvQueue = 1024;  // frames waiting for the reader; more are dropped
};

// Holds no state between dials; Dial may run on several threads at once.
class QUICDialer final : public Dialer {
 public:
  QUICDialer() = default;
  explicit QUICDialer(QUICOptions o) : opts_(o) {}
  Result<std::unique_ptr<FrameConn>> Dial(const Context& ctx, std::string_view relayURL) override;
  void DialAsync(const Context& ctx, std::string_view relayURL, Executor& ex, DialDone done) override;
  std::string_view Protocol() const override { return "quic"; }

 private:
  QUICOptions opts_;
};

// ---------------------------------------------------------------------------
// WebSocket

struct WSOptions {
  // Bytes of messages waiting for the socket (see kSendQueueBytes); a
  // message beyond them fails the write and is counted.
  size_t sendQueueBytes = detail::kSendQueueBytes;
  size_t recvQueue = 256;  // messages read ahead; the socket is not read while full
};

class WSDialer final : public Dialer {
 public:
  WSDialer() = default;
  explicit WSDialer(WSOptions o) : opts_(o) {}
  Result<std::unique_ptr<FrameConn>> Dial(const Context& ctx, std::string_view relayURL) override;
  void DialAsync(const Context& ctx, std::string_view relayURL, Executor& ex, DialDone done) override;
  std::string_view Protocol() const override { return "WS"; }

 private:
  WSOptions opts_;
};

// ---------------------------------------------------------------------------
// Race

// Dials one relay URL over several transports at once, without a thread of
// its own, each attempt limited to connectionTimeout. Dial keeps the first
// connection that comes up: the other attempts are cancelled, and Dial
// returns after they have ended (closing any that came up as well), so no
// attempt outlives the call. DialEach hands over every connection that comes
// up and leaves the choice, and the cancelling, to the caller.
struct RaceTimings {
  std::chrono::nanoseconds connectionTimeout = std::chrono::seconds(30);
};

// Takes one connection of the race.
using ConnFunc = std::function<void(std::unique_ptr<FrameConn>)>;

class RaceDial {
 public:
  // The dialers must outlive the race's Dial calls.
  RaceDial(std::string serverURL, std::vector<Dialer*> dialers, RaceTimings t = RaceTimings{},
           Clock& clock = SystemClock::Get());
  // The first connection up, or "relay unreachable over every transport";
  // the context's error once it ends first (the attempts are cancelled).
  Result<std::unique_ptr<FrameConn>> Dial(const Context& ctx = Context::Background());
  // Starts every attempt and returns. Each connection that comes up goes to
  // `onConn`, on `ex`, in the order they do; `onEnd` runs on `ex` after the
  // last attempt has reported: success when one came up, else the context's
  // error once it ended, else ErrRelayUnreachable. Ending `ctx` ends the
  // attempts at once. Nothing of the race object is used after it returns
  // (the dialers of a real transport need not outlive it either).
  void DialEach(const Context& ctx, Executor& ex, ConnFunc onConn, std::function<void(Result<void>)> onEnd);

 private:
  std::string serverURL_;
  std::vector<Dialer*> dialers_;
  RaceTimings timings_;
  Clock& clock_;
};

inline const Error ErrRelayUnreachable = Error::Sentinel("relay unreachable over every transport");

}  // namespace vl::relaylink::transport
