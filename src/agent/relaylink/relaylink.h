// Relay links: the agent's road to peers it cannot reach directly.
//
//   Manager ── home Client ──┬─ Conn (peer 1) ─┐
//      │                     └─ Conn (peer 2)  ├─ transport frames over one FrameConn
//      └── extra Client per foreign relay address (opened on demand, swept when idle)
//
// A Client is one logged-in link to one relay: it dials (the injected dial
// function, normally the QUIC/WebSocket race), logs in with the relay access
// token, answers heartbeats and watches them (relaywire::Receiver), and runs
// the relayed connections (Conn) of that login. The transport's own I/O loop
// hands every frame of the login to the link (FrameConn::Deliver), which
// passes payloads on from there: delivery to a Conn never waits (100
// messages per peer, then drops), and a receiver set on a Conn takes them on
// that loop. The rest of a login's teardown runs on a task.
//
// Opening a relayed connection waits for the peer to come online on the
// relay (up to 30 s) and, for a peer on another relay, for the extra link's
// dial and login. OpenConnAsync does not block: its result is posted to the
// caller's executor, and no lock is held while it waits.
//
// Threads: the relay loop every QUIC and WebSocket connection of the
// process shares; for a transport without a loop of its own, a read
// pump (one vl::Thread per login, joined by the next connect, the failed
// login's teardown or the destructor); timers of the injected Clock, which
// only post to the task executor (watchdog, login reply limit, presence
// waits); tasks on the injected Executor. A connect holds no thread while
// it waits: its dial, handshakes and login reply complete on the
// transports' loops and post to the task executor. The Manager's pick,
// redial, search and sweep are a state machine on a strand over the task
// executor, with timers posting to it; its logins are such connects, and
// only its teardowns (closing a link waits for its loop) run on its own
// BlockingPool, joined by its destructor.
//
// Lock order: Manager::homeMu_ -> Manager::foreignMu_ -> Client::loopMu_ ->
// Client::mu_ -> a connect's lock (Attempt::mu) / Client::pumpMu_ ->
// a login's lock / Client::instanceMu_ / a peer slot's lock / the presence
// watch's lock; Manager::listenersMu_ and Client::onGoneMu_ stand alone.
// Listeners and completions never run under any of these, and no lock is
// held while a transport is closed (which waits for its loop).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/relaylink/frameconn.h"
#include "api/relaytoken/relaytoken.h"
#include "api/relaywire/relaywire.h"
#include "platform/core/backoff.h"
#include "platform/core/clock.h"
#include "platform/core/context.h"
#include "platform/core/dropcount.h"
#include "platform/core/error.h"
#include "platform/core/executor.h"
#include "platform/core/thread.h"
#include "platform/logging/logging.h"
#include "wireguard/buffer_pool.h"

