// The collector client against the test collector on loopback.
#include "agent/flowlog/client.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <set>

#include "flowlog.pb.h"
#include "platform/core/thread.h"
#include "testing/flowcollector/flowcollector.h"
#include "testing/tlsca/tlsca.h"

namespace vl::flowlog {
namespace {

using namespace std::chrono_literals;

pb::FlowReport Report(int n) {
  pb::FlowReport r;
  r.set_report_id(std::string(15, 'r') + static_cast<char>('a' + n));
  r.mutable_details()->set_ip_protocol(6);
  return r;
}

std::vector<pb::FlowReport> Reports(int n) {
  std::vector<pb::FlowReport> out;
  for (int i = 0; i < n; ++i) out.push_back(Report(i));
  return out;
}

flowcollector::Options WithToken(std::string token) {
  flowcollector::Options o;
  o.token = std::move(token);
  return o;
}

std::unique_ptr<flowcollector::FlowCollector> StartCollector(flowcollector::Options o = {}) {
  auto c = std::make_unique<flowcollector::FlowCollector>(std::move(o));
  EXPECT_TRUE(c->Start());
  return c;
}

std::unique_ptr<GRPCClient> NewClient(const std::string& url, const std::string& payload = "P",
                                      const std::string& signature = "S") {
  auto c = GRPCClient::New(url, payload, signature, 10s);
  EXPECT_TRUE(c) << (c ? "" : c.error().Message());
  return c ? std::move(*c) : nullptr;
}

TEST(GRPCClient, RefusesURLsItCannotUseSafely) {
  struct Case {
    std::string url;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"http://127.0.0.1:9", ""},
      {"http://localhost:9", ""},
      {"http://[::1]:9", ""},
      {"https://192.0.2.1:443", ""},
      // The token would travel in the clear.
      {"http://192.0.2.1:80", "could not create the flow collector client: plaintext to the flow collector "
                              "\"192.0.2.1\" is refused: its token would travel in the clear"},
      {"grpc://198.51.100.7:80", "could not create the flow collector client: plaintext to the flow collector "
                                 "\"198.51.100.7\" is refused: its token would travel in the clear"},
      {"127.0.0.1:9", "parsing url: \"127.0.0.1:9\" has no scheme"},
      {"https://collector.example", "parsing url: "},
  };
  for (const auto& c : cases) {
    auto client = GRPCClient::New(c.url, "P", "S", 10s);
    if (c.error.empty()) {
      EXPECT_TRUE(client) << c.url << ": " << client.error().Message();
    } else {
      ASSERT_FALSE(client) << c.url;
      EXPECT_EQ(client.error().Message().substr(0, c.error.size()), c.error) << c.url;
    }
  }
}

TEST(GRPCClient, SendsOnTheReceiptStreamWithTheBearerHeader) {
  auto col = StartCollector(WithToken("S.P"));
  auto client = NewClient(col->URL());
  ASSERT_TRUE(client);
  EXPECT_EQ(client->Authorization(), "Bearer S.P");

  // Nothing to send on before the receipt task has opened its stream.
  auto early = client->Send(Report(0));
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().Message(), "stream not initialized");

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> acked;
  Thread receiver("test-receiver", Context::Background(), [&](const Context& ctx) {
    auto r = client->Receive(ctx, 10s, [&](const pb::FlowReceipt& rc) -> Result<void> {
      std::lock_guard l(mu);
      acked.push_back(rc.report_id());
      cv.notify_all();
      return {};
    });
    EXPECT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrCanceled)) << r.error().Message();
  });
  ASSERT_TRUE(col->AwaitStreams(1));
  // The stream is the client's once the header check passed; until then a
  // send may still fail.
  for (int i = 0; i < 3; ++i) {
    while (!client->Send(Report(i))) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(col->AwaitReports(3));
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, 20s, [&] { return acked.size() >= 3; }));
    EXPECT_EQ(acked, (std::vector<std::string>{Report(0).report_id(), Report(1).report_id(), Report(2).report_id()}));
  }
  EXPECT_EQ(col->Initiators(), 1);
  EXPECT_EQ(col->Authorizations(), (std::vector<std::string>{"Bearer S.P"}));
  receiver.Stop();
}

