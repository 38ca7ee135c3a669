/*
 * Queries and changes the host's links, addresses and main-table routes through rtnetlink, and
 * turns the kernel's notifications into callbacks. A request method locks `mu_`, builds a message
 * in a buffer and passes it to `roundTrip`, which feeds the replies to a parse function that fills
 * the caller's result. The helpers take no lock themselves, so the caller has to hold `mu_` from
 * the send to the acknowledgement. Notifications use a separate non-blocking socket: the poller
 * wakes `NotifyWatch::read`, which drains it, parses the messages into events and posts them to
 * the subscribers' executors.
 */
#include "os/netlink/netlink.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <libmnl/libmnl.h>
#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "os/netlink/subscriber.h"
#include "platform/core/poller.h"

namespace vl::netlink {

// One rtnetlink socket and its sequence numbers.
struct NetlinkLinks::Socket {
  mnl_socket* nl = nullptr;
  // The port the kernel gave this socket at bind time; `mnl_cb_run` checks replies against it.
  uint32_t portid = 0;
  // The number of the last request sent. It is raised before use, so the first request carries 1;
  // libmnl takes 0 to mean that no check is wanted.
  uint32_t seq = 0;
  ~Socket() {
    // `nl` is still null when opening failed in `New`, and the half-made Socket is destroyed on
    // that path too.
    if (nl != nullptr) mnl_socket_close(nl);
  }
};

namespace {

// Wraps the sentinel so that callers can test for ErrLinkNotFound while the text names the link.
// "eth9" gives "link eth9: " and the sentinel's message; LinkByIndex passes "index 7" as the name
// and gets "link index 7: " in front.
Error notFound(std::string_view name) {
  return Error::Wrapping(fmt::format("link {}: {}", name, ErrLinkNotFound.Message()), ErrLinkNotFound);
}

// Large enough for a dump of a host's addresses in a few reads.
constexpr size_t kBufSize = 32768;

using OnMessage = std::function<void(const nlmsghdr*)>;

// Sends one request and reads until its acknowledgement (or the end of a
// dump), handing every data message to `onMessage`.
Result<void> roundTrip(NetlinkLinks::Socket& s, nlmsghdr* nlh, std::string_view op, const OnMessage& onMessage = {}) {
  nlh->nlmsg_seq = ++s.seq;
  // The flags are added to those the caller has set, such as NLM_F_DUMP or NLM_F_CREATE. Without
  // NLM_F_ACK a successful change would get no reply, and the loop below would block in its
  // receive.
  nlh->nlmsg_flags |= NLM_F_REQUEST | NLM_F_ACK;
  if (mnl_socket_sendto(s.nl, nlh, nlh->nlmsg_len) < 0) return Fail(Error::FromErrno(errno, op));
  std::vector<char> buf(kBufSize);
  struct Ctx {
    const OnMessage* fn;
  } ctx{&onMessage};
  // libmnl takes a plain function pointer, so this lambda captures nothing and reaches `onMessage`
  // through the `data` pointer. An empty `onMessage` is allowed, for requests where only the
  // outcome matters.
  auto cb = [](const nlmsghdr* m, void* data) -> int {
    auto* c = static_cast<Ctx*>(data);
    if (*c->fn) (*c->fn)(m);
    return MNL_CB_OK;
  };
  for (;;) {
    const ssize_t n = mnl_socket_recvfrom(s.nl, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno(errno, op));
    }
    // Walks all messages of one read. libmnl handles the control messages itself: an error reply
    // sets errno and gives MNL_CB_ERROR, while an acknowledgement or the end of a dump gives
    // MNL_CB_STOP. Any other result means the answer continues in the next read.
    const int r = mnl_cb_run(buf.data(), static_cast<size_t>(n), s.seq, s.portid, cb, &ctx);
    if (r == MNL_CB_ERROR) return Fail(Error::FromErrno(errno, op));
    if (r == MNL_CB_STOP) return {};
  }
}

// Declared early because `parseRouteRows` needs it before its definition.
IPAddr ipFrom(const nlattr* a, int family);

// Fills `link` from an RTM_NEWLINK message; false for any other message.
bool parseLink(const nlmsghdr* m, Link& link) {
  if (m->nlmsg_type != RTM_NEWLINK) return false;
  const auto* ifm = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(m));
  // Attributes are indexed by their type, and a null entry means the kernel sent none. The entries
  // point into the receive buffer, so whatever must outlast this call is copied out below.
  const nlattr* tb[IFLA_MAX + 1] = {};
  mnl_attr_parse(
      m, sizeof(ifinfomsg),
      [](const nlattr* a, void* data) -> int {
        const int t = mnl_attr_get_type(a);
        // A newer kernel may send attribute types beyond the IFLA_MAX this was built with; they
        // are skipped, since storing them would write past `tb`.
        if (t >= 0 && t <= IFLA_MAX) static_cast<const nlattr**>(data)[t] = a;
        return MNL_CB_OK;
      },
      tb);
  link.Index = ifm->ifi_index;
  link.Up = (ifm->ifi_flags & IFF_UP) != 0;
  link.Flags = ifm->ifi_flags;
  if (tb[IFLA_IFNAME] != nullptr) link.Name = mnl_attr_get_str(tb[IFLA_IFNAME]);
  if (tb[IFLA_ADDRESS] != nullptr) {
    const auto* p = static_cast<const uint8_t*>(mnl_attr_get_payload(tb[IFLA_ADDRESS]));
    link.HardwareAddr.assign(p, p + mnl_attr_get_payload_len(tb[IFLA_ADDRESS]));
  }
  if (tb[IFLA_MTU] != nullptr) link.MTU = static_cast<int>(mnl_attr_get_u32(tb[IFLA_MTU]));
  return true;
}

