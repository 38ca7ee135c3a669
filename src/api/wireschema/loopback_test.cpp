// The control, rendezvous and flow-log services over loopback TCP, each with
// a small test server, showing which way each stream carries messages:
// control Subscribe from the server only, rendezvous Open both ways (the
// service pushes envelopes addressed to the device), flow-log Submit reports
// up and receipts down.
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "control.grpc.pb.h"
#include "flowlog.grpc.pb.h"
#include "rendezvous.grpc.pb.h"

namespace {

namespace control = veltrana::control::v1;
namespace rdv = veltrana::rendezvous::v1;
namespace flow = veltrana::flowlog::v1;

// Bounds a whole call, streams included. If a server stops answering, a blocked Read returns false
// and Finish reports the expired deadline, so the test fails instead of hanging.
constexpr auto kCallTimeout = std::chrono::seconds(10);

// Must run before the call starts, since the deadline is taken from the context at that point. It
// is an absolute time, counted from now.
void withDeadline(grpc::ClientContext& ctx) {
  ctx.set_deadline(std::chrono::system_clock::now() + kCallTimeout);
}

// Returns an empty string for a missing key, so callers cannot tell missing from empty. The value
// is copied with its length because a string_ref is not guaranteed to end in a zero byte.
std::string metadataValue(const std::multimap<grpc::string_ref, grpc::string_ref>& md, const std::string& key) {
  auto it = md.find(key);
  return it == md.end() ? std::string() : std::string(it->second.data(), it->second.size());
}

// One service served on 127.0.0.1 at a free port.
class Served {
 public:
  // Port 0 lets the system pick a free port, which is written to port_ when BuildAndStart runs.
  // The service is held by plain pointer, so it must outlive this object; the tests declare it
  // first.
  explicit Served(grpc::Service* svc) {
    grpc::ServerBuilder b;
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    b.RegisterService(svc);
    server_ = b.BuildAndStart();
  }
  ~Served() {
    // A deadline of now cancels calls still in progress instead of waiting for them, so a test
    // that left early through an ASSERT does not block here.
    if (server_) server_->Shutdown(std::chrono::system_clock::now());
  }
  bool Up() const { return server_ != nullptr && port_ > 0; }
  std::shared_ptr<grpc::Channel> Channel() const {
    // Creating the channel does not connect by itself; connecting happens when it is first used,
    // so a server that failed to start is caught through Up, not here.
    return grpc::CreateChannel("127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials());
  }

 private:
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
};

// ---- control ----

class ControlServer : public control::ControlService::Service {
 public:
  grpc::Status GetPublicKey(grpc::ServerContext*, const control::Empty*, control::PublicKeyResponse* resp) override {
    resp->set_server_key("c2VydmVyLWtleQ==");
    return grpc::Status::OK;
  }
  grpc::Status Subscribe(grpc::ServerContext*, const control::SealedEnvelope* req,
                         grpc::ServerWriter<control::SealedEnvelope>* stream) override {
    {
      // Handlers run on gRPC threads while the test reads from its own, so both recorded senders
      // are guarded by mu_. The lock is released before the stream writes begin.
      std::lock_guard lock(mu_);
      subscriber_ = req->sender_key();
    }
    for (uint64_t rev = 1; rev <= 3; ++rev) {
      control::DeviceStateUpdate update;
      update.mutable_snapshot()->set_revision(rev);
      control::SealedEnvelope env;
      // The ciphertext field holds the serialized update as it is, with no encryption step, so the
      // client can parse it directly.
      env.set_ciphertext(update.SerializeAsString());
      // Write returns false once the stream is broken, for example after the client cancels, and
      // further updates would be pointless.
      if (!stream->Write(env)) return grpc::Status(grpc::StatusCode::CANCELLED, "gone");
    }
    // Returning ends the stream: the client's next Read after revision 3 gives false, and Finish
    // yields this status.
    return grpc::Status::OK;
  }
  grpc::Status UpdateDeviceInfo(grpc::ServerContext*, const control::SealedEnvelope* req, control::Empty*) override {
    std::lock_guard lock(mu_);
    infoFrom_ = req->sender_key();
    return grpc::Status::OK;
  }
  std::string Subscriber() {
    std::lock_guard lock(mu_);
    return subscriber_;
  }
  std::string InfoFrom() {
    std::lock_guard lock(mu_);
    return infoFrom_;
  }

