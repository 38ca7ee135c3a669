// The configuration protocol as a client speaks it on the device's socket:
// requests framed by a blank line, "get=1" and "set=1" with their lines.
// Each input runs against a fresh device; the answers are read and dropped.
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "fuzz/driver/fuzz.h"
#include "platform/core/fd.h"
#include "wireguard/device.h"
#include "wireguard/testing/fakes.h"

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

  int sv[2];
  VL_FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0);
  Fd client(sv[0]), server(sv[1]);
  // Answers are drained on a thread of the harness's own, joined below, so
  // the device never blocks writing them.
  std::jthread writerAndReader([fd = client.Get(), data, size] {
    size_t off = 0;
    while (off < size) {
      const ssize_t n = ::send(fd, data + off, size - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    char buf[4096];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
  });
  dev.IpcHandle(server.Get());
  (void)server.Close();
  writerAndReader.join();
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