// The rows of one RTM_NEWROUTE or RTM_DELROUTE message, of any table and
// type; a route over several next hops gives one row per hop.
void parseRouteRows(const nlmsghdr* m, std::vector<RouteRow>& out) {
  if (m->nlmsg_type != RTM_NEWROUTE && m->nlmsg_type != RTM_DELROUTE) return;
  // Notifications reach this function straight from `read`, so the message has to be long enough
  // for an rtmsg before its fields are used.
  if (m->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return;
  const auto* rtm = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(m));
  if (rtm->rtm_family != AF_INET && rtm->rtm_family != AF_INET6) return;
  const nlattr* tb[RTA_MAX + 1] = {};
  mnl_attr_parse(
      m, sizeof(rtmsg),
      [](const nlattr* a, void* data) -> int {
        const int t = mnl_attr_get_type(a);
        if (t >= 0 && t <= RTA_MAX) static_cast<const nlattr**>(data)[t] = a;
        return MNL_CB_OK;
      },
      tb);
  const int family = rtm->rtm_family;
  IPAddr dst = ipFrom(tb[RTA_DST], family);
  if (!dst.IsValid()) {
    // No destination attribute: the whole family's space.
    dst = family == AF_INET ? IPAddr::V4(0, 0, 0, 0) : IPAddr::V6({});
  }
  RouteRow base;
  base.Dst = Prefix(dst, rtm->rtm_dst_len).Masked();
  base.Protocol = rtm->rtm_protocol;
  base.Type = rtm->rtm_type;
  base.Scope = rtm->rtm_scope;
  base.Flags = rtm->rtm_flags;
  // The header's table field has 8 bits, so an id such as 1000 fits only in the 32-bit RTA_TABLE
  // attribute, which therefore takes precedence.
  base.Table = tb[RTA_TABLE] != nullptr ? mnl_attr_get_u32(tb[RTA_TABLE]) : rtm->rtm_table;
  if (tb[RTA_PRIORITY] != nullptr) base.Metric = mnl_attr_get_u32(tb[RTA_PRIORITY]);
  base.PrefSrc = ipFrom(tb[RTA_PREFSRC], family);
  // A route with a single next hop carries its gateway and link as top-level attributes and gives
  // exactly one row.
  if (tb[RTA_MULTIPATH] == nullptr) {
    base.Gw = ipFrom(tb[RTA_GATEWAY], family);
    if (tb[RTA_OIF] != nullptr) base.Index = static_cast<int>(mnl_attr_get_u32(tb[RTA_OIF]));
    out.push_back(std::move(base));
    return;
  }
  // Every length is checked against what is left before a hop is read.
  const auto* p = static_cast<const uint8_t*>(mnl_attr_get_payload(tb[RTA_MULTIPATH]));
  // The payload is a run of rtnexthop records, each followed by its own attributes. Two IPv4 hops
  // with gateways take 32 bytes: each record has `rtnh_len` 16, an 8-byte header and an 8-byte
  // gateway attribute. The first pass leaves 16 bytes, and the second ends the loop because its
  // step equals what is left.
  size_t left = mnl_attr_get_payload_len(tb[RTA_MULTIPATH]);
  while (left >= sizeof(rtnexthop)) {
    rtnexthop nh;
    std::memcpy(&nh, p, sizeof(nh));
    // A length below the header size could keep the loop from advancing, and one above `left`
    // would read past the attribute. Rows already gathered from earlier hops are kept.
    if (nh.rtnh_len < sizeof(rtnexthop) || nh.rtnh_len > left) break;
    // Each hop starts from the fields common to the route, then gets its own link, flags and
    // gateway.
    RouteRow hop = base;
    hop.Index = nh.rtnh_ifindex;
    hop.Flags |= nh.rtnh_flags;
    size_t alen = nh.rtnh_len - RTNH_ALIGN(sizeof(rtnexthop));
    const uint8_t* a = p + RTNH_ALIGN(sizeof(rtnexthop));
    if (RTNH_ALIGN(sizeof(rtnexthop)) > nh.rtnh_len) alen = 0;
    while (alen >= sizeof(nlattr)) {
      nlattr attr;
      std::memcpy(&attr, a, sizeof(attr));
      if (attr.nla_len < sizeof(nlattr) || attr.nla_len > alen) break;
      // The mask strips the nested and byte-order bits that may be set beside the attribute type.
      if ((attr.nla_type & NLA_TYPE_MASK) == RTA_GATEWAY) {
        hop.Gw = ipFrom(reinterpret_cast<const nlattr*>(a), family);
      }
      const size_t step = NLA_ALIGN(attr.nla_len);
      // The last attribute's padding may be absent from the length. With `nla_len` 6 and 6 bytes
      // left the step is 8, and subtracting it would wrap the unsigned `alen`.
      if (step >= alen) break;
      a += step;
      alen -= step;
    }
    out.push_back(std::move(hop));
    const size_t step = RTNH_ALIGN(nh.rtnh_len);
    if (step >= left) break;
    p += step;
    left -= step;
  }
}