namespace vl::relaylink {

using namespace std::chrono_literals;

// Dials a relay URL over the transports (normally the QUIC/WebSocket race)
// and returns a frame connection, or the race's error.
using DialFunc = std::function<Result<std::unique_ptr<FrameConn>>(const Context&, const std::string& url)>;
// The same without waiting: each connection that comes up goes to `onConn`
// on `ex`, in the order they do, and `onEnd` runs on `ex` after the last
// (success when one came up); ending `ctx` ends the dial at once.
using DialAsyncFunc = std::function<void(const Context& ctx, const std::string& url, Executor& ex,
                                         std::function<void(std::unique_ptr<FrameConn>)> onConn,
                                         std::function<void(Result<void>)> onEnd)>;

// Periods of the relay client; the defaults are the protocol's.
struct Timings {
  Duration loginReply = 8s;     // wait for the login reply
  Duration peerOnline = 30s;    // wait for a peer to come online
  relaywire::ReceiverTimings heartbeat;  // watchdog period (35 s)
  Duration pickLimit = 30s;     // a home relay pick
  Duration redialDelay = 1500ms;  // before redialling a lost home relay
  BackoffProfile search = backoff::kHomeRelaySearch;
  Duration sweepPeriod = 60s;   // idle sweep of extra links
  Duration idleAge = 5s;        // an extra link younger than this is kept
  size_t maxConcurrentLogins = 7;
};

struct Options {
  // The dial: `dialAsync` when set, else `dial` (run on the shared blocking
  // pool, so only for a dial that answers at once, as an in-memory one does;
  // one that waits on the network belongs in `dialAsync`), else the
  // QUIC/WebSocket race, whose dials hold no thread while they wait.
  DialAsyncFunc dialAsync;
  DialFunc dial;
  Clock* clock = nullptr;      // the system clock when null
  Executor* tasks = nullptr;   // listener tasks; the shared worker pool when null
  Timings timings;
  std::optional<int64_t> missLimit;  // from VELTRANA_RELAY_HC_ATTEMPT_THRESHOLD when absent
  // False: the relay access token is sent only over an encrypted transport
  // (and the default dial tries only QUIC, which always is).
  bool tokenInClear = true;
};

// Errors callers test with Is().
inline const Error ErrConnAlreadyOpen = Error::Sentinel("a relayed conn to this peer is already open");
inline const Error ErrClosed = Error::Sentinel("use of closed network connection");
inline const Error ErrLinkDown = Error::Sentinel("relay link is down");
inline const Error ErrWaitCancelled = Error::Sentinel("wait for the device was cancelled");
inline const Error ErrNoHomeRelay = Error::Sentinel("no home relay link");
inline const Error ErrManagerRunning = Error::Sentinel("relay manager is already running");
inline const Error ErrTokenNotInClear =
    Error::Sentinel("the relay token goes in clear text only to relays the control server listed");

class Client;
class Conn;
namespace detail {
struct PeerSlot;
class PresenceWatch;
}  // namespace detail

// Takes the payloads of a relayed connection on the link's read loop.
using PayloadFunc = std::function<void(std::span<const uint8_t> payload)>;

// Where an asynchronous open ends: the relayed connection or the error,
// posted to the caller's executor.
using OpenDone = std::function<void(Result<std::unique_ptr<Conn>>)>;

namespace detail {
// The blocking forms: starts an open that completes on `ex` and waits for it.
Result<std::unique_ptr<Conn>> WaitForOpen(Executor& ex, const std::function<void(Executor&, OpenDone)>& start);
}  // namespace detail

// One relayed connection to one peer: Read returns one payload the peer sent,
// Write sends one payload. Write never waits (a transport that cannot take
// the frame fails it). Read waits for the next payload; once the connection
// is closed (by Close, by the peer going offline or by the link ending) it
// fails with ErrClosed. Reads are for one thread at a time; Write and Close
// are safe from any thread. Destroying an open Conn closes it.
class Conn final : public FrameConn {
 public:
  ~Conn() override;
  Result<size_t> Read(std::span<uint8_t> buf) override;
  Result<void> Write(std::span<const uint8_t> payload) override;
  Result<void> Close() override;
  // Delivery without a reader: from now on each payload (those already
  // queued first) goes to `onPayload`, called on the link's read loop (it
  // must not block and copies what it keeps), instead of to Read; and
  // `onClosed` runs once, on a task, when the link closes the connection
  // (the peer went offline, the link ended), never after Close.
  void SetReceiver(PayloadFunc onPayload, std::function<void()> onClosed);
  std::string LocalAddr() const override;
  // The relay instance address at the time the connection was opened.
  std::string RemoteAddr() const override { return via_; }
  // Relayed connections take no deadlines; these fail with fixed texts.
  Result<void> SetReadDeadline() override;
  Result<void> SetWriteDeadline() override;
  Result<void> SetDeadline() override;

  const relaywire::DeviceID& Peer() const;
  // Payloads dropped because the reader was 100 behind.
  uint64_t Dropped() const;
  // Payloads whose write failed (a full transport queue, mostly). Logged
  // with the count so far at the 1st, 2nd, 4th, ... failure.
  uint64_t WriteFailures() const { return writeFailures_.Load(); }

