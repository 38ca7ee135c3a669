// `diagnose trace`: its flags, and the printout of the filter's steps and
// verdict (the request and the call are in trace_request.cpp).
#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>

#include "agent/cli/internal.h"
#include "platform/core/text.h"
#include "platform/logging/logging.h"

namespace vl::cli {

namespace {

// The TCP flags, in the order of the request's flag set.
constexpr std::array<const char*, 6> kTCPFlagNames = {"syn", "ack", "fin", "rst", "psh", "urg"};

std::string upper(std::string s) {
  // The lambda takes an unsigned char because toupper is undefined for most negative values, which
  // a plain char may hold.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

// An unsigned flag of at most `max`; the parser refuses other values.
template <typename T>
void unsignedFlag(CLI::App& a, const std::string& name, T& var, uint32_t max, const std::string& help) {
  // Digits only, so signs, spaces and "0x10" are refused. The limit of ten digits keeps stoull
  // from overflowing: 9999999999 still fits, and the comparison with max then refuses it. "70000"
  // passes the digit tests but exceeds 65535. max must fit in T, or the cast would cut the value.
  auto parse = [max](const std::string& v) -> std::optional<T> {
    if (v.empty() || v.size() > 10 || v.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    const unsigned long long n = std::stoull(v);
    if (n > max) return std::nullopt;
    return static_cast<T>(n);
  };
  a.add_option("--" + name, help)
      ->type_name(max > 255 ? "uint16" : "uint8")
      ->check([parse, max](const std::string& v) -> std::string {
        // The parser puts the flag's name in front.
        if (parse(v)) return "";
        return fmt::format("invalid argument {}: not a number from 0 to {}", Quote(v), max);
      })
      ->each([&var, parse](const std::string& v) {
        // var is held by reference, so it must live until the command line has been parsed.
        if (auto n = parse(v)) var = *n;
      });
}

}  // namespace

void PrintTrace(std::FILE* out, const agentd::TraceRequest& req, const agentd::TraceResult& resp) {
  // The steps are the agent's texts, which carry names from the network map.
  std::fprintf(out, "Tracing %s %s:%u to %s:%u\n\n", EscapeControls(upper(req.protocol)).c_str(),
               EscapeControls(req.fromIp).c_str(), req.fromPort, EscapeControls(req.toIp).c_str(), req.toPort);
  for (const agentd::TraceStep& s : resp.steps) {
    if (s.forwardSummary) {
      std::fprintf(out, "%s: %s [%s]\n", EscapeControls(s.step).c_str(), EscapeControls(s.explanation).c_str(),
                   EscapeControls(*s.forwardSummary).c_str());
    } else {
      std::fprintf(out, "%s: %s\n", EscapeControls(s.step).c_str(), EscapeControls(s.explanation).c_str());
    }
  }
  // The verdict comes from resp.passed alone, not from the steps. The colour codes are written
  // whatever out is, a terminal or a file.
  std::fprintf(out, "\nResult: %s\n", resp.passed ? "\033[32mALLOWED\033[0m" : "\033[31mDENIED\033[0m");
}

void AddTraceCommand(Tree& t, Command& diagnose) {
  Command c;
  c.name = "trace";
  c.use = "trace <direction> <from> <to>";
  c.shortHelp = "Show how this device's firewall would handle a packet";
  c.examples =
      "  veltrana diagnose trace out self 203.0.113.80 --protocol tcp --dport 443\n"
      "  veltrana diagnose trace in 203.0.113.20 100.64.0.7 --protocol tcp --dport 22 --syn\n"
      "  veltrana diagnose trace out 100.64.0.7 198.51.100.53 --protocol udp --dport 123\n"
      "  veltrana diagnose trace in 100.64.0.9 self --protocol icmp --icmp-type 8";
  // BuildTraceRequest reads args.at(0) to args.at(2), so the count is enforced before the command
  // runs.
  c.rule = ArgRule::Exactly;
  c.ruleN = 3;
  c.run = [&t](Command&, const std::vector<std::string>& args) { return RunTrace(t, args); };
  Command& cmd = t.Add(&diagnose, std::move(c));
  CLI::App& a = *cmd.app;
  // The flags write into t.trace, which RunTrace reads when the command runs.
  TraceFlags& f = t.trace;
  a.add_option("-p,--protocol", f.protocol, "Type of the test packet: tcp, udp or icmp");
  // Giving 0 for a port means the same as leaving it out: BuildTraceRequest draws one for tcp and
  // udp, and keeps 0 for icmp.
  unsignedFlag(a, "sport", f.sport, 65535, "Source port of the test packet; a random high port when left out");
  unsignedFlag(a, "dport", f.dport, 65535, "Destination port of the test packet; a random high port when left out");
  unsignedFlag(a, "icmp-type", f.icmpType, 255, "ICMP message type for -p icmp, for example 8 for an echo request");
  unsignedFlag(a, "icmp-code", f.icmpCode, 255, "ICMP message code for -p icmp");
  // The position in kTCPFlagNames is the position in f.tcp, so --syn sets f.tcp[0] and --urg sets
  // f.tcp[5]. Reordering the names would set other bits.
  for (size_t i = 0; i < kTCPFlagNames.size(); ++i) {
    const std::string name = kTCPFlagNames[i];
    a.add_flag("--" + name, f.tcp[i], "Set the TCP " + upper(name) + " bit on the test packet");
  }
}

}  // namespace vl::cli
