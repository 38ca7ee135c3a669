/*
 * Drives the upstream handler with scripted name servers on a fake clock and a hand-run executor,
 * so time-outs, back-off waits and strand work happen only when a test asks for them. A query or
 * probe goes from the handler into the scripted client, which records the call and completes it by
 * script. The reply lands in a recording writer, while group state shows in the fixture's callback
 * counters and the recorder's events. Tests that wait must advance the clock first and then run
 * the executor, because a timer that fires may only post work to the handler's strand.
 */
#include "agent/dns/upstream/upstream.h"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <thread>

#include "agent.pb.h"
#include "agent/dns/chain/testing/recording_writer.h"
#include "agent/peerstatus/peerstatus.h"

namespace vl::dns::upstream {
namespace {

using namespace std::chrono_literals;
using chain::testing::RecordingWriter;

// What a scripted server does with one exchange.
enum class Does { Answer, NxDomain, ServFail, NoQR, Error, Hang };

// Scripted name servers: each exchange completes inline, except Hang, which
// completes when the exchange's limit passes on the fake clock or its
// context ends (Stop).
class ScriptedClient final : public ExchangeClient {
 public:
  explicit ScriptedClient(Clock& clock) : clock_(clock) {}
  // Records every call before choosing its outcome, so tests can check who was asked and in what
  // order. The lock is released before `done` runs at the end: `done` may start the exchange with
  // the next server inline, which enters this function again and would deadlock on `mu_`.
  void Exchange(const Context& ctx, const msg::Message& query, const std::string& server, Duration timeout,
                ExchangeDone done) override {
    Does d;
    {
      std::lock_guard l(mu_);
      calls.push_back({server, query});
      const bool probe = query.Question[0].Name == "com.";
      // Health probes are told apart from forwarded queries by their question name alone, so a
      // test query must not ask for "com." itself. A server without any script fails with an
      // error.
      if (probe && probes.count(server)) d = probes[server];
      else d = does.count(server) ? does[server] : Does::Error;
    }
    ExchangeResult r;
    r.rtt = 3ms;
    switch (d) {
      case Does::Answer:
      case Does::NxDomain:
      case Does::ServFail:
      case Does::NoQR: {
        msg::Message m = msg::ReplyWithRcode(query, d == Does::NxDomain ? msg::RcodeNameError
                                                    : d == Does::ServFail ? msg::RcodeServerFailure
                                                                          : msg::RcodeSuccess);
        // The record's data is the server's own address, which lets a test read from the reply
        // which server answered. It is added to error replies too, so an upstream's SERVFAIL
        // differs from the handler's own, which has no answer record.
        m.Answer.push_back({query.Question[0].Name, msg::TypeTXT, msg::ClassINET, 1,
                            std::vector<uint8_t>(server.begin(), server.end())});
        // The message stays complete apart from the response bit, so only that bit can make the
        // handler reject it.
        if (d == Does::NoQR) m.Hdr.Response = false;
        r.reply = std::move(m);
        break;
      }
      case Does::Error:
        r.err = Error("connection refused");
        break;
      case Does::Hang: {
        std::lock_guard l(mu_);
        // Derived from the caller's context, so whichever comes first ends it: the limit on the
        // fake clock or the cancellation done by Stop.
        auto limited = Context::WithTimeout(ctx, clock_, timeout);
        // The callback runs only once the context has ended, so its error is set and can be
        // dereferenced. The registration and the cancel function are stored because the exchange
        // outlives this call. The 15 s duration is a fixed figure, also for a probe whose limit is
        // 500 ms.
        hanging_.push_back(limited.ctx.OnDone(
            [c = limited.ctx, done] { done(ExchangeResult{std::nullopt, 15s, *c.Err()}); }));
        limits_.push_back(limited.cancel);
        return;
      }
    }
    done(std::move(r));
  }

  std::vector<std::string> servers() {
    std::lock_guard l(mu_);
    std::vector<std::string> out;
    for (const auto& c : calls) out.push_back(c.server);
    return out;
  }

