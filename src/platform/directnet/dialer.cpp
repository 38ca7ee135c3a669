/*
 * Makes direct connections that carry a connection id, running the dial hooks before the connect
 * and the close hooks when the connection is closed. The id is created first, shown to the hooks,
 * then moved into what the caller gets: a Conn, a DialedSocket or an RPCEndpoint, whose Close
 * reports it back. DialTCP and DialUDP dial through Dialer::Dial and move the platform socket out
 * of the Conn. Hook errors are only logged, so the connect goes ahead. When
 * CustomRoutingDisabled() is true, ids and hooks are skipped on every path.
 */
#include <algorithm>
#include <charconv>

#include "platform/directnet/internal.h"
#include "platform/logging/logging.h"

namespace vl::directnet {

using detail::runDialerCloseHooks;

namespace detail {
struct ConnAccess {
  // The wrapped socket has been moved out; the Conn must not close it.
  static void Disarm(Conn& c) { c.closed_.store(true); }
};
}  // namespace detail

// --- Conn ---------------------------------------------------------------------

Conn::Conn(std::unique_ptr<NetConn> conn, ConnectionID id) : conn_(std::move(conn)), id_(std::move(id)) {}

Conn::~Conn() {
  // A set closed_ means that the caller has closed it already or that Disarm took the duty away;
  // closing here again would run the hooks once more for the same id.
  if (!closed_.load() && conn_) (void)Close();
}

Result<void> Conn::Close() {
  // Set before the wrapped close, so that the destructor does not repeat a Close that failed. The
  // hooks run whatever that close returned, and the caller gets the socket's result, not theirs.
  closed_.store(true);
  Result<void> r = conn_->Close();
  runDialerCloseHooks(id_, conn_.get());
  return r;
}

namespace {

// A socket from DialUDP/DialTCP that keeps its dial's id, so that closing it
// releases what the dial hooks took for that id.
template <typename Socket>
class DialedSocket final : public Socket {
 public:
  DialedSocket(Socket&& s, ConnectionID id) : Socket(std::move(s)), id_(std::move(id)) {}
  ~DialedSocket() override {
    // Must happen here, while id_ still exists: the base class destructor knows nothing of the id
    // and would run no hooks.
    if (!closed_.load()) (void)Close();
  }
  Result<void> Close() override {
    closed_.store(true);
    Result<void> r = Socket::Close();
    runDialerCloseHooks(id_, this);
    return r;
  }