// The unicast routes of the main table in one RTM_NEWROUTE message.
void parseRoutes(const nlmsghdr* m, std::vector<Route>& out) {
  // `parseRouteRows` accepts deletions as well, which must not be listed as existing routes.
  if (m->nlmsg_type != RTM_NEWROUTE) return;
  std::vector<RouteRow> rows;
  parseRouteRows(m, rows);
  for (auto& r : rows) {
    if (r.Type != RTN_UNICAST || r.Table != RT_TABLE_MAIN) continue;
    out.push_back(Route{std::move(r.Dst), std::move(r.Gw), r.Index});
  }
}

// Starts a link request inside `buf`, which must stay alive until the request is sent. libmnl
// zeroes the headers it adds, so fields not set here are 0. An index of 0 names no link, and the
// caller then identifies it by an attribute, as LinkByName does.
nlmsghdr* linkMessage(char* buf, uint16_t type, int index) {
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
  nlh->nlmsg_type = type;
  auto* ifm = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
  ifm->ifi_family = AF_UNSPEC;
  ifm->ifi_index = index;
  return nlh;
}

// An address of a link as the kernel reports it.
struct RawAddr {
  int family = 0;
  int prefixLen = 0;
  IPAddr ip;
  IPAddr peer;  // IFA_ADDRESS, which a delete must repeat for IPv4
};

// Reads an address attribute, giving an invalid IPAddr when it is absent or when its length does
// not fit the family: 4 bytes for AF_INET, 16 for AF_INET6. Callers use that invalid value to mean
// "none".
IPAddr ipFrom(const nlattr* a, int family) {
  if (a == nullptr) return {};
  const auto* p = static_cast<const uint8_t*>(mnl_attr_get_payload(a));
  const size_t len = mnl_attr_get_payload_len(a);
  if (family == AF_INET && len == 4) return IPAddr::V4(p[0], p[1], p[2], p[3]);
  if (family == AF_INET6 && len == 16) {
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), p, 16);
    return IPAddr::V6(b);
  }
  return {};
}

// Asks for the addresses of all links and both families, and keeps those of `index` while reading
// the replies. The caller must hold the lock that guards `s`.
Result<std::vector<RawAddr>> listAddrs(NetlinkLinks::Socket& s, int index) {
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
  nlh->nlmsg_type = RTM_GETADDR;
  nlh->nlmsg_flags = NLM_F_DUMP;
  auto* ifa = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifaddrmsg)));
  ifa->ifa_family = AF_UNSPEC;
  std::vector<RawAddr> out;
  auto r = roundTrip(s, nlh, "list addresses", [&](const nlmsghdr* m) {
    if (m->nlmsg_type != RTM_NEWADDR) return;
    const auto* am = static_cast<const ifaddrmsg*>(mnl_nlmsg_get_payload(m));
    if (static_cast<int>(am->ifa_index) != index) return;
    const nlattr* tb[IFA_MAX + 1] = {};
    mnl_attr_parse(
        m, sizeof(ifaddrmsg),
        [](const nlattr* a, void* data) -> int {
          const int t = mnl_attr_get_type(a);
          if (t >= 0 && t <= IFA_MAX) static_cast<const nlattr**>(data)[t] = a;
          return MNL_CB_OK;
        },
        tb);
    RawAddr ra;
    ra.family = am->ifa_family;
    ra.prefixLen = am->ifa_prefixlen;
    ra.peer = ipFrom(tb[IFA_ADDRESS], ra.family);
    // On a point-to-point link IFA_LOCAL is the link's own address and IFA_ADDRESS the other
    // end's. Where IFA_LOCAL is missing, as is usual for IPv6, IFA_ADDRESS is the link's own.
    ra.ip = tb[IFA_LOCAL] != nullptr ? ipFrom(tb[IFA_LOCAL], ra.family) : ra.peer;
    if (ra.ip.IsValid()) out.push_back(std::move(ra));
  });
  if (!r) return Fail(r.error());
  return out;
}

// Starts an address request in `buf`; the caller appends the address attributes, which differ
// between IPv4 and IPv6.
nlmsghdr* addrMessage(char* buf, uint16_t type, int index, int family, int prefixLen) {
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
  nlh->nlmsg_type = type;
  auto* ifa = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifaddrmsg)));
  ifa->ifa_family = static_cast<uint8_t>(family);
  ifa->ifa_prefixlen = static_cast<uint8_t>(prefixLen);
  ifa->ifa_index = static_cast<uint32_t>(index);
  ifa->ifa_scope = RT_SCOPE_UNIVERSE;
  return nlh;
}

