// The rendezvous client: negotiation messages (ICE offers, answers,
// candidates, idle notices) between this device and its peers, through the
// rendezvous service.
//
// Every message is sealed from the device's WireGuard private key to the
// recipient's public key; the service sees only the two public keys. The
// device holds one Open stream, registered under its public key, on which
// the service pushes what is addressed to it, and sends its own messages
// with Deliver.
//
//   StartReceive (no thread)                 keepalive (no thread of its own)
//   -----------------------------------      --------------------------------
//   attempts under the stream back-off       every keepalivePeriod a timer
//   (a RetryLoop; waits are timers)            posts to a strand, which starts
//     redial when the connection is gone       SendAsync of an idle notice to
//       (lookup on the blocking pool)          itself; the echo comes back on
//     Open (wait for ready); the answer        the stream and is dropped
//       and the end come to the client's
//       stream strand: header check
//     stream up: waiters, callback, listener
//     each message posted to the owner:
//       unseal -> handler, then the next read
//     stream down: listener, back-off reset
//
//   SendAsync: each try an asynchronous call; its answer is posted to the
//   client's send strand, which starts the next try (after a lost
//   connection, a redial whose lookup goes to the blocking pool) or posts
//   the outcome to the caller's executor. Send waits for SendAsync.
//
// Thread-safety: every operation may be called from any thread; one receive
// runs at a time. The listener lock is held while the listener
// runs, so the order is this client's listener lock, then the listener's own.
// Stop Receive before destroying the client.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/wireschema/wireschema.h"
#include "platform/core/backoff.h"
#include "platform/core/clock.h"
#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/core/executor.h"
#include "platform/cryptobox/cryptobox.h"
#include "platform/grpcdial/grpcdial.h"

namespace vl::rendezvouslink {

namespace pb = ::veltrana::rendezvous::v1;

// Told when the stream goes up or down; the status recorder.
class ConnStateNotifier {
 public:
  virtual ~ConnStateNotifier() = default;
  virtual void MarkSignalConnected() = 0;
  virtual void MarkSignalDisconnected(const std::optional<Error>& err) = 0;
};

// "Connected" or "Disconnected".
using Status = std::string_view;
inline constexpr Status kStatusConnected = "Connected";
inline constexpr Status kStatusDisconnected = "Disconnected";

// The ICE user fragment and password of an offer or answer.
struct Credential {
  std::string UFrag;
  std::string Pwd;
};

// Send found no open stream for the recipient.
inline const Error ErrRecipientNotConnected = Error::Sentinel("rendezvous: recipient is not connected");

// A handler's failure for a message whose sender this device does not know
// yet: the sender's network map named this device before this device's map
// named the sender, as happens while devices join. The sender's connection
// offers again, and this device offers once its map names the sender, so it
// is logged at debug level only.
inline const Error ErrSenderNotKnownYet = Error::Sentinel("rendezvous: the sender is not a peer of this device yet");

// Handles one opened message on the receiver's executor; a failure is logged (at
// error level, ErrSenderNotKnownYet at debug level) and the stream goes on.
using MessageHandler = std::function<Result<void>(const pb::PlainEnvelope& msg)>;

struct Timings {
  grpcdial::Timings dial;
  // The self-addressed keepalive on an open stream.
  Duration keepalivePeriod = std::chrono::seconds(25);
  // The deadline of each of Send's tries.
  std::array<Duration, 4> sendTryTimeouts = {std::chrono::seconds(10), std::chrono::seconds(10),
                                             std::chrono::seconds(10), std::chrono::seconds(15)};
  Duration healthTimeout = std::chrono::seconds(5);
  BackoffProfile dialBackoff = backoff::kDial;
  BackoffProfile streamBackoff = backoff::kStream;
  // The clock of the back-off waits and the keepalive; the system clock when
  // null. RPC deadlines are always real time.
  Clock* clock = nullptr;
};

// The view the connection engine and the peer connections hold.
class Client {
 public:
  virtual ~Client() = default;
  // Ends the channel for good: Ready turns false, Send fails, a running
  // Receive loses its stream and ends with "rendezvous: connection shut down".
  virtual Result<void> Close() = 0;
  virtual Status GetStatus() const = 0;
  // Whether the service answers: a connecting or closed channel counts as
  // healthy, a failing one not, an idle or ready one as the service's
  // answer to a probe. Never waits for the service.
  virtual bool IsHealthy() = 0;
  // The channel is idle or ready.
  virtual bool Ready() const = 0;
  // Follows the stream until `ctx` ends while a stream is open (no error),
  // or until the tries stop: the channel was closed, the back-off gave up,
  // or `ctx` ended between streams (its error). Blocks: StartReceive on a
  // thread that waits for its outcome.
  virtual Result<void> Receive(const Context& ctx, MessageHandler handler) = 0;
  // Receive without a thread: the same tries, each message handed to
  // `handler` on `owner` (the caller's strand) one at a time and in order,
  // and the outcome to `done` on `owner`, once and last. The end of `ctx`
  // ends it at once, also during a back-off wait. `owner` must run until
  // `done` has run, or until the client is destroyed (which ends every
  // receive and waits for it).
  virtual void StartReceive(const Context& ctx, Executor& owner, MessageHandler handler,
                            std::function<void(Result<void>)> done) = 0;
  // Seals the negotiation to msg.recipient_key and delivers it: up to four
  // tries, each dialing anew first when the connection was lost;
  // ErrRecipientNotConnected when the recipient has no open stream.
  // Blocks (at most the sum of sendTryTimeouts): for threads that may block.
  virtual Result<void> Send(const pb::PlainEnvelope& msg) = 0;
  // Send without waiting, for state machines: `done` gets the outcome of
  // the same tries, posted to `caller` (the caller's strand, which must
  // outlive the send). This default runs Send on the shared blocking pool
  // (a full pool fails the send with ErrPoolFull); the gRPC client runs the
  // tries as asynchronous calls and holds no thread while they wait.
  virtual void SendAsync(const pb::PlainEnvelope& msg, Executor& caller, std::function<void(Result<void>)> done);
  // Writes an already sealed envelope on the current stream.
  virtual Result<void> SendToStream(const pb::SealedEnvelope& msg) = 0;
  // Sent with every later call; empty text keeps the current token.
  virtual void SetAuthToken(std::string_view token) = 0;
  // Called on the client's stream strand each time a stream comes up (none:
  // clear); it must not block.
  virtual void SetOnReconnectedListener(std::function<void()> callback) = 0;
  virtual bool StreamConnected() const = 0;
  // Posts `done` to `caller` (the caller's strand) once: when a stream is
  // up (at once when one is up now), when `ctx` or the client context has
  // ended, or when the client is destroyed. No thread waits; the client
  // holds `caller` until it has posted.
  virtual void AwaitStreamConnected(const Context& ctx, std::shared_ptr<Executor> caller,
                                    std::function<void()> done) = 0;
};

class GrpcClient final : public Client {
 public:
  // Dials under the dial back-off bound to `ctx`; `ctx` also bounds Send,
  // IsHealthy and AwaitStreamConnected.
  static Result<std::unique_ptr<GrpcClient>> New(const Context& ctx, std::string_view address, bool tls,
                                                 const cryptobox::Key& privateKey, const Timings& timings = {});
  ~GrpcClient() override;

