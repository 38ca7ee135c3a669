// The test relay: the relay side of the relay protocol over any frame
// connection (QUIC and WebSocket listeners in listeners/, or in-memory pairs
// in tests).
//
//   Accept(conn) ──▶ frames on the connection's own loop (Deliver), or on a
//                    reader thread for a connection without one:
//      login frame ─▶ token checked ─▶ login reply (instance URL) | close
//      transport   ─▶ sender's id put in place of the target's ─▶ target's Write
//      watch/unwatch ─▶ watcher sets; online/offline notices to watchers
//      heartbeat answer ─▶ counted
//   a heartbeat timer writes 01 05 to every logged-in device each period.
//
// Writes to a device never wait: FrameConn::Write queues (bounded) or fails,
// and a failed write is counted as a drop for that device.
//
// Access tokens: payload "<expiry unix seconds>", signature the standard
// Base64 of HMAC-SHA256(token key, payload); MintToken makes one.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "agent/relaylink/frameconn.h"
#include "api/relaytoken/relaytoken.h"
#include "api/relaywire/relaywire.h"
#include "platform/core/clock.h"
#include "platform/core/thread.h"

namespace vl::relayserver {

struct ServerOptions {
  // The address sent in login replies ("rel://127.0.0.1:8080").
  std::string instanceURL;
  // The key access tokens are signed with; a login whose token does not
  // verify under it (or has expired) is refused.
  std::string tokenKey;
  std::chrono::nanoseconds heartbeatPeriod = std::chrono::seconds(25);
  Clock* clock = nullptr;  // the system clock when null
};

// A token valid until `expiry` (wall time), signed with `key`.
relaytoken::Token MintToken(const std::string& key, WallTime expiry);
// Whether the binary token (as a login presents it) is signed with `key` and
// not expired at `now`.
bool VerifyToken(const std::string& key, std::span<const uint8_t> binary, WallTime now);

// Thread-safe. Lock order: mu_ only; no lock is held while writing to a
// connection other than through the non-blocking FrameConn::Write.
class Server {
 public:
  explicit Server(ServerOptions opts);
  // Stops.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves one device connection until it closes or the server stops.
  void Accept(std::unique_ptr<relaylink::FrameConn> conn);
  // Sends a close frame to every device, closes every connection (no frame
  // is taken once its Close returned) and joins the reader threads. Later
  // Accepts close their connection at once.
  void Stop();

  const std::string& InstanceURL() const { return opts_.instanceURL; }

  // Closes a device's connection without a close frame, as if it vanished.
  bool DropDevice(const relaywire::DeviceID& id);
  // Sends a close frame to a device and then closes its connection.
  bool CloseDevice(const relaywire::DeviceID& id);
  // While paused the relay sends no heartbeats.
  void PauseHeartbeats(bool paused) { heartbeatsPaused_ = paused; }

  bool Online(const relaywire::DeviceID& id) const;
  size_t OnlineCount() const;
  // Waits in real time until `id` is online (or not), up to `limit`.
  bool AwaitOnline(const relaywire::DeviceID& id, bool online,
                   std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  struct Stats {
    uint64_t logins = 0;
    uint64_t refusedLogins = 0;
    uint64_t repeatedLogins = 0;  // logins repeated on a logged-in connection, answered again
    uint64_t forwarded = 0;
    uint64_t heartbeatAnswers = 0;
    uint64_t closeFrames = 0;  // close frames received from devices
    uint64_t watches = 0;      // ids named in watch frames
    uint64_t unwatches = 0;    // ids named in unwatch frames
    uint64_t drops = 0;        // frames a device could not be sent
    uint64_t unknownTarget = 0;
  };
  Stats GetStats() const;

 private:
  struct Device;
  // Reads a connection without a loop of its own.
  void serve(const std::shared_ptr<Device>& d);
  // One frame from the device; false when its connection is to end.
  bool onFrame(const std::shared_ptr<Device>& d, std::span<const uint8_t> frame);
  // Once: the device leaves and its connection closes.
  void end(const std::shared_ptr<Device>& d);
  bool login(const std::shared_ptr<Device>& d, std::span<const uint8_t> frame);
  // A well-formed login frame with a token this relay accepts.
  bool validLogin(std::span<const uint8_t> frame);
  void sendLoginReply(Device& d);
  void leave(const std::shared_ptr<Device>& d);
  void send(Device& d, std::span<const uint8_t> frame);
  void sendIDs(Device& d, relaywire::MsgType type, const std::vector<relaywire::DeviceID>& ids);
  void heartbeatTick();

  const ServerOptions opts_;
  Clock& clock_;
  std::atomic<bool> heartbeatsPaused_{false};

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopped_ = false;
  std::list<std::shared_ptr<Device>> conns_;  // every accepted connection, until reaped
  std::map<relaywire::DeviceID, std::shared_ptr<Device>> online_;
  // Watched id to the ids of the devices watching it.
  std::map<relaywire::DeviceID, std::set<relaywire::DeviceID>> watchers_;
  Stats stats_;
  Timer heartbeat_;
};

}  // namespace vl::relayserver