TEST(GRPCClient, DeliverCountsDistinctReceiptsAndSaysWhyItFellShort) {
  auto col = StartCollector();
  col->SetNoisyReceipts(true);
  auto client = NewClient(col->URL());
  ASSERT_TRUE(client);

  // All acknowledged; repeated and unknown receipts change nothing.
  auto all = client->Deliver(Context::Background(), Reports(5));
  EXPECT_EQ(all.acked, 5);
  EXPECT_FALSE(all.err) << all.err->Message();

  // The collector acknowledges 3 and ends the stream once the client has
  // sent everything.
  col->AckNext(3);
  auto part = client->Deliver(Context::Background(), Reports(5));
  EXPECT_EQ(part.acked, 3);
  ASSERT_TRUE(part.err);
  EXPECT_EQ(part.err->Message(), "the collector ended the stream before it acknowledged every report");
  EXPECT_EQ(col->Initiators(), 2);

  // A deadline that has passed delivers nothing.
  col->AckNext(-1);
  auto timed = Context::WithTimeout(Context::Background(), SystemClock::Get(), 1ns);
  timed.ctx.Wait();
  auto none = client->Deliver(timed.ctx, Reports(2));
  EXPECT_EQ(none.acked, 0);
  ASSERT_TRUE(none.err);
  EXPECT_TRUE(Is(*none.err, ErrDeadlineExceeded)) << none.err->Message();
}

TEST(GRPCClient, RequiresAResponseHeaderAndTheRightToken) {
  auto col = StartCollector(WithToken("S.P"));
  col->SetResponseHeader(false);
  auto client = NewClient(col->URL());
  ASSERT_TRUE(client);
  auto empty = client->Deliver(Context::Background(), Reports(1));
  ASSERT_TRUE(empty.err);
  EXPECT_EQ(empty.err->Message(), "check header: should have headers");

  col->SetResponseHeader(true);
  auto wrong = NewClient(col->URL(), "P", "other");
  ASSERT_TRUE(wrong);
  auto refused = wrong->Deliver(Context::Background(), Reports(1));
  ASSERT_TRUE(refused.err);
  EXPECT_EQ(refused.acked, 0);
  EXPECT_EQ(col->Streams(), 1);  // the one without a header
  EXPECT_EQ(col->Authorizations().back(), "Bearer other.P");
  EXPECT_TRUE(col->Reports().empty());
}

TEST(GRPCClient, DeliversOverTLS) {
  auto ca = tlsca::Authority::New();
  ASSERT_TRUE(ca);
  auto issued = (*ca)->Issue({"localhost"}, {"127.0.0.1"});
  ASSERT_TRUE(issued);
  tlsca::ScopedTrust trust((*ca)->CertPEM());
  flowcollector::Options o;
  o.certPEM = issued->certPEM;
  o.keyPEM = issued->keyPEM;
  auto col = StartCollector(o);
  auto client = NewClient("https://localhost:" + std::to_string(col->Port()));
  ASSERT_TRUE(client);
  auto r = client->Deliver(Context::Background(), Reports(2));
  EXPECT_EQ(r.acked, 2);
  EXPECT_FALSE(r.err) << r.err->Message();
}

TEST(GRPCClient, TheCollectorWritesAJSONLinePerReport) {
  const std::string file = ::testing::TempDir() + "flows-" + std::to_string(::getpid()) + ".jsonl";
  std::remove(file.c_str());
  flowcollector::Options o;
  o.recordFile = file;
  auto col = StartCollector(o);
  auto client = NewClient(col->URL());
  ASSERT_TRUE(client);
  auto reports = Reports(2);
  reports[1].mutable_details()->set_ip_protocol(1);
  reports[1].mutable_details()->mutable_icmp()->set_type(8);
  reports[1].mutable_details()->set_from_ip(std::string("\x64\x40\x00\x05", 4));
  EXPECT_EQ(client->Deliver(Context::Background(), reports).acked, 2);
  col->Stop();
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("\"to_port\":0"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("\"icmp_type\":8"), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("\"from_ip\":\"100.64.0.5\""), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("\"acked\":true"), std::string::npos) << lines[1];
  std::remove(file.c_str());
}

TEST(GRPCClient, ClosedClientCannotOpenAStream) {
  auto col = StartCollector();
  auto client = NewClient(col->URL());
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->Close());
  auto r = client->Deliver(Context::Background(), Reports(1));
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->Message(), "create event stream: the channel to the flow collector was shut down");
  EXPECT_EQ(client->Send(Report(0)).error().Message(), "stream not initialized");
}

TEST(FlowLogStreamBackoff, GrowsToHalfTheIntervalWithFullRandomisation) {
  FakeClock clock;
  Rand rand(7);
  ExponentialBackoff b(backoff::FlowLogStream(10s), clock, rand);
  Duration current = 800ms;
  for (int i = 0; i < 12; ++i) {
    auto w = b.NextWait();
    ASSERT_TRUE(w);
    EXPECT_GE(*w, Duration::zero());
    EXPECT_LE(*w, 2 * current) << i;
    current = std::min<Duration>(std::chrono::duration_cast<Duration>(current * 1.7), 5s);
  }
}

}  // namespace
}  // namespace vl::flowlog
