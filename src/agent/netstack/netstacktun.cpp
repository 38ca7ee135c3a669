// The stack-backed tunnel device with its SOCKS5 proxy, the proxy's listen
// address and the dialer that connects the proxy to the stack.
#include <charconv>

#include "agent/netstack/internal.h"
#include "platform/core/text.h"
#include "platform/directnet/directnet.h"
#include "platform/envnames/envnames.h"
#include "platform/logging/logging.h"

namespace vl::netstack {

namespace {
constexpr int kDefaultSocksPort = 1080;
constexpr std::string_view kPortVar = "VL_SOCKS_PORT";
constexpr std::string_view kNoSocksVar = "VL_USERSPACE_NO_SOCKS";

// Reads the setting on each call and falls back to 1080 when it is unset, empty or unusable, so a
// bad value never stops the proxy from getting an address. One leading plus is stripped because
// std::from_chars does not accept it: "+8080" gives 8080.
int socksPort() {
  auto v = envnames::Lookup(kPortVar);
  if (!v || v->empty()) return kDefaultSocksPort;
  std::string_view s = *v;
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  int64_t port = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), port);
  if (ec == std::errc::result_out_of_range) {
    logging::Warn("the SOCKS5 port setting must be 1 to 65535, using {}", kDefaultSocksPort);
    return kDefaultSocksPort;
  }
  // Requiring the parse to reach the end of the text rejects "1080x", which from_chars would
  // otherwise read as 1080. A lone "+" is empty by now and lands here too.
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) {
    logging::Warn("the SOCKS5 port setting is not a number, using {}", kDefaultSocksPort);
    return kDefaultSocksPort;
  }
  if (port < 1 || port > 65535) {
    logging::Warn("the SOCKS5 port setting must be 1 to 65535, using {}", kDefaultSocksPort);
    return kDefaultSocksPort;
  }
  return static_cast<int>(port);
}
}  // namespace

// A host that contains a colon is taken for an IPv6 literal and bracketed, so its colons cannot
// run into the port: "::1" becomes "[::1]:1080".
std::string NetstackListenAddr(std::string_view host) {
  int port = socksPort();
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

Result<IPAddr> NetstackDNSAddress(const Prefix& network) {
  return directnet::GetLastIPFromNetwork(network.Masked(), 1);
}

void NSDialer::Dial(std::string_view network, std::string_view address, DialDone done) {
  logging::Debug("netstack dial {} {}", network, address);
  // This captures done by reference, so it may run only before done is moved into the DialTCP
  // callback below. It answers before Dial returns, and callers must be ready for that.
  auto fail = [&](Error e) {
    logging::Debug("netstack dial failed: {}", e);
    done(Fail(std::move(e)));
  };
  if (network != "tcp" && network != "tcp4") return fail(Error(fmt::format("dial {}: unknown network {}", network, network)));
  auto to = AddrPort::Parse(address);
  if (!to) return fail(to.error());
  net_.DialTCP(*to, [done = std::move(done)](Result<std::unique_ptr<TcpConn>> r) {
    if (!r) logging::Debug("netstack dial failed: {}", r.error());
    done(std::move(r));
  });
}

NetStackTun::NetStackTun(Prefix address, IPAddr dnsAddress, int mtu, std::string listenAddress,
                         StackOptions stackOptions, ProxyOptions proxyOptions)
    : address_(std::move(address)),
      dnsAddress_(std::move(dnsAddress)),
      mtu_(mtu),
      listenAddress_(std::move(listenAddress)),
      stackOptions_(stackOptions),
      proxyOptions_(proxyOptions) {}

NetStackTun::~NetStackTun() {
  (void)Close();
  // The stack goes last: Close has by then ended the proxy sessions, whose connections were dialed
  // through it.
  stack_.reset();
}

// The pointers in the result are borrowed from stack_ and stay valid only as long as this object
// keeps its stack.
Result<NetStackTun::Created> NetStackTun::Create() {
  auto s = Stack::Create(address_, mtu_, stackOptions_);
  if (!s) return Fail(s.error());
  stack_ = std::move(*s);
  Created out{&stack_->Device(), stack_.get()};

  // Only a value that parses as true skips the proxy and leaves proxy_ null. An unparsable value
  // is logged and the proxy is started anyway.
  if (auto v = envnames::Lookup(kNoSocksVar); v && !v->empty()) {
    auto b = ParseBool(*v);
    if (!b.ok) {
      logging::Error("failed to parse {}: {}", kNoSocksVar,
                     fmt::format("{} is not a switch", Quote(*v)));
    } else if (b.value) {
      return out;
    }
  }
  auto dialer = std::make_shared<NSDialer>(*stack_);
  auto p = NewSocks5(dialer, proxyOptions_);
  if (!p) {
    (void)stack_->Device().Close();
    return Fail(p.error());
  }
  proxy_ = std::move(*p);
  // ListenAndServe returns once the listener is set up. A failure, such as a port already in use,
  // is logged and not returned, so the tunnel still comes up without its proxy.
  if (auto r = proxy_->ListenAndServe(listenAddress_); !r) {
    logging::Error("the SOCKS5 proxy stopped: {}", r.error());
  }
  return out;
}

// A proxy error is kept aside so that the device is closed regardless. If both fail, the device's
// error is the one returned and the proxy's is just logged.
Result<void> NetStackTun::Close() {
  std::optional<Error> proxyErr;
  if (proxy_) {
    if (auto r = proxy_->Close(); !r) {
      logging::Error("the SOCKS5 proxy did not shut down cleanly: {}", r.error());
      proxyErr = r.error();
    }
  }
  if (stack_) {
    if (auto r = stack_->Device().Close(); !r) {
      logging::Error("could not close the userspace tunnel device: {}", r.error());
      return Fail(r.error());
    }
  }
  if (proxyErr) return Fail(*proxyErr);
  return {};
}

Result<OpenedNetstackTun> OpenNetstackTun(const Prefix& address, int mtu, std::string listenAddress,
                                          StackOptions stackOptions, ProxyOptions proxyOptions) {
  auto dns = NetstackDNSAddress(address);
  if (!dns) return Fail(Wrap("last ip", dns.error()));
  logging::Debug("netstack address {}", address.Addr().String());
  auto tun = std::make_unique<NetStackTun>(address, *dns, mtu, std::move(listenAddress), stackOptions, proxyOptions);
  logging::Debug("netstack DNS address {}", dns->String());
  auto created = tun->Create();
  if (!created) return Fail(fmt::format("open tun device: {}", created.error().Message()));
  // Moving the unique_ptr does not move the object it owns, so the device and stack pointers in
  // the result stay valid for as long as the caller keeps the tun.
  return OpenedNetstackTun{std::move(tun), *created};
}

}  // namespace vl::netstack