// The route changes of the main table in one message.
void parseRouteEvents(const nlmsghdr* m, std::vector<RouteEvent>& out) {
  std::vector<RouteRow> rows;
  parseRouteRows(m, rows);
  for (auto& r : rows) {
    if (r.Table != RT_TABLE_MAIN) continue;
    // NLM_F_REPLACE is looked at for new routes alone, because the same bit has another meaning in
    // a delete request. A message with several next hops gives one event per hop, all with the
    // same flags.
    out.push_back(RouteEvent{m->nlmsg_type == RTM_DELROUTE,
                             m->nlmsg_type == RTM_NEWROUTE && (m->nlmsg_flags & NLM_F_REPLACE) != 0, std::move(r)});
  }
}

// The link deletion in one message.
void parseLinkEvents(const nlmsghdr* m, std::vector<LinkEvent>& out) {
  // The link group also carries RTM_NEWLINK for links that appear or change; those give no event.
  if (m->nlmsg_type != RTM_DELLINK || m->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) return;
  const auto* ifi = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(m));
  out.push_back(LinkEvent{ifi->ifi_index, false});
}

}  // namespace

// A subscription socket and its subscribers. The socket is made in the
// caller's namespace, joins its groups at the first subscription and is
// read through the process's poller on a strand of its own; each message
// read becomes events, fanned out to the subscribers of now on their own
// executors.
template <typename Event>
struct NotifyWatch {
  using Sub = Subscriber<Event>;
  using Parse = void (*)(const nlmsghdr*, std::vector<Event>&);

  mnl_socket* nl = nullptr;
  std::string_view kind;  // "route", "link": for errors
  std::vector<unsigned> groups;
  Parse parse = nullptr;
  std::optional<Event> lost;  // what dropped announcements are reported as; none: not reported
  Strand strand;
  PollWatch watch;
  // Guards `watch` and `subs`. `read` releases it before it takes a subscriber's own lock.
  std::mutex mu;
  std::vector<std::weak_ptr<Sub>> subs;
  uint64_t overflows = 0;

  ~NotifyWatch() {
    strand.Close();
    watch.Cancel();
    // The descriptor is closed last, after the strand and the watch that use it are shut down,
    // since the process may reuse its number at once.
    if (nl != nullptr) mnl_socket_close(nl);
  }

  // Opens the socket of `w` in the caller's namespace.
  static Result<void> Open(NotifyWatch& w, std::string_view kind, std::vector<unsigned> groups, Parse parse,
                           std::optional<Event> lost) {
    // On failure the socket, if it was opened, stays in `w.nl` for the destructor to close.
    w.kind = kind;
    w.groups = std::move(groups);
    w.parse = parse;
    w.lost = std::move(lost);
    // Non-blocking, because `read` runs on shared threads and drains the socket until nothing is
    // waiting.
    w.nl = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (w.nl == nullptr) return Fail(Error::FromErrno(errno, "open netlink socket"));
    if (mnl_socket_bind(w.nl, 0, MNL_SOCKET_AUTOPID) < 0) return Fail(Error::FromErrno(errno, "bind netlink socket"));
    return {};
  }

  // Adds a subscriber, joining the groups and watching the socket first;
  // the caller owns the subscription, the reader holds it weakly.
  template <typename W>
  static Result<std::unique_ptr<Subscription>> Subscribe(const std::shared_ptr<W>& self, Executor& ex,
                                                         std::function<void(const Event&)> fn) {
    auto sub = std::make_shared<Sub>();
    sub->ex = &ex;
    sub->fn = std::move(fn);
    NotifyWatch& w = *self;
    std::lock_guard l(w.mu);
    // Done for the first subscriber. If a join or the watch fails, `watch` stays inactive and the
    // next Subscribe goes through all the steps again; the subscriber that failed is not kept.
    if (!w.watch.Active()) {
      const int fd = mnl_socket_get_fd(w.nl);
      for (unsigned group : w.groups) {
        if (setsockopt(fd, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &group, sizeof(group)) < 0) {
          return Fail(Error::FromErrno(errno, fmt::format("join {} notifications", w.kind)));
        }
      }
      // The callback holds the object weakly. A strong pointer would form a cycle, since the
      // object owns the watch that owns the callback, and the destructor would not run.
      auto pw = Poller::Shared().Watch(fd, w.strand, [wp = std::weak_ptr<W>(self)](uint32_t) {
        if (auto sp = wp.lock()) sp->read();
      });
      if (!pw) return Fail(pw.error());
      w.watch = std::move(*pw);
    }
    // A notification may already be in `read` by now. It waits for `mu` before looking at `subs`,
    // so it finds this subscriber too.
    w.subs.push_back(sub);
    return OwnedBy(std::move(sub));
  }

