/*
 * Tests how the domain names of a route turn into system routes and allowed IPs, once from DNS
 * replies passing through a handler chain and once from look-ups repeated on a period. Both kinds
 * of test write counter changes to one ordered log in Counters, which a test compares line by line
 * and empties with take() between steps. An interceptor query goes through the chain to
 * ScriptedPeer, and its reply comes back inline unless the test holds it. In the periodic tests
 * nothing moves until the test advances the FakeClock and then drains the ManualExecutor. The
 * substitute address pool and the factory's choice of handler are tested last.
 */
#include "agent/routing/dnsroute/dnsroute.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <thread>

#include "agent/dns/chain/testing/recording_writer.h"
#include "agent.pb.h"

namespace vl::routing::dnsroute {
namespace {

namespace msg = dns::msg;
using dns::chain::testing::RecordingWriter;
using namespace std::chrono_literals;

// Dereferences the parse result without a check, so pass only literals that are valid prefixes.
Prefix P(std::string_view s) { return *Prefix::Parse(s); }

// The two counters over a log of system-route and allowed-IP changes.
struct Counters {
  // The counters call these lambdas when a prefix gets its first reference or loses its last, so a
  // log line stands for a real change, not for each Increment. The lambdas capture this, so a
  // copied Counters would go on logging into the original.
  Counters()
      : routes(std::make_shared<watcher::RouteCounter>(
            [this](const Prefix& p, const hostnet::refcount::NoValue&) -> Result<hostnet::refcount::NoValue> {
              note("+route " + p.String());
              return {};
            },
            [this](const Prefix& p, const hostnet::refcount::NoValue&) -> Result<void> {
              note("-route " + p.String());
              return {};
            })),
        allowed(std::make_shared<watcher::AllowedIPsCounter>(
            [this](const Prefix& p, const std::string& peer) -> Result<std::string> {
              note("+" + peer + " " + p.String());
              // The returned key is kept with the entry and handed back on removal. That is why a
              // "-peerA" line names the peer the address was added for, even if another peer asked
              // for the same address later.
              return peer;
            },
            [this](const Prefix& p, const std::string& peer) -> Result<void> {
              note("-" + peer + " " + p.String());
              return {};
            })) {}
  // Leaves the log empty, so the next comparison sees only the changes made after this call.
  std::vector<std::string> take() { return std::exchange(log, {}); }
  void note(std::string line) {
    log.push_back(line);
    // Runs after the line is stored, so changes that the callback causes are logged behind the one
    // that triggered it.
    if (onChange) onChange(line);
  }

