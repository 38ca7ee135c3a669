// Pure helpers on control API messages: equality of device-requirement sets,
// flow-log settings from an endpoint, the token-only test of an update's
// endpoints, the rendezvous address as the status shows it, and the
// network snapshot's JSON form.
//
// The generated message classes are only declared here; callers that build
// or read the messages include "control.pb.h" themselves. Every function is
// pure and may be called from any thread.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "platform/core/error.h"

namespace google::protobuf {
template <typename Element>
class RepeatedPtrField;
}  // namespace google::protobuf

namespace veltrana::control::v1 {
class DeviceRequirement;
class Endpoint;
class FlowLogEndpoint;
class NetworkSnapshot;
class ServiceEndpoints;
}  // namespace veltrana::control::v1

namespace vl::controlmsg {

namespace pb = ::veltrana::control::v1;

using Requirements = google::protobuf::RepeatedPtrField<pb::DeviceRequirement>;

// The canonical form of a requirement set: each requirement's paths sorted
// and joined with "|", then these texts sorted. The order of paths and of
// requirements does not count; the grouping of paths does.
std::vector<std::string> RequirementKeys(const Requirements& set);
bool RequirementSetsEqual(const Requirements& a, const Requirements& b);

// The flow-log manager's settings, made from a FlowLogEndpoint.
struct FlowConfig {
  std::string URL;
  std::chrono::nanoseconds Interval{0};
  bool Enabled = false;
  bool Counters = false;
  std::string TokenPayload;
  std::string TokenSignature;
  bool DNSCollection = false;
  bool ExitNodeCollection = false;

  friend bool operator==(const FlowConfig&, const FlowConfig&) = default;
};

// Fails with "flow settings carry no interval" when `report_interval` is
// absent. A present interval is taken as it is, capped to the range of
// nanoseconds; it can be zero or negative, which the flow-log manager must
// not use as a timer period.
Result<FlowConfig> FlowConfigFromEndpoint(const pb::FlowLogEndpoint& ep);

// Whether the endpoints carry the rendezvous token and nothing else: true
// only when `rendezvous_auth` is present and a copy without it encodes to
// no bytes. An endpoints message with no field set is not token-only.
bool CarriesOnlyRendezvousToken(const pb::ServiceEndpoints& eps);

// The scheme of an Endpoint.Transport value ("udp", "tcp", "http", "https",
// "dtls"), or the number in decimal for any other value.
std::string TransportScheme(int transport);
// "<scheme>://<address>", as the status shows the rendezvous endpoint.
std::string EndpointURL(const pb::Endpoint& ep);

// The snapshot as the diagnostics archive stores it: protobuf JSON with the
// schema's field names, enum values by name, fields at their zero values
// included, indented by two spaces.
Result<std::string> SnapshotJSON(const pb::NetworkSnapshot& snapshot);

}  // namespace vl::controlmsg