 private:
  std::mutex mu_;
  std::string subscriber_, infoFrom_;
};

TEST(SchemaLoopbackTest, ControlUnaryCallsAndSubscribeStream) {
  ControlServer svc;
  Served served(&svc);
  ASSERT_TRUE(served.Up());
  auto client = control::ControlService::NewStub(served.Channel());

  {
    grpc::ClientContext ctx;
    withDeadline(ctx);
    control::PublicKeyResponse key;
    ASSERT_TRUE(client->GetPublicKey(&ctx, control::Empty(), &key).ok());
    EXPECT_EQ(key.server_key(), "c2VydmVyLWtleQ==");
  }

  control::SealedEnvelope req;
  req.set_sender_key("ZGV2aWNlLWtleQ==");
  {
    grpc::ClientContext ctx;
    withDeadline(ctx);
    auto stream = client->Subscribe(&ctx, req);
    std::vector<uint64_t> revisions;
    control::SealedEnvelope env;
    // Read blocks for the next message and returns false at the end of the stream, whether that
    // was normal or an error. Finish then tells the two apart.
    while (stream->Read(&env)) {
      control::DeviceStateUpdate update;
      ASSERT_TRUE(update.ParseFromString(env.ciphertext()));
      revisions.push_back(update.snapshot().revision());
    }
    EXPECT_TRUE(stream->Finish().ok());
    EXPECT_EQ(revisions, (std::vector<uint64_t>{1, 2, 3}));
    // The sender was recorded before the first Write, so it is certain to be set once the stream
    // has finished.
    EXPECT_EQ(svc.Subscriber(), "ZGV2aWNlLWtleQ==");
  }

  {
    // A ClientContext serves a single call, hence a new one in each block.
    grpc::ClientContext ctx;
    withDeadline(ctx);
    control::Empty empty;
    ASSERT_TRUE(client->UpdateDeviceInfo(&ctx, req, &empty).ok());
    EXPECT_EQ(svc.InfoFrom(), "ZGV2aWNlLWtleQ==");
  }

  // Methods the server leaves alone answer Unimplemented.
  grpc::ClientContext ctx;
  withDeadline(ctx);
  control::Empty pong;
  // ControlServer does not override Ping, so the generated base class answers.
  EXPECT_EQ(client->Ping(&ctx, control::Empty(), &pong).error_code(), grpc::StatusCode::UNIMPLEMENTED);
}

// ---- rendezvous ----

// Routes each envelope, whether given to Deliver or sent up an Open stream,
// down the Open stream of its recipient.
class RendezvousHub : public rdv::RendezvousService::Service {
 public:
  // The reply envelope is left empty; the status tells the sender whether the recipient had an
  // open stream.
  grpc::Status Deliver(grpc::ServerContext*, const rdv::SealedEnvelope* req, rdv::SealedEnvelope*) override {
    return route(*req);
  }

  grpc::Status Open(grpc::ServerContext* ctx,
                    grpc::ServerReaderWriter<rdv::SealedEnvelope, rdv::SealedEnvelope>* stream) override {
    std::string id = metadataValue(ctx->client_metadata(), "x-veltrana-peer-id");
    if (id.empty()) return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "no peer id");
    // Shared ownership lets a route call that has already looked up the peer keep using it after
    // Open removes it from the map.
    auto peer = std::make_shared<Peer>();
    {
      // Registered and announced before anything can be routed to it.
      std::lock_guard write(peer->mu);
      peer->stream = stream;
      {
        std::lock_guard lock(mu_);
        peers_[id] = peer;
      }
      ctx->AddInitialMetadata("x-veltrana-peer-registered", "1");
      stream->SendInitialMetadata();
    }
    // Envelopes read in the loop below are routed with the status ignored, so one for an absent
    // recipient is dropped silently, unlike with Deliver. The loop ends when the client finishes
    // writing or the call breaks.
    rdv::SealedEnvelope in;
    while (stream->Read(&in)) route(in);
    {
      std::lock_guard lock(mu_);
      peers_.erase(id);
    }
    // Waits for a Write in progress, then clears the pointer, because the stream is gone once this
    // handler returns. A route call still holding the peer then sees null and answers NOT_FOUND.
    std::lock_guard write(peer->mu);
    peer->stream = nullptr;
    return grpc::Status::OK;
  }