  std::vector<std::string> log;
  // Runs inside the counters' calls, after each change is logged.
  std::function<void(const std::string&)> onChange;
  // Declared after log and onChange, which the lambdas use: members are destroyed in reverse
  // order, so the counters' references go first.
  std::shared_ptr<watcher::RouteCounter> routes;
  std::shared_ptr<watcher::AllowedIPsCounter> allowed;
};

// The record data are the raw address bytes in network order: {192, 0, 2, 1} is 192.0.2.1.
msg::RR A(const std::string& name, std::array<uint8_t, 4> a) {
  return msg::RR{name, msg::TypeA, msg::ClassINET, 60, {a.begin(), a.end()}};
}
msg::RR AAAA(const std::string& name, std::array<uint8_t, 16> a) {
  return msg::RR{name, msg::TypeAAAA, msg::ClassINET, 60, {a.begin(), a.end()}};
}

// The routing peer's forwarder: answers each query with the records the
// test set for it, inline, and keeps where the queries went.
class ScriptedPeer final : public dns::upstream::ExchangeClient {
 public:
  void Exchange(const Context&, const msg::Message& query, const std::string& server, Duration,
                dns::upstream::ExchangeDone done) override {
    // Noted before the fail and hold branches, so a query that fails or waits is still counted as
    // having reached the peer.
    servers.push_back(server);
    queries.push_back(query);
    if (fail) return done({std::nullopt, {}, Error("connection refused")});
    msg::Message reply = msg::ReplyTo(query);
    reply.Hdr.Id = 999;  // the interceptor gives the reply the query's id
    reply.Answer = answer;
    if (hold) {
      // The reply is copied into the closure, so a later change of answer does not alter replies
      // that are already waiting.
      held.push_back([done = std::move(done), reply] { done({reply, 1ms, std::nullopt}); });
      return;
    }
    done({reply, 1ms, std::nullopt});
  }
  std::vector<msg::RR> answer;
  bool fail = false;
  // Answers wait in `held` until the test runs them.
  bool hold = false;
  // Running an entry does not remove it; a test that runs them clears the vector itself.
  std::vector<std::function<void()>> held;
  std::vector<std::string> servers;
  std::vector<msg::Message> queries;
};

// The DNS server's registrations, kept in a real handler chain.
class ChainRegistry final : public DnsRegistry {
 public:
  void RegisterHandler(const std::vector<std::string>& domains, std::shared_ptr<dns::chain::Handler> h,
                       int priority) override {
    // One handler object is shared by all the domains, each with its own entry in the chain.
    for (const auto& d : domains) chain->AddHandler(d, h, priority);
  }
  // Entries are found by domain and priority alone, as no handler is passed, so both must equal
  // the values used at registration.
  void DeregisterHandler(const std::vector<std::string>& domains, int priority) override {
    for (const auto& d : domains) chain->RemoveHandler(d, priority);
  }
  std::shared_ptr<dns::chain::HandlerChain> chain = std::make_shared<dns::chain::HandlerChain>();
};

// A next handler that answers everything, so a pass-on shows.
class Fallback final : public dns::chain::Handler {
 public:
  void ServeDNS(const std::shared_ptr<dns::chain::ResponseWriter>& w, const msg::Message& q) override {
    auto r = msg::ReplyWithRcode(q, msg::RcodeSuccess);
    // The mark that tells this answer from the others: OtherTypesPassOnAndNoPeerFails reads the
    // flag to see that the query was passed on.
    r.Hdr.Authoritative = true;
    (void)w->WriteMsg(r);
  }
  // Registered at ".", so matching subdomains makes it take any name that the handlers before it
  // leave.
  bool MatchSubdomains() const override { return true; }
};

// Puts one interceptor on a real chain above a fallback. When the constructor returns, AddRoute
// has been called but no routing peer is set, so a test that wants answers learned calls
// AddAllowedIPs first.
struct InterceptorFixture {
  explicit InterceptorFixture(bool keepRoute = false, std::vector<std::string> domains = {"example.com"},
                              size_t maxInFlight = dns::upstream::kMaxQueriesPerGroup) {
    route.NetworkType = netmap::NetworkType::Domain;
    route.Domains = netmap::List::FromPunycodeList(domains);
    route.KeepRoute = keepRoute;
    route.ID = "r1";
    route.NetID = "net";
    InterceptorDeps d;
    d.routes = c.routes;
    d.allowed = c.allowed;
    d.recorder = &recorder;
    d.dns = registry;
    d.peerAddress = [this](const std::string& key) -> std::optional<IPAddr> {
      auto it = addrs.find(key);
      // A key missing from addrs stands for a peer without an overlay address; one test uses
      // "peerC" for this.
      if (it == addrs.end()) return std::nullopt;
      return it->second;
    };
    d.exchange = peer;
    d.maxInFlight = maxInFlight;
    h = DnsInterceptor::New(route, d);
    // Added straight to the chain and not by the interceptor, so it is the one entry left after
    // RemoveRoute.
    registry->chain->AddHandler(".", std::make_shared<Fallback>(), 1);
    // EXPECT and not ASSERT, because gtest's fatal assertions return from the function and cannot
    // be used in a constructor.
    EXPECT_TRUE(h->AddRoute(Context::Background()));
  }
  // Serves one query through the chain; the single reply.
  msg::Message ask(const std::string& name, uint16_t type) {
    auto w = std::make_shared<RecordingWriter>();
    auto q = msg::NewQuery(name, type, 4242);
    // The reply is recorded by the time this returns only because the peer answers inline. With
    // hold set there would be none and the count below would fail, so tests that hold answers call
    // ServeDNS themselves.
    registry->chain->ServeDNS(w, q);
    auto replies = w->Replies();
    EXPECT_EQ(replies.size(), 1u);
    // A missing reply gives an empty message, so the test goes on after the failed expectation
    // instead of calling front() on an empty vector.
    return replies.empty() ? msg::Message{} : replies.front();
  }

