// DNS messages from peers and upstreams: whatever parses packs back and
// parses to the same message, truncation stays within its limit, and no
// input crashes or loops. The first input byte picks the truncation limit.
#include "agent/dns/msg/msg.h"
#include "fuzz/driver/fuzz.h"

using namespace vl::dns::msg;

namespace vl::fuzz {

std::vector<std::vector<uint8_t>> Seeds() {
  std::vector<std::vector<uint8_t>> out;
  auto add = [&](const Message& m) {
    auto w = Pack(m);
    if (!w) return;
    std::vector<uint8_t> in = {0x40};
    in.insert(in.end(), w->begin(), w->end());
    out.push_back(std::move(in));
  };
  Message q = NewQuery("www.example.com.", TypeA, 1);
  Edns e;
  e.UDPSize = 1232;
  e.Options.push_back({10, {1, 2, 3, 4, 5, 6, 7, 8}});
  q.SetEdns(e);
  add(q);
  Message r = ReplyTo(q);
  r.Hdr.Zero = true;
  r.Answer.push_back({"www.example.com.", TypeCNAME, ClassINET, 60, {3, 'w', 'e', 'b', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 3, 'c', 'o', 'm', 0}});
  for (uint8_t i = 0; i < 40; ++i) r.Answer.push_back({"web.example.com.", TypeA, ClassINET, 60, {10, 0, 0, i}});
  std::vector<uint8_t> soa = {2, 'n', 's', 0, 0};
  soa.resize(soa.size() + 20, 7);
  r.Ns.push_back({"example.com.", TypeSOA, ClassINET, 60, soa});
  r.Extra.push_back({"t\\.x.example.com.", TypeTXT, ClassINET, 60, {2, 'h', 'i'}});
  r.SetEdns(e);
  add(r);
  return out;
}

}  // namespace vl::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vl::fuzz::Reader rd(data, size);
  const size_t limit = size_t{rd.Byte()} * 16;
  const auto wire = rd.Rest();
  auto m = Unpack(wire);
  (void)UnpackRecord(wire);
  if (!m) {
    VL_FUZZ_CHECK(vl::Is(m.error(), ErrMessage));
    return 0;
  }
  (void)m->GetEdns();
  (void)m->ExtendedRcode();
  for (const auto& rr : m->Answer) (void)Describe(rr);
  auto packed = Pack(*m);
  if (!packed) return 0;  // decompressed data can outgrow a message
  auto again = Unpack(*packed);
  VL_FUZZ_CHECK(again && *again == *m);
  Message t = *m;
  VL_FUZZ_CHECK(Truncate(t, limit));
  auto tw = Pack(t);
  VL_FUZZ_CHECK(tw);
  const size_t bound = std::max<size_t>(limit, kMinMsgSize);
  // Only the header, questions and OPT record may pass the limit.
  if (tw->size() > bound) VL_FUZZ_CHECK(t.Answer.empty() && t.Ns.empty() && t.Extra.size() <= 1);
  if (!m->Question.empty()) {
    auto reply = Pack(ReplyWithRcode(*m, RcodeRefused));
    VL_FUZZ_CHECK(reply);
  }
  return 0;
}
