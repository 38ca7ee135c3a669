// The collector client against the test collector on loopback.
#include "agent/flowlog/client.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>

#include "flowlog.pb.h"
#include "platform/core/executor.h"
#include "platform/core/testing/threads.h"
#include "testing/flowcollector/flowcollector.h"
#include "testing/tlsca/tlsca.h"

namespace vl::flowlog {
namespace {

using namespace std::chrono_literals;

// The id is 16 bytes, as long as a UUID: fifteen 'r' and one letter, so Report(0) ends in 'a' and
// Report(2) in 'c'. The tests count and compare receipts by this id, so each n in one batch must
// differ.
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

// A failed Start is recorded as a test failure, but the collector is still returned, so callers
// may use the pointer without a null check.
std::unique_ptr<flowcollector::FlowCollector> StartCollector(flowcollector::Options o = {}) {
  auto c = std::make_unique<flowcollector::FlowCollector>(std::move(o));
  EXPECT_TRUE(c->Start());
  return c;
}

// Delivers and waits for the result; the delivery ends with `ctx`.
GRPCClient::DeliverResult Deliver(GRPCClient& c, const Context& ctx, std::vector<pb::FlowReport> reports) {
  return AwaitCompletion<GRPCClient::DeliverResult>([&](std::function<void(GRPCClient::DeliverResult)> done) {
    // Both arguments are moved out of this frame, so the lambda can be run only once.
    c.Deliver(ctx, std::move(reports), std::move(done));
  });
}

// The defaults make the token "S.P" (signature first, then payload), which is what the collectors
// started with WithToken("S.P") expect. Null after a failure, so callers assert on the result
// before using it.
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
  // New only checks the URL and looks the name up; the connection opens at the first call. The
  // accepted cases therefore need nobody listening at their addresses.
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
      // The streamed text is evaluated only when the expectation fails, so error() is not asked of
      // a client that was made.
      EXPECT_TRUE(client) << c.url << ": " << client.error().Message();
    } else {
      ASSERT_FALSE(client) << c.url;
      // Only the beginning is compared, so a case may leave the end of a message open: the URL
      // without a port pins just "parsing url: ".
      EXPECT_EQ(client.error().Message().substr(0, c.error.size()), c.error) << c.url;
    }
  }
}

// What a stream reports, recorded as it arrives on the stream's strand.
struct StreamLog {
  // Guards the fields below: the strand's callbacks write them while the test thread waits on
  // them.
  std::mutex mu;
  std::condition_variable cv;
  bool opened = false;
  // Successful writes only; a failed one leaves the count as it was.
  int written = 0;
  std::vector<std::string> receipts;
  std::optional<Error> ended;

  GRPCClient::StreamEvents Events() {
    // The callbacks hold a bare `this`, so the log has to outlive the stream's last event,
    // `ended`.
    GRPCClient::StreamEvents ev;
    ev.opened = [this] { update([&] { opened = true; }); };
    ev.written = [this](bool ok) { update([&] { written += ok ? 1 : 0; }); };
    ev.receipt = [this](const pb::FlowReceipt& r) { update([&] { receipts.push_back(r.report_id()); }); };
    ev.ended = [this](const Error& e) { update([&] { ended = e; }); };
    return ev;
  }
  template <typename F>
  void update(F&& f) {
    // Held across the notify: a waiter cannot return from Await, and let the log go out of scope,
    // before notify_all is through with cv.
    std::lock_guard l(mu);
    f();
    cv.notify_all();
  }
  template <typename P>
  bool Await(P&& pred) {
    // The predicate runs with mu held, so it may read the fields directly. An event that never
    // comes gives false after 20 s instead of a hang.
    std::unique_lock l(mu);
    return cv.wait_for(l, 20s, pred);
  }
};

// Follows one stream through its whole life: header, three writes, their receipts, then a cancel.
TEST(GRPCClient, StreamsReportsAndReceiptsFromItsStrandWithTheBearerHeader) {
  auto col = StartCollector(WithToken("S.P"));
  auto client = NewClient(col->URL());
  ASSERT_TRUE(client);
  EXPECT_EQ(client->Authorization(), "Bearer S.P");

  auto strand = std::make_shared<Strand>();
  StreamLog log;
  auto s = client->Open(strand, log.Events());
  ASSERT_TRUE(s) << s.error().Message();
  ASSERT_TRUE(log.Await([&] { return log.opened; }));
  // One write at a time, each started on the strand after the last one.
  for (int i = 0; i < 3; ++i) {
    // Write may be called on the stream's strand only, hence the Post. For i = 0 the wait below is
    // for written == 1, so the initiator message that Open sends is not expected to count as a
    // write.
    strand->Post([&, i] { EXPECT_TRUE((*s)->Write(Report(i))); });
    ASSERT_TRUE(log.Await([&] { return log.written == i + 1; }));
  }
  ASSERT_TRUE(col->AwaitReports(3));
  // The wait takes three or more, so that a surplus receipt shows up in the exact comparison
  // below, which also checks the order, rather than as a timeout.
  ASSERT_TRUE(log.Await([&] { return log.receipts.size() >= 3; }));
  EXPECT_EQ(log.receipts,
            (std::vector<std::string>{Report(0).report_id(), Report(1).report_id(), Report(2).report_id()}));
  EXPECT_EQ(col->Initiators(), 1);
  EXPECT_EQ(col->Authorizations(), (std::vector<std::string>{"Bearer S.P"}));

  strand->Post([&] { (*s)->Cancel(); });
  // `ended` is the last event, so once it is in, no callback touches the log again and it can go
  // out of scope.
  ASSERT_TRUE(log.Await([&] { return log.ended.has_value(); }));
  EXPECT_TRUE(Is(*log.ended, ErrCanceled)) << log.ended->Message();
}