  struct Call {
    std::string server;
    msg::Message query;
  };
  // Guards the call list and the stored registrations against the test that sends a query from a
  // second thread. Test bodies change the scripts without it, while no exchange is running.
  std::mutex mu_;
  std::map<std::string, Does> does;
  std::map<std::string, Does> probes;  // health probes, when they differ from `does`
  std::vector<Call> calls;
  std::vector<DoneRegistration> hanging_;
  std::vector<CancelFunc> limits_;
  Clock& clock_;
};

// Jitter drawn at the middle: every wait is exactly the back-off interval.
class MidRand final : public Rand {
 public:
  MidRand() : Rand(1) {}
  double Float64() override { return 0.5; }
};

class Upstream : public ::testing::Test {
 protected:
  // Builds a handler with default timings: 15 s per server, 500 ms per probe, off after 5 failures
  // in a row. The callbacks capture the fixture, and their counters are shared by every handler a
  // test makes.
  std::shared_ptr<UpstreamResolver> make(std::vector<std::string> servers, std::string domain = "corp.example.") {
    ResolverDeps d;
    d.clock = &clock;
    d.rand = &rand;
    d.client = client;
    d.executor = &exec;
    auto r = UpstreamResolver::New(serverCtx.ctx, &recorder, std::move(domain), d);
    for (auto& s : servers) r->AddUpstream(std::move(s));
    r->SetDeactivate([this](const std::optional<Error>& e) {
      ++deactivations;
      lastDeactivateErr = e;
    });
    r->SetReactivate([this] {
      // Checked on each return of the group: the first one needs deactivations 1 and reactivations
      // 0, the second 2 and 1. A return that overtook its deactivate callback on the strand would
      // fail here.
      EXPECT_EQ(reactivations + 1, deactivations) << "a reactivate without its deactivate before it";
      ++reactivations;
    });
    return r;
  }

  // Sends one query and drains the executor, so a deactivate callback posted by this query has run
  // on return. The clock does not move, so this suits only scripts that complete inline; with Hang
  // there would be no reply and the size check would fail.
  msg::Message serve(UpstreamResolver& r, msg::Message q = msg::NewQuery("db.corp.example.", msg::TypeA, 42)) {
    auto w = std::make_shared<RecordingWriter>();
    r.ServeDNS(w, q);
    exec.RunUntilIdle();
    auto replies = w->Replies();
    EXPECT_EQ(replies.size(), 1u);
    return replies.empty() ? msg::Message{} : replies[0];
  }

  // Joins each event's text with its server list, so one string comparison covers both; other
  // areas and levels are filtered out.
  std::vector<std::string> dnsEvents() {
    std::vector<std::string> out;
    for (const auto& e : recorder.GetEventHistory()) {
      if (e->area() == 1 && e->level() == 1) out.push_back(e->details() + " | " + e->attributes().at("upstreams"));
    }
    return out;
  }