 private:
  friend class Client;
  Conn(std::shared_ptr<Client> owner, std::shared_ptr<detail::PeerSlot> slot, std::string via);
  std::shared_ptr<Client> owner_;
  std::shared_ptr<detail::PeerSlot> slot_;
  const std::string via_;
  DropCount writeFailures_;
};

// One link to one relay. Made with New (always owned by a shared_ptr: its
// relayed connections keep it alive). Thread-safe.
class Client : public std::enable_shared_from_this<Client> {
 public:
  // `publicKey` is the agent's WireGuard public key in Base64 text.
  static std::shared_ptr<Client> New(std::string dialURL, std::shared_ptr<relaytoken::TokenStore> tokens,
                                     std::string_view publicKey, Options opts);
  // Closes the link and joins its read pump.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Dials and logs in without holding a thread: the dial's transports come
  // up on their own loops, and the login goes out over each in the order
  // they came up until one is answered (the reply is taken on the
  // transport's loop); the others are closed. `done` is posted to `ex` once
  // (the dial's 30 s per transport, the 8 s login reply limit, the
  // context's end or Close end it at once). The context stays bound to the
  // link: when it ends the link is closed (with a close frame). Success on
  // a link already online changes nothing; a call while a connect is under
  // way ends with it.
  void ConnectAsync(const Context& ctx, Executor& ex, std::function<void(Result<void>)> done);
  // The same, blocking the calling thread (not a handler of the task
  // executor) until it ends.
  Result<void> Connect(const Context& ctx);
  bool Ready() const;
  bool HasConns() const;
  // The relay instance address of the login, or ErrLinkDown.
  Result<std::string> ServerInstanceURL() const;
  // Runs (on a task of its own, with the dial URL) after every end of a
  // login's read loop; null clears it.
  void SetOnDisconnectListener(std::function<void(const std::string& dialURL)> listener);
  // Tears the link down with a close frame; success when already offline.
  Result<void> Close();
  // Waits (up to 30 s and the context) for the peer to come online on this
  // relay, then opens the relayed connection to it. `done` is posted to `ex`
  // once (a closed strand drops it, and with it the connection); `ex` must
  // outlive the wait. `onLinkGone`, when given, runs once on a task when
  // this link ends while the connection is open; closing the connection
  // drops it. Opens that wait for the same peer at once share one presence
  // watch and all end when it comes online: one gets the connection, the
  // others ErrConnAlreadyOpen; each still ends alone by its own context.
  void OpenConnAsync(const Context& ctx, std::string_view peerKey, Executor& ex, OpenDone done,
                     std::function<void()> onLinkGone = nullptr);
  // The same, blocking the calling thread until it ends.
  Result<std::unique_ptr<Conn>> OpenConn(const Context& ctx, std::string_view peerKey);

  const std::string& DialURL() const { return dialURL_; }
  const relaywire::DeviceID& SelfID() const { return selfID_; }
  // The last login error ("" after a successful login), for status.
  std::string LastError() const;

 private:
  friend class Conn;
  struct Login;
  struct Attempt;
  Client(std::string dialURL, std::shared_ptr<relaytoken::TokenStore> tokens, std::string_view publicKey,
         Options opts);

  // The connect's state machine: the dial's connections, one login at a
  // time, the end.
  void startConnect(const Context& ctx, Executor& ex, std::function<void(Result<void>)> done);
  void onDialed(const std::shared_ptr<Attempt>& a, std::unique_ptr<FrameConn> conn);
  void raceEnded(const std::shared_ptr<Attempt>& a, const Result<void>& r);
  void startLogin(const std::shared_ptr<Attempt>& a, std::unique_ptr<FrameConn> conn);
  void sendLogin(const std::shared_ptr<Login>& login);
  static Result<std::string> parseReply(const Login& login, std::span<const uint8_t> f);
  // The first of the reply, the transport's end, the reply limit and the
  // connect's end decides a login, once.
  void loginDecided(Login& login, Result<std::string> instance);
  void loginFailed(const std::shared_ptr<Attempt>& a, const std::shared_ptr<Login>& login, const Error& err);
  void finishAttempt(const std::shared_ptr<Attempt>& a, const Error& err);
  // Closes a failed login's transport (and joins its pump), or a spare
  // connection, on a task.
  void closeLater(std::shared_ptr<Login> login, std::unique_ptr<FrameConn> conn);
  void runPump(const std::shared_ptr<Login>& login);
  // The transport's loop: a frame (`buf` holds it when the pump read it),
  // the end.
  void onFrame(Login& login, std::span<const uint8_t> frame, wireguard::PooledBuffer* buf);
  void onLoopEnd(Login& login, const Error& err);
  // One frame of a live login; false when the link is to end.
  bool handleFrame(Login& login, std::span<const uint8_t> frame, wireguard::PooledBuffer* buf);
  // The read side of a login is over: stops its watchdog and waits, and
  // posts the rest of the teardown (finishLogin).
  void endLoop(Login& login, std::optional<Error> err);
  void finishLogin(const std::shared_ptr<Login>& login);
  // `buf` holds the frame when the pump read it (it then goes to the ring
  // as is); null when the transport's loop delivered it.
  void deliverTransport(std::span<const uint8_t> frame, wireguard::PooledBuffer* buf, bool& stop);
  void onPeersOffline(const std::vector<relaywire::DeviceID>& ids);
  Result<void> shutdown(bool sendClose, bool fromLoop);
  void fireOnGone();
  Result<void> sendTo(detail::PeerSlot& slot, std::span<const uint8_t> payload);
  Result<void> releaseConn(const std::shared_ptr<detail::PeerSlot>& slot);
  Result<std::unique_ptr<Conn>> attachConn(const relaywire::DeviceID& id, std::function<void()> onLinkGone);
  void joinFinishedPump();

