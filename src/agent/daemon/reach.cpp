// The route choice and port operations: the networks published to this
// device with their selection, turning them on and off through the running
// engine's route manager, and the port-forwarding rules in force.
#include <grpcpp/server_context.h>

#include <algorithm>
#include <future>

#include "agent/daemon/calls.h"
#include "agent/daemon/server.h"
#include "agent/routing/routing.h"
#include "platform/grpcstatus/grpcstatus.h"

namespace vl::daemon {

namespace {

// One entry per route group. Network and domains are taken from the group's first route, which
// stands for the whole group.
struct SelectRoute {
  netmap::NetID NetID;
  std::string haID;
  Prefix Network;
  netmap::List Domains;
  bool Selected = false;
};

// The groups of `routes` as entries: shorter prefixes first, then the
// address as text, the network id and the group key.
std::vector<SelectRoute> reachRoutes(const netmap::HAMap& routes, routing::selector::RouteSelector& sel) {
  std::vector<SelectRoute> out;
  for (const auto& [id, list] : routes) {
    // front() below needs at least one route, so an empty group is left out.
    if (list.empty()) continue;
    SelectRoute s;
    s.NetID = id.NetID();
    s.haID = id.String();
    s.Network = list.front()->Network;
    s.Domains = list.front()->Domains;
    // Selection is looked up by network id, so groups that share an id show the same state.
    s.Selected = sel.IsSelected(s.NetID);
    out.push_back(std::move(s));
  }
  std::sort(out.begin(), out.end(), [](const SelectRoute& a, const SelectRoute& b) {
    if (a.Network.Bits() != b.Network.Bits()) return a.Network.Bits() < b.Network.Bits();
    if (a.Network.Addr() != b.Network.Addr()) return a.Network.Addr().String() < b.Network.Addr().String();
    if (a.NetID != b.NetID) return a.NetID < b.NetID;
    return a.haID < b.haID;
  });
  return out;
}

std::string joined(const google::protobuf::RepeatedPtrField<std::string>& ids) {
  std::string out;
  for (const auto& id : ids) out += (out.empty() ? "" : ", ") + id;
  return out;
}

// A single port 80 becomes 80 to 80, and a range with the values 8000 and 8010 becomes 8000 to
// 8010. Without IsRange only the first value counts; with no values both ends stay unset.
pb::PortRange rangeOf(const filterrules::Port& p) {
  pb::PortRange r;
  if (p.Values.empty()) return r;
  r.set_first_port(p.Values[0]);
  r.set_last_port(p.IsRange && p.Values.size() > 1 ? p.Values[1] : p.Values[0]);
  return r;
}

}  // namespace

// Fails when there is no client, no engine or no manager. The shared pointer keeps the manager
// alive for the caller even if the engine lets go of it meanwhile.
Result<std::shared_ptr<routing::Manager>> Server::routeManager() {
  auto client = loadClient();
  auto engine = client ? client->GetEngine() : nullptr;
  if (!engine) return Fail("not connected");
  auto routes = engine->GetRouteManager();
  if (!routes) return Fail("no route manager");
  return routes;
}

Result<pb::ListReachResponse> Server::DoListReach() {
  auto m = routeManager();
  if (!m) return Fail(m.error());
  auto sel = (*m)->GetRouteSelector();
  if (!sel) return Fail("no route manager");
  const auto entries = reachRoutes((*m)->GetClientRoutes(), *sel);
  const auto resolved = d_.statusRecorder->GetResolvedDomainsStates();
  pb::ListReachResponse resp;
  for (const auto& e : entries) {
    pb::ReachNetwork* n = resp.add_published_networks();
    n->set_id(e.NetID);
    // A network without a valid prefix is still listed, with this fixed text in place of one.
    n->set_prefix(e.Network.IsValid() ? e.Network.String() : "invalid Prefix");
    n->set_in_use(e.Selected);
    for (auto& d : e.Domains.ToSafeStringList()) n->add_domains(std::move(d));
    for (const auto& [name, info] : resolved) {
      bool ours = false;
      // A resolved name belongs to an entry when the domain it was resolved under is one of the
      // entry's domains. Entries sharing that domain each get the name.
      for (const auto& d : e.Domains) ours = ours || d == info.ParentDomain;
      if (!ours) continue;
      // The map entry is created only after a match, so other names leave no empty lists behind.
      pb::AddressList& list = (*n->mutable_resolved_addresses())[name.SafeString()];
      for (const auto& p : info.Prefixes) list.add_addresses(p.Addr().String());
    }
  }
  return resp;
}

// Calls done once on either path: at once on the caller's thread when there is no engine,
// otherwise from the engine's completion.
void Server::EditReach(const pb::EditReachRequest& req, bool add, std::function<void(Result<void>)> done) {
  auto client = loadClient();
  auto engine = client ? client->GetEngine() : nullptr;
  if (!engine) return done(Fail("not connected"));
  netmap::SelectionChange change;
  change.Select = add;
  change.All = req.all_networks();
  change.Append = req.keep_current();
  change.NetIDs.assign(req.target_ids().begin(), req.target_ids().end());
  // Built now and moved into the callback, because the request may be gone when the engine
  // completes.
  netmap::EventMeta meta{{"networks", joined(req.target_ids())},
                         {"append", req.keep_current() ? "true" : "false"},
                         {"all", req.all_networks() ? "true" : "false"}};
  engine->SelectRoutes(std::move(change), [recorder = d_.statusRecorder, add, meta = std::move(meta),
                                           done = std::move(done)](Result<void> r) {
    // The event is published only for a change that worked, and before done is told; done gets the
    // result in both cases.
    if (r) {
      recorder->PublishEvent(peerstatus::EventLevel::Info, peerstatus::EventArea::System,
                             add ? "Networks turned on" : "Networks turned off", "", meta);
    }
    done(std::move(r));
  });
}

Result<void> Server::DoEditReach(const pb::EditReachRequest& req, bool add) {
  // Turns the asynchronous edit into a blocking one. The promise lives on this stack, which holds
  // because get() waits for the callback. It must not be called on the thread that completes the
  // change, which would then wait for itself.
  std::promise<Result<void>> outcome;
  auto got = outcome.get_future();
  EditReach(req, add, [&outcome](Result<void> r) { outcome.set_value(std::move(r)); });
  return got.get();
}

Result<pb::ListPortsResponse> Server::DoListPorts() {
  std::lock_guard lk(mutex_);
  pb::ListPortsResponse resp;
  for (const auto& rule : d_.statusRecorder->ForwardingRules()) {
    pb::PortForward* f = resp.add_forwards();
    f->set_ip_protocol(rule.Protocol);
    *f->mutable_listen_port() = rangeOf(rule.DestinationPort);
    *f->mutable_target_port() = rangeOf(rule.TranslatedPort);
    const std::string addr = rule.TranslatedAddress.String();
    f->set_target_address(addr);
    // Shows the address itself when no peer is known under it.
    f->set_target_device_name(d_.statusRecorder->PeerByIP(addr).value_or(addr));
  }
  return resp;
}

grpc::ServerUnaryReactor* Server::ListReach(grpc::CallbackServerContext* sc, const pb::ListReachRequest*, pb::ListReachResponse* resp) {
  return AnswerNow(sc, DoListReach(), resp);
}

// The change completes on the engine's map order: the call holds no thread.
grpc::ServerUnaryReactor* Server::AddReach(grpc::CallbackServerContext* sc, const pb::EditReachRequest* req, pb::EditReachResponse*) {
  // The callback and the returned reactor are the same object. Without an engine it is answered
  // before this method returns; the request is read only inside EditReach, not by the later
  // completion.
  auto* call = new PendingCall(*sc);
  EditReach(*req, true, [call](Result<void> r) { call->Answer(r); });
  return call;
}

grpc::ServerUnaryReactor* Server::RemoveReach(grpc::CallbackServerContext* sc, const pb::EditReachRequest* req, pb::EditReachResponse*) {
  auto* call = new PendingCall(*sc);
  // Takes the same path as AddReach; only the false flag makes it turn the networks off.
  EditReach(*req, false, [call](Result<void> r) { call->Answer(r); });
  return call;
}

grpc::ServerUnaryReactor* Server::ListPorts(grpc::CallbackServerContext* sc, const pb::ListPortsRequest*, pb::ListPortsResponse* resp) {
  return AnswerNow(sc, DoListPorts(), resp);
}

}  // namespace vl::daemon
