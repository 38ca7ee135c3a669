// Candidate lines and server URLs as a peer or the network map sends them.
// A parsed candidate prints to a line that parses back to the same value.
#include "fuzz/driver/fuzz.h"
#include "ice/ice.h"

using namespace vl::ice;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto c = UnmarshalCandidate(text)) {
    const std::string line = c->Marshal();
    auto again = UnmarshalCandidate(line);
    VL_FUZZ_CHECK(again && *again == *c);
    VL_FUZZ_CHECK(again->Marshal() == line);
    if (auto a = c->Addr()) VL_FUZZ_CHECK(a->IsValid() && a->Port() == c->port);
    (void)c->Network();
  }
  if (auto u = URL::Parse(text)) {
    auto again = URL::Parse(u->String());
    VL_FUZZ_CHECK(again && again->scheme == u->scheme && again->host == u->host && again->port == u->port &&
                  again->proto == u->proto);
  }
  return 0;
}

std::vector<std::vector<uint8_t>> vl::fuzz::Seeds() {
  std::vector<std::vector<uint8_t>> out;
  for (const char* s : {
           "candidate:1 1 UDP 2130706431 203.0.113.141 8998 typ host",
           "a=candidate:2 1 UDP 1694498815 192.0.2.3 45664 typ srflx raddr 203.0.113.141 rport 8998",
           "candidate:3 1 udp 16777215 2001:db8::5 3478 typ relay raddr 198.51.100.1 rport 50000",
           "candidate:842163049 1 udp 1677729535 198.51.100.9 61665 typ srflx raddr 0.0.0.0 rport 0 generation 0 "
           "network-cost 999",
           "candidate:4 2 tcp 1862270974 192.0.2.7 9 typ prflx tcptype active",
           "1 1 udp 2130706431 [fe80::1%eth0] 5000 typ host\r\n",
           "stun:stun.example.org",
           "stun:192.0.2.10:3478",
           "turn:[2001:db8::1]:3478?transport=tcp",
           "turns:relay.example.org:443?transport=tcp",
       }) {
    out.push_back(vl::fuzz::Bytes(s));
  }
  return out;
}
