// A rendezvous server for tests and the development network. It speaks the
// real RendezvousService: each device opens one stream under the key in its
// "x-veltrana-peer-id" metadata and is answered with the registration
// header; envelopes (from Deliver or written on a stream) are pushed
// unchanged down the stream of their recipient key. Payloads stay sealed:
// the server only routes.
//
//   rendezvousserver::RendezvousServer srv({});
//   ASSERT_TRUE(srv.Start());
//   ... dial srv.Address() ...
//
// Deliver to a device without an open stream answers NotFound; the health
// probe addressed to "dummy" answers OK.
//
// Thread-safe. Stop() and Start() may be repeated: the server comes back on
// the same port with its records and settings.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/core/error.h"
#include "rendezvous.pb.h"

namespace grpc {
class Server;
}

namespace vl::rendezvousserver {

namespace pb = ::veltrana::rendezvous::v1;

struct Options {
  // host:port; port 0 picks a free one (kept across restarts).
  std::string listen = "127.0.0.1:0";
  // TLS when both are set.
  std::string certPEM;
  std::string keyPEM;
};

// One call as the server took it.
struct CallRecord {
  // "Open", "Deliver", or "stream" for an envelope written on a stream.
  std::string method;
  // The "x-veltrana-peer-id" of an Open, or the key of the stream an
  // envelope was written on.
  std::string peerID;
  // Values of "veltrana-signal-token" (of the stream's Open for "stream").
  std::vector<std::string> tokens;
  pb::SealedEnvelope envelope;
  // The envelope was pushed down its recipient's stream.
  bool routed = false;
};

class RendezvousServer {
 public:
  explicit RendezvousServer(Options opts);
  ~RendezvousServer();
  RendezvousServer(const RendezvousServer&) = delete;
  RendezvousServer& operator=(const RendezvousServer&) = delete;

  Result<void> Start();
  // Ends every open stream (the clients see Unavailable) and stops serving.
  void Stop();

  int Port() const;
  // "host:port" to dial.
  std::string Address() const;

  // While false, streams are answered without the registration header and
  // the device is not registered.
  void SetRegistrationHeader(bool send);
  // The next `times` calls of `method` ("Deliver", "Open") fail with `status`.
  void FailNext(const std::string& method, RpcStatus status, int times = 1);

  // --- what happened ---
  std::vector<CallRecord> Calls() const;
  // Calls of `method` only.
  std::vector<CallRecord> Calls(const std::string& method) const;
  bool IsConnected(const std::string& deviceKey) const;
  // Waits (real time, up to `limit`) until the device has a registered stream.
  bool AwaitConnected(const std::string& deviceKey, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Waits (real time, up to `limit`) until `n` calls of `method` were taken.
  bool AwaitCalls(const std::string& method, size_t n,
                  std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  class Service;
  class Stream;
  friend class Service;
  friend class Stream;

  std::optional<RpcStatus> takeFailure(const std::string& method);
  // Pushes `env` down its recipient's stream; false when there is none.
  bool route(const pb::SealedEnvelope& env);
  void record(CallRecord rec);
  void forget(const std::shared_ptr<Stream>& stream);

  const Options opts_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool sendHeader_ = true;
  std::map<std::string, std::vector<std::pair<RpcStatus, int>>> failures_;
  std::vector<CallRecord> calls_;
  // The registered stream of each device (the latest one wins).
  std::map<std::string, std::shared_ptr<Stream>> registered_;
  // Every live stream, registered or not, so Stop can end them.
  std::set<std::shared_ptr<Stream>> live_;
  bool stopping_ = false;

  int port_ = 0;
  std::unique_ptr<Service> service_;
  std::unique_ptr<grpc::Server> server_;
};

}  // namespace vl::rendezvousserver
