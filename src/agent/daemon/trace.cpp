// The trace operation: how the running engine's packet filter would treat one
// synthetic packet described by the request, step by step.
#include <grpcpp/server_context.h>

#include <limits>

#include "agent/daemon/calls.h"
#include "agent/daemon/server.h"
#include "agent/pktfilter/trace/trace.h"
#include "platform/grpcstatus/grpcstatus.h"

namespace vl::daemon {

namespace tr = pktfilter::trace;

namespace {

struct Tracer {
  std::shared_ptr<Engine> engine;
  // Holds the filter alive while it traces, even when the engine stops.
  std::shared_ptr<pktfilter::rules::Manager> filter;
  tr::PacketTracer* tracer = nullptr;
};

Result<IPAddr> parseAddress(const std::string& text, Engine& engine) {
  if (text == "self") return engine.GetWgAddr();
  auto ip = IPAddr::Parse(text);
  if (!ip) return Fail(ip.error());
  return ip->Unmap();
}

// A port or ICMP field that does not fit its header field is refused: cutting
// it to its low bits would trace a different packet than the caller asked for.
Result<void> checkFits(uint32_t value, uint32_t max, std::string_view what) {
  if (value <= max) return {};
  return Fail(Error::Rpc({RpcCode::InvalidArgument, fmt::format("{} {} is out of range (0-{})", what, value, max), {}}));
}

pb::TraceResponse buildTraceResponse(const tr::PacketTrace& trace) {
  pb::TraceResponse resp;
  for (const tr::TraceResult& r : trace.Results) {
    pb::TraceStep* step = resp.add_steps();
    step->set_step(std::string(tr::String(r.Stage)));
    step->set_explanation(r.Message);
    step->set_permitted(r.Allowed);
    if (r.ForwarderAction)
      step->set_forward_summary(fmt::format("{} to {}", r.ForwarderAction->Action, r.ForwarderAction->RemoteAddr));
  }
  resp.set_passed(!trace.Results.empty() && trace.Results.back().Allowed);
  return resp;
}

}  // namespace

Result<pb::TraceResponse> Server::DoTrace(const pb::TraceRequest& req) {
  std::shared_ptr<ConnectClient> client;
  {
    std::lock_guard lk(mutex_);
    client = loadClient();
  }
  if (!client) return Fail("the agent is not connected yet");
  Tracer t;
  t.engine = client->GetEngine();
  if (!t.engine) return Fail("engine not initialized");
  t.filter = t.engine->GetFirewallManager();
  if (!t.filter) return Fail("the agent has no firewall layer running");
  t.tracer = dynamic_cast<tr::PacketTracer*>(t.filter.get());
  if (!t.tracer) return Fail("this device's firewall layer cannot trace packets");

  tr::PacketBuilder b;
  auto src = parseAddress(req.from_ip(), *t.engine);
  if (!src) return Fail(Wrap("the source address is not usable", src.error()));
  auto dst = parseAddress(req.to_ip(), *t.engine);
  if (!dst) return Fail(Wrap("the destination address is not usable", dst.error()));
  b.SrcIP = *src;
  b.DstIP = *dst;

  const std::string& proto = req.ip_protocol();
  if (proto != "tcp" && proto != "udp" && proto != "icmp") return Fail("invalid protocol");
  b.Protocol = proto;

  if (req.packet_direction() == "in") {
    b.Direction = tr::RuleDirection::In;
  } else if (req.packet_direction() == "out") {
    b.Direction = tr::RuleDirection::Out;
  } else {
    return Fail("invalid direction");
  }

  if (req.has_tcp_flag_set()) {
    const auto& f = req.tcp_flag_set();
    b.TCPState = tr::TraceTCPState{f.syn_flag(), f.ack_flag(), f.fin_flag(), f.rst_flag(), f.psh_flag(), f.urg_flag()};
  }

  constexpr uint32_t kMaxPort = std::numeric_limits<uint16_t>::max();
  constexpr uint32_t kMaxICMP = std::numeric_limits<uint8_t>::max();
  if (auto r = checkFits(req.from_port(), kMaxPort, "source port"); !r) return Fail(r.error());
  if (auto r = checkFits(req.to_port(), kMaxPort, "destination port"); !r) return Fail(r.error());
  if (auto r = checkFits(req.icmp_message_type(), kMaxICMP, "ICMP type"); !r) return Fail(r.error());
  if (auto r = checkFits(req.icmp_message_code(), kMaxICMP, "ICMP code"); !r) return Fail(r.error());
  b.SrcPort = static_cast<uint16_t>(req.from_port());
  b.DstPort = static_cast<uint16_t>(req.to_port());
  b.ICMPType = static_cast<uint8_t>(req.icmp_message_type());
  b.ICMPCode = static_cast<uint8_t>(req.icmp_message_code());

  auto trace = t.tracer->TracePacketFromBuilder(b);
  if (!trace) return Fail(Wrap("trace packet", trace.error()));
  return buildTraceResponse(*trace);
}

// The trace runs the packet filter over a made-up packet, taking its read
// locks: on the blocking pool.
grpc::ServerUnaryReactor* Server::Trace(grpc::CallbackServerContext* sc, const pb::TraceRequest* req, pb::TraceResponse* resp) {
  return offloadCall(sc, [this, req, resp](const Context&) {
    auto r = DoTrace(*req);
    if (!r) return grpcstatus::ToGrpc(r.error());
    *resp = std::move(*r);
    return grpc::Status::OK;
  });
}

}  // namespace vl::daemon