  // On the strand: every message waiting, to the subscribers of now.
  void read() {
    std::vector<char> buf(kBufSize);
    std::vector<Event> events;
    for (;;) {
      const ssize_t n = recv(mnl_socket_get_fd(nl), buf.data(), buf.size(), MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR) continue;
        // ENOBUFS: the kernel dropped notifications we were too slow for.
        if (errno == ENOBUFS) {
          overflows++;
          if (lost) events.push_back(*lost);
          // The socket is still usable after an overflow, and messages queued on it can be read,
          // so draining goes on. The lost marker takes its place among the events in the order in
          // which the gap was noticed.
          continue;
        }
        break;
      }
      if (n == 0) break;
      size_t left = static_cast<size_t>(n);
      for (auto* m = reinterpret_cast<const nlmsghdr*>(buf.data()); mnl_nlmsg_ok(m, static_cast<int>(left));
           m = mnl_nlmsg_next(m, reinterpret_cast<int*>(&left))) {
        parse(m, events);
      }
    }
    std::vector<std::shared_ptr<Sub>> live;
    {
      // Subscribe may still be storing the watch that called us.
      std::lock_guard l(mu);
      // Comes before the check for events, so that a wake-up whose messages gave none rearms the
      // watch as well.
      watch.Rearm();
      if (events.empty()) return;
      // Closed or dropped subscriptions leave expired pointers behind, and this is where they are
      // removed. The strong pointers in `live` then keep the others alive once `mu` is released.
      std::erase_if(subs, [](const std::weak_ptr<Sub>& w) { return w.expired(); });
      for (auto& w : subs) {
        if (auto sp = w.lock()) live.push_back(std::move(sp));
      }
    }
    // One immutable copy of the batch serves all subscribers, and the last task to finish frees
    // it.
    auto shared = std::make_shared<const std::vector<Event>>(std::move(events));
    for (auto& sub : live) {
      // Under the subscriber's lock: once Close returns, its executor is
      // not posted to any more.
      std::lock_guard l(sub->mu);
      if (!sub->fn) continue;
      // The task owns the subscriber, so it can run after the subscription is gone. `fn` is
      // checked again because Close may come between the post and the run. Holding `sub->mu` over
      // the whole batch keeps two batches for one subscriber from overlapping on an executor with
      // several threads.
      sub->ex->Post([sub, shared] {
        std::lock_guard l(sub->mu);
        if (!sub->fn) return;
        for (const auto& e : *shared) sub->fn(e);
      });
    }
  }
};

// The route and link subscription sockets.
struct NetlinkRoutesWatch final : NotifyWatch<RouteEvent> {};
// Structs of their own rather than aliases, because the header forward-declares both names.
struct NetlinkLinksWatch final : NotifyWatch<LinkEvent> {};

NetlinkLinks::NetlinkLinks(std::unique_ptr<Socket> s, std::shared_ptr<NetlinkLinksWatch> w)
    : sock_(std::move(s)), watch_(std::move(w)) {}
// Defined here because Socket is incomplete in the header, and destroying a unique_ptr needs the
// complete type.
NetlinkLinks::~NetlinkLinks() = default;

Result<std::unique_ptr<NetlinkLinks>> NetlinkLinks::New() {
  auto s = std::make_unique<Socket>();
  // Left blocking, unlike the subscription socket: `roundTrip` waits in its receive for the
  // kernel's answer.
  s->nl = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC);
  if (s->nl == nullptr) return Fail(Error::FromErrno(errno, "open netlink socket"));
  if (mnl_socket_bind(s->nl, 0, MNL_SOCKET_AUTOPID) < 0) return Fail(Error::FromErrno(errno, "bind netlink socket"));
  s->portid = mnl_socket_get_portid(s->nl);
  auto w = std::make_shared<NetlinkLinksWatch>();
  // The last argument is what subscribers get after an overflow: index 0 with Lost set.
  if (auto r = NotifyWatch<LinkEvent>::Open(*w, "link", {RTNLGRP_LINK}, parseLinkEvents, LinkEvent{0, true}); !r) {
    return Fail(r.error());
  }
  // The constructor is private, which rules out make_unique.
  return std::unique_ptr<NetlinkLinks>(new NetlinkLinks(std::move(s), std::move(w)));
}

Result<std::unique_ptr<Subscription>> NetlinkLinks::WatchDeletions(Executor& ex,
                                                                  std::function<void(const LinkEvent&)> onEvent) {
  // Takes no `mu_`: the watch has its own lock, so subscribing does not wait for a request in
  // progress.
  return NotifyWatch<LinkEvent>::Subscribe(watch_, ex, std::move(onEvent));
}