TEST(GRPCClient, AStreamThatTheCollectorRefusesSaysWhy) {
  auto col = StartCollector(WithToken("S.P"));
  col->SetResponseHeader(false);
  auto client = NewClient(col->URL());
  ASSERT_TRUE(client);
  StreamLog log;
  auto s = client->Open(std::make_shared<Strand>(), log.Events());
  // Open succeeds even here: it only starts the call, and the missing header is reported later
  // through `ended`.
  ASSERT_TRUE(s);
  ASSERT_TRUE(log.Await([&] { return log.ended.has_value(); }));
  EXPECT_FALSE(log.opened);
  EXPECT_EQ(log.ended->Message(), "check header: should have headers");
}

// A listening socket that takes connections and never answers them.
class SilentCollector {
 public:
  SilentCollector() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    // No accept follows. The kernel completes connections into the backlog by itself, so a client
    // connects and then waits for an answer that does not come.
    EXPECT_EQ(::listen(fd_, 64), 0);
    socklen_t len = sizeof(a);
    // The zeroed address asked for port 0, which lets the kernel pick a free one; this reads back
    // which it was.
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len), 0);
    port_ = ntohs(a.sin_port);
  }
  ~SilentCollector() { ::close(fd_); }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Besides the pools' threads, which come and go with the process's load.
size_t ThreadsNow() {
  return ThreadNamesBesidesThePools().size();
}

// Starts 17 deliveries that cannot finish, checks that the thread count does not grow with them,
// then ends them all through the one context they share.
TEST(GRPCClient, PendingDeliveriesHoldNoThreadAndEndWithTheirContext) {
  SilentCollector silent;
  auto client = NewClient(silent.URL());
  ASSERT_TRUE(client);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<GRPCClient::DeliverResult> results;
  auto done = [&](GRPCClient::DeliverResult r) {
    // Each delivery completes on a strand of its own, so several of these may run at once.
    std::lock_guard l(mu);
    results.push_back(std::move(r));
    cv.notify_all();
  };
  auto scoped = Context::WithCancel(Context::Background());
  // The first one starts what the library keeps for the channel.
  client->Deliver(scoped.ctx, Reports(2), done);
  // Measured after the first delivery, so that the threads the library starts once per channel are
  // not charged to the others.
  const size_t before = ThreadsNow();
  // A thread per delivery would add 16; the limit of half that, 8, leaves room for unrelated
  // threads.
  constexpr int kMore = 16;
  for (int i = 0; i < kMore; ++i) client->Deliver(scoped.ctx, Reports(2), done);
  // A pool thread just started bears its starter's name until it runs.
  const auto settle = std::chrono::steady_clock::now() + 10s;
  while (ThreadsNow() >= before + kMore / 2 && std::chrono::steady_clock::now() < settle) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_LT(ThreadsNow(), before + kMore / 2);
  {
    std::lock_guard l(mu);
    EXPECT_TRUE(results.empty());  // nobody answered: all still pending
  }
  scoped.cancel();
  std::unique_lock l(mu);
  // 16 + 1 results, the first delivery included. `done` writes to locals of this test, so they
  // must all be in before it returns.
  ASSERT_TRUE(cv.wait_for(l, 20s, [&] { return results.size() == kMore + 1; }));
  for (const auto& r : results) {
    EXPECT_EQ(r.acked, 0);
    ASSERT_TRUE(r.err);
    EXPECT_TRUE(Is(*r.err, ErrCanceled)) << r.err->Message();
  }
}

