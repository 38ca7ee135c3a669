/*
 * Exercises HandlerChain through its public interface: entry order, name matching, what a pass-on,
 * an answer or silence does to a query, and how entries are replaced and removed. Fake handlers
 * append their name to a log owned by the test and then act as told, while a RecordingWriter takes
 * the client's place and keeps the replies that got through. A test compares the log, which shows
 * who was asked and in what order, with those replies. The log has no lock, so the test with a
 * second thread reads it only after joining that thread.
 */
#include "agent/dns/chain/chain.h"

#include <gtest/gtest.h>

#include <thread>

#include "agent/dns/chain/testing/recording_writer.h"

namespace vl::dns::chain {
namespace {

using testing::RecordingWriter;

enum class Act { Answer, PassOn, Nothing };

// Records which handler saw the query, then acts.
class FakeHandler final : public Handler {
 public:
  // The log is held by reference and must outlive the handler, so the tests declare it before the
  // chain.
  FakeHandler(std::string name, std::vector<std::string>& log, Act act, bool subdomains = true)
      : name_(std::move(name)), log_(log), act_(act), subdomains_(subdomains) {}
  void ServeDNS(const std::shared_ptr<ResponseWriter>& w, const msg::Message& q) override {
    log_.push_back(name_);
    // Act::Nothing takes neither branch: the handler is logged but writes no reply.
    if (act_ == Act::PassOn) (void)w->WriteMsg(PassOnReply(q));
    if (act_ == Act::Answer) {
      msg::Message r = msg::ReplyTo(q);
      r.Answer.push_back({q.Question[0].Name, msg::TypeTXT, msg::ClassINET, 1, std::vector<uint8_t>(name_.begin(), name_.end())});
      (void)w->WriteMsg(r);
    }
  }
  bool MatchSubdomains() const override { return subdomains_; }

