// Forward declarations of the wire messages that public headers pass through
// by reference or smart pointer, so that those headers need not include the
// generated code. A file that reads or builds a message includes its
// generated header (agent.pb.h, control.pb.h, flowlog.pb.h, rendezvous.pb.h)
// itself.
//
// Enums are declared opaque with the generated underlying type; a nested enum
// is named by its generated top-level name (Negotiation_Kind for
// Negotiation::Kind, the same type).
#pragma once

namespace google::protobuf {
template <typename Element>
class RepeatedPtrField;
}  // namespace google::protobuf

namespace veltrana::agent::v1 {
class AgentEvent;
}  // namespace veltrana::agent::v1

namespace veltrana::control::v1 {
class AuthenticateResponse;
class BrowserLoginConfig;
class DeregisterResponse;
class DeviceCodeConfig;
class DeviceConfig;
class DeviceInfo;
class DeviceRequirement;
class DeviceStateUpdate;
class FlowLogEndpoint;
class NetworkSnapshot;
class PortSelector;
class RemoteDevice;
class ServiceEndpoints;
enum TrafficProtocol : int;
enum TrafficVerdict : int;
}  // namespace veltrana::control::v1

namespace veltrana::flowlog::v1 {
class FlowReceipt;
class FlowReport;
}  // namespace veltrana::flowlog::v1

namespace veltrana::rendezvous::v1 {
class Negotiation;
class PlainEnvelope;
class SealedEnvelope;
enum Negotiation_Kind : int;
}  // namespace veltrana::rendezvous::v1
