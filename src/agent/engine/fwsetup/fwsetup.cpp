/*
 * Sets up the packet filter of an engine run and keeps its rules for LAN blocking, rosenpass and
 * port forwards. CreateFirewall obtains the filter from a factory, hands it to the route manager
 * and then adds the optional rules. ForwardRules makes its manager at the first non-empty list and
 * shares it with the status recorder until Close. Failures of single rules are logged and the rest
 * carries on.
 */
#include "agent/engine/fwsetup/fwsetup.h"

#include <fmt/format.h>

#include "api/snapshotconv/snapshotconv.h"
#include "agent/traversal/ifdiscovery/ifdiscovery.h"
#include "control.pb.h"
#include "platform/logging/logging.h"

namespace vl::engine::fwsetup {

// Only a failed listing fails the call. An interface whose addresses could not be read keeps that
// error in its own entry.
Result<std::vector<HostInterface>> HostInterfaces() {
  auto ifs = traversal::ifdiscovery::HostInterfaces();
  if (!ifs) return Fail(ifs.error());
  std::vector<HostInterface> out;
  out.reserve(ifs->size());
  for (auto& i : *ifs) out.push_back({i.name, std::move(i.addrs)});
  return out;
}

// Collects the IPv4 networks the host is attached to. The value and the error can both be set: one
// unreadable interface or address adds to the error while the others still count, so callers
// should use the value even when an error is present.
InterfacePrefixes GetInterfacePrefixes(const InterfaceLister& lister) {
  auto ifs = lister();
  if (!ifs) return {{}, Wrap("list host interfaces", ifs.error())};
  InterfacePrefixes out;
  std::vector<Error> errs;
  for (const auto& i : *ifs) {
    if (!i.addrs) {
      errs.push_back(Wrap(fmt::format("list addresses of {}", i.name), i.addrs.error()));
      continue;
    }
    for (const auto& a : *i.addrs) {
      if (!a.IsValid()) {
        errs.emplace_back(fmt::format("address {} is not an IP network", a.String()));
        continue;
      }
      const IPAddr ip = a.Addr().Unmap();
      const int bits = a.Addr().Is4In6() ? a.Bits() - 96 : a.Bits();
      if (!ip.Is4() || bits < 0) continue;
      if (ip.IsLoopback() || ip.IsMulticast() || ip.IsLinkLocalUnicast() || ip.IsLinkLocalMulticast()) continue;
      out.value.push_back(Prefix(ip, bits).Masked());
    }
  }
  out.err = FormatErrorOrNil(errs);
  return out;
}

// Adds one drop rule per local IPv4 network for routed traffic. With BlockInbound set it adds
// none. Nothing is returned: errors are gathered into a single warning, and a failed range does
// not stop the next.
void BlockLanAccess(pktfilter::rules::Manager& filter, const FirewallSettings& settings,
                    const InterfaceLister& lister) {
  if (settings.BlockInbound) return;
  std::vector<Error> errs;
  auto nets = GetInterfacePrefixes(lister);
  if (nets.err) errs.push_back(Wrap("list local addresses", *nets.err));
  std::vector<std::string> texts;
  for (const auto& n : nets.value) texts.push_back(n.String());
  logging::Info("denying routed LAN access to [{}]", fmt::join(texts, " "));
  const std::vector<Prefix> anySource{Prefix(IPAddr::V4(0, 0, 0, 0), 0)};
  for (const auto& n : nets.value) {
    filterrules::Network dst;
    dst.Prefix = n;
    auto r = filter.AddRouteFiltering("", anySource, dst, std::string(filterrules::ProtocolALL), std::nullopt,
                                      std::nullopt, filterrules::Action::Drop);
    if (!r) errs.push_back(Wrap(fmt::format("block LAN range {}", n.String()), r.error()));
  }
  if (auto e = FormatErrorOrNil(errs)) logging::Warn("some LAN deny rules failed: {}", e->Message());
}

namespace {

// Only a failed hand-over to the route manager is returned, and then no rules are added. LAN and
// rosenpass failures are just logged.
std::optional<Error> initFirewall(pktfilter::rules::Manager& filter, const FirewallSettings& settings,
                                  mapconv::RouteManager& routes, const InterfaceLister& lister) {
  if (auto r = routes.SetFirewall(&filter); !r) return Wrap("hand firewall to route manager", r.error());
  if (settings.BlockLANAccess) BlockLanAccess(filter, settings, lister);
  if (settings.rosenpassPort && settings.RosenpassEnabled) {
    auto port = filterrules::NewPort({*settings.rosenpassPort});
    // A port that cannot be built is folded into the same result, so one check below reports both
    // kinds of failure.
    Result<std::vector<pktfilter::rules::RulePtr>> r =
        port ? filter.AddPeerFiltering("", IPAddr::V4(0, 0, 0, 0), std::string(filterrules::ProtocolUDP), std::nullopt,
                                       *port, filterrules::Action::Accept, "")
             : Result<std::vector<pktfilter::rules::RulePtr>>(Fail(port.error()));
    if (!r) {
      logging::Error("cannot open packet filter for rosenpass: {}", r.error().Message());
    } else {
      logging::Info("packet filter opened rosenpass port {}", *settings.rosenpassPort);
    }
  }
  return std::nullopt;
}

}  // namespace

// An empty result without an error means the engine runs unfiltered: the filter is disabled, there
// is no factory, or making it failed in an ordinary way.
CreatedFirewall CreateFirewall(const FirewallSettings& settings, const FirewallFactory& factory,
                               mapconv::RouteManager& routes, const InterfaceLister& lister,
                               cleanupstate::Manager* store) {
  if (settings.DisableFirewall) {
    logging::Info("packet filter disabled by config");
    return {};
  }
  if (!factory) {
    logging::Info("no packet filter is made here: traffic to and from this device is not filtered");
    return {};
  }
  MadeFilter made = factory();
  CreatedFirewall out{made.filter, std::nullopt, {}};
  // This one failure goes back to the caller, along with any filter that was made; no rules are
  // put on it and updateLocalIPs stays empty.
  if (made.err && Is(*made.err, ErrNoKernelFilter)) {
    out.err = Wrap("set up the packet filter", *made.err);
    return out;
  }
  if (made.err || !made.filter) {
    logging::Error("cannot set up packet filter: {}",
                   made.err ? made.err->Message() : std::string("no packet filter was made"));
    // Whatever came back alongside the error is not used: close it here so
    // the engine runs without a filter and nothing of it stays installed.
    if (made.filter) {
      if (auto r = made.filter->Close(store); !r) logging::Warn("close the packet filter: {}", r.error().Message());
    }
    return {};
  }
  out.updateLocalIPs = std::move(made.updateLocalIPs);
  // The filter is returned even if this fails, so the caller may receive both a filter and an
  // error.
  out.err = initFirewall(*made.filter, settings, routes, lister);
  return out;
}

// The manager as the recorder shows it.
class ForwardRules::Recorded final : public peerstatus::PortForwardRules {
 public:
  explicit Recorded(FilterPtr filter) : manager(std::move(filter)) {}
  std::vector<filterrules::ForwardRule> Rules() const override { return manager.Rules(); }
  pktfilter::portforward::Manager manager;
};

// Without a filter an existing manager is left alone; an empty list closes it. `filter` is used
// only when a manager is made, so a different one passed later has no effect until after Close.
ForwardRules::Applied ForwardRules::Update(const FilterPtr& filter, peerstatus::Status& recorder,
                                           const google::protobuf::RepeatedPtrField<pb::PortForward>& forwards) {
  if (!filter) {
    logging::Warn("packet filter disabled, skipping port forward rules");
    return {};
  }
  if (forwards.empty()) return {{}, Close(recorder)};
  if (!manager_) {
    manager_ = std::make_shared<Recorded>(filter);
    recorder.SetIngressGwMgr(manager_);
  }
  // Entries that fail to convert do not hold back the others. The returned rules are the converted
  // ones, whether or not the manager accepted them.
  auto converted = snapshotconv::ToForwardRules(forwards);
  logging::Info("applying {} port forward rules", converted.value.size());
  if (auto r = manager_->manager.Update(converted.value); !r) {
    logging::Error("cannot apply port forward rules: {}", r.error().Message());
  }
  return {std::move(converted.value), std::move(converted.err)};
}

std::optional<Error> ForwardRules::Close(peerstatus::Status& recorder) {
  if (!manager_) return std::nullopt;
  // The outcome is kept while the manager is dropped and the recorder cleared, so both happen even
  // when closing fails. A second call finds no manager and answers none.
  auto r = manager_->manager.Close();
  manager_.reset();
  recorder.SetIngressGwMgr(nullptr);
  if (!r) return r.error();
  return std::nullopt;
}

std::set<std::string> ExcludedLazyPeers(const std::vector<filterrules::ForwardRule>& rules,
                                        const google::protobuf::RepeatedPtrField<pb::RemoteDevice>& devices) {
  std::set<std::string> out;
  for (const auto& rule : rules) {
    for (const auto& d : devices) {
      for (const auto& text : d.allowed_prefixes()) {
        auto p = Prefix::Parse(text);
        if (!p || !p->Contains(rule.TranslatedAddress)) continue;
        if (out.insert(d.tunnel_key()).second) {
          logging::Info("keeping forwarder peer {} always connected", d.tunnel_key());
        }
        // Leaves only the prefix loop, so several devices covering the same address are all
        // included.
        break;
      }
    }
  }
  return out;
}

}  // namespace vl::engine::fwsetup
