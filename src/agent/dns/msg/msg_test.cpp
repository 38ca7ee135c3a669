/*
 * Checks the DNS message codec from several sides: messages built by small helpers go through Pack
 * and Unpack and are compared field by field, and hand-written bytes go straight into Unpack to
 * pin down layouts and refusals that Pack would not produce. Name text, truncation and the reply
 * helpers are tested through their own functions. The last tests use ldns as an independent codec,
 * so that a mistake made alike in our writer and our reader would still show. The tests hold no
 * state in common, but the writer keeps tables per thread, and one test depends on that.
 */
#include "agent/dns/msg/msg.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <ldns/ldns.h>

#include <thread>

#include "platform/core/byteorder.h"

namespace vl::dns::msg {
namespace {

// Each label becomes a length byte and its bytes, and a zero byte ends the name: {"web",
// "example", "com"} gives 4 + 8 + 4 + 1 = 17 bytes. Labels are raw bytes, not presentation text,
// so an escape is not undone: "ns\\.1" is a five-byte label that really holds a backslash and a
// dot. A label must stay under 64 bytes, since the length is not checked.
std::vector<uint8_t> nameWire(std::initializer_list<std::string_view> labels) {
  std::vector<uint8_t> out;
  for (auto l : labels) {
    out.push_back(static_cast<uint8_t>(l.size()));
    out.insert(out.end(), l.begin(), l.end());
  }
  out.push_back(0);
  return out;
}

// The default TTL of 300 is relied on by the UnpackRecord test, whose zone-file line carries the
// same value.
RR a(std::string name, std::array<uint8_t, 4> ip, uint32_t ttl = 300) {
  return {std::move(name), TypeA, ClassINET, ttl, {ip.begin(), ip.end()}};
}

// Record data is held with its name written out in full, never as a compression pointer, which is
// the form Unpack must give back for the two to compare equal.
RR cname(std::string name, std::initializer_list<std::string_view> target) {
  return {std::move(name), TypeCNAME, ClassINET, 60, nameWire(target)};
}

// A reply with most of what the codec handles: every header bit, compressed
// owner names, a name-bearing record, a binary label and EDNS options.
Message richReply() {
  Message m;
  m.Hdr = Header::FromFlags(0xBEEF, 0xFFF5);  // every flag bit, opcode 15, rcode 5
  m.Question.push_back({"www.example.com.", TypeA, ClassINET});
  m.Answer.push_back(cname("www.example.com.", {"web", "example", "com"}));
  m.Answer.push_back(a("web.example.com.", {192, 0, 2, 1}));
  m.Answer.push_back(a("web.example.com.", {192, 0, 2, 2}));
  m.Ns.push_back({"example.com.", TypeNS, ClassINET, 3600, nameWire({"ns\\.1", "example", "com"})});
  // As wire bytes the first label is six long: b, i, n, 0, a dot and 255. The dot must come back
  // escaped, or it would read as a label boundary.
  m.Extra.push_back({"bin\\000\\.\\255.example.com.", TypeTXT, ClassINET, 5, {3, 'a', 'b', 'c'}});
  Edns e;
  e.UDPSize = 1232;
  // These are the bits above the header's four-bit rcode: 1 here and 5 in the header make (1 << 4)
  // | 5 = 21.
  e.ExtendedRcode = 1;
  e.Version = 0;
  e.DnssecOK = true;
  e.Options.push_back({10, {1, 2, 3, 4, 5, 6, 7, 8}});  // a client cookie
  e.Options.push_back({12, {}});                        // empty padding
  m.SetEdns(e);
  return m;
}

TEST(Msg, RoundTripKeepsEveryFieldAndCompresses) {
  const Message m = richReply();
  auto wire = Pack(m);
  ASSERT_TRUE(wire) << wire.error().Message();
  auto back = Unpack(*wire);
  ASSERT_TRUE(back) << back.error().Message();
  // Whole-message equality covers the OPT record too, so the EDNS options must survive in order,
  // the empty one included.
  EXPECT_EQ(*back, m);
  EXPECT_EQ(back->Hdr.Flags(), 0xFFF5);
  EXPECT_TRUE(back->Hdr.Zero);
  EXPECT_EQ(back->ExtendedRcode(), (1 << 4) | 5);
  ASSERT_TRUE(back->GetEdns());
  EXPECT_EQ(back->GetEdns()->Options.size(), 2u);
  EXPECT_TRUE(back->GetEdns()->DnssecOK);
  // Compression: the first answer's owner is a pointer to the question's name.
  const size_t qEnd = kHeaderSize + 17 + 4;
  EXPECT_EQ((*wire)[qEnd], 0xC0);
  EXPECT_EQ((*wire)[qEnd + 1], kHeaderSize);
}

// The writer's compression tables outlive a message on its thread: what
// was packed before, small or large enough that the tables are let go,
// never changes the bytes of the next message.
TEST(Msg, PackedBytesDoNotDependOnEarlierMessages) {
  std::vector<uint8_t> fresh;
  // A new thread starts with tables that no message has touched, which makes these bytes the
  // reference. The join must come before fresh is read.
  std::thread([&] { fresh = Pack(richReply()).value(); }).join();
  // Shares the suffix "example.com." and the name "web.example.com." with the rich reply, but at
  // other offsets. An entry left over from it would therefore put a wrong pointer in the next
  // message.
  Message near = NewQuery("example.com.", TypeA, 1);
  near.Answer.push_back(a("web.example.com.", {192, 0, 2, 9}));
  Message large = NewQuery("zone.example.", TypeA, 2);
  // Every record brings two new suffixes, such as "host7.sub7.zone.example." and
  // "sub7.zone.example.". Even with the common part compressed, the 600 records take about 18 KB,
  // which is past offset 16383, the furthest a 14-bit pointer can reach.
  for (int i = 0; i < 600; ++i) {
    large.Answer.push_back(a(fmt::format("host{}.sub{}.zone.example.", i, i), {10, 0, 0, 1}));
  }
  // The small message comes round again after the large one, so the tables are also tried just
  // after they had to hold a big message. The rich reply is packed after each of the three and
  // must match the reference byte for byte.
  for (const Message* before : {&near, &large, &near}) {
    auto first = Pack(*before);
    ASSERT_TRUE(first) << first.error().Message();
    auto back = Unpack(*first);
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(*back, *before);
    EXPECT_EQ(Pack(richReply()).value(), fresh);
  }
}

// Each row sets one field and is checked in both directions, so a bit that lands in the wrong
// field, or sets a second one, fails. The ten masks do not overlap and together fill all 16 bits.
// The id passed is 0 because the wanted headers leave theirs at the default.
TEST(Msg, HeaderFlagWordTable) {
  struct Case {
    uint16_t flags;
    Header want;
  };
  const Case cases[] = {
      {0x8000, {.Response = true}},
      {0x7800, {.Opcode = 15}},
      {0x0400, {.Authoritative = true}},
      {0x0200, {.Truncated = true}},
      {0x0100, {.RecursionDesired = true}},
      {0x0080, {.RecursionAvailable = true}},
      {0x0040, {.Zero = true}},
      {0x0020, {.AuthenticatedData = true}},
      {0x0010, {.CheckingDisabled = true}},
      {0x000F, {.Rcode = 15}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Header::FromFlags(0, c.flags), c.want) << std::hex << c.flags;
    EXPECT_EQ(c.want.Flags(), c.flags) << std::hex << c.flags;
  }
}

TEST(Msg, ReadsCompressedNamesInsideRecordData) {
  // A hand-made answer: CNAME, SOA and MX data point back into the question.
  std::vector<uint8_t> w = {0x12, 0x34, 0x81, 0x80, 0, 1, 0, 3, 0, 0, 0, 0};
  // The name takes 5 + 8 + 4 + 1 = 18 bytes. Its "example" label therefore starts at 12 + 5 = 17,
  // and a pointer to 17 means "example.org.", while one to 12 means the whole name.
  const auto q = nameWire({"host", "example", "org"});  // at 12
  w.insert(w.end(), q.begin(), q.end());
  w.insert(w.end(), {0, 5, 0, 1});
  // Appends one record: an owner that points to the question's name, then ten fixed bytes for
  // type, class 1, TTL 30 and data length, then the data.
  auto rr = [&](uint16_t type, std::vector<uint8_t> data) {
    w.insert(w.end(), {0xC0, 12});
    uint8_t h[10];
    StoreBE16(h, type);
    StoreBE16(h + 2, 1);
    StoreBE32(h + 4, 30);
    // The length counts the bytes as they stand in the message, pointers and all. The CNAME data
    // is 6 bytes here, though it unpacks to 17.
    StoreBE16(h + 8, static_cast<uint16_t>(data.size()));
    w.insert(w.end(), h, h + 10);
    w.insert(w.end(), data.begin(), data.end());
  };
  rr(TypeCNAME, {3, 'w', 'e', 'b', 0xC0, 17});  // web.example.org.
  // Two names, "ns" + "example.org." and a bare pointer to "host.example.org.", are followed by
  // the five 32-bit numbers of an SOA. Those 20 bytes are filled with ones to show that they pass
  // through unchanged.
  std::vector<uint8_t> soa = {2, 'n', 's', 0xC0, 17, 0xC0, 12};
  soa.resize(soa.size() + 20, 1);
  rr(TypeSOA, soa);
  // The two-byte preference, 10, comes before the name, so the reader has to skip it before it
  // expands the pointer.
  rr(TypeMX, {0, 10, 0xC0, 12});

  auto m = Unpack(w);
  ASSERT_TRUE(m) << m.error().Message();
  ASSERT_EQ(m->Answer.size(), 3u);
  EXPECT_EQ(m->Answer[0].Name, "host.example.org.");
  EXPECT_EQ(m->Answer[0].Data, nameWire({"web", "example", "org"}));
  EXPECT_EQ(Describe(m->Answer[0]), "host.example.org. 30 IN CNAME web.example.org.");
  // The expected data has both names written in full. Unpacked records must not keep pointers,
  // since an offset means nothing once the data has left its message.
  auto soaData = nameWire({"ns", "example", "org"});
  auto mname = nameWire({"host", "example", "org"});
  soaData.insert(soaData.end(), mname.begin(), mname.end());
  soaData.resize(soaData.size() + 20, 1);
  EXPECT_EQ(m->Answer[1].Data, soaData);
  std::vector<uint8_t> mx = {0, 10};
  mx.insert(mx.end(), mname.begin(), mname.end());
  EXPECT_EQ(m->Answer[2].Data, mx);
}

// The bytes of a valid query for "a.example." with one answer slot to damage.
std::vector<uint8_t> baseQuery() {
  // Id 1, recursion desired, one question. With 11 bytes of name and 4 of type and class the query
  // is 27 bytes long, so whatever is appended starts at offset 27, and the question's name stays
  // reachable at 12.
  std::vector<uint8_t> w = {0, 1, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  auto n = nameWire({"a", "example"});
  w.insert(w.end(), n.begin(), n.end());
  w.insert(w.end(), {0, 1, 0, 1});
  return w;
}

// Patches the answer, authority and additional counts in the header; the question count at offset
// 4 is left alone. The vector must hold at least the 12 header bytes. It is taken by value, so the
// caller's base query stays whole for the next case.
std::vector<uint8_t> withCounts(std::vector<uint8_t> w, uint16_t an, uint16_t ns, uint16_t ar) {
  StoreBE16(&w[6], an);
  StoreBE16(&w[8], ns);
  StoreBE16(&w[10], ar);
  return w;
}

// Appends bytes without touching the counts, so a case that adds a record also has to raise the
// matching count through withCounts.
std::vector<uint8_t> plus(std::vector<uint8_t> w, std::initializer_list<uint8_t> more) {
  w.insert(w.end(), more);
  return w;
}

TEST(Msg, MalformedInputIsRefused) {
  const auto q = baseQuery();
  std::vector<uint8_t> longName = {0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  // Three labels make 192 bytes and the fourth would make 256, so the reader gives up there,
  // before the fifth.
  for (int i = 0; i < 5; ++i) {  // 5 x 64 bytes of labels > 255
    longName.push_back(63);
    longName.insert(longName.end(), 63, 'x');
  }
  // Root byte, type and class complete the question, which leaves the length of the name as the
  // reason for refusal.
  longName.insert(longName.end(), {0, 0, 1, 0, 1});
  std::vector<uint8_t> huge(kMaxMsgSize + 1, 0);

  struct Case {
    std::string what;
    std::vector<uint8_t> wire;
  };
  // Most rows spoil one thing in an otherwise readable message. A pointer must lead to an offset
  // before the stretch of labels it ends: with the name at 12, "1, 'a', 0xC0, 12" leads back to 12
  // itself and is refused, which is what keeps a loop from being followed. The large counts must
  // fail on the missing bytes. The rows that start with 0, 0, 41 are OPT records: root name, then
  // type 41.
  const std::vector<Case> cases = {
      {"short header", {0, 1, 0, 0, 0}},
      {"question cut", std::vector<uint8_t>(q.begin(), q.end() - 2)},
      {"qdcount beyond the bytes", {0, 1, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0}},
      {"record counts beyond the bytes", withCounts(q, 0xFFFF, 0xFFFF, 0xFFFF)},
      {"pointer to itself", {0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xC0, 12, 0, 1, 0, 1}},
      {"pointer forward", {0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xC0, 14, 0, 0, 1, 0, 1}},
      {"pointer loop through a label", {0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 'a', 0xC0, 12, 0, 1, 0, 1}},
      {"pointer cut", {0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xC0}},
      {"extended label type", {0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0x40, 'a', 0, 0, 1, 0, 1}},
      {"label past the end", {0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 10, 'a', 'b'}},
      {"name over 255 bytes", longName},
      {"message over 65535 bytes", huge},
      {"record header cut", plus(withCounts(q, 1, 0, 0), {0xC0, 12, 0, 1, 0, 1, 0})},
      {"record data past the end", plus(withCounts(q, 1, 0, 0), {0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 1, 0, 9, 1, 2})},
      {"A record of 5 bytes", plus(withCounts(q, 1, 0, 0), {0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 1, 0, 5, 1, 2, 3, 4, 5})},
      {"CNAME data longer than its name",
       plus(withCounts(q, 1, 0, 0), {0xC0, 12, 0, 5, 0, 1, 0, 0, 0, 1, 0, 3, 0xC0, 12, 7})},
      {"CNAME data pointing into itself",
       plus(withCounts(q, 1, 0, 0), {0xC0, 12, 0, 5, 0, 1, 0, 0, 0, 1, 0, 2, 0xC0, 41})},
      {"two OPT records",
       plus(withCounts(q, 0, 0, 2), {0, 0, 41, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 41, 4, 0, 0, 0, 0, 0, 0, 0})},
      {"OPT in the answer section", plus(withCounts(q, 1, 0, 0), {0, 0, 41, 4, 0, 0, 0, 0, 0, 0, 0})},
      {"OPT with a name", plus(withCounts(q, 0, 0, 1), {0xC0, 12, 0, 41, 4, 0, 0, 0, 0, 0, 0, 0})},
      {"EDNS option past the data", plus(withCounts(q, 0, 0, 1), {0, 0, 41, 4, 0, 0, 0, 0, 0, 0, 4, 0, 10, 0, 9})},
      {"EDNS option header cut", plus(withCounts(q, 0, 0, 1), {0, 0, 41, 4, 0, 0, 0, 0, 0, 0, 2, 0, 10})},
  };
  for (const auto& c : cases) {
    auto m = Unpack(c.wire);
    ASSERT_FALSE(m) << c.what;
    // The kind of error matters as well as the failure: callers can tell a malformed message by
    // ErrMessage, so each refusal has to wrap it.
    EXPECT_TRUE(Is(m.error(), ErrMessage)) << c.what << ": " << m.error().Message();
  }
  // The undamaged base must unpack, or the rows built from it would prove nothing.
  ASSERT_TRUE(Unpack(q));
}

TEST(Msg, NameTextTable) {
  struct Case {
    std::string name;
    bool ok;
  };
  const std::string label63(63, 'a');
  std::string name255;
  for (int i = 0; i < 3; ++i) name255 += label63 + ".";
  name255 += std::string(61, 'b') + ".";  // 3*64 + 62 + 1 = 255 on the wire
  // The rows sit on both sides of each limit: 63 bytes in a label, 255 for the name, and 255 for a
  // decimal escape, which needs exactly three digits. In "x\\25." the dot falls where the third
  // digit should be.
  const Case cases[] = {
      {".", true},
      {"a.b.", true},
      {label63 + ".", true},
      {label63 + "a.", false},
      {name255, true},
      {"c" + name255, false},
      {"a..b.", false},
      {"a.b", false},  // not fully qualified
      {"a\\.b.", true},
      {"a\\.", false},  // the last dot is escaped
      {"x\\255\\000.", true},
      {"x\\256.", false},
      {"x\\25.", false},
      {"x\\", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidateName(c.name).has_value(), c.ok) << c.name;
  // Two backslashes are an escaped backslash, so the dot after them ends the name. With a single
  // backslash the dot belongs to the label.
  EXPECT_TRUE(IsFqdn("a\\\\."));
  EXPECT_FALSE(IsFqdn("a\\."));
  EXPECT_EQ(Fqdn("a"), "a.");
  EXPECT_EQ(CountLabels("."), 0);
  EXPECT_EQ(CountLabels("a\\.b.c."), 2);
  EXPECT_TRUE(EqualNames("WwW.Example.", "www.example."));
}

TEST(Msg, TruncateKeepsWholeRecordsAndEdns) {
  Message m = NewQuery("big.example.", TypeA, 3);
  m.Hdr.Response = true;
  // The last byte of each address is the record's index, so a dropped or reordered record would
  // show when the prefix is compared below. The owners alternate between two names that share a
  // suffix.
  for (uint8_t i = 0; i < 100; ++i) m.Answer.push_back(a(i % 2 ? "big.example." : "x.big.example.", {10, 0, 0, i}));
  m.Extra.push_back(a("glue.example.", {10, 1, 1, 1}));
  Edns e;
  e.UDPSize = 4096;
  m.SetEdns(e);

  Message small = m;
  ASSERT_TRUE(Truncate(small, 100));  // clamped to 512
  EXPECT_TRUE(small.Hdr.Truncated);
  auto wire = Pack(small);
  ASSERT_TRUE(wire);
  EXPECT_LE(wire->size(), 512u);
  // With its owner as a pointer an address record takes 2 + 10 + 4 = 16 bytes. Had 20 bytes or
  // more been left free, one more record would have fitted.
  EXPECT_GT(wire->size(), 512u - 20);  // filled up to the last whole record
  EXPECT_LT(small.Answer.size(), m.Answer.size());
  // What remains must be an unbroken prefix of the original answers, in the same order.
  EXPECT_TRUE(std::equal(small.Answer.begin(), small.Answer.end(), m.Answer.begin()));
  ASSERT_EQ(small.Extra.size(), 1u);  // the glue went, the OPT stayed
  EXPECT_EQ(small.Extra[0].Type, TypeOPT);

  // At about 16 bytes a record the whole message is far below 4096, so it must come back
  // untouched, with the truncated bit still clear.
  Message fits = m;
  ASSERT_TRUE(Truncate(fits, 4096));
  EXPECT_EQ(fits, m);
}

TEST(Msg, ReplyHelpersCopyWhatTheyShould) {
  Message q = NewQuery("a.example.", TypeAAAA, 77);
  q.Hdr.CheckingDisabled = true;
  q.Hdr.AuthenticatedData = true;
  // A second question is added to show that the reply carries only the first.
  q.Question.push_back({"second.", TypeA, ClassINET});
  Message r = ReplyWithRcode(q, RcodeServerFailure);
  EXPECT_EQ(r.Hdr.Id, 77);
  EXPECT_TRUE(r.Hdr.Response);
  EXPECT_TRUE(r.Hdr.RecursionDesired);
  EXPECT_TRUE(r.Hdr.CheckingDisabled);
  // Authenticated data is a statement about an answer, so it must not leak from the query into a
  // reply made here.
  EXPECT_FALSE(r.Hdr.AuthenticatedData);
  EXPECT_EQ(r.Hdr.Rcode, RcodeServerFailure);
  ASSERT_EQ(r.Question.size(), 1u);
  EXPECT_EQ(r.Question[0].Name, "a.example.");

  q.Hdr.Opcode = 2;  // not a query: RD and CD are not copied
  r = ReplyTo(q);
  EXPECT_EQ(r.Hdr.Opcode, 2);
  EXPECT_FALSE(r.Hdr.RecursionDesired);
  EXPECT_FALSE(r.Hdr.CheckingDisabled);
}

// ldns, a second codec, reads what we write and writes what we read.
struct LdnsPkt {
  // Owned by this struct once set, whether ldns fills it through its address or it is assigned.
  // The destructor also runs when an ASSERT leaves the test early. Do not copy the struct: both
  // copies would free the same packet.
  ldns_pkt* p = nullptr;
  ~LdnsPkt() { if (p) ldns_pkt_free(p); }
};

// ldns hands back a malloc'd string that the caller must release with free. It is copied first,
// and a null result becomes an empty text, so that the comparison fails instead of crashing.
std::string rdfText(const ldns_rdf* rdf) {
  char* s = ldns_rdf2str(rdf);
  std::string out = s ? s : "";
  free(s);
  return out;
}

TEST(Msg, AgreesWithLdns) {
  // Ours to ldns.
  const Message m = richReply();
  auto wire = Pack(m);
  ASSERT_TRUE(wire);
  LdnsPkt theirs;
  ASSERT_EQ(ldns_wire2pkt(&theirs.p, wire->data(), wire->size()), LDNS_STATUS_OK);
  EXPECT_EQ(ldns_pkt_id(theirs.p), 0xBEEF);
  EXPECT_EQ(ldns_pkt_ancount(theirs.p), 3);
  EXPECT_EQ(ldns_pkt_edns_udp_size(theirs.p), 1232);
  EXPECT_TRUE(ldns_pkt_edns_do(theirs.p));
  // The list still belongs to the packet, as do the records and data taken from it, so none of
  // them is freed here.
  ldns_rr_list* ans = ldns_pkt_answer(theirs.p);
  EXPECT_EQ(rdfText(ldns_rr_owner(ldns_rr_list_rr(ans, 2))), "web.example.com.");
  EXPECT_EQ(rdfText(ldns_rr_rdf(ldns_rr_list_rr(ans, 0), 0)), "web.example.com.");
  EXPECT_EQ(rdfText(ldns_rr_rdf(ldns_rr_list_rr(ans, 2), 0)), "192.0.2.2");

  // ldns to ours: a reply built from zone-file lines, packed by ldns.
  LdnsPkt built;
  ldns_rdf* qname = ldns_dname_new_frm_str("svc.corp.test.");
  // The packet takes the name over without copying it, so qname is released together with the
  // packet.
  built.p = ldns_pkt_query_new(qname, LDNS_RR_TYPE_SRV, LDNS_RR_CLASS_IN, LDNS_RD);
  ldns_pkt_set_id(built.p, 4242);
  ldns_pkt_set_qr(built.p, true);
  const char* lines[] = {
      "svc.corp.test. 60 IN SRV 10 5 443 host.corp.test.",
      "host.corp.test. 60 IN AAAA 2001:db8::7",
      "corp.test. 60 IN SOA ns.corp.test. admin.corp.test. 1 2 3 4 5",
      "t.corp.test. 60 IN TXT \"hello world\" \"x\"",
  };
  for (const char* line : lines) {
    ldns_rr* rr = nullptr;
    ASSERT_EQ(ldns_rr_new_frm_str(&rr, line, 0, nullptr, nullptr), LDNS_STATUS_OK) << line;
    // The packet now owns the record, which is why the loop never frees one.
    ldns_pkt_push_rr(built.p, LDNS_SECTION_ANSWER, rr);
  }
  // A nonzero size is enough to make ldns write an OPT record, which the GetEdns check below
  // needs.
  ldns_pkt_set_edns_udp_size(built.p, 4096);
  uint8_t* out = nullptr;
  size_t outLen = 0;
  ASSERT_EQ(ldns_pkt2wire(&out, built.p, &outLen), LDNS_STATUS_OK);
  // Copied and released at once, before a later ASSERT can return from the test and leave the
  // buffer behind.
  std::vector<uint8_t> theirWire(out, out + outLen);
  free(out);

  auto ours = Unpack(theirWire);
  ASSERT_TRUE(ours) << ours.error().Message();
  EXPECT_EQ(ours->Hdr.Id, 4242);
  ASSERT_EQ(ours->Answer.size(), 4u);
  EXPECT_EQ(Describe(ours->Answer[1]), "host.corp.test. 60 IN AAAA 2001:db8::7");
  // Priority 10, weight 5, port 443 (0x01BB), each in two bytes, and then the target in full.
  std::vector<uint8_t> srv = {0, 10, 0, 5, 0x01, 0xBB};
  auto target = nameWire({"host", "corp", "test"});
  srv.insert(srv.end(), target.begin(), target.end());
  EXPECT_EQ(ours->Answer[0].Data, srv);
  // Each TXT string keeps its own length byte, 11 and 1; they are not joined into one.
  EXPECT_EQ(ours->Answer[3].Data, (std::vector<uint8_t>{11, 'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', 1, 'x'}));
  ASSERT_TRUE(ours->GetEdns());
  EXPECT_EQ(ours->GetEdns()->UDPSize, 4096);
  // And what we read writes back into a message ldns reads the same.
  auto again = Pack(*ours);
  ASSERT_TRUE(again);
  LdnsPkt reread;
  ASSERT_EQ(ldns_wire2pkt(&reread.p, again->data(), again->size()), LDNS_STATUS_OK);
  EXPECT_EQ(ldns_rr_list_compare(ldns_pkt_answer(reread.p), ldns_pkt_answer(built.p)), 0);
  EXPECT_EQ(ldns_pkt_edns_udp_size(reread.p), 4096);
}

TEST(Msg, UnpackRecordReadsZoneToolWire) {
  ldns_rr* rr = nullptr;
  ASSERT_EQ(ldns_rr_new_frm_str(&rr, "peer.zone.test. 300 IN A 100.64.0.7", 0, nullptr, nullptr), LDNS_STATUS_OK);
  uint8_t* out = nullptr;
  size_t len = 0;
  // The section decides the form: for the question section ldns would leave out the TTL and the
  // data.
  ASSERT_EQ(ldns_rr2wire(&out, rr, LDNS_SECTION_ANSWER, &len), LDNS_STATUS_OK);
  std::vector<uint8_t> w(out, out + len);
  free(out);
  ldns_rr_free(rr);
  auto got = UnpackRecord(w);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, a("peer.zone.test.", {100, 64, 0, 7}));
  // One byte too many must be refused: the input has to be exactly one record, with nothing after
  // it.
  w.push_back(0);
  EXPECT_FALSE(UnpackRecord(w));
}

}  // namespace
}  // namespace vl::dns::msg
