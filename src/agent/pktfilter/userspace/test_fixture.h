// The filter's test set-up: a fake tunnel interface, environment, host
// interfaces, command runner and forwarder, a recording flow logger, a log
// queue into memory and a fake clock; and packet makers.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/flowlog/testing/recording.h"
#include "agent/pktfilter/packet/packet.h"
#include "agent/pktfilter/userspace/fake_iface.h"
#include "agent/pktfilter/userspace/userspace.h"
#include "platform/core/clock.h"

namespace vl::pktfilter::userspace::testing {

// Records every command; a command succeeds when its argument vector is in
// `succeed` (joined by spaces).
class FakeRunner final : public CommandRunner {
 public:
  // Makes each program look installed, so callers go on to Run.
  bool LookPath(std::string_view) override { return true; }
  // Joins the arguments with single spaces and looks the result up in succeed: {"a", "b"} becomes
  // "a b". The program name is not part of that line but is checked on its own.
  Result<void> Run(const std::string& program, const std::vector<std::string>& args) override {
    std::lock_guard l(mu);
    std::string line;
    for (const auto& a : args) line += (line.empty() ? "" : " ") + a;
    // Recorded before the outcome is decided, so failed commands appear in runs as well.
    runs.push_back(args);
    EXPECT_EQ(program, "netsh");
    if (succeed.contains(line)) return {};
    return Fail("exit status 1");
  }
  std::mutex mu;
  std::set<std::string> succeed;
  std::vector<std::vector<std::string>> runs;
};

class FakeForwarder final : public Forwarder {
 public:
  // The packet is stored even when failInject makes the call fail, so a non-empty list proves an
  // attempt and not a success.
  Result<void> InjectIncomingPacket(std::span<const uint8_t> packet) override {
    std::lock_guard l(mu);
    injected.emplace_back(packet.begin(), packet.end());
    if (failInject) return Fail("stack is gone");
    return {};
  }
  void RegisterRuleID(const IPAddr&, const IPAddr&, uint16_t srcPort, uint16_t dstPort,
                      std::string_view ruleID) override {
    std::lock_guard l(mu);
    // Keeps the rule ID and destination port as one text, such as "web:443". The addresses are not
    // kept, and the source port goes to a parallel vector with the same index.
    registered.emplace_back(std::string(ruleID) + ":" + std::to_string(dstPort));
    registeredSrcPorts.push_back(srcPort);
  }
  void DeleteRuleID(const IPAddr&, const IPAddr&, uint16_t, uint16_t) override {
    std::lock_guard l(mu);
    ++deleted;
  }
  void Stop() override { stopped = true; }

  std::mutex mu;
  bool failInject = false;
  std::vector<std::vector<uint8_t>> injected;
  std::vector<std::string> registered;
  std::vector<uint16_t> registeredSrcPorts;
  int deleted = 0;
  // Atomic because Stop sets it without taking mu.
  std::atomic<bool> stopped{false};
};

struct Env {
  std::map<std::string, std::string> vars;
  EnvLookup Lookup() const {
    // The closure holds its own copy of the map, so it stays valid after the Env is gone. Harness
    // relies on this, calling Lookup on a temporary.
    return [vars = vars](std::string_view name) -> std::optional<std::string> {
      auto it = vars.find(std::string(name));
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
  }
};

using Vars = std::map<std::string, std::string>;

// One filter with every seam faked.
struct Harness {
  // The fakes declared below are already built when this body runs, so the options can refer to
  // them. Several callbacks capture this and the clock goes in by address, so a Harness must stay
  // where it was made while its filter lives.
  explicit Harness(Vars env = {}, bool serverRoutesOff = false) {
    Options o;
    o.flowLogger = flows;
    o.serverRoutesOff = serverRoutesOff;
    o.forwarders = [this](IFaceMapper&, std::shared_ptr<logqueue::Logger>, std::shared_ptr<flowlog::FlowLogger>,
                          bool) -> Result<std::shared_ptr<Forwarder>> {
      ++forwardersMade;
      // Read when the factory is called, not when it is set up, so a test can turn the failure on
      // after construction.
      if (failForwarder) return Fail("no stack");
      return forwarder;
    };
    o.lookupEnv = Env{std::move(env)}.Lookup();
    o.interfaces = [this]() -> Result<std::vector<InterfaceAddrs>> { return ifaces; };
    o.commands = runner;
    // The log queue drains on real time when the filter closes.
    o.logger = std::make_shared<logqueue::Logger>([this](std::string_view b) { logs.append(b); },
                                                  logqueue::Level::Trace, SystemClock::Get());
    o.clock = &clock;
    auto m = Manager::New(iface, std::move(o));
    EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().Message());
    // On failure filter stays null; the destructor checks for that before closing.
    if (m) filter = *m;
  }
  ~Harness() {
    // Runs before the members are destroyed, while the clock and the log string can still be used.
    // NamedSets has already closed its filter, so this is a second Close there.
    if (filter) (void)filter->Close(nullptr);
  }

