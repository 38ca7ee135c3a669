/*
 * Answers DNS queries for a domain route by asking the routing peer, and turns the addresses in
 * its replies into routes and allowed IPs. ServeDNS forwards a query; the exchange's callback
 * passes the reply to deliver, which runs learn before writing it, so the client gets an address
 * only after its route was attempted. The lock mu_ guards the peer key, the registration and the
 * prefixes learned for each domain, and slower work runs outside it on copies. Changes to peers
 * and prefixes go through calls_.Serial. AddRoute has to come before answers can be learned, and
 * AddAllowedIPs has to name a peer before queries are forwarded.
 */
#include <fmt/format.h>

#include <algorithm>

#include "agent/routing/dnsroute/detail.h"
#include "agent/routing/dnsroute/dnsroute.h"

namespace vl::routing::dnsroute {

namespace msg = dns::msg;

namespace {

// Each of the exchange's tries, UDP then TCP.
constexpr Duration kPeerExchangeTimeout = std::chrono::seconds(15);

// The routing peer's forwarder: UDP with a fall-back to TCP.
class PeerExchange final : public dns::upstream::ExchangeClient {
 public:
  // Neither callback captures this object, only done and the result, so the exchange does not
  // depend on the client staying alive.
  void Exchange(const Context& ctx, const msg::Message& query, const std::string& server, Duration timeout,
                dns::upstream::ExchangeDone done) override {
    dns::upstream::ClientSettings s;
    s.Net = "udp";
    s.Timeout = timeout;
    // The exchange completes on the poller's loop, where nothing may block;
    // learning the answer installs routes: on the worker pool.
    dns::upstream::ExchangePool::Shared().ExchangeWithFallback(
        ctx, s, query, server, [done = std::move(done)](dns::upstream::ExchangeResult r) mutable {
          WorkerPool::Shared().Post([done = std::move(done), r = std::move(r)]() mutable { done(std::move(r)); });
        });
  }
};

// Turns "example.com." into "example.com"; the size check keeps the root name "." from becoming
// empty.
std::string withoutFinalDot(std::string s) {
  if (s.size() > 1 && s.back() == '.') s.pop_back();
  return s;
}

// The prefixes of the A and AAAA answers, in record order; duplicates stay.
std::vector<Prefix> answerPrefixes(const msg::Message& reply, const std::string& domain, const logging::Entry& log) {
  std::vector<Prefix> out;
  for (const auto& rr : reply.Answer) {
    if (rr.Type == msg::TypeA) {
      // The length is checked before four bytes are read by index. A record of another length is
      // skipped alone, and the rest of the answer still counts.
      if (rr.Data.size() != 4) {
        log.Trace("skipping a A record of domain={}: address {} is unreadable", domain, fmt::join(rr.Data, " "));
        continue;
      }
      out.push_back(SingleAddressPrefix(IPAddr::V4({rr.Data[0], rr.Data[1], rr.Data[2], rr.Data[3]})));
    } else if (rr.Type == msg::TypeAAAA) {
      // Exactly 16 bytes are required, or the copy below would run past the end of the array or
      // leave part of the address zero.
      if (rr.Data.size() != 16) {
        log.Trace("skipping a AAAA record of domain={}: address {} is unreadable", domain, fmt::join(rr.Data, " "));
        continue;
      }
      std::array<uint8_t, 16> b{};
      std::copy(rr.Data.begin(), rr.Data.end(), b.begin());
      out.push_back(SingleAddressPrefix(IPAddr::V6(b)));
    }
  }
  return out;
}

void writeOrLog(const std::shared_ptr<dns::chain::ResponseWriter>& w, const msg::Message& reply,
                const logging::Entry& log, std::string_view what) {
  if (auto r = w->WriteMsg(reply); !r) log.Error("could not send DNS {}: {}", what, r.error());
}

}  // namespace

Prefix SingleAddressPrefix(const IPAddr& addr) {
  IPAddr a = addr.Unmap();
  if (a.Is4()) return Prefix(a, 32);
  return Prefix(a.WithZone(""), 128);
}

// AddRoute and ServeDNS call shared_from_this, so the object has to be owned by a shared_ptr from
// the start. Without an exchange client in deps, queries go out through PeerExchange.
std::shared_ptr<DnsInterceptor> DnsInterceptor::New(netmap::Route route, InterceptorDeps deps) {
  if (!deps.exchange) deps.exchange = std::make_shared<PeerExchange>();
  return std::shared_ptr<DnsInterceptor>(new DnsInterceptor(std::move(route), std::move(deps)));
}

// The strong DNS pointer is taken out of deps_ and only a weak one stays. AddRoute hands that
// server a shared pointer to this object, and a strong pointer back could keep both alive for
// good. As dns_ is initialised from deps_, it must be declared after it.
DnsInterceptor::DnsInterceptor(netmap::Route route, InterceptorDeps deps)
    : route_(std::move(route)), deps_(std::move(deps)), dns_(std::exchange(deps_.dns, nullptr)) {}

Result<void> DnsInterceptor::AddRoute(const Context& ctx) {
  {
    // The context and the flag are set before the handler is registered, because a query may
    // arrive as soon as registration is done.
    std::unique_lock lock(mu_);
    ctx_ = ctx;
    registered_ = true;
  }
  if (auto dns = dns_.lock()) dns->RegisterHandler(route_.Domains.ToPunycodeList(), shared_from_this(), kInterceptorPriority);
  return {};
}

// The key is stored and the learned prefixes are copied under one lock. Prefixes learned before a
// peer was chosen get their allowed IPs here; later ones get them in learn, which reads the stored
// key.
Result<void> DnsInterceptor::AddAllowedIPs(const std::string& peerKey) {
  return calls_.Serial(
      [this, peerKey]() -> Result<void> {
        std::map<std::string, std::vector<Prefix>> learned;
        {
          std::unique_lock lock(mu_);
          peerKey_ = peerKey;
          learned = byDomain_;
        }
        return detail::AllowAll(*deps_.allowed, learned, peerKey);
      },
      fmt::format("domain route [{}]", String()));
}

Result<void> DnsInterceptor::RemoveAllowedIPs() {
  return calls_.Serial(
      [this]() -> Result<void> {
        std::map<std::string, std::vector<Prefix>> learned;
        {
          std::unique_lock lock(mu_);
          // Takes the key and clears it in one step. With no key there is nothing to withdraw, so
          // a second call succeeds without doing anything. From here on ServeDNS answers with a
          // server failure until a new peer is set.
          if (std::exchange(peerKey_, {}).empty()) return {};
          learned = byDomain_;
        }
        return detail::DisallowAll(*deps_.allowed, learned);
      },
      fmt::format("domain route [{}]", String()));
}

Result<void> DnsInterceptor::RemoveRoute() {
  // Answers stop being learned at once, also one queued behind the calls
  // below.
  {
    std::unique_lock lock(mu_);
    registered_ = false;
  }
  auto r = calls_.Serial(
      [this]() -> Result<void> {
        std::map<std::string, std::vector<Prefix>> learned;
        bool withPeer = false;
        {
          std::unique_lock lock(mu_);
          // Emptying the map leaves a repeated call with no prefixes to drop. The peer key is only
          // read: withPeer is true under the same condition on which learn adds allowed IPs.
          learned = std::exchange(byDomain_, {});
          withPeer = !peerKey_.empty();
        }
        // Errors are collected rather than returned at once, so the recorder's entries are deleted
        // even if some prefixes could not be dropped.
        std::vector<Error> errs;
        detail::DropAll(*deps_.routes, *deps_.allowed, learned, withPeer, errs);
        if (deps_.recorder != nullptr) {
          for (const auto& d : route_.Domains.Items()) deps_.recorder->DeleteResolvedDomainsStates(d);
        }
        if (auto err = FormatErrorOrNil(errs)) return Fail(*err);
        return {};
      },
      fmt::format("domain route [{}]", String()));
  // The handler is deregistered whatever the result above. Queries that arrive before this point
  // may still be forwarded, but their answers are not learned because registered_ is already
  // false.
  if (auto dns = dns_.lock()) dns->DeregisterHandler(route_.Domains.ToPunycodeList(), kInterceptorPriority);
  return r;
}

std::map<std::string, std::vector<Prefix>> DnsInterceptor::Learned() const {
  std::shared_lock lock(mu_);
  return byDomain_;
}

void DnsInterceptor::ServeDNS(const std::shared_ptr<dns::chain::ResponseWriter>& w, const msg::Message& query) {
  const logging::Entry log = logging::WithField("req", dns::upstream::GenerateRequestID());
  if (query.Question.empty()) return;
  const auto& q = query.Question.front();
  log.Trace("DNS query for {} (type {}, class {})", q.Name, msg::TypeName(q.Type), q.Class);

  // Only A and AAAA records carry addresses to route, so a query of another type, such as MX, is
  // left to the next handler.
  if (q.Type != msg::TypeA && q.Type != msg::TypeAAAA) {
    log.Trace("passing domain={} to the next handler, reason={}", q.Name, "not an A or AAAA query");
    writeOrLog(w, dns::chain::PassOnReply(query), log, "pass-on reply");
    return;
  }
  // Captures by reference, so it may be used only during this call. The exchange callback can run
  // later and builds its own failure reply from copies.
  auto failQuery = [&](const std::string& reason) {
    log.Warn("forwarded query for domain={} failed: {}", q.Name, reason);
    writeOrLog(w, msg::ReplyWithRcode(query, msg::RcodeServerFailure), log, "failure reply");
  };

  std::string peerKey;
  Context ctx = Context::Background();
  {
    // Copying under the lock keeps it free during the address lookup and the exchange. A change of
    // peer after this point does not affect this query.
    std::shared_lock lock(mu_);
    peerKey = peerKey_;
    ctx = ctx_;
  }
  if (peerKey.empty()) return failQuery("no routing peer selected");
  std::optional<IPAddr> peerAddr = deps_.peerAddress ? deps_.peerAddress(peerKey) : std::nullopt;
  if (!peerAddr || !peerAddr->IsValid()) return failQuery("routing peer has no allowed IP, key " + peerKey);

  // fetch_add returns the count before the addition. With a limit of 2, the third query sees 2,
  // takes its addition back and fails. Adding before checking keeps two simultaneous queries from
  // both taking the last place.
  if (inFlight_->fetch_add(1, std::memory_order_acq_rel) >= deps_.maxInFlight) {
    inFlight_->fetch_sub(1, std::memory_order_acq_rel);
    return failQuery("too many queries waiting for the routing peer");
  }
  // Frees the query's place when the exchange is over, however it ends.
  std::shared_ptr<void> slot(nullptr, [n = inFlight_](void*) { n->fetch_sub(1, std::memory_order_acq_rel); });

  // The header bit is changed on a copy, since failure replies and the reply's ID are taken from
  // the client's own query.
  msg::Message forward = query;
  if (forward.Extra.empty()) forward.Hdr.AuthenticatedData = true;
  const std::string server = AddrPort(*peerAddr, deps_.peerPort).String();
  auto self = shared_from_this();
  // All captures are by value, because the callback may run after ServeDNS has returned. self
  // keeps the interceptor alive, and slot gives its place back once the last copy of the callback
  // is destroyed, even if it was never called.
  deps_.exchange->Exchange(
      ctx, forward, server, kPeerExchangeTimeout,
      [self, w, query, log, server, peerKey, name = q.Name, slot](dns::upstream::ExchangeResult r) {
        if (r.err || !r.reply) {
          log.Error("DNS exchange with {} ({}) for domain={} failed: {}", server, peerKey, name,
                    r.err ? r.err->Message() : "no reply");
          writeOrLog(w, msg::ReplyWithRcode(query, msg::RcodeServerFailure), log, "reply");
          return;
        }
        msg::Message reply = std::move(*r.reply);
        if (logging::Enabled(logging::Level::Trace)) {
          std::vector<std::string> answers;
          for (const auto& rr : reply.Answer) answers.push_back(msg::Describe(rr));
          log.Trace("reply from {} ({}) for domain={} answers=[{}]", server, peerKey, name, fmt::join(answers, " "));
        }
        // The client matches a reply to its query by the ID, so its own ID is put back whatever ID
        // the exchange used.
        reply.Hdr.Id = query.Hdr.Id;
        self->deliver(w, reply, log);
      });
}

// Learning comes before writing, so the client does not start connecting ahead of the route. A
// failure to learn is only logged, and the reply is still sent.
void DnsInterceptor::deliver(const std::shared_ptr<dns::chain::ResponseWriter>& w, const msg::Message& reply,
                             const logging::Entry& log) {
  if (!reply.Answer.empty() && !reply.Question.empty()) {
    // Lower case and the fully qualified form make differently written queries for one name share
    // a single entry in byDomain_.
    const std::string domain = msg::ToLower(msg::Fqdn(reply.Question.front().Name));
    std::string pattern = domain;
    // The pattern is the one the handler chain matched, if the writer knows it, and otherwise the
    // queried domain itself.
    if (auto* chained = dynamic_cast<dns::chain::ResponseWriterChain*>(w.get())) {
      if (!chained->GetOrigPattern().empty()) pattern = chained->GetOrigPattern();
    }
    auto prefixes = answerPrefixes(reply, domain, log);
    if (!prefixes.empty()) {
      if (auto r = learn(domain, pattern, prefixes, log); !r) {
        log.Error("could not refresh domain prefixes: {}", r.error());
      }
    }
  }
  if (auto r = w->WriteMsg(reply); !r) log.Error("could not send DNS reply: {}", Wrap("send DNS reply", r.error()));
}

// Compares the new answer with the stored one. With old {a, b} and new {b, c}, c is added and a is
// stale. Without KeepRoute a is dropped and {b, c} is stored; with KeepRoute a stays routed and
// {a, b, c} is stored.
Result<void> DnsInterceptor::learn(const std::string& domain, const std::string& pattern,
                                   const std::vector<Prefix>& prefixes, const logging::Entry& log) {
  return calls_.Serial(
      [this, domain, pattern, prefixes, log]() -> Result<void> {
        std::vector<Prefix> old;
        std::string peerKey;
        {
          std::shared_lock lock(mu_);
          // An answer that comes back after RemoveRoute would add routes
          // that nothing removes any more.
          if (!registered_) {
            log.Debug("answer for domain {} came after its route was removed, nothing learned",
                      detail::Display(domain));
            return {};
          }
          // The writers of byDomain_, here and in RemoveRoute, both run inside calls_.Serial, so
          // this copy is still current when the new list is stored below.
          if (auto it = byDomain_.find(domain); it != byDomain_.end()) old = it->second;
          peerKey = peerKey_;
        }
        auto in = [](const std::vector<Prefix>& v, const Prefix& p) {
          return std::find(v.begin(), v.end(), p) != v.end();
        };

        std::vector<Prefix> added, stale;
        for (const auto& p : prefixes) {
          if (!in(old, p)) added.push_back(p);
        }
        for (const auto& p : old) {
          if (!in(prefixes, p)) stale.push_back(p);
        }

        std::vector<Error> errs;
        // New prefixes are routed before stale ones are dropped. A prefix that cannot be routed
        // gets no allowed IP, and the loop goes on with the next one.
        for (const auto& p : added) {
          if (auto r = deps_.routes->Increment(p, {}); !r) {
            errs.push_back(Wrap(fmt::format("could not route {}", p.String()), r.error()));
            continue;
          }
          // Without a peer only the route is added; AddAllowedIPs supplies the allowed IP later
          // from the stored prefixes.
          if (!peerKey.empty()) {
            if (auto e = detail::Allow(*deps_.allowed, p, peerKey, domain)) errs.push_back(*e);
          }
        }
        if (!route_.KeepRoute) {
          for (const auto& p : stale) detail::Drop(*deps_.routes, *deps_.allowed, p, !peerKey.empty(), "stale", errs);
        }

        const bool removed = !route_.KeepRoute && !stale.empty();
        // An answer with the same prefixes as before changes nothing, so the map and the recorder
        // are left alone.
        if (!added.empty() || !stale.empty()) {
          std::vector<Prefix> stored = prefixes;
          if (route_.KeepRoute) {
            stored = old;
            stored.insert(stored.end(), added.begin(), added.end());
          }
          {
            std::unique_lock lock(mu_);
            byDomain_[domain] = stored;
          }
          if (deps_.recorder != nullptr) {
            deps_.recorder->UpdateResolvedDomainsStates(netmap::Domain::FromPunycode(withoutFinalDot(pattern)),
                                                        netmap::Domain::FromPunycode(domain), stored,
                                                        route_.GetResourceID());
          }
          if (!added.empty()) {
            log.Debug("answer for domain {} (pattern {}) added routes: {}", detail::Display(domain),
                      detail::Display(pattern), detail::ListText(added));
          }
          if (removed) {
            log.Debug("answer for domain {} (pattern {}) removed routes: {}", detail::Display(domain),
                      detail::Display(pattern), detail::ListText(stale));
          }
        }
        if (auto err = FormatErrorOrNil(errs)) return Fail(*err);
        return {};
      },
      fmt::format("domain route [{}]: could not refresh domain prefixes", String()));
}

}  // namespace vl::routing::dnsroute
