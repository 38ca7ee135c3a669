/*
 * Drives the peer zone resolver the way a handler chain does: records go in as the network map's
 * simple records, a query is served into a recording writer, and the captured reply is compared by
 * code and by record text. The fixture loads a fresh zone for each test, which matters because
 * answering a name with several records changes their stored order. One test puts the resolver
 * into a real chain to see that its negative answer stops there.
 */
#include "agent/dns/peerzone/peerzone.h"

#include <gtest/gtest.h>

#include "agent/dns/chain/testing/recording_writer.h"

namespace vl::dns::peerzone {
namespace {

using chain::testing::RecordingWriter;
using netmap::SimpleRecord;

// Class IN and a TTL of 300 are fixed here, which is where the "300 IN" in the expected texts
// comes from.
SimpleRecord rec(std::string name, int type, std::string rdata) {
  return {std::move(name), type, "IN", 300, std::move(rdata)};
}

// The reply can be read straight after the call because ServeDNS answers before it returns.
// Exactly one reply is expected; with none, an empty message is returned so that the caller's
// checks fail without reading past the end.
msg::Message ask(chain::Handler& h, std::string_view name, uint16_t type) {
  auto w = std::make_shared<RecordingWriter>();
  h.ServeDNS(w, msg::NewQuery(name, type, 11));
  auto r = w->Replies();
  EXPECT_EQ(r.size(), 1u) << name;
  return r.empty() ? msg::Message{} : r[0];
}

std::string firstData(const msg::Message& m) {
  return m.Answer.empty() ? "" : msg::Describe(m.Answer[0]);
}

class PeerZone : public ::testing::Test {
 protected:
  void SetUp() override {
    // The names come with and without a final dot and in mixed case, since all of them must end up
    // under one lower-case, fully qualified key. One address is deliberately unreadable, to show
    // that the records after it are still loaded.
    z_.Update({
        rec("web.zone.test", 1, "100.64.0.1"),
        rec("web.zone.test", 1, "100.64.0.2"),
        rec("web.zone.test", 1, "100.64.0.3"),
        rec("alias.zone.test.", 5, "web.zone.test."),
        rec("v4only.zone.test", 1, "100.64.0.9"),
        rec("7.0.64.100.in-addr.arpa", 12, "peer.zone.test."),
        rec("broken.zone.test", 1, "not-an-address"),
        rec("Upper.Zone.Test", 28, "2001:db8::5"),
    });
  }
  Resolver z_;
};

TEST_F(PeerZone, AnswersTable) {
  struct Case {
    std::string name;
    uint16_t type;
    uint16_t rcode;
    std::vector<std::string> answer;
  };
  const std::vector<Case> cases = {
      // A CNAME answers other types alone; its target is not chased.
      {"alias.zone.test.", msg::TypeA, msg::RcodeSuccess, {"alias.zone.test. 300 IN CNAME web.zone.test."}},
      {"alias.zone.test.", msg::TypeCNAME, msg::RcodeSuccess, {"alias.zone.test. 300 IN CNAME web.zone.test."}},
      // The name exists with other types only.
      {"v4only.zone.test.", msg::TypeAAAA, msg::RcodeSuccess, {}},
      {"upper.zone.test.", msg::TypeAAAA, msg::RcodeSuccess, {"Upper.Zone.Test. 300 IN AAAA 2001:db8::5"}},
      {"UPPER.zone.TEST.", msg::TypeAAAA, msg::RcodeSuccess, {"Upper.Zone.Test. 300 IN AAAA 2001:db8::5"}},
      {"7.0.64.100.in-addr.arpa.", msg::TypePTR, msg::RcodeSuccess,
       {"7.0.64.100.in-addr.arpa. 300 IN PTR peer.zone.test."}},
      {"missing.zone.test.", msg::TypeA, msg::RcodeNameError, {}},
      // The line that did not parse was skipped.
      {"broken.zone.test.", msg::TypeA, msg::RcodeNameError, {}},
  };
  for (const auto& c : cases) {
    msg::Message r = ask(z_, c.name, c.type);
    EXPECT_EQ(r.Hdr.Rcode, c.rcode) << c.name;
    EXPECT_FALSE(r.Hdr.Zero) << c.name;
    EXPECT_TRUE(r.Hdr.RecursionAvailable) << c.name;
    EXPECT_TRUE(r.Hdr.Response) << c.name;
    EXPECT_EQ(r.Hdr.Id, 11);
    std::vector<std::string> got;
    for (const auto& rr : r.Answer) got.push_back(msg::Describe(rr));
    // The owner is shown as the record spelled it, "Upper.Zone.Test.", not as the query did: only
    // the lookup key is lowered.
    EXPECT_EQ(got, c.answer) << c.name;
  }
  // Keys are counted, not records: the three web addresses share one key, and with alias, v4only,
  // the PTR name and upper that makes 5.
  EXPECT_EQ(z_.String(), "peer zone with 5 records");
  EXPECT_EQ(z_.ID(), "local-resolver");
}

TEST_F(PeerZone, SeveralRecordsComeInTurns) {
  std::vector<std::string> firsts;
  // Each query returns the stored order and then moves its first record to the back. Three records
  // need a fourth query to show the turn coming round to the first again.
  for (int i = 0; i < 4; ++i) {
    msg::Message r = ask(z_, "web.zone.test.", msg::TypeA);
    ASSERT_EQ(r.Answer.size(), 3u);
    firsts.push_back(firstData(r));
  }
  EXPECT_EQ(firsts, (std::vector<std::string>{"web.zone.test. 300 IN A 100.64.0.1", "web.zone.test. 300 IN A 100.64.0.2",
                                              "web.zone.test. 300 IN A 100.64.0.3", "web.zone.test. 300 IN A 100.64.0.1"}));
}

TEST_F(PeerZone, NxdomainEndsTheChain) {
  // Stands in for a handler lower in the chain. It would answer with success, so a query that got
  // through would show both in the count and in the reply code.
  struct Counter final : chain::Handler {
    int calls = 0;
    void ServeDNS(const std::shared_ptr<chain::ResponseWriter>& w, const msg::Message& q) override {
      ++calls;
      (void)w->WriteMsg(msg::ReplyTo(q));
    }
    bool MatchSubdomains() const override { return true; }
  };
  auto zone = std::make_shared<Resolver>();
  zone->Update({rec("a.zone.test", 1, "100.64.0.1")});
  auto lower = std::make_shared<Counter>();
  chain::HandlerChain c;
  // The zone outranks the root handler, 100 to 1, and both match the missing name, so only the
  // zone's own reply keeps the query from the lower one.
  c.AddHandler("zone.test", zone, 100);
  c.AddHandler(".", lower, 1);
  msg::Message r = ask(c, "nope.zone.test.", msg::TypeA);
  EXPECT_EQ(r.Hdr.Rcode, msg::RcodeNameError);
  EXPECT_EQ(lower->calls, 0);
}

TEST_F(PeerZone, UpdateReplacesAndRegisterReportsBadLines) {
  // Update logs a bad line and goes on, but a single registration has to hand the parse error back
  // to its caller.
  auto bad = z_.RegisterRecord(rec("x.zone.test", 1, "300.1.1.1"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("add record: ")) << bad.error().Message();
  ASSERT_TRUE(z_.RegisterRecord(rec("new.zone.test", 1, "100.64.0.8")));
  EXPECT_EQ(ask(z_, "new.zone.test.", msg::TypeA).Answer.size(), 1u);

  z_.Update({});
  EXPECT_EQ(z_.String(), "peer zone with 0 records");
  EXPECT_EQ(ask(z_, "web.zone.test.", msg::TypeA).Hdr.Rcode, msg::RcodeNameError);
  // This name had answered such a query with success and no records. It must now be unknown, which
  // shows that the set of known names is emptied along with the records.
  EXPECT_EQ(ask(z_, "v4only.zone.test.", msg::TypeAAAA).Hdr.Rcode, msg::RcodeNameError);
}

}  // namespace
}  // namespace vl::dns::peerzone