  FakeClock clock;
  std::shared_ptr<FakeIFace> iface = std::make_shared<FakeIFace>();
  std::shared_ptr<FakeRunner> runner = std::make_shared<FakeRunner>();
  std::shared_ptr<FakeForwarder> forwarder = std::make_shared<FakeForwarder>();
  std::shared_ptr<flowlog::testing::RecordingLogger> flows = std::make_shared<flowlog::testing::RecordingLogger>();
  std::vector<InterfaceAddrs> ifaces = {InterfaceAddrs{"eth0", std::vector<std::vector<uint8_t>>{{192, 168, 1, 10}}}};
  int forwardersMade = 0;
  bool failForwarder = false;
  std::string logs;  // written by the log queue's writer; read after Close
  // Declared last and so released first, ahead of the clock and log string that the filter was
  // given references to.
  std::shared_ptr<Manager> filter;
};

inline std::array<uint8_t, 4> b4(const IPAddr& ip) {
  return ip.Bytes4();
}

// The payload is a byte count, filled with 0x61. With the default of 0 the packet is headers only,
// as for a bare SYN.
inline std::vector<uint8_t> TCP(const IPAddr& src, const IPAddr& dst, uint16_t sport, uint16_t dport, uint8_t flags,
                                size_t payload = 0) {
  return packet::BuildTCP({.Src = b4(src), .Dst = b4(dst)},
                          {.SrcPort = sport, .DstPort = dport, .Flags = flags, .Window = 65535},
                          std::vector<uint8_t>(payload, 0x61));
}
inline std::vector<uint8_t> UDP(const IPAddr& src, const IPAddr& dst, uint16_t sport, uint16_t dport,
                                size_t payload = 4) {
  return packet::BuildUDP({.Src = b4(src), .Dst = b4(dst)}, {.SrcPort = sport, .DstPort = dport},
                          std::vector<uint8_t>(payload, 0x62));
}
// The identifier defaults to 1 and the sequence is fixed at 1. Eight zero bytes follow the ICMP
// header.
inline std::vector<uint8_t> ICMP(const IPAddr& src, const IPAddr& dst, uint8_t type, uint16_t id = 1,
                                 uint8_t code = 0) {
  return packet::BuildICMPv4({.Src = b4(src), .Dst = b4(dst)}, {.Type = type, .Code = code, .ID = id, .Seq = 1},
                             std::vector<uint8_t>(8, 0));
}

// Takes the packet by value, so the caller's vector stays unchanged whatever is done to the
// buffer. True means that the packet does not go on to the host.
inline bool In(Manager& m, std::vector<uint8_t> p) {
  return m.FilterInbound(p, p.size());
}
inline bool Out(Manager& m, std::vector<uint8_t> p) {
  return m.FilterOutbound(p, p.size());
}

}  // namespace vl::pktfilter::userspace::testing