  logging::Entry log() const;

  const std::string dialURL_;
  const std::shared_ptr<relaytoken::TokenStore> tokens_;
  const relaywire::DeviceID selfID_;
  const Options opts_;
  Clock& clock_;
  Executor& tasks_;
  wireguard::BufferPool bufPool_;

  std::mutex loopMu_;  // serialises a connect's start and the teardown
  mutable std::mutex mu_;  // online_, slots_, login_, attempt_ and the transport's teardown
  bool online_ = false;
  std::shared_ptr<Attempt> attempt_;  // the connect under way
  std::map<relaywire::DeviceID, std::shared_ptr<detail::PeerSlot>> slots_;
  std::shared_ptr<Login> login_;
  std::string lastError_;

  std::mutex pumpMu_;  // pump_, loopRunning_ and endedLogin_
  std::condition_variable pumpCv_;
  bool loopRunning_ = false;
  std::shared_ptr<Login> endedLogin_;  // its loop is over, its teardown is not
  Thread pump_;

  mutable std::mutex instanceMu_;
  std::optional<std::string> instance_;

  std::mutex onGoneMu_;
  std::function<void(const std::string&)> onGone_;

  std::atomic<uint64_t> unknownPeerFrames_{0};
};

// What the status recorder reads about one relay.
struct RelayState {
  std::string URL;
  bool home = false;      // the home relay
  bool online = false;    // its link is logged in
  std::string lastError;  // the last login failure, "" when none
};

// Keeps the relay links of one connect attempt: a home relay (the first of
// the relay URLs to accept a login, kept and brought back when lost) and
// extra links to the relay instances of peers that live elsewhere (opened on
// demand, shared, closed when idle). Thread-safe.
class Manager {
 public:
  Manager(const Context& ctx, std::vector<std::string> urls, std::string publicKey, Options opts);
  // Cancels its own work, closes every link and joins its tasks.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // The first call picks the home relay and starts the background work; its
  // result is the pick's (the error while the search goes on), posted to
  // `ex` once the pick ends (up to the pick limit; nothing once the manager
  // is destroyed). Later calls fail with ErrManagerRunning.
  void ServeAsync(Executor& ex, std::function<void(Result<void>)> done);
  // The same, blocking the calling thread, which must not be a handler of
  // the task executor (the pick runs there).
  Result<void> Serve();
  // A relayed connection to the peer whose relay instance address is
  // `relayAddress`: over the home link when that is the home relay's
  // instance address, else over the (shared) extra link to that address,
  // dialled on first use. Does not block: `done` is posted to `ex` once (a
  // closed strand drops it, and with it the connection); `ex` must outlive
  // the wait, which ends with `ctx`. `onRelayGone`, when given, runs once on
  // a task when the relay link under the connection ends while it is open;
  // closing the connection drops it, so nothing accumulates per opening.
  //
  // The relay access token goes in clear text only to relays the control
  // server listed: an extra link to a relay address learned from a peer
  // alone logs in only over an encrypted transport.
  void OpenConnAsync(const Context& ctx, const std::string& relayAddress, std::string_view peerKey, Executor& ex,
                     OpenDone done, std::function<void()> onRelayGone = nullptr);
  // The same, blocking the calling thread until it ends.
  Result<std::unique_ptr<Conn>> OpenConn(const Context& ctx, const std::string& relayAddress,
                                         std::string_view peerKey);
  Result<std::string> RelayInstanceAddress() const;
  bool Ready() const;
  void SetOnReconnectedListener(std::function<void()> listener);
  std::vector<std::string> ServerURLs() const;
  bool HasRelayAddress() const;
  // Takes the control server's new relay list: a home search waiting
  // between picks tries it at once, and a home relay left off it is closed
  // (its connections' listeners run, and a listed relay becomes home).
  void UpdateServerURLs(std::vector<std::string> urls);
  Result<void> UpdateToken(const std::optional<relaytoken::Token>& token);
  // One entry per relay URL and per extra link.
  std::vector<RelayState> States() const;