  netmap::Route route;
  Counters c;
  peerstatus::Status recorder{"https://control.example"};
  std::shared_ptr<ChainRegistry> registry = std::make_shared<ChainRegistry>();
  std::shared_ptr<ScriptedPeer> peer = std::make_shared<ScriptedPeer>();
  std::map<std::string, IPAddr> addrs{{"peerA", IPAddr::V4(100, 64, 0, 2)}, {"peerB", IPAddr::V4(100, 64, 0, 3)}};
  // Declared last, so this reference is released before the recorder and the address map, which
  // the interceptor reaches through a raw pointer and a captured this.
  std::shared_ptr<DnsInterceptor> h;
};

TEST(DnsInterceptorTest, AnswerBecomesRoutesAndAllowedIPsOfTheRoutingPeer) {
  InterceptorFixture f;
  ASSERT_TRUE(f.h->AddAllowedIPs("peerA"));
  f.peer->answer = {A("example.com.", {192, 0, 2, 1}), A("example.com.", {192, 0, 2, 2})};
  // Asked in mixed case, while the resolved state further down is looked up under the lower-case
  // name.
  auto reply = f.ask("Example.com.", msg::TypeA);
  EXPECT_EQ(reply.Hdr.Id, 4242);
  EXPECT_EQ(reply.Answer, f.peer->answer);  // reaches the host unchanged
  // The address is peerA's entry in addrs; the port is the one on which the peer's forwarder is
  // asked.
  ASSERT_EQ(f.peer->servers, std::vector<std::string>{"100.64.0.2:5353"});
  EXPECT_TRUE(f.peer->queries.front().Hdr.AuthenticatedData);
  // Each address gets its route and then its allowed IP before the next address starts, so the two
  // kinds of line alternate.
  EXPECT_EQ(f.c.take(), (std::vector<std::string>{"+route 192.0.2.1/32", "+peerA 192.0.2.1/32", "+route 192.0.2.2/32",
                                                   "+peerA 192.0.2.2/32"}));
  auto states = f.recorder.GetResolvedDomainsStates();
  ASSERT_EQ(states.count(netmap::Domain::FromPunycode("example.com.")), 1u);
  // The state is keyed by the name that was asked, with its final dot, while ParentDomain is the
  // domain configured on the route, without one.
  EXPECT_EQ(states.begin()->second.ParentDomain.PunycodeString(), "example.com");
  EXPECT_EQ(states.begin()->second.Prefixes, (std::vector<Prefix>{P("192.0.2.1/32"), P("192.0.2.2/32")}));

  // The same answer again changes nothing.
  f.ask("example.com.", msg::TypeA);
  // A needless second Increment would not be logged here either. It would show at RemoveRoute
  // below: one reference would remain and the "-route" lines would be missing.
  EXPECT_TRUE(f.c.take().empty());

  // A switch of the routing peer moves every allowed address; routes stay.
  ASSERT_TRUE(f.h->RemoveAllowedIPs());
  ASSERT_TRUE(f.h->AddAllowedIPs("peerB"));
  EXPECT_EQ(f.c.take(), (std::vector<std::string>{"-peerA 192.0.2.1/32", "-peerA 192.0.2.2/32", "+peerB 192.0.2.1/32",
                                                   "+peerB 192.0.2.2/32"}));

  // Removing the route drops both, forgets the states and leaves the chain.
  ASSERT_TRUE(f.h->RemoveRoute());
  EXPECT_EQ(f.c.take(), (std::vector<std::string>{"-route 192.0.2.1/32", "-peerB 192.0.2.1/32", "-route 192.0.2.2/32",
                                                   "-peerB 192.0.2.2/32"}));
  EXPECT_TRUE(f.recorder.GetResolvedDomainsStates().empty());
  // Only the fallback is left in the chain.
  EXPECT_EQ(f.registry->chain->Entries().size(), 1u);
  EXPECT_TRUE(f.h->Learned().empty());
  // The peer is still set at this point, but RemoveRoute has already released its addresses. The
  // call must succeed and must not decrement them a second time.
  ASSERT_TRUE(f.h->RemoveAllowedIPs());
  EXPECT_TRUE(f.c.take().empty());
}

TEST(DnsInterceptorTest, AnAnswerAfterTheRouteWasRemovedIsNotLearned) {
  InterceptorFixture f;
  ASSERT_TRUE(f.h->AddAllowedIPs("peerA"));
  f.peer->answer = {A("example.com.", {192, 0, 2, 1})};
  f.peer->hold = true;
  auto w = std::make_shared<RecordingWriter>();
  f.registry->chain->ServeDNS(w, msg::NewQuery("example.com.", msg::TypeA, 4242));
  ASSERT_EQ(f.peer->held.size(), 1u);
  // The query is still waiting at the peer, so its answer arrives for a route that is no longer
  // registered.
  ASSERT_TRUE(f.h->RemoveRoute());
  f.peer->held.front()();
  f.peer->held.clear();
  EXPECT_EQ(w->Replies().size(), 1u) << "the host still gets its answer";
  EXPECT_TRUE(f.c.take().empty()) << "no route nor allowed address that nothing would remove";
  EXPECT_TRUE(f.h->Learned().empty());
  EXPECT_TRUE(f.recorder.GetResolvedDomainsStates().empty());

  // Registered again, answers are learned again.
  f.peer->hold = false;
  ASSERT_TRUE(f.h->AddRoute(Context::Background()));
  f.ask("example.com.", msg::TypeA);
  // No AddAllowedIPs came after the second AddRoute: RemoveRoute keeps the peer key, so new
  // answers are allowed for peerA at once.
  EXPECT_EQ(f.c.take(), (std::vector<std::string>{"+route 192.0.2.1/32", "+peerA 192.0.2.1/32"}));
}

TEST(DnsInterceptorTest, QueriesBeyondTheRoutesBoundFailAtOnce) {
  InterceptorFixture f(false, {"example.com"}, /*maxInFlight=*/2);
  ASSERT_TRUE(f.h->AddAllowedIPs("peerA"));
  f.peer->answer = {A("example.com.", {192, 0, 2, 1})};
  f.peer->hold = true;  // a routing peer that does not answer yet
  std::vector<std::shared_ptr<RecordingWriter>> ws;
  // Query ids run from 1 to 3, so ws[id - 1] belongs to id and ws[2] is the one over the bound of
  // two.
  for (uint16_t id = 1; id <= 3; ++id) {
    ws.push_back(std::make_shared<RecordingWriter>());
    f.registry->chain->ServeDNS(ws.back(), msg::NewQuery("example.com.", msg::TypeA, id));
  }
  // The third query never reached the peer; only the first two took a place.
  EXPECT_EQ(f.peer->held.size(), 2u);
  // This reply was written while the first two were still waiting, so the refusal does not depend
  // on any of them finishing.
  ASSERT_EQ(ws[2]->Replies().size(), 1u);
  EXPECT_EQ(ws[2]->Replies()[0].Hdr.Rcode, msg::RcodeServerFailure);

  // Answered, they free their places.
  for (auto& answer : f.peer->held) answer();
  f.peer->held.clear();
  f.peer->hold = false;
  // If the two places had not been given back, this query would fail like the third one and carry
  // no answer.
  EXPECT_EQ(f.ask("example.com.", msg::TypeA).Answer.size(), 1u);
}

TEST(DnsInterceptorTest, ChangedAnswerAddsAndReleasesUnlessKept) {
  for (bool keep : {false, true}) {
    SCOPED_TRACE(keep);
    InterceptorFixture f(keep);
    ASSERT_TRUE(f.h->AddAllowedIPs("peerA"));
    f.peer->answer = {A("example.com.", {192, 0, 2, 1}), A("example.com.", {192, 0, 2, 2})};
    f.ask("example.com.", msg::TypeA);
    // Discards the lines of the first answer, so only the difference between the two answers is
    // compared.
    f.c.take();
    // Going from {.1, .2} to {.2, .3}: .3 is new, .2 stays without a log line, and .1 is released
    // unless the route keeps what it learned.
    f.peer->answer = {A("example.com.", {192, 0, 2, 2}), A("example.com.", {192, 0, 2, 3})};
    f.ask("example.com.", msg::TypeA);
    std::vector<std::string> want{"+route 192.0.2.3/32", "+peerA 192.0.2.3/32"};
    // Additions come before releases, so the wanted lines are appended in that order.
    if (!keep) want.insert(want.end(), {"-route 192.0.2.1/32", "-peerA 192.0.2.1/32"});
    EXPECT_EQ(f.c.take(), want);
    // With keep the stored list only grows, and .1 remains in it although the latest answer no
    // longer has it.
    const std::vector<Prefix> stored = keep ? std::vector<Prefix>{P("192.0.2.1/32"), P("192.0.2.2/32"), P("192.0.2.3/32")}
                                            : std::vector<Prefix>{P("192.0.2.2/32"), P("192.0.2.3/32")};
    EXPECT_EQ(f.h->Learned()["example.com."], stored);
  }
}

TEST(DnsInterceptorTest, OtherTypesPassOnAndNoPeerFails) {
  InterceptorFixture f;
  // No routing peer yet: A fails, MX goes to the next handler.
  EXPECT_EQ(f.ask("example.com.", msg::TypeA).Hdr.Rcode, msg::RcodeServerFailure);
  auto mx = f.ask("example.com.", msg::TypeMX);
  EXPECT_EQ(mx.Hdr.Rcode, msg::RcodeSuccess);
  EXPECT_TRUE(mx.Hdr.Authoritative);  // the fallback answered
  // Neither query got as far as the peer: A failed for want of one, and MX was passed on.
  EXPECT_TRUE(f.peer->queries.empty());

  // A peer without an overlay address, and a peer that does not answer.
  ASSERT_TRUE(f.h->AddAllowedIPs("peerC"));
  EXPECT_EQ(f.ask("example.com.", msg::TypeA).Hdr.Rcode, msg::RcodeServerFailure);
  ASSERT_TRUE(f.h->RemoveAllowedIPs());
  ASSERT_TRUE(f.h->AddAllowedIPs("peerA"));
  f.peer->fail = true;
  auto failed = f.ask("example.com.", msg::TypeAAAA);
  EXPECT_EQ(failed.Hdr.Rcode, msg::RcodeServerFailure);
  // The failure reply, too, carries the id of the host's query.
  EXPECT_EQ(failed.Hdr.Id, 4242);
  // None of the failed queries left a route or an allowed address behind.
  EXPECT_TRUE(f.c.take().empty());
}

TEST(DnsInterceptorTest, OnlyAddressRecordsCount) {
  InterceptorFixture f;
  ASSERT_TRUE(f.h->AddAllowedIPs("peerA"));
  msg::RR cname{"example.com.", msg::TypeCNAME, msg::ClassINET, 60, {3, 'w', 'w', 'w', 0}};
  // An A record holds four bytes. With three it still reaches the host but yields no prefix.
  msg::RR broken{"example.com.", msg::TypeA, msg::ClassINET, 60, {1, 2, 3}};
  f.peer->answer = {cname, broken, A("www.", {192, 0, 2, 7}),
                    AAAA("www.", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 198, 51, 100, 9}),
                    AAAA("www.", {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})};
  auto reply = f.ask("example.com.", msg::TypeA);
  EXPECT_EQ(reply.Answer, f.peer->answer);
  EXPECT_EQ(f.h->Learned()["example.com."],
            (std::vector<Prefix>{P("192.0.2.7/32"), P("198.51.100.9/32"), P("2001:db8::1/128")}));
}

TEST(DnsInterceptorTest, SharedAddressStaysWithTheFirstPeer) {
  InterceptorFixture f;
  // A second interceptor on the same counters, chain and peer, so that both can learn one address.
  InterceptorDeps d;
  d.routes = f.c.routes;
  d.allowed = f.c.allowed;
  d.dns = f.registry;
  // Ignores the key: this interceptor is only ever given peerB.
  d.peerAddress = [](const std::string&) { return IPAddr::V4(100, 64, 0, 3); };
  d.exchange = f.peer;
  netmap::Route other = f.route.Copy();
  other.Domains = netmap::List::FromPunycodeList({"example.org"});
  auto h2 = DnsInterceptor::New(other, d);
  ASSERT_TRUE(h2->AddRoute(Context::Background()));
  ASSERT_TRUE(f.h->AddAllowedIPs("peerA"));
  ASSERT_TRUE(h2->AddAllowedIPs("peerB"));
  f.peer->answer = {A("example.com.", {192, 0, 2, 1})};
  f.ask("example.com.", msg::TypeA);
  f.peer->answer = {A("example.org.", {192, 0, 2, 1})};
  f.ask("example.org.", msg::TypeA);
  // The second answer, learned for peerB, only raises the counts, so there is one pair of lines
  // and the address stays with peerA.
  EXPECT_EQ(f.c.take(), (std::vector<std::string>{"+route 192.0.2.1/32", "+peerA 192.0.2.1/32"}));
  EXPECT_EQ(f.c.allowed->Get(P("192.0.2.1/32"))->Count, 2);
  ASSERT_TRUE(f.h->RemoveRoute());
  ASSERT_TRUE(h2->RemoveRoute());
  // The first RemoveRoute lowers both counts from 2 to 1 without a log line. The second brings
  // them to 0, and the allowed IP is removed from peerA, the peer it was added for, not from
  // peerB.
  EXPECT_EQ(f.c.take(), (std::vector<std::string>{"-route 192.0.2.1/32", "-peerA 192.0.2.1/32"}));
}

// ---- periodic domain routes ----

struct DomainFixture {
  explicit DomainFixture(Duration period = 60s, bool keepRoute = false) {
    route.NetworkType = netmap::NetworkType::Domain;
    route.Domains = netmap::List::FromPunycodeList({"a.example", "b.example"});
    route.KeepRoute = keepRoute;
    DomainRouteDeps d;
    d.routes = c.routes;
    d.allowed = c.allowed;
    d.recorder = &recorder;
    d.period = period;
    d.clock = &clock;
    d.executor = &ex;
    // Look-ups go to the same manual executor as the strand, so one RunUntilIdle carries a
    // resolution from the look-ups to the counters. Returning true says that the job was accepted.
    d.runBlocking = [this](std::function<void()> fn) {
      ex.Post(std::move(fn));
      return true;
    };
    d.lookup = [this](const Context&, std::string_view host) -> Result<std::vector<IPAddr>> {
      // Look-ups run on whatever thread drains the executor, which in one test is not the test's
      // own.
      std::lock_guard lock(mu);
      lookups.emplace_back(host);
      auto it = answers.find(std::string(host));
      // A host without an entry fails, so erasing an entry plays a look-up that stops working.
      if (it == answers.end()) return Fail(Error("no such host"));
      return it->second;
    };
    h = DomainRoute::New(route, d);
  }
  // Returns the number of look-ups since the last call and starts the count again.
  size_t lookupsNow() {
    std::lock_guard lock(mu);
    return std::exchange(lookups, {}).size();
  }

