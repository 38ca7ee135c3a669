// One control update, applied under syncMsgMux_ in a fixed order (but for
// the host report, a call to the control server made without it):
//
//   rendezvous token ─▶ endpoints (TURN, STUN, combined list, relays, flow logs)
//     ─▶ device requirements (a host report when they changed)
//     ─▶ snapshot kept ─▶ updateNetworkMap:
//          approval revoked? ─▶ device settings (new range: restart) ─▶ stale? ─▶ on-demand flag
//          ─▶ DNS ─▶ routes ─▶ access rules ─▶ domain forwarder ─▶ port forwards ─▶ offline peers
//          ─▶ peers ─▶ exclusion list ─▶ serial ─▶ synced ─▶ event ─▶ DNS probe
#include <fmt/format.h>

#include <algorithm>

#include "agent/engine/core/core.h"
#include "agent/tunnel/device/device.h"
#include "api/snapshotconv/snapshotconv.h"
#include "control.pb.h"
#include "platform/core/text.h"
#include "platform/logging/logging.h"

namespace vl::engine::core {

namespace {

// Only a rendezvous token and nothing else.
bool isSignalTokenOnly(const pb::ServiceEndpoints& e) {
  // applySync uses this to keep a mere token refresh away from updateEndpoints, which reads a
  // missing relay endpoint as "no relays" and would empty the relay list.
  if (!e.has_rendezvous_auth()) return false;
  pb::ServiceEndpoints copy = e;
  copy.clear_rendezvous_auth();
  // With the token cleared, a serialized size of zero means that no other field is set.
  return copy.ByteSizeLong() == 0;
}

// Brings the requirements into a form that compares equal whatever their order. Paths {"/b", "/a"}
// become "/a|/b", and the resulting texts are sorted too. Only required_paths takes part.
std::vector<std::string> checkTexts(const google::protobuf::RepeatedPtrField<pb::DeviceRequirement>& checks) {
  std::vector<std::string> out;
  for (const auto& c : checks) {
    std::vector<std::string> paths(c.required_paths().begin(), c.required_paths().end());
    std::sort(paths.begin(), paths.end());
    out.push_back(fmt::format("{}", fmt::join(paths, "|")));
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// Applies the update, then stops an SSH server that updateSSH has set aside. The stop happens with
// no lock held, so a slow one does not block others waiting for syncMsgMux_, and it happens even
// when the update failed. Its own failure is logged and does not change the result.
Result<void> Engine::HandleSync(const pb::DeviceStateUpdate& update) {
  auto r = applySync(update);
  std::unique_ptr<shell::Server> retired;
  {
    std::lock_guard l(syncMsgMux_);
    // The move leaves the member empty, so the next update does not stop the same server twice.
    retired = std::move(retiredSSH_);
  }
  if (retired) {
    if (auto s = retired->Stop(); !s) logging::Warn("could not stop the SSH server: {}", s.error().Message());
  }
  return r;
}

// Works in two locked stretches with the host report between them. An error in endpoints or report
// ends the update before its snapshot is looked at.
Result<void> Engine::applySync(const pb::DeviceStateUpdate& update) {
  std::optional<std::vector<pb::DeviceRequirement>> report;
  {
    std::lock_guard l(syncMsgMux_);
    if (!ctx_ || ctx_->Err() || stopping_) return Fail(ErrCanceled);
    if (update.has_service_endpoints()) {
      const auto& e = update.service_endpoints();
      if (!e.rendezvous_auth().token().empty() && parts_.services) parts_.services->SetAuthToken(e.rendezvous_auth().token());
      if (!isSignalTokenOnly(e)) {
        if (auto r = updateEndpoints(e); !r) return r;
      }
    }
    report = updateChecksIfNew(update.device_requirements());
  }
  // The host report gathers the host's facts and is a call to the control
  // server: made without the lock. The updates come one at a time, so the
  // map below still follows it.
  if (report) {
    // parts_.services needs no null check here: updateChecksIfNew returns a value only when it is
    // set. An empty list is still a value and is reported.
    if (auto r = parts_.services->SyncMeta(*report); !r) {
      logging::Error("cannot send host info: {}", r.error().Message());
      return r;
    }
  }
  if (!update.has_snapshot()) return {};
  std::lock_guard l(syncMsgMux_);
  // Checked a second time because the engine may have been stopped while the lock was released for
  // the host report.
  if (!ctx_ || ctx_->Err() || stopping_) return Fail(ErrCanceled);
  if (persistNetworkMap_) {
    latestNetworkMap_ = std::make_unique<pb::NetworkSnapshot>(update.snapshot());
    logging::Debug("stored network map serial {}", update.snapshot().revision());
  }
  return updateNetworkMap(update.snapshot());
}

// Empty TURN or STUN lists mean "unchanged", but a missing relay endpoint means "none". The steps
// run in order and the first failure ends them, leaving the earlier ones applied.
Result<void> Engine::updateEndpoints(const pb::ServiceEndpoints& e) {
  if (!e.turn_servers().empty()) {
    logging::Debug("control plane sent new TURN servers");
    // Filled on the side and moved into turns_ only after each address has parsed, so one bad
    // entry leaves the former list whole. The STUN list below works the same way.
    std::vector<ice::URL> turns;
    for (const auto& t : e.turn_servers()) {
      auto u = ice::URL::Parse(t.endpoint().address());
      if (!u) return Fail(Wrap("apply TURN servers", u.error()));
      u->username = t.login_name();
      u->password = t.credential();
      turns.push_back(std::move(*u));
    }
    turns_ = std::move(turns);
  }
  if (!e.stun_servers().empty()) {
    logging::Debug("control plane sent new STUN servers");
    std::vector<ice::URL> stuns;
    for (const auto& s : e.stun_servers()) {
      auto u = ice::URL::Parse(s.address());
      if (!u) return Fail(Wrap("apply STUN servers", u.error()));
      stuns.push_back(std::move(*u));
    }
    stuns_ = std::move(stuns);
  }
  // A new list is built each time, STUN first and TURN after it, rather than changing the
  // published one, so a reader still holding the earlier pointer keeps a steady list. Two STUN and
  // one TURN server give three entries with TURN last.
  auto combined = std::make_shared<std::vector<ice::URL>>(stuns_);
  combined->insert(combined->end(), turns_.begin(), turns_.end());
  // Must come before the store, which moves the pointer away and leaves combined null.
  if (parts_.stunTurnChanged) parts_.stunTurnChanged(*combined);
  stunTurn_.store(std::move(combined));

  if (Services* svc = parts_.services) {
    if (!e.has_relay_endpoint()) {
      svc->SetRelayServers({});
    } else {
      const auto& relay = e.relay_endpoint();
      // The token goes in before the servers, so that relays are contacted with the credentials
      // that came with them. If it is refused, the relay list stays as it was.
      if (auto r = svc->UpdateRelayToken(relay.auth_payload(), relay.auth_signature()); !r) {
        return Fail(Wrap("refresh relay token", r.error()));
      }
      svc->SetRelayServers({relay.urls().begin(), relay.urls().end()});
      svc->ServeRelays();
    }
  }
  if (e.has_flow_log_endpoint()) {
    const auto& f = e.flow_log_endpoint();
    // Tested before flowManager_, so settings without an interval fail the update even where no
    // flow logs are kept.
    if (!f.has_report_interval()) return Fail(Wrap("apply flow log settings", Error("flow settings carry no interval")));
    if (flowManager_) {
      if (auto r = flowManager_->Update(f); !r) return Fail(Wrap("apply flow log settings", r.error()));
    }
  }
  return {};
}

// Returns the list to report when the requirements changed, and nullopt when they did not or when
// there are no services to report to. The new list is stored in both cases of change. Needs
// syncMsgMux_, as it reads and writes checks_.
std::optional<std::vector<pb::DeviceRequirement>> Engine::updateChecksIfNew(
    const google::protobuf::RepeatedPtrField<pb::DeviceRequirement>& checks) {
  google::protobuf::RepeatedPtrField<pb::DeviceRequirement> current(checks_.begin(), checks_.end());
  if (checkTexts(current) == checkTexts(checks)) return std::nullopt;
  checks_.assign(checks.begin(), checks.end());
  if (!parts_.services) return std::nullopt;
  // Returned as a copy, because the caller uses it after giving up the lock.
  return checks_;
}

// Returns true when a restart is needed and the caller must leave the rest of the map alone, false
// when it may go on. A stale map never asks for a restart from here.
Result<bool> Engine::updateConfig(const pb::DeviceConfig& dc, bool stale) {
  if (!wgInterface_) return Fail("tunnel interface not set up");
  auto next = tunnel::device::ParseWGAddress(dc.tunnel_address());
  if (!next) return Fail(Wrap(fmt::format("read tunnel address {}", Quote(dc.tunnel_address())), next.error()));
  auto current = tunnel::device::ParseWGAddress(config_.WgAddr);
  // A current address that cannot be parsed counts as changed, and as being in another network, so
  // a map that is not stale then leads to a restart.
  if (!current || *current != *next) {
    if (current && current->Network == next->Network) {
      logging::Debug("changing tunnel address {} to {}", current->String(), dc.tunnel_address());
      if (auto r = wgInterface_->UpdateAddr(dc.tunnel_address()); !r) {
        if (!Is(r.error(), tunnel::device::ErrAddrNeedsNewDevice)) return Fail(r.error());
        // The user-space stack takes a new address only when made again.
        if (stale) {
          logging::Info("tunnel address {} of a stale network map ignored", dc.tunnel_address());
        } else {
          logging::Info("tunnel address changed {} to {}, the tunnel is made again", current->String(),
                        dc.tunnel_address());
          RequestRestart("the tunnel address changed");
          return true;
        }
      } else {
        // Written only after the interface took the address. The SSH server and the local peer
        // state further down read config_.WgAddr, so this has to precede them.
        config_.WgAddr = dc.tunnel_address();
        publishTunnel();
        logging::Info("tunnel address changed {} to {}", current->String(), dc.tunnel_address());
      }
    } else if (!stale) {
      const std::string old = current ? current->String() : config_.WgAddr;
      logging::Info("tunnel address changed {} to {}, in another network range", old, next->String());
      // The event goes out only when RequestRestart returns true, yet the caller is told to stop
      // either way.
      if (RequestRestart("the network range changed")) {
        recorder_->PublishEvent(peerstatus::EventLevel::Info, peerstatus::EventArea::Network,
                                "Network range changed, reconnecting", "",
                                {{"previous_range", current ? current->Network.String() : std::string()},
                                 {"new_range", next->Network.String()},
                                 {"new_address", next->String()}});
      }
      return true;
    } else {
      logging::Info("tunnel address {} of a stale network map is in another network than {}, ignored",
                    dc.tunnel_address(), current ? current->String() : config_.WgAddr);
    }
  }
  // Comes after the address change, since a server started here listens on config_.WgAddr. Without
  // SSH settings in the map the server stays as it is.
  if (dc.has_ssh_console()) updateSSH(dc);
  // Read, changed and written back, so that the fields not set here keep their values.
  auto local = recorder_->GetLocalPeerState();
  local.IP = config_.WgAddr;
  local.PubKey = config_.PublicKey;
  local.KernelInterface = false;
  local.FQDN = dc.dns_name();
  recorder_->UpdateLocalPeerState(std::move(local));
  return false;
}

// Failures up to the port forwards are logged and the work goes on, except for those of
// updateConfig; a failure in the peer list ends the call with the serial not advanced. The caller
// holds syncMsgMux_.
Result<void> Engine::updateNetworkMap(const pb::NetworkSnapshot& snapshot) {
  const uint64_t serial = snapshot.revision();
  // Only a lower serial is stale. With 7 applied, 6 is stale, but 7 is applied again, which allows
  // a retry of a map that failed partway.
  const bool stale = networkSerial_ > serial;
  // When the map has no device settings this is the protobuf default message, so awaiting_approval
  // and the other flags read below are false.
  const auto& dc = snapshot.device_config();
  if (dc.awaiting_approval()) {
    RequestRestart("the approval of this device was revoked");
    return {};
  }
  if (snapshot.has_device_config()) {
    auto r = updateConfig(dc, stale);
    if (!r) return Fail(r.error());
    // The restart has been asked for, so neither the rest of the map nor its serial is taken over
    // by this run.
    if (*r) return {};
  }
  if (stale) {
    logging::Debug("skipping stale network map serial {}", serial);
    return {};
  }
  if (connMgr_) {
    if (auto r = connMgr_->UpdatedRemoteFeatureFlag(dc.on_demand_enabled()); !r) {
      logging::Error("cannot apply on-demand connection flag: {}", r.error().Message());
    }
  }
  if (localIPs_) {
    if (auto r = localIPs_(); !r) logging::Error("cannot refresh local addresses: {}", r.error().Message());
  }
  // Read after updateConfig, so the DNS config is built for the network that is in use once an
  // address change has gone through.
  const TunnelView view = GetWgAddr();
  if (auto dns = dns_.Server()) {
    auto cfg = snapshotconv::ToDNSConfig(snapshot.dns_settings(), view.Network);
    if (auto r = dns->UpdateDNSServer(serial, cfg); !r) logging::Error("cannot apply DNS config: {}", r.error().Message());
  }
  const auto routes = snapshotconv::ToRoutes(snapshot.network_routes());
  if (routeManager_) {
    auto classified = routeManager_->ClassifyRoutes(routes);
    if (connMgr_) {
      // The on-demand manager gets only the client routes, and gets them before the route manager
      // acts on the same classification.
      connMgr_->UpdateRouteHAMap(classified.client);
      logging::Debug("on-demand connections now track {} HA groups", classified.client.size());
    }
    if (auto r = routeManager_->UpdateRoutes(serial, classified, dc.router_resolves_dns()); !r) {
      logging::Error("cannot apply routes: {}", r.error().Message());
    }
  }
  // Runs before the peer changes below, so the new access rules have been handed over by the time
  // a new peer's connection is added.
  if (acl_) acl_->ApplyFiltering(snapshot, dc.router_resolves_dns());
  forwarder_.Update(*ctx_, dc.router_resolves_dns(), mapconv::ToRouteDomains(config_.PublicKey, routes),
                    firewall_.get());
  auto forwards = forwards_.Update(firewall_, *recorder_, snapshot.port_forwards());
  if (forwards.err) logging::Error("cannot apply port forward rules: {}", forwards.err->Message());

  logging::Debug("network map lists {} remote peers", snapshot.reachable_devices_size());
  updateOfflinePeers(snapshot.offline_devices());
  if (parts_.peers) {
    if (snapshot.no_other_devices()) {
      // Counted before the removal. Going from three peers to none warns with "3"; the next empty
      // map finds zero and stays silent.
      const size_t before = parts_.peers->Keys().size();
      if (before > 0) {
        recorder_->PublishEvent(
            peerstatus::EventLevel::Warning, peerstatus::EventArea::Network,
            "Device list cleared by the service",
            "This device can no longer see any other device. Check that it is still in a group covered by an access "
            "rule.",
            {{"serial", std::to_string(serial)}, {"previous_device", std::to_string(before)}});
      }
      auto r = removeAllPeers();
      // An empty list withdraws the SSH keys of every peer admitted so far.
      updateSSHKeys({});
      recorder_->FinishPeerListModifications();
      if (!r) return r;
    } else {
      // The order matters: the departed go first, then changed peers are remade, then unknown ones
      // are added. With A, B and C held and B (new release), C and D listed, A is removed, B is
      // remade, C is kept and D is added. The first error skips all later steps.
      auto r = removePeers(snapshot.reachable_devices());
      if (r) r = modifyPeers(snapshot.reachable_devices());
      for (const auto& d : snapshot.reachable_devices()) {
        if (!r) break;
        r = addNewPeer(d);
      }
      if (!r) return r;
      recorder_->FinishPeerListModifications();
      updateSSHKeys(snapshot.reachable_devices());
      for (const auto& d : snapshot.reachable_devices()) {
        const std::string& key = d.ssh_console().ssh_key();
        // The key is stored byte for byte; a device without one gets an empty vector, which
        // replaces whatever was sent earlier.
        if (auto s = recorder_->UpdatePeerSSHHostKey(d.tunnel_key(), std::vector<uint8_t>(key.begin(), key.end())); !s) {
          logging::Warn("could not store the SSH host key of {}: {}", d.tunnel_key(), s.error().Message());
        }
      }
    }
  }
  // Left until the peers are in place, as the list is worked out from the forward rules and
  // devices of this same map.
  if (connMgr_) connMgr_->SetExcludeList(fwsetup::ExcludedLazyPeers(forwards.value, snapshot.reachable_devices()));
  // Advanced only when the peer list went through. After an early return the old serial stands, so
  // the same map is not taken for stale when it comes again.
  networkSerial_ = serial;
  recorder_->MarkPeersSynced();
  recorder_->PublishEvent(peerstatus::EventLevel::Info, peerstatus::EventArea::System,
                          "New network map applied", "",
                          {{"serial", std::to_string(serial)},
                           {"devices", std::to_string(snapshot.reachable_devices_size())},
                           {"routes", std::to_string(snapshot.network_routes_size())}});
  // Last, because the servers may be reachable only over the routes and peers set up above.
  if (auto dns = dns_.Server()) dns->ProbeAvailability();
  return {};
}

// The server runs only if inbound traffic is not blocked, the local config allows it and the
// control plane enables it; the local settings are tested first and cannot be overruled. A failed
// start is logged and does not fail the network map.
void Engine::updateSSH(const pb::DeviceConfig& dc) {
  bool on = false;
  if (config_.BlockInbound) {
    logging::Info("SSH server off: inbound traffic is blocked");
  } else if (!config_.ServerSSHAllowed) {
    logging::Info("SSH server off by config");
  } else if (dc.ssh_console().enabled()) {
    on = true;
  }
  if (!on) {
    // Only set aside, because syncMsgMux_ is held here; HandleSync stops it after the lock is
    // released.
    if (sshServer_) retiredSSH_ = std::move(sshServer_);
    // The admitted keys belonged to the server that is going away. A later server starts with an
    // empty record and is filled again by updateSSHKeys.
    sshPeers_.clear();
    return;
  }
  if (sshServer_) return;
  if (auto why = shell::ServerUnsupportedReason()) {
    logging::Warn("{}", *why);
    return;
  }
  if (!parts_.newSSHServer) return;
  auto ip = IPAddr::Parse(config_.WgAddr.substr(0, config_.WgAddr.find('/')));
  if (!ip) {
    logging::Error("SSH server not started: tunnel address {}: {}", config_.WgAddr, ip.error().Message());
    return;
  }
  auto server = parts_.newSSHServer(config_.SSHKey, AddrPort(*ip, shell::kDefaultSSHPort).String());
  if (!server) {
    logging::Error("could not create the SSH server: {}", server.error().Message());
    return;
  }
  if (auto r = (*server)->Start(); !r) {
    logging::Error("could not start the SSH server: {}", r.error().Message());
    return;
  }
  // Kept only once started, so a set sshServer_ means a server whose Start succeeded. After a
  // failure it stays null and the next SSH settings try again.
  sshServer_ = std::move(*server);
}

// Brings the server's keys in line with the list: each listed key is added, then peers admitted
// earlier but absent now lose theirs. With A and B admitted and B and C listed, B and C are added
// and A is removed.
void Engine::updateSSHKeys(const google::protobuf::RepeatedPtrField<pb::RemoteDevice>& listed) {
  if (!sshServer_) return;
  std::set<std::string> now;
  for (const auto& d : listed) {
    const std::string& key = d.ssh_console().ssh_key();
    if (key.empty()) continue;
    if (auto r = sshServer_->AddAuthorizedKey(d.tunnel_key(), key); !r) {
      logging::Warn("could not admit the SSH key of {}: {}", d.tunnel_key(), r.error().Message());
      // A refused peer stays out of the new set, so a key admitted for it earlier is withdrawn
      // below as well.
      continue;
    }
    now.insert(d.tunnel_key());
  }
  for (const auto& peer : sshPeers_)
    if (!now.contains(peer)) sshServer_->RemoveAuthorizedKey(peer);
  sshPeers_ = std::move(now);
}

}  // namespace vl::engine::core