Result<Link> NetlinkLinks::LinkByName(std::string_view name) {
  // IFNAMSIZ counts the terminating zero. With its value of 16, a name of 15 characters is looked
  // up and one of 16 is reported as not found without asking the kernel.
  if (name.empty() || name.size() >= IFNAMSIZ) return Fail(notFound(name));
  std::lock_guard l(mu_);
  char buf[MNL_SOCKET_BUFFER_SIZE];
  nlmsghdr* nlh = linkMessage(buf, RTM_GETLINK, 0);
  // The copy supplies the terminating zero, which a string_view does not promise.
  mnl_attr_put_strz(nlh, IFLA_IFNAME, std::string(name).c_str());
  Link link;
  bool found = false;
  // The `|| found` keeps an earlier match when a later message is not a link.
  auto r = roundTrip(*sock_, nlh, "get link", [&](const nlmsghdr* m) { found = parseLink(m, link) || found; });
  if (!r) {
    if (Is(r.error(), std::errc::no_such_device)) {
      return Fail(notFound(name));
    }
    return Fail(r.error());
  }
  if (!found) return Fail(notFound(name));
  return link;
}

// RTM_NEWLINK without NLM_F_CREATE changes an existing link. Whether the value suits the device is
// left to the kernel, whose errno comes back as the error.
Result<void> NetlinkLinks::SetMTU(int index, int mtu) {
  std::lock_guard l(mu_);
  char buf[MNL_SOCKET_BUFFER_SIZE];
  nlmsghdr* nlh = linkMessage(buf, RTM_NEWLINK, index);
  mnl_attr_put_u32(nlh, IFLA_MTU, static_cast<uint32_t>(mtu));
  return roundTrip(*sock_, nlh, "set MTU");
}

Result<void> NetlinkLinks::setFlags(int index, bool up) {
  std::lock_guard l(mu_);
  char buf[MNL_SOCKET_BUFFER_SIZE];
  nlmsghdr* nlh = linkMessage(buf, RTM_NEWLINK, index);
  auto* ifm = static_cast<ifinfomsg*>(mnl_nlmsg_get_payload(nlh));
  // `ifi_change` is the mask of flags to alter. With IFF_UP alone in it, the link's other flags
  // keep their values although `ifi_flags` holds 0 for them.
  ifm->ifi_change = IFF_UP;
  ifm->ifi_flags = up ? IFF_UP : 0;
  return roundTrip(*sock_, nlh, up ? "set link up" : "set link down");
}

Result<void> NetlinkLinks::SetUp(int index) {
  return setFlags(index, true);
}
Result<void> NetlinkLinks::SetDown(int index) {
  return setFlags(index, false);
}

Result<void> NetlinkLinks::DeleteLink(int index) {
  std::lock_guard l(mu_);
  char buf[MNL_SOCKET_BUFFER_SIZE];
  // A link that is gone comes back as the kernel's errno; ErrLinkNotFound is produced by the two
  // lookups.
  return roundTrip(*sock_, linkMessage(buf, RTM_DELLINK, index), "delete link");
}

Result<std::vector<Prefix>> NetlinkLinks::Addresses(int index) {
  std::lock_guard l(mu_);
  auto raw = listAddrs(*sock_, index);
  if (!raw) return Fail(raw.error());
  std::vector<Prefix> out;
  // Pairs the link's own address with the prefix length, even where a peer address was reported.
  for (const auto& a : *raw) out.emplace_back(a.ip, a.prefixLen);
  return out;
}

Result<void> NetlinkLinks::ReplaceAddresses(int index, const Prefix& addr) {
  if (!addr.IsValid()) return Fail("invalid address prefix");
  std::lock_guard l(mu_);
  // The list is read in full before the first delete, because one socket serves both and a dump
  // has to end before the next request. Each step is a request of its own, so an error returns
  // with the earlier deletions already done.
  auto raw = listAddrs(*sock_, index);
  if (!raw) return Fail(raw.error());
  char buf[MNL_SOCKET_BUFFER_SIZE];
  for (const auto& a : *raw) {
    nlmsghdr* nlh = addrMessage(buf, RTM_DELADDR, index, a.family, a.prefixLen);
    if (a.family == AF_INET) {
      mnl_attr_put(nlh, IFA_LOCAL, a.ip.size(), a.ip.data());
      if (a.peer.IsValid()) mnl_attr_put(nlh, IFA_ADDRESS, a.peer.size(), a.peer.data());
    } else {
      mnl_attr_put(nlh, IFA_ADDRESS, a.ip.size(), a.ip.data());
    }
    // Gone meanwhile (the kernel drops an IPv4 link's secondaries with
    // their primary) is what we wanted.
    if (auto r = roundTrip(*sock_, nlh, "delete address"); !r && !Is(r.error(), std::errc::address_not_available)) {
      return r;
    }
  }
  const IPAddr ip = addr.Addr().Unmap();
  nlmsghdr* nlh = addrMessage(buf, RTM_NEWADDR, index, ip.Is4() ? AF_INET : AF_INET6, addr.Bits());
  nlh->nlmsg_flags |= NLM_F_CREATE | NLM_F_REPLACE;
  if (ip.Is4()) mnl_attr_put(nlh, IFA_LOCAL, ip.size(), ip.data());
  // IPv4 gets the same address as IFA_LOCAL and IFA_ADDRESS, meaning no separate peer; IPv6 needs
  // IFA_ADDRESS alone.
  mnl_attr_put(nlh, IFA_ADDRESS, ip.size(), ip.data());
  return roundTrip(*sock_, nlh, "add address");
}

