// The configuration protocol as a client speaks it on the device's socket:
// requests framed by a blank line, "get=1" and "set=1" with their lines.
// Each input runs against a fresh device. The stream reaches the framer in
// pieces whose sizes come from the input's first byte, and a request that
// fails must leave the configuration exactly as it was.
#include <algorithm>

#include "fuzz/driver/fuzz.h"
#include "wireguard/device.h"
#include "wireguard/testing/fakes.h"
#include "wireguard/uapi_server.h"

using namespace vl;
using namespace vl::wireguard;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FakeClock clock;
  testing::FakeNetwork net;
  testing::FakeBind bind(net, IPAddr::V4(192, 0, 2, 1));
  testing::FakeTun tun;
  DeviceOptions o;
  o.clock = &clock;
  o.cryptoWorkers = 1;
  Device dev(tun, bind, o);

  const size_t piece = size == 0 ? 1 : 1 + data[0] % 64;
  RequestFramer framer;
  const std::string_view stream(reinterpret_cast<const char*>(data), size);
  for (size_t off = 0; off < stream.size(); off += piece) {
    framer.Append(stream.substr(off, piece));
    while (auto req = framer.Next()) {
      if (req->empty()) {  // the server ends the connection here
        dev.Close();
        return 0;
      }
      auto before = dev.IpcGet();
      const std::string answer = dev.IpcRequest(*req);
      VL_FUZZ_CHECK(answer.size() >= 2 && answer.ends_with("\n\n"));
      if (!answer.ends_with("errno=0\n\n")) {
        auto after = dev.IpcGet();
        VL_FUZZ_CHECK(before.has_value() && after.has_value() && *before == *after);
      }
    }
  }
  (void)dev.IpcGet();
  dev.Close();
  return 0;
}

std::vector<std::vector<uint8_t>> vl::fuzz::Seeds() {
  const std::string key(64, 'a'), peer1 = std::string(62, '0') + "11", peer2 = std::string(62, '0') + "22";
  std::vector<std::vector<uint8_t>> out;
  for (const std::string& s : {
           std::string("get=1\n\n"),
           "set=1\nprivate_key=" + key + "\nlisten_port=51820\nfwmark=0\nreplace_peers=true\npublic_key=" + peer1 +
               "\npreshared_key=" + key +
               "\nendpoint=192.0.2.2:51821\npersistent_keepalive_interval=25\n"
               "replace_allowed_ips=true\nallowed_ip=10.0.0.2/32\nallowed_ip=fd00::2/128\nallowed_ip=::ffff:10.0.0.0/"
               "104\nprotocol_version=1\n\nget=1\n\n",
           "set=1\npublic_key=" + peer2 + "\nupdate_only=true\nendpoint=[fe80::1%lo]:1\n\nset=1\npublic_key=" + peer1 +
               "\nremove=true\n\nget=1\n\n",
           std::string("set=1\nlisten_port=70000\n\nget=1\nx\n\nbogus=1\n\n\n"),
       }) {
    out.push_back(vl::fuzz::Bytes(s));
  }
  return out;
}
