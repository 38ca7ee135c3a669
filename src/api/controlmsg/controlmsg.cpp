/*
 * Reduces control messages to comparable or printable values without keeping any state between
 * calls. Requirement sets become sorted text keys that equality then compares, and a flow-log
 * endpoint becomes a plain settings record with its interval capped. The token-only test measures
 * what is left of a copy, and the snapshot's JSON is printed by protobuf and then indented again
 * line by line.
 */
#include "api/controlmsg/controlmsg.h"

#include <google/protobuf/util/json_util.h>

#include <algorithm>
#include <limits>

#include "control.pb.h"

namespace vl::controlmsg {

std::vector<std::string> RequirementKeys(const Requirements& set) {
  std::vector<std::string> keys;
  keys.reserve(set.size());
  for (const auto& req : set) {
    // Sorts a copy, since the message is const. A requirement without paths still yields a key,
    // the empty text, so it counts in the comparison.
    std::vector<std::string> paths(req.required_paths().begin(), req.required_paths().end());
    std::sort(paths.begin(), paths.end());
    std::string key;
    for (size_t i = 0; i < paths.size(); ++i) {
      if (i > 0) key += '|';
      key += paths[i];
    }
    keys.push_back(std::move(key));
  }
  std::sort(keys.begin(), keys.end());
  return keys;
}

bool RequirementSetsEqual(const Requirements& a, const Requirements& b) {
  // Differing sizes settle the answer before any key is built. Duplicates stay in the keys, so the
  // sets compare as multisets.
  return a.size() == b.size() && RequirementKeys(a) == RequirementKeys(b);
}

Result<FlowConfig> FlowConfigFromEndpoint(const pb::FlowLogEndpoint& ep) {
  if (!ep.has_report_interval()) return Fail("flow settings carry no interval");
  const int64_t secs = ep.report_interval().seconds();
  const int64_t nanos = ep.report_interval().nanos();
  // This is 9,223,372,035, one second below the most whole seconds that fit, so adding a nanos
  // part of less than a second cannot overflow. The range checks must come before the
  // multiplication.
  constexpr int64_t kMaxSecs = std::numeric_limits<int64_t>::max() / 1'000'000'000 - 1;
  std::chrono::nanoseconds interval;
  if (secs > kMaxSecs) {
    interval = std::chrono::nanoseconds::max();
  } else if (secs < -kMaxSecs) {
    interval = std::chrono::nanoseconds::min();
  } else {
    interval = std::chrono::nanoseconds(secs * 1'000'000'000 + nanos);
  }

  FlowConfig cfg;
  cfg.URL = ep.url();
  cfg.Interval = interval;
  cfg.Enabled = ep.enabled();
  cfg.Counters = ep.include_counters();
  cfg.TokenPayload = ep.auth_payload();
  cfg.TokenSignature = ep.auth_signature();
  cfg.DNSCollection = ep.collect_dns_events();
  cfg.ExitNodeCollection = ep.collect_on_exit_nodes();
  return cfg;
}

bool CarriesOnlyRendezvousToken(const pb::ServiceEndpoints& eps) {
  if (!eps.has_rendezvous_auth()) return false;
  pb::ServiceEndpoints rest(eps);
  rest.clear_rendezvous_auth();
  // A submessage that is present but empty still encodes its tag and length, so presence alone
  // makes the size nonzero.
  return rest.ByteSizeLong() == 0;
}

std::string TransportScheme(int transport) {
  switch (transport) {
    case pb::Endpoint::TRANSPORT_UDP:
      return "udp";
    case pb::Endpoint::TRANSPORT_TCP:
      return "tcp";
    case pb::Endpoint::TRANSPORT_HTTP:
      return "http";
    case pb::Endpoint::TRANSPORT_HTTPS:
      return "https";
    case pb::Endpoint::TRANSPORT_DTLS:
      return "dtls";
    default:
      return std::to_string(transport);
  }
}

std::string EndpointURL(const pb::Endpoint& ep) {
  return TransportScheme(ep.transport()) + "://" + ep.address();
}

Result<std::string> SnapshotJSON(const pb::NetworkSnapshot& snapshot) {
  google::protobuf::util::JsonPrintOptions opts;
  opts.add_whitespace = true;
  opts.always_print_primitive_fields = true;
  opts.always_print_enums_as_ints = false;
  opts.preserve_proto_field_names = true;
  std::string out;
  auto st = google::protobuf::util::MessageToJsonString(snapshot, &out, opts);
  if (!st.ok()) return Fail(Error(std::string(st.message())));
  // The library indents by one space per level; strings never hold a raw
  // line break, so doubling each line's leading spaces gives two per level.
  std::string indented;
  // Only leading spaces double, so twice the input's size is enough.
  indented.reserve(out.size() * 2);
  size_t pos = 0;
  while (pos < out.size()) {
    size_t eol = out.find('\n', pos);
    if (eol == std::string::npos) eol = out.size();
    size_t text = out.find_first_not_of(' ', pos);
    // When only spaces remain up to the end of the text, the search finds nothing and the line
    // counts as all indent.
    if (text == std::string::npos || text > eol) text = eol;
    indented.append(2 * (text - pos), ' ');
    indented.append(out, text, eol - text);
    // Adds a line break only where the input had one, so the ending stays as the library wrote it.
    if (eol < out.size()) indented += '\n';
    pos = eol + 1;
  }
  return indented;
}

}  // namespace vl::controlmsg
