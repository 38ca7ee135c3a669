// Addresses, prefixes, host:port texts and durations as configuration and
// peers give them. What parses prints to text that parses to the same value.
#include "fuzz/driver/fuzz.h"
#include "platform/core/netaddr.h"
#include "platform/core/text.h"

using namespace vl;

// Each parser gets the same whole text and is tried on its own, so one input may pass several of
// them or none.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto ip = IPAddr::Parse(text)) {
    VL_FUZZ_CHECK(ip->IsValid());
    // The unsigned type matters: as a signed char, a zone byte of 0x80 or above would be negative
    // and fail the lower bound.
    for (unsigned char c : ip->Zone()) VL_FUZZ_CHECK(c >= 0x20 && c != 0x7f);
    auto again = IPAddr::Parse(ip->String());
    VL_FUZZ_CHECK(again && *again == *ip);
    sockaddr_storage ss;
    if (socklen_t len = ToSockaddr(AddrPort(*ip, 1), ss); len != 0) {
      const AddrPort back = FromSockaddr(ss, len);
      VL_FUZZ_CHECK(back.Addr().Unmap().Bytes16() == ip->Unmap().Bytes16() && back.Port() == 1);
    }
  }
  if (auto p = Prefix::Parse(text)) {
    auto again = Prefix::Parse(p->String());
    VL_FUZZ_CHECK(again && *again == *p);
    VL_FUZZ_CHECK(p->Masked().Contains(p->Masked().Addr()));
  }
  if (auto ap = AddrPort::Parse(text)) {
    auto again = AddrPort::Parse(ap->String());
    VL_FUZZ_CHECK(again && *again == *ap);
  }
  (void)SplitHostPort(text);
  const DurationParse d = ParseDuration(text);
  if (d.ok) {
    const bool negative = !text.empty() && text[0] == '-';
    // Zero passes with either sign, since a minus before a zero amount still counts 0.
    VL_FUZZ_CHECK(negative ? d.value.count() <= 0 : d.value.count() >= 0);
    (void)FormatDuration(d.value);
  }
  // Runs for every input, parsed or not, so the quoted form must be valid UTF-8 even when the raw
  // bytes are not.
  const std::string q = Quote(text);
  VL_FUZZ_CHECK(IsValidUTF8(q));
  return 0;
}

std::vector<std::vector<uint8_t>> vl::fuzz::Seeds() {
  std::vector<std::vector<uint8_t>> out;
  for (const char* s : {"192.0.2.1", "2001:db8::1", "fe80::1%eth0", "::ffff:198.51.100.7", "10.0.0.0/8",
                        "2001:db8::/32", "[fe80::1%eth0]:51820", "192.0.2.1:80", "1h2m3.5s", "-1.5us", "300ms"}) {
    out.push_back(vl::fuzz::Bytes(s));
  }
  return out;
}
