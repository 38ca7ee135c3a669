/*
 * Checks the line layouts and the source hook on records built by hand, without going through the
 * process logger. The layout tests pin the time zone and a fixed instant, format one record and
 * compare the whole line, so a changed space, quote or field order fails. The hook tests call Fire
 * on a bare Record and read back the fields it added. Tests that compare a printed time need the
 * FormatTest fixture, because that text depends on TZ.
 */
#include "platform/logging/format.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace vl::logging {
namespace {

using namespace std::chrono_literals;

// 2026-03-01T13:05:09.250Z
const WallTime kWhen = WallTime(1772370309s + 250ms);

// Formatters print local time: pin the zone to one hour east of UTC.
class FormatTest : public ::testing::Test {
 protected:
  // A POSIX TZ offset counts westward, so XYZ-1 is one hour east of UTC and 13:05:09Z prints as
  // 14:05:09+01:00.
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // The text is copied because the setenv below may invalidate the pointer from getenv. An unset
    // variable is kept apart from an empty one, so that TearDown can remove it again.
    oldTZ_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    ::setenv("TZ", "XYZ-1", 1);
    ::tzset();
  }
  void TearDown() override {
    if (oldTZ_)
      ::setenv("TZ", oldTZ_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

  // Builds a record as it would look after the hook: a source is passed in as an ordinary field,
  // while caller and ctx stay empty.
  static Record record(std::string msg, Fields fields, Level level = Level::Info) {
    Record r;
    r.time = kWhen;
    r.level = level;
    r.message = std::move(msg);
    r.fields = std::move(fields);
    return r;
  }

 private:
  std::optional<std::string> oldTZ_;
};

TEST_F(FormatTest, TextLine) {
  const Record r = record("the tunnel is up", {{"peer", "abc"}, {"source", "agent/internal/engine/connect.cpp:412"}});
  EXPECT_EQ(TextFormatter().Format(r),
            "time=2026-03-01T14:05:09+01:00 level=info comp=agent/internal/engine peer=abc msg=\"the tunnel is up\"\n");

  // Without a source there is no comp; a one-word message is still quoted.
  EXPECT_EQ(TextFormatter().Format(record("up", {}, Level::Warn)),
            "time=2026-03-01T14:05:09+01:00 level=warn msg=\"up\"\n");
}

TEST_F(FormatTest, TimestampInUTCEndsInZ) {
  ::setenv("TZ", "UTC0", 1);
  ::tzset();
  EXPECT_EQ(formatTimestamp(kWhen), "2026-03-01T13:05:09Z");
  ::setenv("TZ", "ABC+03:30", 1);
  ::tzset();
  // ABC+03:30 lies west of UTC: 13:05:09 minus 3:30 is 09:35:09, with the offset written as
  // -03:30.
  EXPECT_EQ(formatTimestamp(kWhen), "2026-03-01T09:35:09-03:30");
}

TEST_F(FormatTest, ValueQuoting) {
  struct Case {
    FieldValue in;
    std::string out;
  };
  // The zero byte case gives its length, since a plain literal would end at that byte and the
  // value would be just nul.
  for (const Case& c : std::vector<Case>{
           {"hello world", R"("hello world")"},
           {"abc", "abc"},
           {"", R"("")"},
           {"a\"b", R"("a\"b")"},
           {"k=v", R"("k=v")"},
           {"back\\slash", "back\\slash"},  // a backslash alone needs no quotes
           {"tab\there", R"("tab\there")"},
           {"a\nb\r\a\b\f\v", R"("a\nb\r\a\b\f\v")"},
           {std::string("nul\0", 4), R"("nul\x00")"},
           {"\x1b[0m", R"("\x1b[0m")"},
           {"del\x7f", R"("del\x7f")"},
           {"bad\xff", R"("bad\xff")"},
           {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},  // printable beyond ASCII stays bare
           {"nb\xc2\xa0sp\"", R"("nb\u00a0sp\"")"},     // non-printable escaped once quoted
           {int64_t{-42}, "-42"},
           {uint64_t{18446744073709551615u}, "18446744073709551615"},
           {true, "true"},
           {1.5, "1.5"},
       }) {
    std::string out;
    appendValue(out, c.in);
    EXPECT_EQ(out, c.out) << c.out;
  }
}

TEST_F(FormatTest, FieldsSortedAndSourceSkipped) {
  // Upper case sorts before lower case in byte order, so Alpha comes ahead of beta. The text
  // layout turns the source into comp, the syslog layout drops it.
  const Record r = record("m", {{"zeta", int64_t{1}}, {"Alpha", "x y"}, {"beta", ""}, {"source", "a/b.cpp:1"}});
  EXPECT_EQ(TextFormatter().Format(r),
            "time=2026-03-01T14:05:09+01:00 level=info comp=a Alpha=\"x y\" beta=\"\" zeta=1 msg=\"m\"\n");
  EXPECT_EQ(SyslogFormatter().Format(r), "Alpha=\"x y\" beta=\"\" zeta=1 msg=\"m\"\n");
  EXPECT_EQ(SyslogFormatter().Format(record("only \"msg\"", {{"source", "a/b.cpp:1"}})), "msg=\"only \\\"msg\\\"\"\n");
}

TEST_F(FormatTest, JSONLine) {
  Record r =
      record("hello \"there\"", {{"msg", "clash"}, {"peer", "abc"}, {"count", int64_t{3}}, {"ok", true}}, Level::Warn);
  // Format is called without the hook, so the caller is set here; file joins its path and line.
  // The field msg clashes with the entry's own key and moves to fields.msg, which sorts before
  // file. The raw strings need the delimiter j because the function name puts )" inside the text.
  r.caller = Caller{"agent/engine/connect.cpp", 412, "void vl::engine::Engine::Start()", true};
  EXPECT_EQ(JSONFormatter().Format(r),
            R"j({"count":3,"fields.msg":"clash","file":"agent/engine/connect.cpp:412",)j"
            R"j("func":"void vl::engine::Engine::Start()","level":"warning","msg":"hello \"there\"","ok":true,)j"
            R"j("peer":"abc","time":"2026-03-01T14:05:09+01:00"})j"
            "\n");
  // Invalid UTF-8 never makes the line unwritable.
  EXPECT_FALSE(JSONFormatter().Format(record("\xff", {})).empty());
}

TEST(ContextHook, SourceAndComponent) {
  // The root contains veltrana-main/, not veltrana/, so the absolute path below it can only be
  // shortened by the root itself and not by the second rule.
  const ContextHook hook("/home/dev/veltrana-main/src/");
  struct Case {
    Caller caller;
    std::string source;
    std::string comp;
  };
  for (const Case& c : std::vector<Case>{
           // Our own sources arrive relative to the source root.
           {{"agent/engine/connect.cpp", 412, "", true}, "agent/engine/connect.cpp:412", "agent/engine"},
           {{"main.cpp", 7, "", true}, "main.cpp:7", "main.cpp"},
           // Absolute paths are cut after the recorded root, else after "veltrana/".
           {{"/home/dev/veltrana-main/src/agent/engine/connect.cpp", 9, "", true},
            "agent/engine/connect.cpp:9",
            "agent/engine"},
           {{"/opt/veltrana/platform/logging/x.cpp", 3, "", false}, "platform/logging/x.cpp:3", "platform/logging"},
           // Anything else keeps its folder name and file name.
           {{"lib/rpc/clientconn", 77, "", false}, "rpc/clientconn:77", "rpc"},
           {{"./src/core/lib/surface/call.cc", 5, "", false}, "surface/call.cc:5", "surface"},
           {{"clientconn", 1, "", false}, "./clientconn:1", "."},
       }) {
    Record r;
    r.caller = c.caller;
    hook.Fire(r);
    const auto* src = std::get_if<std::string>(&r.fields.at("source"));
    ASSERT_NE(src, nullptr);
    EXPECT_EQ(*src, c.source);
    EXPECT_EQ(componentOf(*src), c.comp) << *src;
  }

  Record none;
  hook.Fire(none);
  EXPECT_EQ(std::get<std::string>(none.fields.at("source")), "./caller_not_available:0");
  EXPECT_EQ(ContextHook::Levels().size(), 7u);
}

TEST(ContextHook, ExecutionContextFields) {
  Context base = Context::Background();
  // The base context holds all four ids, so what a record receives below depends on the kind
  // alone. Each value is its key plus -1, for example peerID-1, which lets the loop spot a swapped
  // value.
  for (std::string key : {"requestID", "accountID", "peerID", "userID"}) {
    base = Context::WithValue(base, key, key + "-1");
  }
  struct Case {
    ExecutionContext kind;
    std::string context;
    std::vector<std::string> keys;
  };
  for (const Case& c : std::vector<Case>{
           {ExecutionContext::GRPC, "GRPC", {"accountID", "peerID", "requestID"}},
           {ExecutionContext::HTTP, "HTTP", {"accountID", "requestID", "userID"}},
           {ExecutionContext::SYSTEM, "SYSTEM", {"accountID", "peerID", "requestID", "userID"}},
       }) {
    const Context ctx = WithExecutionContext(base, c.kind);
    Record r;
    r.ctx = &ctx;
    ContextHook("/src/").Fire(r);
    std::vector<std::string> keys;
    for (const auto& [k, v] : r.fields) {
      // These two are stamped by the hook itself; what remains are the copied ids, in key order
      // because Fields is a sorted map.
      if (k == "source" || k == "context") continue;
      keys.push_back(k);
      EXPECT_EQ(std::get<std::string>(v), k + "-1");
    }
    EXPECT_EQ(keys, c.keys);
    EXPECT_EQ(std::get<std::string>(r.fields.at("context")), c.context);
  }

  // Values that are not texts, and contexts without a kind, add nothing.
  const Context odd =
      WithExecutionContext(Context::WithValue(Context::Background(), "requestID", 7), ExecutionContext::GRPC);
  Record r;
  r.ctx = &odd;
  ContextHook("/src/").Fire(r);
  EXPECT_FALSE(r.fields.contains("requestID"));
  Record plain;
  plain.ctx = &base;
  ContextHook("/src/").Fire(plain);
  EXPECT_FALSE(plain.fields.contains("context"));
  EXPECT_FALSE(plain.fields.contains("requestID"));
}

}  // namespace
}  // namespace vl::logging