  netmap::Route route;
  Counters c;
  peerstatus::Status recorder{"https://control.example"};
  FakeClock clock;
  ManualExecutor ex;
  std::mutex mu;
  std::vector<std::string> lookups;
  std::map<std::string, std::vector<IPAddr>> answers;
  // Declared last, so the route's destructor closes its strand and stops its timer while the clock
  // and the executor, held as raw pointers, still exist.
  std::shared_ptr<DomainRoute> h;
};

TEST(DomainRouteTest, PeriodFloorAndRetryAfterFailure) {
  // One second is below the floor of two and is raised to it; four seconds is left alone.
  EXPECT_EQ(DomainFixture(1s).h->Period(), 2s);
  EXPECT_EQ(DomainFixture(4s).h->Period(), 4s);

  DomainFixture f(60s);
  // Only posts the first refresh; no look-up happens until the executor runs.
  ASSERT_TRUE(f.h->AddRoute(Context::Background()));
  f.ex.RunUntilIdle();
  EXPECT_EQ(f.lookupsNow(), 4u);  // each domain twice: the first look-up and the retry
  f.clock.Advance(5s);            // a failure is retried after 5 s
  f.ex.RunUntilIdle();
  EXPECT_EQ(f.lookupsNow(), 4u);
  f.answers["a.example"] = {IPAddr::V4(192, 0, 2, 1)};
  f.clock.Advance(5s);
  f.ex.RunUntilIdle();
  // One look-up for a.example and two for b.example. With something resolved, the round counts as
  // a success.
  EXPECT_EQ(f.lookupsNow(), 3u);  // b.example still fails, but something resolved
  EXPECT_EQ(f.c.take(), std::vector<std::string>{"+route 192.0.2.1/32"});
  // 55 s is past the 5 s retry but short of the 60 s period; the 5 s after it complete the period
  // and start the next round.
  f.clock.Advance(55s);
  f.ex.RunUntilIdle();
  EXPECT_EQ(f.lookupsNow(), 0u);  // back to the period
  f.clock.Advance(5s);
  f.ex.RunUntilIdle();
  EXPECT_EQ(f.lookupsNow(), 3u);

  // After RemoveRoute a resolution in flight installs nothing and no other starts.
  f.answers["b.example"] = {IPAddr::V4(192, 0, 2, 9)};
  // The next refresh falls due and is queued but not yet run, so RemoveRoute comes in between.
  // Once run, it finds its run cancelled.
  f.clock.Advance(60s);
  ASSERT_TRUE(f.h->RemoveRoute());
  f.ex.RunUntilIdle();
  // Two whole periods pass, so a timer that had been set again would show up.
  f.clock.Advance(120s);
  f.ex.RunUntilIdle();
  EXPECT_EQ(f.c.take(), std::vector<std::string>{"-route 192.0.2.1/32"});
  EXPECT_TRUE(f.h->Learned().empty());
  EXPECT_TRUE(f.recorder.GetResolvedDomainsStates().empty());
}

TEST(DomainRouteTest, NewAnswersAddAndDropUnlessKept) {
  for (bool keep : {false, true}) {
    SCOPED_TRACE(keep);
    DomainFixture f(60s, keep);
    f.answers["a.example"] = {IPAddr::V4(192, 0, 2, 1), IPAddr::V4(192, 0, 2, 2)};
    f.answers["b.example"] = {*IPAddr::Parse("::ffff:198.51.100.1")};
    ASSERT_TRUE(f.h->AddRoute(Context::Background()));
    f.ex.RunUntilIdle();
    // No routing peer yet: system routes only; the peer then takes them all.
    EXPECT_EQ(f.c.take(), (std::vector<std::string>{"+route 192.0.2.1/32", "+route 192.0.2.2/32",
                                                     "+route 198.51.100.1/32"}));
    ASSERT_TRUE(f.h->AddAllowedIPs("peerA"));
    EXPECT_EQ(f.c.take(), (std::vector<std::string>{"+peerA 192.0.2.1/32", "+peerA 192.0.2.2/32",
                                                     "+peerA 198.51.100.1/32"}));

    // .1 is gone, .2 stays and .3 is new, as in the interceptor's test of a changed answer.
    f.answers["a.example"] = {IPAddr::V4(192, 0, 2, 2), IPAddr::V4(192, 0, 2, 3)};
    f.answers.erase("b.example");  // a failed look-up keeps what was learned
    f.clock.Advance(60s);
    f.ex.RunUntilIdle();
    std::vector<std::string> want{"+route 192.0.2.3/32", "+peerA 192.0.2.3/32"};
    if (!keep) want.insert(want.end(), {"-route 192.0.2.1/32", "-peerA 192.0.2.1/32"});
    EXPECT_EQ(f.c.take(), want);
    EXPECT_EQ(f.h->Learned()["b.example"], std::vector<Prefix>{P("198.51.100.1/32")});
    auto states = f.recorder.GetResolvedDomainsStates();
    // Kept, a.example has .1, .2 and .3; otherwise only .2 and .3.
    EXPECT_EQ(states[netmap::Domain::FromPunycode("a.example")].Prefixes.size(), keep ? 3u : 2u);

    // RemoveRoute drops both references of everything; the watcher's later
    // RemoveAllowedIPs finds nothing left.
    ASSERT_TRUE(f.h->RemoveRoute());
    // Each address gives a route line and an allowed line. Kept, there are three for a.example and
    // one for b.example, so 4 x 2 = 8; otherwise 3 x 2 = 6.
    EXPECT_EQ(f.c.take().size(), keep ? 8u : 6u);
    ASSERT_TRUE(f.h->RemoveAllowedIPs());
    EXPECT_TRUE(f.c.take().empty());
    EXPECT_TRUE(f.recorder.GetResolvedDomainsStates().empty());
  }
}

// The counters' calls (netlink, WireGuard) run without the route's lock: one
// that calls back into the route neither deadlocks nor breaks the order, its
// call running right after the one in progress.
TEST(DomainRouteTest, ACallOutMayCallBackIntoTheRoute) {
  DomainFixture f(60s);
  f.answers["a.example"] = {IPAddr::V4(192, 0, 2, 1), IPAddr::V4(192, 0, 2, 2)};
  std::vector<std::string> seen;
  f.c.onChange = [&](const std::string& line) {
    // Reacts to one line only, so the changes that follow do not call back into the route again.
    if (line != "+route 192.0.2.1/32") return;
    seen.push_back(fmt::format("learned {}", f.h->Learned().size()));
    seen.push_back(f.h->AddAllowedIPs("peerA") ? "allowed" : "failed");
  };
  ASSERT_TRUE(f.h->AddRoute(Context::Background()));
  // Off the test's thread, so that a deadlock fails the test instead of hanging it.
  std::packaged_task<void()> scenario([&] { f.ex.RunUntilIdle(); });
  auto done = scenario.get_future();
  std::thread t(std::move(scenario));
  if (done.wait_for(60s) != std::future_status::ready) {
    ADD_FAILURE() << "a call back into the domain route deadlocked";
    // The stuck thread cannot be joined, and leaving the test would destroy a joinable
    // std::thread, which ends the process anyway.
    std::abort();
  }
  t.join();
  // "learned 0" because a domain's addresses are stored only after all its routes have been added,
  // and the callback runs during the first of them.
  EXPECT_EQ(seen, (std::vector<std::string>{"learned 0", "allowed"}));
  // The running call read the peer key before the callback set it, so it adds both routes without
  // a peer. The queued AddAllowedIPs then finds both addresses learned and allows them together.
  EXPECT_EQ(f.c.take(), (std::vector<std::string>{"+route 192.0.2.1/32", "+route 192.0.2.2/32", "+peerA 192.0.2.1/32",
                                                  "+peerA 192.0.2.2/32"}));
  EXPECT_EQ(f.h->Learned()["a.example"], (std::vector<Prefix>{P("192.0.2.1/32"), P("192.0.2.2/32")}));
  f.c.onChange = nullptr;
  ASSERT_TRUE(f.h->RemoveRoute());
  // Two addresses, each with a route and an allowed IP to remove.
  EXPECT_EQ(f.c.take().size(), 4u);
}

TEST(FakeIPPoolTest, SameSubstituteWrapAroundAndIPv4Only) {
  // Starts at the last address but one that the pool hands out, so the third allocation has to
  // wrap.
  FakeIPPool pool(IPAddr::V4(240, 255, 255, 253));
  const IPAddr r1 = IPAddr::V4(192, 0, 2, 1), r2 = IPAddr::V4(192, 0, 2, 2), r3 = IPAddr::V4(192, 0, 2, 3);
  EXPECT_EQ(*pool.AllocateFakeIP(r1), IPAddr::V4(240, 255, 255, 253));
  EXPECT_EQ(*pool.AllocateFakeIP(r1), IPAddr::V4(240, 255, 255, 253));
  EXPECT_EQ(*pool.AllocateFakeIP(r2), IPAddr::V4(240, 255, 255, 254));
  EXPECT_EQ(*pool.AllocateFakeIP(r3), IPAddr::V4(240, 0, 0, 1));  // wrapped
  EXPECT_EQ(pool.GetRealIP(IPAddr::V4(240, 0, 0, 1)), r3);
  EXPECT_EQ(pool.GetFakeIP(r2), IPAddr::V4(240, 255, 255, 254));
  // Asking for the substitute of an unknown address does not allocate one.
  EXPECT_FALSE(pool.GetFakeIP(IPAddr::V4(192, 0, 2, 9)));
  auto v6 = pool.AllocateFakeIP(*IPAddr::Parse("2001:db8::1"));
  ASSERT_FALSE(v6);
  EXPECT_EQ(v6.error().Message(), "placeholder pool takes IPv4 only");
  EXPECT_EQ(FakeIPPool::GetFakeIPBlock().String(), "240.0.0.0/8");
}

TEST(HandlerFromRouteTest, PicksTheKind) {
  Counters c;
  // Only the counters are set; the handlers are built and their type is checked, but none of their
  // methods is called.
  HandlerDeps d;
  d.routes = c.routes;
  d.allowed = c.allowed;
  netmap::Route prefix;
  prefix.Network = P("10.1.0.0/16");
  EXPECT_NE(dynamic_cast<watcher::PrefixHandler*>(HandlerFromRoute(prefix, d).get()), nullptr);
  netmap::Route domain;
  domain.NetworkType = netmap::NetworkType::Domain;
  EXPECT_NE(dynamic_cast<DomainRoute*>(HandlerFromRoute(domain, d).get()), nullptr);
  d.useNewDNSRoute = true;
  // The flag alone is not enough: without a DNS server to register with, the periodic kind is
  // still chosen.
  EXPECT_NE(dynamic_cast<DomainRoute*>(HandlerFromRoute(domain, d).get()), nullptr);  // no DNS server
  d.dns = std::make_shared<ChainRegistry>();
  EXPECT_NE(dynamic_cast<DnsInterceptor*>(HandlerFromRoute(domain, d).get()), nullptr);
}

}  // namespace
}  // namespace vl::routing::dnsroute