Result<Link> NetlinkLinks::LinkByIndex(int index) {
  // Kernel indexes start at 1, and 0 in the request would mean that no index was given.
  if (index <= 0) return Fail(notFound(fmt::format("index {}", index)));
  std::lock_guard l(mu_);
  char buf[MNL_SOCKET_BUFFER_SIZE];
  Link link;
  bool found = false;
  auto r = roundTrip(*sock_, linkMessage(buf, RTM_GETLINK, index), "get link",
                     [&](const nlmsghdr* m) { found = parseLink(m, link) || found; });
  if (!r) {
    if (Is(r.error(), std::errc::no_such_device)) return Fail(notFound(fmt::format("index {}", index)));
    return Fail(r.error());
  }
  if (!found) return Fail(notFound(fmt::format("index {}", index)));
  return link;
}

Result<std::vector<Route>> NetlinkLinks::Routes() {
  std::lock_guard l(mu_);
  char buf[MNL_SOCKET_BUFFER_SIZE];
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
  nlh->nlmsg_type = RTM_GETROUTE;
  nlh->nlmsg_flags = NLM_F_DUMP;
  auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
  // AF_UNSPEC asks for both families in one dump. The kernel may send other tables and types too,
  // which `parseRoutes` drops.
  rtm->rtm_family = AF_UNSPEC;
  std::vector<Route> out;
  auto r = roundTrip(*sock_, nlh, "list routes", [&](const nlmsghdr* m) { parseRoutes(m, out); });
  if (!r) return Fail(r.error());
  return out;
}

}  // namespace vl::netlink

// ---- routes ----

namespace vl::netlink {
namespace {

// Fills a route request for `r` in the main table.
nlmsghdr* routeMessage(char* buf, uint16_t type, const RouteRow& r) {
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
  nlh->nlmsg_type = type;
  auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
  const IPAddr dst = r.Dst.Addr().Unmap();
  const int bits = r.Dst.Addr().Is4In6() && r.Dst.Bits() >= 96 ? r.Dst.Bits() - 96 : r.Dst.Bits();
  rtm->rtm_family = dst.Is4() ? AF_INET : AF_INET6;
  rtm->rtm_dst_len = static_cast<uint8_t>(bits);
  rtm->rtm_table = RT_TABLE_MAIN;
  if (type == RTM_NEWROUTE) {
    rtm->rtm_protocol = RTPROT_BOOT;
    rtm->rtm_type = RTN_UNICAST;
    // A route through a gateway gets universe scope, and one without is directly reachable on its
    // link. The Type, Scope, Protocol and Table of `r` are not used.
    rtm->rtm_scope = r.Gw.IsValid() ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK;
  } else {
    // For a delete this scope matches any, and the type and protocol left at 0 do not narrow the
    // match either.
    rtm->rtm_scope = RT_SCOPE_NOWHERE;
  }
  const IPAddr masked = Prefix(dst, bits).Masked().Addr();
  mnl_attr_put(nlh, RTA_DST, masked.size(), masked.data());
  if (r.Gw.IsValid()) {
    const IPAddr gw = r.Gw.Unmap();
    mnl_attr_put(nlh, RTA_GATEWAY, gw.size(), gw.data());
  }
  if (r.Index > 0) mnl_attr_put_u32(nlh, RTA_OIF, static_cast<uint32_t>(r.Index));
  // An add states its metric even when it is 0. A delete leaves 0 out, so that the metric plays no
  // part in the match.
  if (type == RTM_NEWROUTE || r.Metric != 0) mnl_attr_put_u32(nlh, RTA_PRIORITY, r.Metric);
  return nlh;
}

}  // namespace

NetlinkRoutes::NetlinkRoutes(std::unique_ptr<NetlinkLinks::Socket> s, std::shared_ptr<NetlinkRoutesWatch> w)
    : sock_(std::move(s)), watch_(std::move(w)) {}
NetlinkRoutes::~NetlinkRoutes() = default;

Result<std::unique_ptr<NetlinkRoutes>> NetlinkRoutes::New() {
  auto s = std::make_unique<NetlinkLinks::Socket>();
  s->nl = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC);
  if (s->nl == nullptr) return Fail(Error::FromErrno(errno, "open netlink socket"));
  if (mnl_socket_bind(s->nl, 0, MNL_SOCKET_AUTOPID) < 0) return Fail(Error::FromErrno(errno, "bind netlink socket"));
  s->portid = mnl_socket_get_portid(s->nl);
  // The subscription socket is made here, in the caller's namespace, and
  // joins the route groups at the first Watch.
  auto w = std::make_shared<NetlinkRoutesWatch>();
  // With nullopt here, an overflow produces no event for route subscribers.
  if (auto r = NotifyWatch<RouteEvent>::Open(*w, "route", {RTNLGRP_IPV4_ROUTE, RTNLGRP_IPV6_ROUTE}, parseRouteEvents,
                                             std::nullopt);
      !r) {
    return Fail(r.error());
  }
  return std::unique_ptr<NetlinkRoutes>(new NetlinkRoutes(std::move(s), std::move(w)));
}