 private:
  // The mutex guards the pointer and also keeps writes one at a time, since a gRPC stream does not
  // allow concurrent Writes and several handlers may target the same peer.
  struct Peer {
    std::mutex mu;
    grpc::ServerReaderWriter<rdv::SealedEnvelope, rdv::SealedEnvelope>* stream = nullptr;
  };

  grpc::Status route(const rdv::SealedEnvelope& env) {
    std::shared_ptr<Peer> peer;
    {
      // Held for the lookup alone, so a slow Write to one peer does not hold up routing to others.
      std::lock_guard lock(mu_);
      auto it = peers_.find(env.recipient_key());
      if (it != peers_.end()) peer = it->second;
    }
    if (peer) {
      std::lock_guard write(peer->mu);
      // An unknown recipient, a closed stream and a failed Write all end in the same NOT_FOUND
      // below.
      if (peer->stream && peer->stream->Write(env)) return grpc::Status::OK;
    }
    return grpc::Status(grpc::StatusCode::NOT_FOUND, "peer not connected");
  }

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Peer>> peers_;
};

rdv::SealedEnvelope envelope(const std::string& from, const std::string& to, const std::string& payload) {
  rdv::SealedEnvelope env;
  env.set_sender_key(from);
  env.set_recipient_key(to);
  env.set_ciphertext(payload);
  return env;
}

TEST(SchemaLoopbackTest, RendezvousOpenCarriesEnvelopesBothWays) {
  RendezvousHub hub;
  Served served(&hub);
  ASSERT_TRUE(served.Up());
  auto client = rdv::RendezvousService::NewStub(served.Channel());
  const std::string self = "c2VsZg==", other = "b3RoZXI=";

  grpc::ClientContext ctx;
  withDeadline(ctx);
  ctx.AddMetadata("x-veltrana-peer-id", self);
  ctx.AddMetadata("veltrana-signal-token", "token");
  auto stream = client->Open(&ctx);
  // The hub sends its metadata after registering the peer, so waiting here ensures the Deliver
  // below finds it. Without the wait, Deliver could arrive first and get NOT_FOUND.
  stream->WaitForInitialMetadata();
  EXPECT_EQ(metadataValue(ctx.GetServerInitialMetadata(), "x-veltrana-peer-registered"), "1");

  // Another device delivers to us; we send a self-addressed envelope up.
  {
    grpc::ClientContext dctx;
    withDeadline(dctx);
    rdv::SealedEnvelope ignored;
    // Deliver returns after the hub has written the offer to our stream, and the keepalive is sent
    // after that, so the order checked below is fixed.
    ASSERT_TRUE(client->Deliver(&dctx, envelope(other, self, "offer"), &ignored).ok());
  }
  ASSERT_TRUE(stream->Write(envelope(self, self, "keepalive")));

  std::vector<std::string> got;
  rdv::SealedEnvelope in;
  // The count is tested before Read, so no third Read is started; with nothing more to come it
  // would block until the deadline.
  for (int i = 0; i < 2 && stream->Read(&in); ++i) got.push_back(in.sender_key() + ":" + in.ciphertext());
  EXPECT_EQ(got, (std::vector<std::string>{other + ":offer", self + ":keepalive"}));

  {
    grpc::ClientContext dctx;
    withDeadline(dctx);
    rdv::SealedEnvelope ignored;
    EXPECT_EQ(client->Deliver(&dctx, envelope(self, "bm9ib2R5", "x"), &ignored).error_code(),
              grpc::StatusCode::NOT_FOUND);
  }

  // Half-closing ends the hub's read loop, which unregisters the peer and returns OK to Finish.
  ASSERT_TRUE(stream->WritesDone());
  EXPECT_TRUE(stream->Finish().ok());
}

// ---- flow log ----

class Collector : public flow::FlowLogService::Service {
 public:
  grpc::Status Submit(grpc::ServerContext* ctx,
                      grpc::ServerReaderWriter<flow::FlowReceipt, flow::FlowReport>* stream) override {
    {
      std::lock_guard lock(mu_);
      auth_ = metadataValue(ctx->client_metadata(), "authorization");
    }
    ctx->AddInitialMetadata("x-collector", "accepted");
    // Sent before the first Read, so a client can wait for acceptance without having to receive a
    // receipt.
    stream->SendInitialMetadata();
    flow::FlowReport report;
    while (stream->Read(&report)) {
      std::lock_guard lock(mu_);
      // An opening report is counted and gets no receipt.
      if (report.initiated_locally()) {
        ++openings_;
        continue;
      }
      // The choice follows the oneof, not the protocol number; anything other than icmp, including
      // no details set, is recorded as ports.
      kinds_.push_back(report.details().transport_details_case() == flow::FlowDetails::kIcmp ? "icmp" : "ports");
      flow::FlowReceipt receipt;
      receipt.set_report_id(report.report_id());
      stream->Write(receipt);
    }
    return grpc::Status::OK;
  }