 private:
  struct Track;
  struct Pick;
  using PickDone = std::function<void(Result<std::shared_ptr<Client>>)>;
  // Lets listener tasks and timers that outlive the manager find it gone.
  struct Alive {
    std::shared_mutex mu;
    Manager* m = nullptr;
  };
  // Runs `fn` on the manager's strand, unless the manager is gone.
  static void postTo(const std::shared_ptr<Alive>& alive, std::function<void(Manager&)> fn);

  // The home relay's state machine; all of these run on strand_.
  void pickAsync(PickDone done);
  void pickMore(const std::shared_ptr<Pick>& p);
  void pickDialed(const std::shared_ptr<Pick>& p, const std::string& url, std::shared_ptr<Client> link);
  void pickEnded(const std::shared_ptr<Pick>& p, Result<std::shared_ptr<Client>> r);
  void setHome(const std::shared_ptr<Client>& link);
  void handleServerGone(const std::string& url);
  void reconnect(std::shared_ptr<Client> lost);
  void redialed(const Result<void>& r);
  void searchOnce();
  void searched(Result<std::shared_ptr<Client>> r);
  void wakeSearch();
  void reconnectDone();
  void armSweep();
  void sweepIdle();

  void notifyReconnected();
  void openForeign(const Context& ctx, const std::string& address, std::string_view key, Executor& ex,
                   OpenDone done, std::function<void()> onRelayGone);
  void foreignDialed(const std::string& address, const std::shared_ptr<Track>& track,
                     Result<std::shared_ptr<Client>> link);
  bool listed(const std::string& url) const;
  void runBlocking(std::function<void()> fn);
  std::function<void(const std::string&)> goneListener();
  void recordError(const std::string& url, const Error& err);
  uint64_t urlsVersion() const;

  const std::shared_ptr<Alive> alive_ = std::make_shared<Alive>();
  Context ctx_;
  CancelFunc cancel_;
  const std::string peerID_;
  const Options opts_;
  Clock& clock_;
  Executor& tasks_;
  const std::shared_ptr<relaytoken::TokenStore> tokens_ = std::make_shared<relaytoken::TokenStore>();
  std::atomic<bool> serving_{false};

  mutable std::mutex urlsMu_;  // stands alone
  std::shared_ptr<const std::vector<std::string>> urls_;
  std::map<std::string, std::string> failures_;  // by URL, under urlsMu_
  uint64_t urlsVersion_ = 0;  // under urlsMu_

  mutable std::shared_mutex homeMu_;
  std::shared_ptr<Client> home_;

  mutable std::mutex foreignMu_;
  std::map<std::string, std::shared_ptr<Track>> foreign_;

  std::mutex listenersMu_;  // onReconnect_
  std::function<void()> onReconnect_;

  // The home relay's state machine: the redial, the search and its pauses,
  // the sweep. Its timers post to it; its logins run on pool_ and post their
  // results back. Closed first by the destructor.
  Strand strand_{tasks_};
  // On strand_ only:
  bool reconnecting_ = false;  // a redial or search is under way
  bool pausing_ = false;       // the search waits for retryTimer_
  Timer retryTimer_;           // the redial delay or the search's pause
  Timer sweepTimer_;
  std::optional<ExponentialBackoff> backoff_;
  MonoTime searchTick_{};
  uint64_t listSeen_ = 0;

  // Last: joined first on destruction, while everything above still exists.
  BlockingPool pool_{BlockingPool::Options{32, 256}};
};

}  // namespace vl::relaylink
