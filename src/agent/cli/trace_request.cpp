// `diagnose trace`: the packet described on the command line as the
// request, with random ports drawn for those left out, and the call that
// asks the running agent how its packet filter would treat it.
#include <algorithm>
#include <cctype>
#include <cstdio>

#include "agent/cli/dial.h"
#include "platform/core/netaddr.h"
#include "platform/core/rand.h"
#include "platform/core/text.h"
#include "platform/logging/logging.h"

namespace vl::cli {

namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

Result<void> RunTrace(Tree& t, const std::vector<std::string>& args) {
  auto req = BuildTraceRequest(args, t.trace, Rand::Global());
  if (!req) return Fail(req.error());

  SetFlagsFromEnvVars(t, *t.root_);
  if (auto r = InitCommandLog(t); !r)
    return Fail(fmt::format("failed initializing log {}", r.error()));
  const Context ctx = Context::Background();
  auto agent = OpenAgent(t, ctx);
  if (!agent) return Fail(agent.error());
  auto resp = (*agent)->Trace(ctx, *req);
  if (!resp) {
    return Fail(fmt::format("trace failed: {}", RpcMessage(resp.error())));
  }
  PrintTrace(stdout, *req, *resp);
  return {};
}

Result<agentd::TraceRequest> BuildTraceRequest(const std::vector<std::string>& args, const TraceFlags& f, Rand& rand) {
  const std::string direction = lower(args.at(0));
  if (direction != "in" && direction != "out") return Fail("the first argument must be 'in' or 'out'");
  if (f.protocol != "tcp" && f.protocol != "udp" && f.protocol != "icmp")
    return Fail("--protocol must be tcp, udp or icmp");
  // The agent alone reads "self"; anything else must be an address, which is
  // checked here rather than after a call the agent cannot answer.
  for (const auto& [what, text] : {std::pair{"source", args.at(1)}, std::pair{"destination", args.at(2)}}) {
    if (text != "self" && !IPAddr::Parse(text))
      return Fail(fmt::format("the {} {} is neither an IP address nor self", what, Quote(text)));
  }

  // A left-out port is a random one of the dynamic range, 49152 to 65534.
  auto port = [&](uint16_t given) -> uint32_t {
    if (f.protocol == "icmp" || given != 0) return given;
    return 49152 + static_cast<uint32_t>(rand.Int63n(16383));
  };
  agentd::TraceRequest req;
  req.fromIp = args.at(1);
  req.toIp = args.at(2);
  req.protocol = f.protocol;
  req.fromPort = port(f.sport);
  req.toPort = port(f.dport);
  req.direction = direction;
  if (f.protocol == "tcp") req.tcpFlags = f.tcp;
  req.icmpType = f.icmpType;
  req.icmpCode = f.icmpCode;
  return req;
}

}  // namespace vl::cli
