// vl-stackdev: test helper with two roles.
//
//   vl-stackdev IFACE --address CIDR [--socks HOST:PORT] [--mtu N] [-v]
//     our WireGuard device over the user-space stack (no host interface),
//     configured through /run/wireguard/IFACE.sock (use `wg`), with the
//     SOCKS5 listener on HOST:PORT (default from VL_SOCKS_PORT on loopback).
//     With --forward, packets from peers to the interface's own address go
//     to the host forwarder instead of the stack (the stack mode with local
//     forwarding): peers reach this host's loopback services through it.
//   vl-stackdev --http ADDR:PORT DIR
//     a small HTTP/1.0 server that answers GET /NAME with the file DIR/NAME.
//
// Both run in the foreground until SIGINT or SIGTERM.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/hostfwd/hostfwd.h"
#include "agent/netstack/netstack.h"
#include "platform/core/fd.h"
#include "platform/core/netaddr.h"
#include "wireguard/device.h"
#include "wireguard/linux_bind.h"
#include "wireguard/uapi_server.h"

using namespace vl;

namespace {

// Used both to block the signals and to wait for them. The two sets have to match, because sigwait
// needs its signals blocked.
sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Loops because send may accept only part of the data. MSG_NOSIGNAL turns a closed connection into
// an error return instead of a SIGPIPE that would end the process.
bool sendAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

void serveOne(int c, const std::string& dir) {
  std::string req;
  char buf[4096];
  // Reads up to the blank line that ends the headers, or until 64 KiB have arrived. A client that
  // closes earlier gets no answer.
  while (req.find("\r\n\r\n") == std::string::npos && req.size() < 65536) {
    ssize_t n = recv(c, buf, sizeof buf, 0);
    if (n <= 0) return;
    req.append(buf, static_cast<size_t>(n));
  }
  std::istringstream line(req.substr(0, req.find("\r\n")));
  std::string method, path;
  line >> method >> path;
  // Keeps only the last path component: "/a/b.bin" gives "b.bin" and "/" gives an empty name,
  // answered with 404. Without a slash, rfind returns npos, and adding 1 wraps to 0, so the whole
  // path is the name.
  std::string name = path.substr(path.rfind('/') + 1);
  std::ifstream f(dir + "/" + name, std::ios::binary);
  if (method != "GET" || name.empty() || name[0] == '.' || !f) {
    const char* nf = "HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    sendAll(c, nf, std::strlen(nf));
    return;
  }
  // Read completely first, since Content-Length has to precede the body.
  std::string body((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::string head = "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  if (sendAll(c, head.data(), head.size())) sendAll(c, body.data(), body.size());
}

int runHTTP(const std::string& addr, const std::string& dir) {
  auto ap = AddrPort::Parse(addr);
  if (!ap || !ap->Addr().Is4()) {
    std::fprintf(stderr, "vl-stackdev: bad address %s\n", addr.c_str());
    return 2;
  }
  Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int one = 1;
  // Lets a restarted server bind while connections of the previous one linger in TIME_WAIT.
  setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(ap->Port());
  // sin_addr is in network byte order, so the address bytes are copied as they are, while the port
  // needs htons.
  std::memcpy(&sin.sin_addr, ap->Addr().data(), 4);
  // The tunnel address may take a moment to appear.
  for (int i = 0; bind(fd.Get(), reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0; ++i) {
    // Gives up after 101 attempts with 100 pauses of 50 ms between them, about five seconds.
    if (i == 100) {
      std::perror("vl-stackdev: bind");
      return 1;
    }
    usleep(50000);
  }
  listen(fd.Get(), 16);
  std::fprintf(stderr, "vl-stackdev: serving %s on %s\n", dir.c_str(), addr.c_str());
  // Handles one connection at a time. The thread inherits the blocked signals from main, leaving
  // them to the sigwait below.
  std::jthread server([&fd, dir] {
    for (;;) {
      Fd c(accept4(fd.Get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!c) return;
      serveOne(c.Get(), dir);
    }
  });
  auto set = stopSignals();
  int sig = 0;
  sigwait(&set, &sig);
  // Wakes the blocked accept4, whose failure ends the loop. The join then has to come before fd
  // goes out of scope, as the thread uses it by reference.
  shutdown(fd.Get(), SHUT_RDWR);
  server.join();
  return 0;
}

// The stack device with the forwarder in front: what WireGuard writes for
// the interface's own address is handed to the forwarder.
class ForwardingDevice final : public wireguard::TunDevice {
 public:
  // Keeps references to the device and forwarder, so both must outlive this object.
  ForwardingDevice(wireguard::TunDevice& inner, IPAddr self, hostfwd::Forwarder& fwd)
      : inner_(inner), self_(self.Bytes4()), fwd_(fwd) {}
  Result<size_t> Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset) override {
    return inner_.Read(bufs, sizes, offset);
  }
  wireguard::TunWriteResult Write(std::span<const std::span<uint8_t>> bufs, size_t offset) override {
    wireguard::TunWriteResult res;
    // Spans from the previous batch point into the caller's buffers and must not be carried over.
    rest_.clear();
    for (auto b : bufs) {
      // The first `offset` bytes are headroom before the packet. A buffer no longer than that
      // yields an empty packet, which goes to the inner device.
      auto pkt = b.size() > offset ? b.subspan(offset) : std::span<uint8_t>();
      if (pkt.size() >= 20 && std::memcmp(pkt.data() + 16, self_.data(), 4) == 0) {
        (void)fwd_.InjectIncomingPacket(pkt);
        // Counted as consumed whatever the forwarder returned.
        ++res.written;
      } else {
        // The full buffer is kept, not pkt, because the inner Write applies the offset itself.
        rest_.push_back(b);
      }
    }
    if (!rest_.empty()) {
      auto r = inner_.Write(rest_, offset);
      // Adds to the packets already handed over: in a batch of five with two for this address, an
      // inner count of three gives five.
      res.written += r.written;
      res.err = r.err;
    }
    return res;
  }
  Result<int> MTU() override { return inner_.MTU(); }
  Result<std::string> Name() override { return inner_.Name(); }
  size_t BatchSize() override { return inner_.BatchSize(); }
  Result<void> Close() override { return inner_.Close(); }

 private:
  wireguard::TunDevice& inner_;
  std::array<uint8_t, 4> self_;
  hostfwd::Forwarder& fwd_;
  std::vector<std::span<uint8_t>> rest_;  // WireGuard writes from one thread
};

}  // namespace

int main(int argc, char** argv) {
  auto set = stopSignals();
  // Done before any thread exists, so all inherit the mask and a signal stays pending until
  // sigwait takes it.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  std::string iface, address, socks, httpAddr, httpDir;
  int mtu = 1420;
  bool verbose = false;
  bool forward = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Consumes the following argument by advancing the loop's i. A flag in last position gets an
    // empty string.
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--address") {
      address = next();
    } else if (a == "--socks") {
      socks = next();
    } else if (a == "--mtu") {
      mtu = std::atoi(next().c_str());
    } else if (a == "--http") {
      httpAddr = next();
      httpDir = next();
    } else if (a == "--forward") {
      forward = true;
    } else if (a == "-v") {
      verbose = true;
    } else {
      // Anything unrecognised is taken as the interface name, and the last one wins.
      iface = a;
    }
  }
  if (!httpAddr.empty()) return runHTTP(httpAddr, httpDir);
  // As the agent does: the forwarder's flows hold descriptors.
  if (auto limit = RaiseDescriptorLimit(); !limit) {
    // Only reported: the device still runs with the lower limit.
    std::fprintf(stderr, "vl-stackdev: %s\n", limit.error().Message().c_str());
  }
  auto prefix = Prefix::Parse(address);
  if (iface.empty() || !prefix) {
    std::fprintf(stderr,
                 "usage: vl-stackdev IFACE --address CIDR [--socks HOST:PORT] [--mtu N] [--forward] [-v]\n"
                 "       vl-stackdev --http ADDR:PORT DIR\n");
    return 2;
  }
  auto dns = netstack::NetstackDNSAddress(*prefix);
  if (!dns) {
    std::fprintf(stderr, "vl-stackdev: %s\n", dns.error().Message().c_str());
    return 1;
  }
  if (socks.empty()) socks = netstack::NetstackListenAddr();
  netstack::NetStackTun tun(*prefix, *dns, mtu, socks);
  auto created = tun.Create();
  if (!created) {
    std::fprintf(stderr, "vl-stackdev: %s\n", created.error().Message().c_str());
    return 1;
  }
  wireguard::LinuxBind bind(wireguard::LinuxBind::IPv4FilterCreator{}, true);
  wireguard::DeviceOptions opts;
  auto out = [](const std::string& s) { std::fprintf(stderr, "[wg] %s\n", s.c_str()); };
  if (verbose) opts.logger.verbose = out;
  opts.logger.error = out;
  int rc = 0;
  {
    // The forwarder is built before the device but sends through it, so its callback goes through
    // this pointer, null until the device exists. Declared first, it outlives the forwarder that
    // refers to it.
    std::atomic<wireguard::Device*> wg{nullptr};
    std::shared_ptr<hostfwd::Forwarder> fwd;
    std::unique_ptr<ForwardingDevice> fdev;
    wireguard::TunDevice* tunDev = created->device;
    if (forward) {
      hostfwd::Options fo;
      fo.address = prefix->Addr();
      fo.mtu = mtu;
      fo.netstack = true;
      fo.createOutboundPacket = [&wg](size_t size, const IPAddr& dst, hostfwd::PacketWrite write) -> Result<void> {
        wireguard::Device* d = wg.load();
        // Covers packets produced before the device is stored or after shutdown clears it.
        if (d == nullptr) return Fail("peer not running");
        return d->CreateOutboundPacket(size, dst, write);
      };
      auto f = hostfwd::Forwarder::New(std::move(fo));
      if (!f) {
        std::fprintf(stderr, "vl-stackdev: forwarder: %s\n", f.error().Message().c_str());
        return 1;
      }
      fwd = *f;
      fdev = std::make_unique<ForwardingDevice>(*created->device, prefix->Addr(), *fwd);
      // From here WireGuard sees the wrapper instead of the stack's own device.
      tunDev = fdev.get();
    }
    wireguard::Device device(*tunDev, bind, opts);
    wg.store(&device);
    // The configuration socket opens before Up. A failure here returns directly and leaves cleanup
    // to the destructors.
    auto server = wireguard::UapiServer::Listen(device, iface);
    if (!server) {
      std::fprintf(stderr, "vl-stackdev: UAPI: %s\n", server.error().Message().c_str());
      return 1;
    }
    if (auto r = device.Up(); !r) {
      std::fprintf(stderr, "vl-stackdev: up: %s\n", r.error().Message().c_str());
      // No early return, so a failed start goes through the same shutdown steps below as a normal
      // stop.
      rc = 1;
    } else {
      auto p = tun.GetProxy() ? tun.GetProxy()->ListenAddr() : std::nullopt;
      std::fprintf(stderr, "vl-stackdev: %s running, SOCKS5 on %s\n", iface.c_str(),
                   p ? p->String().c_str() : "(none)");
      int sig = 0;
      sigwait(&set, &sig);
    }
    (*server)->Close();
    // The forwarder stops and the pointer is cleared before the device closes, so a later outbound
    // call fails with "peer not running" instead of reaching a closed device.
    if (fwd) fwd->Stop();
    wg.store(nullptr);
    device.Close();
    (void)tun.Close();
  }
  // Read after the block has torn down the device and forwarder, so packets handled during
  // shutdown are counted as well.
  auto c = created->net->Counters();
  std::fprintf(stderr, "vl-stackdev: stack in %llu out %llu drops in %llu out %llu\n",
               static_cast<unsigned long long>(c.inPackets), static_cast<unsigned long long>(c.outPackets),
               static_cast<unsigned long long>(c.inDrops), static_cast<unsigned long long>(c.outDrops));
  return rc;
}