 private:
  std::string name_;
  std::vector<std::string>& log_;
  Act act_;
  bool subdomains_;
};

struct Served {
  std::vector<std::string> tried;
  std::vector<msg::Message> replies;
};

// Clears the log first, so `tried` holds this query's handlers alone. Both results are copied as
// soon as ServeDNS returns, so this helper suits handlers that reply during the call.
Served serve(HandlerChain& c, std::string_view name, std::vector<std::string>& log) {
  log.clear();
  auto w = std::make_shared<RecordingWriter>();
  c.ServeDNS(w, msg::NewQuery(name, msg::TypeA, 7));
  return {log, w->Replies()};
}

TEST(HandlerChain, OrderAndMatching) {
  std::vector<std::string> log;
  auto h = [&](std::string n, Act a = Act::PassOn, bool sub = true) {
    return std::make_shared<FakeHandler>(std::move(n), log, a, sub);
  };
  HandlerChain c;
  c.AddHandler(".", h("root"), 1);
  c.AddHandler("example", h("example"), 50);
  c.AddHandler("A.Example.", h("a.example"), 50);
  c.AddHandler("*.wild.test", h("wild"), 60);
  c.AddHandler("exact.test", h("exact", Act::PassOn, false), 60);
  c.AddHandler("late.example", h("late.example"), 50);  // same dots as a.example: after it
  c.AddHandler("zone", h("peerzone"), 100);

  // Priority decides first (100, 60, 50, 1). Within 50, "a.example." and "late.example." have more
  // labels than "example." and so precede it; between those two, the earlier registration wins.
  std::vector<std::string> order;
  for (const auto& e : c.Entries()) order.push_back(e.OrigPattern);
  EXPECT_EQ(order, (std::vector<std::string>{"zone.", "*.wild.test.", "exact.test.", "a.example.", "late.example.",
                                             "example.", "."}));

  struct Case {
    std::string name;
    std::vector<std::string> tried;
  };
  // With handlers that all pass on, `tried` lists each matching entry in chain order: x.a.example.
  // reaches a.example, then example, then root.
  const std::vector<Case> cases = {
      {"x.a.example.", {"a.example", "example", "root"}},
      {"A.EXAMPLE.", {"a.example", "example", "root"}},
      {"x.late.example.", {"late.example", "example", "root"}},
      {"other.org.", {"root"}},
      {"host.wild.test.", {"wild", "root"}},
      {"a.b.wild.test.", {"wild", "root"}},
      {"wild.test.", {"root"}},  // a wildcard does not match its own domain
      {"exact.test.", {"exact", "root"}},
      {"sub.exact.test.", {"root"}},  // no subdomains for that handler
      {"zone.", {"peerzone", "root"}},
      {"notzone.", {"root"}},  // a label boundary, not a suffix
  };
  for (const auto& tc : cases) {
    auto s = serve(c, tc.name, log);
    EXPECT_EQ(s.tried, tc.tried) << tc.name;
    // Everyone passed on: the client is refused, with the query's id and question.
    ASSERT_EQ(s.replies.size(), 1u) << tc.name;
    EXPECT_EQ(s.replies[0].Hdr.Rcode, msg::RcodeRefused);
    EXPECT_TRUE(s.replies[0].Hdr.Response);
    EXPECT_TRUE(s.replies[0].Hdr.RecursionDesired);
    // The Z bit is a signal between handlers and chain, so it must not show in what the client
    // receives.
    EXPECT_FALSE(s.replies[0].Hdr.Zero);
    EXPECT_EQ(s.replies[0].Hdr.Id, 7);
    ASSERT_EQ(s.replies[0].Question.size(), 1u);
    // The question keeps the client's spelling: A.EXAMPLE. is matched in lower case but comes back
    // in capitals.
    EXPECT_EQ(s.replies[0].Question[0].Name, tc.name);
  }
}

TEST(HandlerChain, AnswersEndTheQueryAndSilenceSendsNothing) {
  std::vector<std::string> log;
  HandlerChain c;
  // The root handler matches any name and would answer, so a query that wrongly went on would show
  // as "root" in the log.
  c.AddHandler(".", std::make_shared<FakeHandler>("root", log, Act::Answer), 1);
  c.AddHandler("silent.", std::make_shared<FakeHandler>("silent", log, Act::Nothing), 50);
  c.AddHandler("answer.", std::make_shared<FakeHandler>("answer", log, Act::Answer), 50);
  // NXDOMAIN without Z is an answer too.
  struct NxHandler final : Handler {
    void ServeDNS(const std::shared_ptr<ResponseWriter>& w, const msg::Message& q) override {
      (void)w->WriteMsg(msg::ReplyWithRcode(q, msg::RcodeNameError));
    }
    bool MatchSubdomains() const override { return true; }
  };
  c.AddHandler("nx.", std::make_shared<NxHandler>(), 50);

  auto s = serve(c, "a.answer.", log);
  EXPECT_EQ(s.tried, std::vector<std::string>{"answer"});
  ASSERT_EQ(s.replies.size(), 1u);
  EXPECT_EQ(s.replies[0].Answer.size(), 1u);

  // Silence is not a pass-on: the chain neither tries root nor makes up a REFUSED.
  s = serve(c, "x.silent.", log);
  EXPECT_EQ(s.tried, std::vector<std::string>{"silent"});
  EXPECT_TRUE(s.replies.empty());

  s = serve(c, "x.nx.", log);
  EXPECT_TRUE(s.tried.empty());  // the root handler was not tried
  ASSERT_EQ(s.replies.size(), 1u);
  EXPECT_EQ(s.replies[0].Hdr.Rcode, msg::RcodeNameError);
}

TEST(HandlerChain, EmptyChainRefusesAndQuestionlessQueriesGetNothing) {
  HandlerChain c;
  auto w = std::make_shared<RecordingWriter>();
  c.ServeDNS(w, msg::NewQuery("a.b.", msg::TypeA, 1));
  ASSERT_EQ(w->Replies().size(), 1u);
  EXPECT_EQ(w->Replies()[0].Hdr.Rcode, msg::RcodeRefused);

  // A fresh writer, since the first one already holds the REFUSED reply.
  auto w2 = std::make_shared<RecordingWriter>();
  msg::Message empty;
  c.ServeDNS(w2, empty);
  EXPECT_TRUE(w2->Replies().empty());
}

TEST(HandlerChain, AddReplacesAndRemoveIgnoresCase) {
  std::vector<std::string> log;
  HandlerChain c;
  c.AddHandler("corp.example", std::make_shared<FakeHandler>("first", log, Act::Answer), 50);
  // Differs from the first registration in case and final dot only, so after normalizing it is the
  // same domain at the same priority and takes its place.
  c.AddHandler("CORP.example.", std::make_shared<FakeHandler>("second", log, Act::Answer), 50);
  ASSERT_EQ(c.Entries().size(), 1u);
  EXPECT_EQ(serve(c, "corp.example.", log).tried, std::vector<std::string>{"second"});

  // Domain and priority together identify an entry, so the same domain at 10 stands beside the one
  // at 50.
  c.AddHandler("corp.example", std::make_shared<FakeHandler>("low", log, Act::Answer), 10);
  ASSERT_EQ(c.Entries().size(), 2u);

  c.RemoveHandler("Corp.Example", 20);  // no entry at that priority
  EXPECT_EQ(c.Entries().size(), 2u);
  c.RemoveHandler("Corp.Example", 50);
  ASSERT_EQ(c.Entries().size(), 1u);
  EXPECT_EQ(c.Entries()[0].Priority, 10);
  EXPECT_EQ(serve(c, "corp.example.", log).tried, std::vector<std::string>{"low"});
}

TEST(HandlerChain, PassOnFromAnotherThreadAfterServeReturned) {
  // An upstream-like handler answers later: its pass-on continues the chain
  // from its own thread, and the query ends when the last writer goes.
  struct LateHandler final : Handler {
    std::thread t;
    // Destroying a thread that is still joinable ends the process, so a test that stops early on a
    // failed ASSERT still needs this join.
    ~LateHandler() override { if (t.joinable()) t.join(); }
    void ServeDNS(const std::shared_ptr<ResponseWriter>& w, const msg::Message& q) override {
      // Copies of the writer and the query go into the thread, because ServeDNS has returned by
      // the time they may be used.
      t = std::thread([w, q] { (void)w->WriteMsg(PassOnReply(q)); });
    }
    bool MatchSubdomains() const override { return true; }
  };
  std::vector<std::string> log;
  auto late = std::make_shared<LateHandler>();
  HandlerChain c;
  c.AddHandler("late.", late, 50);
  c.AddHandler(".", std::make_shared<FakeHandler>("root", log, Act::Answer), 1);

  std::atomic<bool> ended{false};
  auto w = std::make_shared<RecordingWriter>();
  w->OnDestroyed([&] { ended = true; });
  c.ServeDNS(w, msg::NewQuery("x.late.", msg::TypeA, 9));
  ASSERT_TRUE(w->AwaitReplies(1));
  // After the join the log can be read without a race, and the thread's copy of the writer is
  // gone.
  late->t.join();
  EXPECT_EQ(log, std::vector<std::string>{"root"});
  EXPECT_EQ(w->Replies()[0].Answer.size(), 1u);
  // This drops the last reference, so the callback runs inside reset(); had the chain kept the
  // writer, `ended` would still be false.
  w.reset();
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace vl::dns::chain
