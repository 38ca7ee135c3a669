// A flow collector for tests and the development network. It serves the
// real FlowLogService: each Submit stream is checked for its bearer token,
// answered with a response header and the collector's own initiator receipt,
// and every report on it is recorded and (unless told otherwise)
// acknowledged with a receipt carrying its id.
//
//   flowcollector::FlowCollector c({.token = "sig.payload"});
//   ASSERT_TRUE(c.Start());
//   ... point the agent at c.URL() ...
//   c.AwaitReports(5);
//
// Each report taken can also be appended as one JSON line to a file, for
// tests that run the collector as a process (vl-flow-collector).
//
// Thread-safe. Stop() ends every open stream (the clients see Unavailable
// or Cancelled).
#pragma once

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "flowlog.pb.h"
#include "platform/core/error.h"

namespace grpc {
class Server;
}

namespace vl::flowcollector {

namespace pb = ::veltrana::flowlog::v1;

struct Options {
  // host:port; port 0 picks a free one.
  std::string listen = "127.0.0.1:0";
  // TLS when both are set.
  std::string certPEM;
  std::string keyPEM;
  // The token a stream must carry as "authorization: Bearer <token>"; empty:
  // any stream is taken.
  std::string token;
  // Appends one JSON line per report taken; empty: no file.
  std::string recordFile;
};

// One report as the collector took it.
struct Received {
  pb::FlowReport report;
  // The stream's number (1 for the first stream opened).
  int stream = 0;
  bool acked = false;
};

class FlowCollector {
 public:
  explicit FlowCollector(Options opts);
  ~FlowCollector();
  FlowCollector(const FlowCollector&) = delete;
  FlowCollector& operator=(const FlowCollector&) = delete;

  Result<void> Start();
  void Stop();

  int Port() const;
  // "host:port" to dial.
  std::string Address() const;
  // "http://host:port", or "https://..." with TLS.
  std::string URL() const;

  // Streams opened after this need `token` (empty: any).
  void SetToken(std::string token);
  // Acknowledge only the next `n` reports; later ones are recorded but get no
  // receipt. A negative `n` acknowledges every report again (the default).
  // With `endStream`, the stream that used up the budget is ended (status
  // OK) right after its last receipt.
  void AckNext(int n, bool endStream = false);
  // While false, streams are answered with an empty response header.
  void SetResponseHeader(bool send);
  // While true, every receipt is sent twice and follows a receipt for an id
  // that was never reported.
  void SetNoisyReceipts(bool noisy);

  // --- what happened ---
  // Every report taken (initiator messages left out), in arrival order.
  std::vector<Received> Reports() const;
  // The ids of the reports taken, each once.
  size_t DistinctReports() const;
  // The "authorization" value of each stream that was opened, refused or not.
  std::vector<std::string> Authorizations() const;
  // Streams accepted so far.
  int Streams() const;
  // Initiator messages taken.
  int Initiators() const;
  // Wait (real time, up to `limit`) until the counts are reached.
  bool AwaitReports(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  bool AwaitStreams(int n, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

 private:
  class Service;
  friend class Service;

  const Options opts_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::string token_;
  int ackBudget_ = -1;
  bool endAfterBudget_ = false;
  bool sendHeader_ = true;
  bool noisy_ = false;
  std::vector<Received> reports_;
  std::vector<std::string> authorizations_;
  int streams_ = 0;
  int initiators_ = 0;
  std::ofstream records_;

  int port_ = 0;
  std::unique_ptr<Service> service_;
  std::unique_ptr<grpc::Server> server_;
};

}  // namespace vl::flowcollector
