// WireGuard datagrams through a real device: two devices over the
// in-memory network complete a handshake once per process; each input is a
// series of datagrams delivered to the second device, as if from its peer's
// endpoint or from elsewhere. Seeds are the datagrams of that handshake and
// of data that followed it (static keys are fixed, so the initiation stays
// valid in every run; its timestamp makes a replay a refused one).
//
// Input: datagrams, each one byte choosing the source, two bytes of length
// and the bytes.
#include <fmt/format.h>

#include <mutex>
#include <thread>

#include "fuzz/driver/fuzz.h"
#include "platform/core/hex.h"
#include "wireguard/crypto.h"
#include "wireguard/device.h"
#include "wireguard/testing/fakes.h"

using namespace vl;
using namespace vl::wireguard;
using testing::FakeBind;
using testing::FakeNetwork;
using testing::FakeTun;

namespace {

Key fixedKey(uint8_t fill) {
  Key k;
  k.fill(fill);
  ClampPrivateKey(k);
  return k;
}

struct Node {
  Key priv;
  FakeTun tun;
  FakeBind bind;
  std::unique_ptr<Device> dev;
  Node(FakeNetwork& net, const char* addr, Clock& clock, uint8_t keyFill)
      : priv(fixedKey(keyFill)), bind(net, *IPAddr::Parse(addr)) {
    DeviceOptions o;
    o.clock = &clock;
    o.cryptoWorkers = 1;
    dev = std::make_unique<Device>(tun, bind, o);
  }
};

// The two devices, built on first use and closed at exit.
struct World {
  FakeClock clock;
  FakeNetwork net;
  Node a{net, "192.0.2.1", clock, 0x11};
  Node b{net, "192.0.2.2", clock, 0x22};
  std::mutex mu;
  bool recording = true;
  std::vector<std::vector<uint8_t>> toB;  // what A sent B during setup

  World() {
    net.SetFilter([this](std::vector<uint8_t>& d, const AddrPort&, const AddrPort& to) {
      std::lock_guard l(mu);
      if (recording && to.Addr() == b.bind.LocalAddr().Addr()) toB.push_back(d);
      return recording;  // afterwards B's answers go nowhere: A stays as it was
    });
    const std::string hexA = HexEncode(a.priv), hexB = HexEncode(b.priv);
    VL_FUZZ_CHECK(a.dev->IpcSet(fmt::format("private_key={}\nlisten_port=51820\n", hexA)));
    VL_FUZZ_CHECK(b.dev->IpcSet(fmt::format("private_key={}\nlisten_port=51821\n", hexB)));
    VL_FUZZ_CHECK(a.dev->Up());
    VL_FUZZ_CHECK(b.dev->Up());
    VL_FUZZ_CHECK(a.dev->IpcSet(fmt::format("public_key={}\nendpoint=192.0.2.2:51821\nallowed_ip=10.0.0.2/32\n",
                                            HexEncode(PublicKeyOf(b.priv)))));
    VL_FUZZ_CHECK(b.dev->IpcSet(fmt::format("public_key={}\nallowed_ip=10.0.0.1/32\nallowed_ip=fd00::1/128\n",
                                            HexEncode(PublicKeyOf(a.priv)))));
    for (size_t n : {60, 1, 1400}) a.tun.Inject(testing::IPv4Packet({10, 0, 0, 1}, {10, 0, 0, 2}, n));
    for (int i = 0; i < 3; ++i) VL_FUZZ_CHECK(b.tun.NextWritten(std::chrono::seconds(10)));
    settle();
    std::lock_guard l(mu);
    recording = false;
  }
  ~World() {
    a.dev->Close();
    b.dev->Close();
  }
  // Lets B's threads finish with what was delivered: idle at a few checks
  // in a row. Each check yields, and on a loaded machine a yield can cost a
  // whole time slice, so a long quiet spell per input would make a run of
  // thousands of inputs take minutes.
  void settle() {
    int quiet = 0;
    for (int i = 0; i < 1000000 && quiet < 3; ++i) {
      const bool idle = b.dev->Idle() && b.bind.Pending() == 0;
      quiet = idle ? quiet + 1 : 0;
      std::this_thread::yield();
    }
  }
};

World& world() {
  static World w;
  return w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World& w = world();
  fuzz::Reader r(data, size);
  const AddrPort peer = *AddrPort::Parse("192.0.2.1:51820");
  while (!r.Empty()) {
    const uint8_t from = r.Byte();
    const auto bytes = r.Take(r.U16());
    const AddrPort src = from % 4 == 0 ? AddrPort(IPAddr::V4(198, 51, 100, from), 4000 + from) : peer;
    w.b.bind.Deliver(std::vector<uint8_t>(bytes.begin(), bytes.end()), src);
  }
  w.settle();
  while (w.b.tun.NextWritten(std::chrono::milliseconds(0))) {
  }
  return 0;
}

std::vector<std::vector<uint8_t>> vl::fuzz::Seeds() {
  World& w = world();
  std::vector<std::vector<uint8_t>> out;
  std::vector<uint8_t> all;
  for (const auto& d : w.toB) {
    std::vector<uint8_t> framed = {1, static_cast<uint8_t>(d.size() >> 8), static_cast<uint8_t>(d.size())};
    framed.insert(framed.end(), d.begin(), d.end());
    all.insert(all.end(), framed.begin(), framed.end());
    out.push_back(std::move(framed));
  }
  out.push_back(std::move(all));
  return out;
}