  // Declaration order matters: the recorder and the client keep using the clock, and the recorder
  // the executor, so those are built first and destroyed last.
  FakeClock clock;
  MidRand rand;
  ManualExecutor exec;
  peerstatus::Status recorder{"", peerstatus::Deps{&clock, &exec}};
  Context::WithCancelResult serverCtx = Context::WithCancel(Context::Background());
  std::shared_ptr<ScriptedClient> client = std::make_shared<ScriptedClient>(clock);
  int deactivations = 0;
  int reactivations = 0;
  std::optional<Error> lastDeactivateErr;
};

TEST_F(Upstream, ForwardsToServersInOrder) {
  struct Case {
    std::string what;
    Does first, second;
    std::vector<std::string> asked;
    uint16_t rcode;
    std::string answeredBy;  // empty: SERVFAIL of our own
  };
  const std::vector<Case> cases = {
      {"first answers", Does::Answer, Does::Answer, {"a:53"}, msg::RcodeSuccess, "a:53"},
      {"an error reply is an answer", Does::NxDomain, Does::Answer, {"a:53"}, msg::RcodeNameError, "a:53"},
      {"SERVFAIL from upstream is an answer", Does::ServFail, Does::Answer, {"a:53"}, msg::RcodeServerFailure, "a:53"},
      {"first fails", Does::Error, Does::Answer, {"a:53", "b:53"}, msg::RcodeSuccess, "b:53"},
      {"first without QR", Does::NoQR, Does::Answer, {"a:53", "b:53"}, msg::RcodeSuccess, "b:53"},
      {"both fail", Does::Error, Does::NoQR, {"a:53", "b:53"}, msg::RcodeServerFailure, ""},
  };
  for (const auto& c : cases) {
    // The client is shared by all cases, whereas each case gets a new handler whose failure count
    // starts at zero.
    client->calls.clear();
    client->does = {{"a:53", c.first}, {"b:53", c.second}};
    auto r = make({"a:53", "b:53"});
    msg::Message reply = serve(*r);
    EXPECT_EQ(client->servers(), c.asked) << c.what;
    EXPECT_EQ(reply.Hdr.Rcode, c.rcode) << c.what;
    EXPECT_EQ(reply.Hdr.Id, 42) << c.what;
    ASSERT_EQ(reply.Question.size(), 1u) << c.what;
    if (c.answeredBy.empty()) {
      EXPECT_TRUE(reply.Answer.empty()) << c.what;
      // Two servers failed but the count is 1: failures are counted per query, once its last
      // server has failed, not per exchange.
      EXPECT_EQ(r->FailsCount(), 1) << c.what;
    } else {
      ASSERT_EQ(reply.Answer.size(), 1u) << c.what;
      EXPECT_EQ(std::string(reply.Answer[0].Data.begin(), reply.Answer[0].Data.end()), c.answeredBy) << c.what;
      EXPECT_EQ(r->FailsCount(), 0) << c.what;
    }
    r->Stop();
  }
}

TEST_F(Upstream, SlowFirstServerTimesOutAfterFifteenSeconds) {
  client->does = {{"a:53", Does::Hang}, {"b:53", Does::Answer}};
  auto r = make({"a:53", "b:53"});
  auto w = std::make_shared<RecordingWriter>();
  r->ServeDNS(w, msg::NewQuery("db.corp.example.", msg::TypeA, 1));
  clock.Advance(14s);
  EXPECT_TRUE(w->Replies().empty());
  // Reaches the first server's 15 s limit. Its failure starts the exchange with the second server,
  // which answers inline, so the reply is there without running the executor.
  clock.Advance(1s);
  ASSERT_EQ(w->Replies().size(), 1u);
  EXPECT_EQ(w->Replies()[0].Hdr.Rcode, msg::RcodeSuccess);
  EXPECT_EQ(r->FailsCount(), 0);
  r->Stop();
}

TEST_F(Upstream, ADIsSetOnlyWithoutAdditionalRecords) {
  client->does = {{"a:53", Does::Answer}};
  auto r = make({"a:53"});
  serve(*r);
  msg::Message withEdns = msg::NewQuery("db.corp.example.", msg::TypeA, 5);
  msg::Edns e;
  e.UDPSize = 1232;
  withEdns.SetEdns(e);
  serve(*r, withEdns);
  ASSERT_EQ(client->calls.size(), 2u);
  EXPECT_TRUE(client->calls[0].query.Hdr.AuthenticatedData);
  EXPECT_FALSE(client->calls[1].query.Hdr.AuthenticatedData);
  // Compares the whole message: a query that already has an additional record, here the EDNS one,
  // is forwarded unchanged.
  EXPECT_EQ(client->calls[1].query, withEdns);

  // A stopped handler drops queries without a reply.
  r->Stop();
  auto w = std::make_shared<RecordingWriter>();
  r->ServeDNS(w, msg::NewQuery("db.corp.example.", msg::TypeA, 6));
  EXPECT_TRUE(w->Replies().empty());
  EXPECT_EQ(client->calls.size(), 2u);
}

TEST_F(Upstream, IDAndText) {
  auto ab = make({"192.0.2.1:53", "192.0.2.2:53"});
  auto ba = make({"192.0.2.2:53", "192.0.2.1:53"});
  auto other = make({"192.0.2.1:53", "192.0.2.2:53"}, "other.example.");
  EXPECT_EQ(ab->ID(), ba->ID());
  EXPECT_NE(ab->ID(), other->ID());
  EXPECT_TRUE(ab->ID().starts_with("upstream-"));
  // The prefix "upstream-" has 9 characters and the hash part 16.
  EXPECT_EQ(ab->ID().size(), 9u + 16u);
  EXPECT_EQ(ab->String(), "upstream [192.0.2.1:53 192.0.2.2:53]");
  EXPECT_TRUE(ab->MatchSubdomains());
}

TEST_F(Upstream, FiveFailuresInARowTurnTheGroupOffUntilAServerAnswers) {
  client->does = {{"a:53", Does::Error}, {"b:53", Does::Error}};
  auto r = make({"a:53", "b:53"});
  for (int i = 0; i < 4; ++i) serve(*r);
  client->does["b:53"] = Does::Answer;
  serve(*r);
  EXPECT_EQ(r->FailsCount(), 0);
  EXPECT_EQ(deactivations, 0);

  client->does["b:53"] = Does::Error;
  // Counting starts from zero again after the answer above, so all five are needed although four
  // queries had failed before it.
  for (int i = 0; i < 5; ++i) serve(*r);
  EXPECT_TRUE(r->Disabled());
  EXPECT_EQ(deactivations, 1);
  ASSERT_TRUE(lastDeactivateErr);
  EXPECT_EQ(lastDeactivateErr->Message(), "connection refused");
  EXPECT_EQ(dnsEvents(), std::vector<std::string>{"DNS servers unreachable: too many failed queries | a:53, b:53"});

  // The re-check holds the group off for 500 ms, then probes the servers in
  // order with SOA queries for "com.", then waits 550 ms, 605 ms, ...
  auto probes = [&] {
    size_t n = 0;
    // Counts only the first server's probes, which makes one per round; the second server is asked
    // in the same round and would double the figure.
    for (const auto& c : client->calls) n += c.query.Question[0].Name == "com." && c.server == "a:53";
    return n;
  };
  EXPECT_EQ(probes(), 0u);
  for (Duration wait : {500ms, 550ms, 605ms}) {
    clock.Advance(wait - 1ms);
    exec.RunUntilIdle();
    // Taken 1 ms before the wait ends, which pins the moment from both sides: a probe sent too
    // early is already in `before`, and one sent too late is missing after the last millisecond.
    const size_t before = probes();
    clock.Advance(1ms);
    exec.RunUntilIdle();
    EXPECT_EQ(probes(), before + 1) << wait.count();
    EXPECT_EQ(client->calls.back().query.Question[0].Type, msg::TypeSOA);
  }
  EXPECT_EQ(reactivations, 0);

  client->does["b:53"] = Does::ServFail;  // any reply counts
  // The fourth wait is 605 ms x 1.1 = 665.5 ms, rounded up here to whole milliseconds.
  clock.Advance(666ms);
  exec.RunUntilIdle();
  EXPECT_EQ(reactivations, 1);
  EXPECT_FALSE(r->Disabled());
  EXPECT_EQ(r->FailsCount(), 0);
  EXPECT_EQ(r->SuccessCount(), 1);
  EXPECT_EQ(dnsEvents().size(), 1u);
  r->Stop();
}

// The deactivate callback rewrites the host's configuration under the
// server's lock; a query or a status read on another thread meanwhile must
// not wait for it. It runs without the handler's lock.
TEST_F(Upstream, DeactivateRunsWithoutTheHandlersLock) {
  client->does = {{"a:53", Does::Error}};
  auto r = make({"a:53"});
  std::optional<bool> seenOff;
  size_t answered = 0;
  std::promise<void> finished;
  std::thread other;
  // Replaces the callback set by `make`, so it has to count the deactivation itself. It runs on
  // the test's thread, inside the fifth `serve`, and holds that thread until the other one has
  // finished.
  r->SetDeactivate([&](const std::optional<Error>&) {
    ++deactivations;
    other = std::thread([&] {
      seenOff = r->Disabled();
      auto w = std::make_shared<RecordingWriter>();
      r->ServeDNS(w, msg::NewQuery("db.corp.example.", msg::TypeA, 7));
      answered = w->Replies().size();
      finished.set_value();
    });
    // The bound is in real time, not on the fake clock. If the handler's lock were held here, the
    // wait would run out and report a failure instead of hanging the test.
    const bool inTime = finished.get_future().wait_for(30s) == std::future_status::ready;
    EXPECT_TRUE(inTime) << "another thread waited for the handler's lock";
  });
  for (int i = 0; i < 5; ++i) serve(*r);
  ASSERT_TRUE(other.joinable());
  // Joining before the reads below makes the other thread's writes to `seenOff` and `answered`
  // visible, and keeps the locals it refers to alive until it ends.
  other.join();
  EXPECT_EQ(deactivations, 1);
  EXPECT_EQ(seenOff, std::optional<bool>(true));
  EXPECT_EQ(answered, 1u);
  r->Stop();
}

TEST_F(Upstream, ABurstOfFailuresTurnsTheGroupOffOnceForItsBackoff) {
  // Queries fail while the health probes get answers.
  client->does = {{"a:53", Does::Error}};
  client->probes = {{"a:53", Does::Answer}};
  auto r = make({"a:53"});
  // The fifth failure turns the group off and the other 35 change nothing more. The clock stands
  // still, so the first 500 ms wait never ends and the probe that would get an answer is not sent.
  for (int i = 0; i < 40; ++i) serve(*r);
  EXPECT_EQ(deactivations, 1);
  EXPECT_EQ(reactivations, 0);
  EXPECT_EQ(dnsEvents().size(), 1u);
  EXPECT_TRUE(r->Disabled());

  // Queries already on their way when it comes back fail later: they do not
  // turn it off again.
  client->does["a:53"] = Does::Hang;
  std::vector<std::shared_ptr<RecordingWriter>> late;
  // Ten is twice the limit of five, so these failures would turn the group off if they counted.
  // They start while it is off, and thus belong to the generation before its return.
  for (int i = 0; i < 10; ++i) {
    late.push_back(std::make_shared<RecordingWriter>());
    r->ServeDNS(late.back(), msg::NewQuery("db.corp.example.", msg::TypeA, 42));
  }
  clock.Advance(500ms);
  exec.RunUntilIdle();
  EXPECT_EQ(reactivations, 1);
  EXPECT_FALSE(r->Disabled());
  // The late queries began 500 ms before the group came back, so their 15 s limits all pass within
  // this step.
  clock.Advance(15s);
  exec.RunUntilIdle();
  for (const auto& w : late) EXPECT_EQ(w->Replies().size(), 1u);
  EXPECT_FALSE(r->Disabled());
  EXPECT_EQ(deactivations, 1);

  // Failing again soon after, it stays off longer than the first time.
  client->does["a:53"] = Does::Error;
  // The group has been on for only 15 s, less than the 30 s re-activation period, so the back-off
  // goes on: this wait is 500 ms x 1.1 = 550 ms, checked below as 500 and then 50.
  for (int i = 0; i < 5; ++i) serve(*r);
  EXPECT_EQ(deactivations, 2);
  clock.Advance(500ms);
  exec.RunUntilIdle();
  EXPECT_TRUE(r->Disabled());
  clock.Advance(50ms);
  exec.RunUntilIdle();
  EXPECT_FALSE(r->Disabled());
  EXPECT_EQ(dnsEvents().size(), 2u);
  r->Stop();
}

TEST_F(Upstream, QueriesBeyondTheGroupsBoundFailAtOnce) {
  client->does = {{"a:53", Does::Hang}};
  ResolverDeps d;
  d.clock = &clock;
  d.rand = &rand;
  d.client = client;
  d.executor = &exec;
  d.maxInFlight = 3;
  auto r = UpstreamResolver::New(serverCtx.ctx, &recorder, "corp.example.", d);
  r->AddUpstream("a:53");
  std::vector<std::shared_ptr<RecordingWriter>> ws;
  // With a bound of 3, queries 0 to 2 hang and hold the places, and queries 3 and 4 are refused.
  for (int i = 0; i < 5; ++i) {
    ws.push_back(std::make_shared<RecordingWriter>());
    r->ServeDNS(ws.back(), msg::NewQuery("db.corp.example.", msg::TypeA, static_cast<uint16_t>(i)));
  }
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(ws[i]->Replies().empty()) << i;
  for (int i = 3; i < 5; ++i) {
    ASSERT_EQ(ws[i]->Replies().size(), 1u) << i;
    EXPECT_EQ(ws[i]->Replies()[0].Hdr.Rcode, msg::RcodeServerFailure);
  }
  EXPECT_EQ(r->Refused(), 2u);
  EXPECT_EQ(client->calls.size(), 3u) << "no exchange for a refused query";

  // Answered queries free their places.
  clock.Advance(15s);
  exec.RunUntilIdle();
  // A query's place is freed with the last reference to it, and a stored registration may still
  // hold one through its copy of `done`.
  client->hanging_.clear();
  client->does["a:53"] = Does::Answer;
  // Success shows that a place was free, since a query over the bound would get SERVFAIL.
  EXPECT_EQ(serve(*r).Hdr.Rcode, msg::RcodeSuccess);
  r->Stop();
}

TEST_F(Upstream, ProbeTurnsASilentGroupOff) {
  client->does = {{"a:53", Does::Error}, {"b:53", Does::Hang}};
  auto r = make({"a:53", "b:53"});
  bool done = false;
  // Both servers are asked at once: the first fails inline, but the probe is over only when the
  // second has failed too.
  r->Probe([&] { done = true; });
  EXPECT_FALSE(done);
  clock.Advance(500ms);  // b's probe limit
  exec.RunUntilIdle();
  EXPECT_TRUE(done);
  // One probe that every server fails is enough; the five failures in a row apply to queries.
  EXPECT_TRUE(r->Disabled());
  ASSERT_TRUE(lastDeactivateErr);
  EXPECT_EQ(lastDeactivateErr->Message(),
            "2 errors occurred:\n\t* connection refused\n\t* context deadline exceeded\n\n");
  EXPECT_EQ(dnsEvents().size(), 1u);

  // A later probe finds it off and still silent: reported again, not turned off again.
  client->does["b:53"] = Does::Error;
  r->Probe(nullptr);
  exec.RunUntilIdle();
  EXPECT_EQ(deactivations, 1);
  EXPECT_EQ(dnsEvents().size(), 2u);
  r->Stop();
}

TEST_F(Upstream, ProbeLeavesAnAnsweringGroupAlone) {
  client->does = {{"a:53", Does::Error}, {"b:53", Does::ServFail}};
  auto r = make({"a:53", "b:53"});
  r->Probe(nullptr);
  // The second server's SERVFAIL is a reply, so it keeps the group on although the first server
  // failed.
  EXPECT_EQ(client->calls.size(), 2u);
  EXPECT_FALSE(r->Disabled());

  // A group that has answered and has fewer than 5 failures is not probed.
  serve(*r);
  client->calls.clear();
  r->Probe(nullptr);
  EXPECT_TRUE(client->calls.empty());
  EXPECT_TRUE(dnsEvents().empty());
  r->Stop();
}

TEST_F(Upstream, StopEndsTheRecheckWithoutReactivating) {
  client->does = {{"a:53", Does::Error}};
  auto r = make({"a:53"});
  for (int i = 0; i < 5; ++i) serve(*r);
  ASSERT_TRUE(r->Disabled());
  const size_t before = client->calls.size();
  r->Stop();
  exec.RunUntilIdle();
  // From here a re-check that survived Stop would get an answer and bring the group back, so the
  // unchanged counts below prove that it ended.
  client->does["a:53"] = Does::Answer;
  clock.Advance(60s);
  exec.RunUntilIdle();
  EXPECT_EQ(client->calls.size(), before);
  EXPECT_EQ(reactivations, 0);
  // The re-check's timer is cancelled by Stop, not left to fire into a stopped handler.
  EXPECT_EQ(clock.Pending(), 0u);
}

}  // namespace
}  // namespace vl::dns::upstream
