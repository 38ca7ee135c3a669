// The flow manager: settings, the collector connection with its send loop
// and receipt task, and the delivery of unsent events at an organization
// switch.
#include <fmt/format.h>

#include "agent/flowlog/client.h"
#include "agent/flowlog/flowlog.h"
#include "flowlog.pb.h"
#include "platform/core/rand.h"
#include "platform/core/text.h"
#include "platform/logging/logging.h"

namespace vl::flowlog {

namespace {

std::string bytesOf(std::span<const uint8_t> b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// 4 bytes for IPv4, 16 for IPv6 (an IPv4-mapped one included), none for no
// address.
std::string addrBytes(const CompactIP& ip) {
  if (ip.Is4()) return bytesOf(ip.Bytes4());
  if (ip.Is6()) return bytesOf(ip.Bytes16());
  return {};
}

bool sameConnection(const FlowConfig& a, const FlowConfig& b) {
  return a.URL == b.URL && a.TokenPayload == b.TokenPayload && a.TokenSignature == b.TokenSignature;
}

}  // namespace

pb::FlowReport ToProtoEvent(const std::array<uint8_t, 32>& publicKey, const Event& e) {
  const EventFields& f = e.Fields;
  pb::FlowReport r;
  r.set_report_id(bytesOf(e.ID));
  const auto ns = e.Timestamp.time_since_epoch().count();
  r.mutable_timestamp()->set_seconds(ns / 1000000000);
  r.mutable_timestamp()->set_nanos(static_cast<int32_t>(ns % 1000000000));
  r.set_tunnel_key(bytesOf(publicKey));
  r.set_initiated_locally(false);
  pb::FlowDetails* d = r.mutable_details();
  d->set_session_id(bytesOf(f.FlowID));
  switch (f.Type) {
    case Type::Start:
      d->set_kind(pb::FLOW_KIND_OPENED);
      break;
    case Type::End:
      d->set_kind(pb::FLOW_KIND_CLOSED);
      break;
    case Type::Drop:
      d->set_kind(pb::FLOW_KIND_DENIED);
      break;
  }
  d->set_access_rule_id(std::string(f.RuleID.view()));
  switch (f.Direction) {
    case Direction::Ingress:
      d->set_flow_direction(pb::FLOW_DIRECTION_INBOUND);
      break;
    case Direction::Egress:
      d->set_flow_direction(pb::FLOW_DIRECTION_OUTBOUND);
      break;
  }
  d->set_ip_protocol(f.Protocol);
  d->set_from_ip(addrBytes(f.SourceIP));
  d->set_to_ip(addrBytes(f.DestIP));
  if (f.Protocol == kProtocolICMP) {
    d->mutable_icmp()->set_type(f.ICMPType);
    d->mutable_icmp()->set_code(f.ICMPCode);
  } else {
    d->mutable_ports()->set_from_port(f.SourcePort);
    d->mutable_ports()->set_to_port(f.DestPort);
  }
  d->set_packets_received(f.RxPackets);
  d->set_packets_sent(f.TxPackets);
  d->set_bytes_received(f.RxBytes);
  d->set_bytes_sent(f.TxBytes);
  d->set_from_resource_id(std::string(f.SourceResourceID.view()));
  d->set_to_resource_id(std::string(f.DestResourceID.view()));
  return r;
}

Manager::Manager(std::optional<Prefix> overlay, std::array<uint8_t, 32> publicKey,
                 std::shared_ptr<PeerRecorder> peers, Clock& clock)
    : publicKey_(publicKey), clock_(clock), logger_(std::make_shared<Logger>(std::move(peers), overlay, clock)) {}

Manager::~Manager() {
  Close();
}

int Manager::ClientsMade() const {
  std::lock_guard l(mu_);
  return clientsMade_;
}

Result<void> Manager::Update(const std::optional<FlowConfig>& settings) {
  if (!settings) {
    logging::Debug("flowlog: empty config update ignored");
    return {};
  }
  logging::Trace("flowlog: new config url={} interval={} enabled={}", settings->URL,
                 FormatDuration(settings->Interval), settings->Enabled);
  std::lock_guard op(opMu_);
  if (settings->Enabled && settings->Interval <= Duration::zero()) {
    // A ticker cannot run with such a period: keep what runs.
    return Fail(fmt::format("flow log interval must be positive, got {}", FormatDuration(settings->Interval)));
  }
  std::optional<FlowConfig> previous = cfg_;
  cfg_ = settings;
  if (previous && !previous->TokenPayload.empty() && cfg_->TokenPayload.empty()) {
    cfg_->TokenPayload = previous->TokenPayload;
    cfg_->TokenSignature = previous->TokenSignature;
  }
  logger_->UpdateConfig(cfg_->DNSCollection, cfg_->ExitNodeCollection);
  const bool turned = previous && previous->Enabled != cfg_->Enabled;
  if (cfg_->Enabled) {
    if (turned) logging::Info("flowlog: turned on, starting");
    return start(previous);
  }
  if (turned) logging::Info("flowlog: turned off, stopping");
  return stop();
}

Result<void> Manager::start(const std::optional<FlowConfig>& previous) {
  bool connected = false;
  {
    std::lock_guard l(mu_);
    connected = client_ != nullptr;
  }
  // Also reconnect when the last try to connect failed: the same settings
  // again must not leave flow logging on without a client.
  const bool keep = connected && previous && previous->Enabled && sameConnection(*previous, *cfg_);
  if (!keep) {
    if (auto r = connect(); !r) return Fail(Wrap("reset client", r.error()));
  }
  logger_->Enable();
  // No kernel connection tracker on this platform: nothing to start.
  return {};
}

Result<void> Manager::connect() {
  // The old tasks end before their client is closed, so neither uses a
  // closed client.
  stopStream();
  std::shared_ptr<GRPCClient> old;
  {
    std::lock_guard l(mu_);
    old = std::move(client_);
  }
  if (old) {
    if (auto r = old->Close(); !r) logging::Warn("flowlog: close old collector client: {}", r.error());
  }
  ClientTimings timings;
  timings.clock = &clock_;
  auto client = GRPCClient::New(cfg_->URL, cfg_->TokenPayload, cfg_->TokenSignature, cfg_->Interval, timings);
  if (!client) return Fail(Wrap("create client", client.error()));
  logging::Info("flowlog: sending events to {}", cfg_->URL);
  std::shared_ptr<GRPCClient> current = std::move(*client);
  {
    std::lock_guard l(mu_);
    client_ = current;
    ++clientsMade_;
  }
  const Duration interval = cfg_->Interval;
  ackTask_ = Thread("flow-ack", Context::Background(),
                    [this, current, interval](const Context& ctx) { ackLoop(ctx, current, interval); });
  sendTask_ =
      Thread("flow-send", Context::Background(), [this, interval](const Context& ctx) { sendLoop(ctx, interval); });
  return {};
}

void Manager::stopStream() {
  // The receipt task first: ending it cancels the stream, which also frees a
  // send that waits on the stream's flow control.
  ackTask_.Stop();
  sendTask_.Stop();
}

Result<void> Manager::stop() {
  stopStream();
  logger_->Close();
  std::shared_ptr<GRPCClient> client;
  {
    std::lock_guard l(mu_);
    client = std::move(client_);
  }
  if (client) {
    if (auto r = client->Close(); !r) return Fail(Wrap("close", r.error()));
  }
  return {};
}

void Manager::sendLoop(const Context& ctx, Duration interval) {
  while (clock_.WaitFor(ctx, interval)) {
    const auto events = logger_->GetEvents();
    for (size_t i = 0; i < events.size(); ++i) {
      if (auto r = send(*events[i]); !r) {
        logging::Warn("flowlog: {} events wait for the collector: {}", events.size() - i, r.error());
        break;
      }
      logging::Trace("flowlog: event {} sent", CryptoRand::UUIDText(events[i]->ID));
    }
  }
}

Result<void> Manager::send(const Event& event) {
  std::shared_ptr<GRPCClient> client;
  {
    std::lock_guard l(mu_);
    client = client_;
  }
  if (!client) return {};
  return client->Send(ToProtoEvent(publicKey_, event));
}

void Manager::ackLoop(const Context& ctx, const std::shared_ptr<GRPCClient>& client, Duration interval) {
  auto r = client->Receive(ctx, interval, [this](const pb::FlowReceipt& receipt) -> Result<void> {
    const std::string& id = receipt.report_id();
    if (id.size() != 16) {
      logging::Warn("flowlog: ack has a bad event id: {}", Quote(id));
      return {};
    }
    UUID uuid{};
    std::copy(id.begin(), id.end(), uuid.begin());
    logging::Trace("flowlog: event {} acked", CryptoRand::UUIDText(uuid));
    logger_->DeleteEvents(std::span<const UUID>(&uuid, 1));
    return {};
  });
  if (!r && !Is(r.error(), ErrCanceled)) logging::Error("flowlog: ack stream ended: {}", r.error());
}

void Manager::SendUnsentOnClose(WallTime deadline) {
  std::lock_guard op(opMu_);
  if (!sendBy_) sendBy_ = deadline;
}

void Manager::Close() {
  std::lock_guard op(opMu_);
  if (sendBy_) {
    sendUnsent(*sendBy_);
    sendBy_.reset();
  }
  if (auto r = stop(); !r) logging::Warn("flowlog: stop on close: {}", r.error());
}

void Manager::sendUnsent(WallTime deadline) {
  if (!cfg_ || !cfg_->Enabled) return;
  const Duration left = deadline - clock_.WallNow();
  if (left <= Duration::zero()) return;
  const auto events = logger_->GetEvents();
  if (events.empty()) return;
  std::vector<pb::FlowReport> reports;
  reports.reserve(events.size());
  for (const auto& e : events) reports.push_back(ToProtoEvent(publicKey_, *e));

  ClientTimings timings;
  timings.clock = &clock_;
  auto client = GRPCClient::New(cfg_->URL, cfg_->TokenPayload, cfg_->TokenSignature, cfg_->Interval, timings);
  if (!client) {
    logging::Warn("flowlog: {} unsent events discarded at the organization switch: {}", reports.size(),
                  client.error());
    return;
  }
  auto scoped = Context::WithTimeout(Context::Background(), clock_, left);
  auto res = (*client)->Deliver(scoped.ctx, reports);
  if (res.err) {
    logging::Warn("flowlog: {} of {} unsent events delivered at the organization switch, the rest discarded: {}",
                  res.acked, reports.size(), *res.err);
  } else {
    logging::Info("flowlog: {} unsent events delivered at the organization switch", res.acked);
  }
  scoped.cancel();
  if (auto r = (*client)->Close(); !r) logging::Debug("flowlog: close the switch send connection: {}", r.error());
}

}  // namespace vl::flowlog