 private:
  ConnectionID id_;
  std::atomic<bool> closed_{false};
};

// A dial whose caller gave up (its context cancelled, as when the agent starts
// or stops) fails its hooks with the cancellation; that is no fault of theirs.
void logDialHookError(const Error& err) {
  const std::vector<Error>& members = err.Members();
  // all_of is true for an empty range, so an error without members is tested by itself. Among
  // several members, one that is not a cancellation is enough for the Error level.
  const bool canceled = members.empty()
                            ? Is(err, ErrCanceled)
                            : std::ranges::all_of(members, [](const Error& m) { return Is(m, ErrCanceled); });
  if (canceled) {
    logging::Debug("dial hooks returned an error: {}", err);
  } else {
    logging::Error("dial hooks returned an error: {}", err);
  }
}

// Dials and hands back the concrete socket type. A network that does not fit Socket, such as
// DialUDP with "tcp", shows only after the connection is made, so that connection is closed again
// and an error returned.
template <typename Socket>
Result<std::unique_ptr<Socket>> dialTyped(std::string_view network, const std::optional<AddrPort>& local,
                                          const AddrPort& remote, std::string_view proto) {
  if (CustomRoutingDisabled()) {
    SysDialer d;
    d.LocalAddr = local;
    auto c = d.DialContext(Context::Background(), network, remote.String());
    if (!c) return Fail(c.error());
    if (auto* s = dynamic_cast<Socket*>(c->get())) {
      c->release();
      return std::unique_ptr<Socket>(s);
    }
    (void)(*c)->Close();
    return Fail(
        fmt::format("the dialer returned {} where a {} connection was needed", detail::TypeName(typeid(**c)), proto));
  }
  Dialer d = NewDialer();
  d.LocalAddr = local;
  auto c = d.Dial(network, remote.String());
  if (!c) return Fail(Wrap(fmt::format("dialing {} {}", proto, remote.String()), c.error()));
  // conn is null if Dial returned a plain platform socket, which can happen as it reads the switch
  // again; that too ends in the error below.
  auto* conn = dynamic_cast<Conn*>(c->get());
  auto* sock = conn != nullptr ? dynamic_cast<Socket*>(&conn->Wrapped()) : nullptr;
  if (sock == nullptr) {
    // Conn::Close also runs the close hooks, which gives back the id that the dial hooks were told
    // of.
    if (auto r = (*c)->Close(); !r) logging::Error("close conn of unexpected type: {}", r.error());
    NetConn& inner = conn != nullptr ? conn->Wrapped() : **c;
    return Fail(
        fmt::format("the dialer returned {} where a {} connection was needed", detail::TypeName(typeid(inner)), proto));
  }
  // The socket moves into a DialedSocket that carries the id on; the Conn is
  // left holding an empty socket and must not run the close hooks itself.
  ConnectionID id = conn->ID();
  auto out = std::make_unique<DialedSocket<Socket>>(std::move(*sock), std::move(id));
  // Needed before c is destroyed on return, or ~Conn would close the emptied socket and report the
  // id while the caller still uses it.
  detail::ConnAccess::Disarm(*conn);
  return std::unique_ptr<Socket>(std::move(out));
}

}  // namespace

// --- Dialer -------------------------------------------------------------------

Dialer NewDialer() {
  return Dialer{};
}

Result<std::unique_ptr<NetConn>> Dialer::DialContext(const Context& ctx, std::string_view network,
                                                     std::string_view address) const {
  logging::Debug("direct dial {} {}", network, address);
  if (CustomRoutingDisabled()) return SysDialer::DialContext(ctx, network, address);
  ConnectionID id = GenerateConnID();
  if (detail::anyDialerHook()) {
    if (auto err = detail::callDialerHooks(ctx, id, address, *this, nullptr)) logDialHookError(*err);
  }
  auto c = SysDialer::DialContext(ctx, network, address);
  if (!c) return Fail(Wrap("d.Dialer.DialContext", c.error()));
  return std::unique_ptr<NetConn>(std::make_unique<Conn>(std::move(*c), std::move(id)));
}

void Dialer::DialAsync(const Context& ctx, std::string_view network, std::string_view address, Executor& ex,
                       DialDone done) const {
  logging::Debug("direct dial {} {}", network, address);
  if (CustomRoutingDisabled()) return SysDialer::DialAsync(ctx, network, address, ex, std::move(done));
  ConnectionID id = GenerateConnID();
  detail::DialSteps steps;
  if (detail::anyDialerHook()) {
    // Holds copies of all it needs, because it may run after this call has returned and the dialer
    // is gone. The id is copied here and moved only into wrap below, so both steps carry the same
    // one.
    steps.before = [d = *this, ctx, id, address = std::string(address)] {
      if (auto err = detail::callDialerHooks(ctx, id, address, d, nullptr)) logDialHookError(*err);
    };
  }
  steps.wrap = [id = std::move(id)](Result<std::unique_ptr<NetConn>> c) -> Result<std::unique_ptr<NetConn>> {
    if (!c) return Fail(Wrap("d.Dialer.DialContext", c.error()));
    return std::unique_ptr<NetConn>(std::make_unique<Conn>(std::move(*c), id));
  };
  detail::StartDial(*this, ctx, network, address, ex, std::move(done), std::move(steps));
}

Result<std::unique_ptr<NetConn>> Dialer::Dial(std::string_view network, std::string_view address) const {
  return DialContext(Context::Background(), network, address);
}

Result<std::unique_ptr<UDPSocket>> DialUDP(std::string_view network, const std::optional<AddrPort>& local,
                                           const AddrPort& remote) {
  return dialTyped<UDPSocket>(network, local, remote, "UDP");
}

Result<std::unique_ptr<TCPSocket>> DialTCP(std::string_view network, const std::optional<AddrPort>& local,
                                           const AddrPort& remote) {
  return dialTyped<TCPSocket>(network, local, remote, "TCP");
}

// --- RPC endpoints --------------------------------------------------------------

namespace {

// gRPC's address URIs: one family per scheme, so a mixed list is written as
// IPv6 with IPv4 addresses mapped (gRPC opens those on a dual-stack socket,
// or plain IPv4 where the host has no IPv6).
std::string rpcTarget(const std::vector<IPAddr>& addrs, uint16_t port) {
  bool all4 = true;
  for (const IPAddr& a : addrs) all4 = all4 && a.Is4();
  std::string out = all4 ? "ipv4:" : "ipv6:";
  bool first = true;
  for (const IPAddr& a : addrs) {
    if (!first) out += ",";
    first = false;
    if (all4) {
      out += fmt::format("{}:{}", a.String(), port);
      continue;
    }
    std::string host = a.Is4() ? "::ffff:" + a.String() : a.WithZone({}).String();
    if (a.Is6() && !a.Zone().empty()) host += "%25" + a.Zone();
    out += fmt::format("[{}]:{}", host, port);
  }
  return out;
}

}  // namespace

Result<std::unique_ptr<RPCEndpoint>> Dialer::ResolveRPC(const Context& ctx, std::string_view address) const {
  logging::Debug("direct dial {} {}", "tcp", address);
  auto hp = SplitHostPort(address);
  if (!hp) return Fail(Wrap("d.Dialer.DialContext", hp.error()));
  uint16_t port = 0;
  {
    unsigned v = 0;
    auto [p, ec] = std::from_chars(hp->port.data(), hp->port.data() + hp->port.size(), v);
    // The whole text must be a number up to 65535: "80x" stops before the end, "http" gives an
    // error code and 70000 is out of range. Service names are not looked up.
    if (hp->port.empty() || ec != std::errc() || p != hp->port.data() + hp->port.size() || v > 65535) {
      return Fail(Wrap("d.Dialer.DialContext", Error(fmt::format("unknown port {}", hp->port))));
    }
    port = static_cast<uint16_t>(v);
  }
  const std::string authority(address);
  if (CustomRoutingDisabled()) {
    // Without an id, Close runs no hooks; the name itself is left to gRPC's DNS resolver.
    return std::make_unique<RPCEndpoint>(std::nullopt, "dns:///" + authority, hp->host, authority);
  }
  ConnectionID id = GenerateConnID();
  std::vector<IPAddr> addrs;
  std::optional<Error> hookErr;
  if (detail::anyDialerHook()) {
    // The lookup made for the hooks also fills addrs, so the channel goes to the addresses the
    // hooks prepared, without a second lookup.
    hookErr = detail::callDialerHooks(ctx, id, address, *this, &addrs);
    if (hookErr) logDialHookError(*hookErr);
  }
  if (addrs.empty()) {
    // No hook ran a lookup (none registered, or it failed): resolve for the
    // connection itself.
    auto r = LookupHost(ctx, hp->host);
    if (!r) return Fail(Wrap("d.Dialer.DialContext", Wrap(fmt::format("dial tcp {}", address), r.error())));
    addrs = std::move(*r);
  }
  return std::make_unique<RPCEndpoint>(std::move(id), rpcTarget(addrs, port), hp->host, authority);
}

RPCEndpoint::RPCEndpoint(std::optional<ConnectionID> id, std::string target, std::string host, std::string authority)
    : id_(std::move(id)), target_(std::move(target)), host_(std::move(host)), authority_(std::move(authority)) {}

RPCEndpoint::~RPCEndpoint() {
  Close();
}

void RPCEndpoint::Close() {
  // exchange lets just one caller through, so an explicit Close followed by the destructor runs
  // the hooks once, unlike Conn::Close.
  if (closed_.exchange(true)) return;
  if (id_) runDialerCloseHooks(*id_, nullptr);
}

}  // namespace vl::directnet