TEST(GRPCClient, DeliverCountsDistinctReceiptsAndSaysWhyItFellShort) {
  auto col = StartCollector();
  col->SetNoisyReceipts(true);
  auto client = NewClient(col->URL());
  ASSERT_TRUE(client);

  // All acknowledged; repeated and unknown receipts change nothing.
  auto all = Deliver(*client, Context::Background(), Reports(5));
  EXPECT_EQ(all.acked, 5);
  EXPECT_FALSE(all.err) << all.err->Message();

  // The collector acknowledges 3 and ends the stream once the client has
  // sent everything.
  col->AckNext(3);
  auto part = Deliver(*client, Context::Background(), Reports(5));
  EXPECT_EQ(part.acked, 3);
  ASSERT_TRUE(part.err);
  EXPECT_EQ(part.err->Message(), "the collector ended the stream before it acknowledged every report");
  // One initiator for each of the two deliveries so far, as each opens its own stream.
  EXPECT_EQ(col->Initiators(), 2);

  // A deadline that has passed delivers nothing.
  col->AckNext(-1);
  auto timed = Context::WithTimeout(Context::Background(), SystemClock::Get(), 1ns);
  // Waits until the deadline has really passed, so Deliver starts with a context that is already
  // over.
  timed.ctx.Wait();
  auto none = Deliver(*client, timed.ctx, Reports(2));
  EXPECT_EQ(none.acked, 0);
  ASSERT_TRUE(none.err);
  EXPECT_TRUE(Is(*none.err, ErrDeadlineExceeded)) << none.err->Message();
}

TEST(GRPCClient, RequiresAResponseHeaderAndTheRightToken) {
  auto col = StartCollector(WithToken("S.P"));
  col->SetResponseHeader(false);
  auto client = NewClient(col->URL());
  ASSERT_TRUE(client);
  auto empty = Deliver(*client, Context::Background(), Reports(1));
  ASSERT_TRUE(empty.err);
  EXPECT_EQ(empty.err->Message(), "check header: should have headers");

  col->SetResponseHeader(true);
  // This client sends "other.P" where the collector expects "S.P".
  auto wrong = NewClient(col->URL(), "P", "other");
  ASSERT_TRUE(wrong);
  auto refused = Deliver(*wrong, Context::Background(), Reports(1));
  ASSERT_TRUE(refused.err);
  EXPECT_EQ(refused.acked, 0);
  // The refused call does not add to the stream count, yet its header is recorded, as the next
  // check shows.
  EXPECT_EQ(col->Streams(), 1);  // the one without a header
  EXPECT_EQ(col->Authorizations().back(), "Bearer other.P");
  EXPECT_TRUE(col->Reports().empty());
}

TEST(GRPCClient, DeliversOverTLS) {
  auto ca = tlsca::Authority::New();
  ASSERT_TRUE(ca);
  auto issued = (*ca)->Issue({"localhost"}, {"127.0.0.1"});
  ASSERT_TRUE(issued);
  // Declared before the collector and the client, so it is destroyed after both and the trust
  // covers the whole connection.
  tlsca::ScopedTrust trust((*ca)->CertPEM());
  flowcollector::Options o;
  o.certPEM = issued->certPEM;
  o.keyPEM = issued->keyPEM;
  auto col = StartCollector(o);
  // Uses the name rather than the address, so it has to match the "localhost" the certificate was
  // issued for.
  auto client = NewClient("https://localhost:" + std::to_string(col->Port()));
  ASSERT_TRUE(client);
  auto r = Deliver(*client, Context::Background(), Reports(2));
  EXPECT_EQ(r.acked, 2);
  EXPECT_FALSE(r.err) << r.err->Message();
}

TEST(GRPCClient, TheCollectorWritesAJSONLinePerReport) {
  // The process id keeps test processes that run side by side out of each other's file.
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
  // The length is given because the third byte is zero: without it the string would end after two
  // bytes. The four bytes are 100, 64, 0 and 5, the address expected below.
  reports[1].mutable_details()->set_from_ip(std::string("\x64\x40\x00\x05", 4));
  EXPECT_EQ(Deliver(*client, Context::Background(), reports).acked, 2);
  // Stopped before the file is read, so the lines are not read while the collector is still at
  // work.
  col->Stop();
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 2u);
  // The first report never set a port; the field is written all the same, with its default of 0.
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
  // Deliver has no return value for a failure to open, so it arrives through `done` with a prefix;
  // Open below returns the same error bare.
  auto r = Deliver(*client, Context::Background(), Reports(1));
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->Message(), "create event stream: the channel to the flow collector was shut down");
  StreamLog log;
  auto s = client->Open(std::make_shared<Strand>(), log.Events());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "the channel to the flow collector was shut down");
}

// `current` follows the interval before randomisation, and each wait may lie anywhere from 0 to
// twice that. It goes 800 ms, 1360 ms, 2312 ms, 3930.4 ms, and the next, 6681.68 ms, is cut to 5
// s, half of the 10 s passed in. Twelve rounds therefore also test the waits at the cap.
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