uint64_t NetlinkRoutes::Requests() const {
  std::lock_guard l(mu_);
  return requests_;
}

Result<void> NetlinkRoutes::AddRoute(const RouteRow& r) {
  if (!r.Dst.IsValid()) return Fail("add route: invalid destination");
  std::lock_guard l(mu_);
  // Counted before sending, so requests the kernel refuses are included, while an invalid
  // destination returns earlier and is not.
  ++requests_;
  char buf[MNL_SOCKET_BUFFER_SIZE];
  nlmsghdr* nlh = routeMessage(buf, RTM_NEWROUTE, r);
  // NLM_F_EXCL turns an already existing route into an error and leaves that route as it was.
  nlh->nlmsg_flags |= NLM_F_CREATE | NLM_F_EXCL;
  return roundTrip(*sock_, nlh, "add route");
}

Result<void> NetlinkRoutes::DeleteRoute(const RouteRow& r) {
  if (!r.Dst.IsValid()) return Fail("delete route: invalid destination");
  std::lock_guard l(mu_);
  ++requests_;
  char buf[MNL_SOCKET_BUFFER_SIZE];
  return roundTrip(*sock_, routeMessage(buf, RTM_DELROUTE, r), "delete route");
}

Result<std::vector<RouteRow>> NetlinkRoutes::ListRoutes() {
  std::lock_guard l(mu_);
  ++requests_;
  char buf[MNL_SOCKET_BUFFER_SIZE];
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
  nlh->nlmsg_type = RTM_GETROUTE;
  nlh->nlmsg_flags = NLM_F_DUMP;
  auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
  rtm->rtm_family = AF_UNSPEC;
  std::vector<RouteRow> rows;
  auto r = roundTrip(*sock_, nlh, "list routes", [&](const nlmsghdr* m) {
    if (m->nlmsg_type == RTM_NEWROUTE) parseRouteRows(m, rows);
  });
  if (!r) return Fail(r.error());
  // Rows of all types remain, such as blackhole routes, whereas NetlinkLinks::Routes keeps unicast
  // ones alone.
  std::erase_if(rows, [](const RouteRow& row) { return row.Table != RT_TABLE_MAIN; });
  return rows;
}

Result<BestRoute> NetlinkRoutes::Lookup(const IPAddr& dst) {
  const IPAddr a = dst.Unmap();
  if (!a.IsValid()) return Fail("route lookup: invalid address");
  std::lock_guard l(mu_);
  ++requests_;
  char buf[MNL_SOCKET_BUFFER_SIZE];
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
  // Without NLM_F_DUMP this asks the kernel to route one address, given with its full length of 32
  // or 128 bits.
  nlh->nlmsg_type = RTM_GETROUTE;
  auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
  rtm->rtm_family = a.Is4() ? AF_INET : AF_INET6;
  rtm->rtm_dst_len = static_cast<uint8_t>(a.BitLen());
  mnl_attr_put(nlh, RTA_DST, a.size(), a.data());
  if (!a.Zone().empty()) {
    unsigned idx = 0;
    bool numeric = true;
    for (char c : a.Zone()) {
      // The limit is tested before the multiplication, so `idx` reaches at most 1000000009 and
      // fits in 32 bits. Zone "12" goes 0, 1, 12 and selects link 12; a zone such as "eth0" is not
      // numeric, and the lookup runs without a link.
      if (c < '0' || c > '9' || idx > 100000000u) {
        numeric = false;
        break;
      }
      idx = idx * 10 + static_cast<unsigned>(c - '0');
    }
    if (numeric && idx > 0) mnl_attr_put_u32(nlh, RTA_OIF, idx);
  }
  std::vector<RouteRow> rows;
  auto r = roundTrip(*sock_, nlh, "route lookup", [&](const nlmsghdr* m) { parseRouteRows(m, rows); });
  if (!r) return Fail(r.error());
  if (rows.empty()) return Fail("route lookup: the kernel gave no route");
  // RTN_LOCAL is the answer for an address of this host and comes from another table, which is why
  // rows are not filtered by table here. Other types, such as unreachable, are reported as
  // ENETUNREACH.
  if (rows[0].Type != RTN_UNICAST && rows[0].Type != RTN_LOCAL) {
    return Fail(Error::FromErrno(ENETUNREACH, "route lookup"));
  }
  return BestRoute{rows[0].Index, rows[0].Gw, rows[0].PrefSrc};
}

Result<std::unique_ptr<RouteEvents>> NetlinkRoutes::Watch(Executor& ex, std::function<void(const RouteEvent&)> onEvent) {
  // Like WatchDeletions, this relies on the watch's own lock, and it does not add to `requests_`.
  return NotifyWatch<RouteEvent>::Subscribe(watch_, ex, std::move(onEvent));
}

}  // namespace vl::netlink