  Result<void> Close() override;
  Status GetStatus() const override;
  // Answers at once from what the client holds: a connecting or closed
  // channel is healthy, a failing one not, and a ready or idle one as the
  // last health probe found it (healthy before the first). It starts a
  // probe (StartHealthCheck) unless one is in flight, so the next answer
  // has a fresh outcome; no thread waits for it.
  bool IsHealthy() override;
  // The health probe without a thread: a ready or idle channel (dialed
  // anew) delivers a probe envelope within healthTimeout; the outcome goes
  // to `owner` once. The end of `ctx`, or of the client's, or Close ends it
  // at once (unhealthy). `owner` must run until the outcome has come.
  void StartHealthCheck(const Context& ctx, Executor& owner, std::function<void(bool)> done);
  bool Ready() const override;
  Result<void> Receive(const Context& ctx, MessageHandler handler) override;
  void StartReceive(const Context& ctx, Executor& owner, MessageHandler handler,
                    std::function<void(Result<void>)> done) override;
  Result<void> Send(const pb::PlainEnvelope& msg) override;
  void SendAsync(const pb::PlainEnvelope& msg, Executor& caller, std::function<void(Result<void>)> done) override;
  Result<void> SendToStream(const pb::SealedEnvelope& msg) override;
  void SetAuthToken(std::string_view token) override;
  void SetOnReconnectedListener(std::function<void()> callback) override;
  bool StreamConnected() const override;
  void AwaitStreamConnected(const Context& ctx, std::shared_ptr<Executor> caller,
                            std::function<void()> done) override;

  // Replaces the listener (none: null). The listener must outlive the client.
  void SetConnStateListener(ConnStateNotifier* listener);

  // The device's public key, standard Base64: its address on the service.
  const std::string& PublicKeyText() const { return publicKeyText_; }

 private:
  class Impl;
  GrpcClient(const Context& ctx, const cryptobox::Key& key, std::unique_ptr<grpcdial::Connection> conn, bool tls,
             const Timings& timings);

  std::unique_ptr<Impl> impl_;
  std::string publicKeyText_;
};

// The plain envelope of an offer or answer from the device with
// `privateKey`; the post-quantum record is always present.
pb::PlainEnvelope MarshalCredential(uint32_t tunnelListenPort, std::string_view recipientKey,
                                    const Credential& credential, pb::Negotiation_Kind kind,
                                    std::string_view postQuantumHandshakeKey, const cryptobox::Key& privateKey,
                                    std::string_view postQuantumServerAddress, std::string_view relayURL);

// The ICE credential of an offer or answer: the content must be exactly two
// parts joined by one ":".
Result<Credential> UnMarshalCredential(const pb::PlainEnvelope& msg);

}  // namespace vl::rendezvouslink