  // Public because the test reads the recorded values directly, under this lock.
  std::mutex mu_;
  std::string auth_;
  int openings_ = 0;
  std::vector<std::string> kinds_;
};

TEST(SchemaLoopbackTest, FlowLogSubmitReportsUpAndReceiptsDown) {
  Collector collector;
  Served served(&collector);
  ASSERT_TRUE(served.Up());
  auto client = flow::FlowLogService::NewStub(served.Channel());

  grpc::ClientContext ctx;
  withDeadline(ctx);
  ctx.AddMetadata("authorization", "Bearer sig.payload");
  auto stream = client->Submit(&ctx);
  flow::FlowReport opening;
  opening.set_initiated_locally(true);
  ASSERT_TRUE(stream->Write(opening));
  stream->WaitForInitialMetadata();
  EXPECT_FALSE(ctx.GetServerInitialMetadata().empty());

  flow::FlowReport icmp;
  icmp.set_report_id(std::string(16, '\x01'));
  icmp.mutable_details()->set_ip_protocol(1);
  icmp.mutable_details()->mutable_icmp()->set_type(8);
  icmp.mutable_details()->mutable_icmp()->set_code(0);
  flow::FlowReport v6;
  v6.set_report_id(std::string(16, '\x02'));
  // Protocol 58 is ICMPv6, yet this report carries ports. The collector must record it as ports,
  // which shows that the populated oneof member decides.
  v6.mutable_details()->set_ip_protocol(58);
  v6.mutable_details()->mutable_ports()->set_to_port(443);
  ASSERT_TRUE(stream->Write(icmp));
  ASSERT_TRUE(stream->Write(v6));

  std::vector<std::string> acked;
  flow::FlowReceipt receipt;
  // Three reports went up but two receipts are expected, in the order sent, as the collector
  // handles one report at a time.
  for (int i = 0; i < 2 && stream->Read(&receipt); ++i) acked.push_back(receipt.report_id());
  EXPECT_EQ(acked, (std::vector<std::string>{std::string(16, '\x01'), std::string(16, '\x02')}));

  ASSERT_TRUE(stream->WritesDone());
  // With our side closed, Read returns false when the collector returns. This proves there was no
  // extra receipt, such as one for the opening report.
  EXPECT_FALSE(stream->Read(&receipt));
  EXPECT_TRUE(stream->Finish().ok());

  std::lock_guard lock(collector.mu_);
  EXPECT_EQ(collector.auth_, "Bearer sig.payload");
  EXPECT_EQ(collector.openings_, 1);
  EXPECT_EQ(collector.kinds_, (std::vector<std::string>{"icmp", "ports"}));
}

}  // namespace
