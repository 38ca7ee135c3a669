// Each schema file as registered at start: its name, package, imports,
// service with the methods in their fixed order and stream kinds, every
// message and enum by name, the enum numbers, and the fields that carry
// explicit presence or belong to a oneof.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "agent.pb.h"
#include "control.pb.h"
#include "flowlog.pb.h"
#include "rendezvous.pb.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::EnumDescriptor;
using google::protobuf::FileDescriptor;

// Names and shapes gathered from one schema file by contentsOf. The sets ignore declaration order
// and enums is sorted after gathering, so moving a message or an enum within the file changes no
// comparison. Names are relative to the package, with nested types written as Outer.Inner.
struct Contents {
  std::set<std::string> messages;    // without map entries
  std::set<std::string> mapEntries;  // the generated entry types of map fields
  // Values stay in declaration order within each string, so swapping two of them shows even if
  // their numbers are kept.
  std::vector<std::string> enums;    // "Name: VALUE=n ..."
  std::set<std::string> optionals;   // "Message.field" with the optional label
  std::set<std::string> oneofs;      // "Message.oneof: a b"
  // Counts each descriptor visited, map entries included, so it equals messages plus mapEntries:
  // 82 + 2 = 84 for agent.proto.
  int messageCount = 0;
};

// Cuts the package and its dot by length alone, so `full` must lie in `pkg`. "veltrana.control.v1"
// has 19 characters, so 20 are dropped from "veltrana.control.v1.PortSelector.Span" and
// "PortSelector.Span" remains. A name from another package would be cut in the wrong place.
std::string relName(const std::string& full, const std::string& pkg) {
  return full.substr(pkg.size() + 1);
}

// Puts a whole enum into one string, such as "TenantStatus: TENANT_STATUS_UNSPECIFIED=0
// TENANT_STATUS_ACTIVE=1", so a renamed, renumbered, added or removed value shows as one differing
// entry.
std::string describeEnum(const EnumDescriptor* e, const std::string& pkg) {
  std::string out = relName(e->full_name(), pkg) + ":";
  // The index is the position in the declaration, not the number: in Negotiation.Kind, position 3
  // holds KIND_MODE_UPDATE=4.
  for (int i = 0; i < e->value_count(); ++i) {
    out += " " + e->value(i)->name() + "=" + std::to_string(e->value(i)->number());
  }
  return out;
}

// Records one message, then calls itself for the nested ones with the same Contents, so every
// depth of nesting is reached. It only adds to `c`, which contentsOf starts empty.
void collect(const Descriptor* d, const std::string& pkg, Contents& c) {
  ++c.messageCount;
  std::string name = relName(d->full_name(), pkg);
  // For a map field protobuf generates a nested message that holds the key and the value. This
  // option tells such types from the messages written in the schema, which are listed separately.
  if (d->options().map_entry()) {
    c.mapEntries.insert(name);
  } else {
    c.messages.insert(name);
  }
  for (int i = 0; i < d->field_count(); ++i) {
    // True only where the schema writes the word optional. A plain message field has presence too,
    // but is not listed.
    if (d->field(i)->has_optional_keyword()) c.optionals.insert(name + "." + d->field(i)->name());
  }
  // A proto3 optional field sits in a synthetic oneof of its own. Those come after the real ones,
  // so stopping at the real count leaves them out while the index still fits oneof_decl.
  for (int i = 0; i < d->real_oneof_decl_count(); ++i) {
    const auto* o = d->oneof_decl(i);
    std::string s = name + "." + o->name() + ":";
    for (int j = 0; j < o->field_count(); ++j) s += " " + o->field(j)->name();
    c.oneofs.insert(s);
  }
  for (int i = 0; i < d->enum_type_count(); ++i) c.enums.push_back(describeEnum(d->enum_type(i), pkg));
  for (int i = 0; i < d->nested_type_count(); ++i) collect(d->nested_type(i), pkg, c);
}

// Starts from the enums and messages at the top level of the file, and collect adds the nested
// ones. Types of imported files are not entered.
Contents contentsOf(const FileDescriptor* f) {
  Contents c;
  for (int i = 0; i < f->enum_type_count(); ++i) c.enums.push_back(describeEnum(f->enum_type(i), f->package()));
  for (int i = 0; i < f->message_type_count(); ++i) collect(f->message_type(i), f->package(), c);
  // Top-level enums are pushed before nested ones, so without the sort the order would depend on
  // where an enum is declared. The expected lists must follow the same byte order:
  // "DeviceCodeConfig.IdpKind" stands before "DevicePresence" because C sorts before P.
  std::sort(c.enums.begin(), c.enums.end());
  return c;
}

// "Name(Req) -> Resp", with "stream " in front of a streamed side.
std::vector<std::string> methodsOf(const FileDescriptor* f) {
  // Only service 0 is listed below, so this count is what makes the list cover the whole file.
  EXPECT_EQ(f->service_count(), 1);
  std::vector<std::string> out;
  const auto* s = f->service(0);
  for (int i = 0; i < s->method_count(); ++i) {
    const auto* m = s->method(i);
    // The two stream marks are independent: Subscribe in control.proto streams its reply alone,
    // Open in rendezvous.proto streams both sides. relName expects request and reply types from
    // the file's own package.
    out.push_back(m->name() + "(" + (m->client_streaming() ? "stream " : "") +
                  relName(m->input_type()->full_name(), f->package()) + ") -> " +
                  (m->server_streaming() ? "stream " : "") + relName(m->output_type()->full_name(), f->package()));
  }
  return out;
}

std::vector<std::string> importsOf(const FileDescriptor* f) {
  std::vector<std::string> out;
  for (int i = 0; i < f->dependency_count(); ++i) out.push_back(f->dependency(i)->name());
  return out;
}

using Set = std::set<std::string>;
using List = std::vector<std::string>;

// Goes through agent.proto from the outside in: file, package, service and imports, then methods,
// messages, enums, optional fields and oneofs. The checks are all EXPECT, so one run reports each
// list that differs.
TEST(SchemaDescriptorTest, Agent) {
  const FileDescriptor* f = veltrana::agent::v1::EnrollRequest::descriptor()->file();
  EXPECT_EQ(f->name(), "agent.proto");
  EXPECT_EQ(f->package(), "veltrana.agent.v1");
  EXPECT_EQ(f->service(0)->full_name(), "veltrana.agent.v1.AgentService");
  EXPECT_EQ(importsOf(f), (List{"google/protobuf/timestamp.proto", "google/protobuf/duration.proto"}));

  // Compared position by position, so a method that only moved within the service fails as well as
  // one with a new name or other types. AddReach and RemoveReach share their request and reply
  // types.
  EXPECT_EQ(methodsOf(f), (List{
                              "Enroll(EnrollRequest) -> EnrollResponse",
                              "WaitEnrollment(WaitEnrollmentRequest) -> WaitEnrollmentResponse",
                              "Start(StartRequest) -> StartResponse",
                              "Info(InfoRequest) -> InfoResponse",
                              "Stop(StopRequest) -> StopResponse",
                              "GetSettings(GetSettingsRequest) -> GetSettingsResponse",
                              "ListReach(ListReachRequest) -> ListReachResponse",
                              "AddReach(EditReachRequest) -> EditReachResponse",
                              "RemoveReach(EditReachRequest) -> EditReachResponse",
                              "ListPorts(ListPortsRequest) -> ListPortsResponse",
                              "CollectDiagnostics(CollectDiagnosticsRequest) -> CollectDiagnosticsResponse",
                              "GetVerbosity(GetVerbosityRequest) -> GetVerbosityResponse",
                              "SetVerbosity(SetVerbosityRequest) -> SetVerbosityResponse",
                              "ListStore(ListStoreRequest) -> ListStoreResponse",
                              "ResetStore(ResetStoreRequest) -> ResetStoreResponse",
                              "DropStore(DropStoreRequest) -> DropStoreResponse",
                              "SetKeepMap(SetKeepMapRequest) -> SetKeepMapResponse",
                              "Trace(TraceRequest) -> TraceResponse",
                              "WatchEvents(WatchEventsRequest) -> stream AgentEvent",
                              "ListEvents(ListEventsRequest) -> ListEventsResponse",
                              "UseIdentity(UseIdentityRequest) -> UseIdentityResponse",
                              "SetSettings(SetSettingsRequest) -> SetSettingsResponse",
                              "AddIdentity(AddIdentityRequest) -> AddIdentityResponse",
                              "RemoveIdentity(RemoveIdentityRequest) -> RemoveIdentityResponse",
                              "ListIdentities(ListIdentitiesRequest) -> ListIdentitiesResponse",
                              "CurrentIdentity(CurrentIdentityRequest) -> CurrentIdentityResponse",
                              "SelectTenant(SelectTenantRequest) -> SelectTenantResponse",
                              "ListTenants(ListTenantsRequest) -> ListTenantsResponse",
                              "SwitchTenant(SwitchTenantRequest) -> SwitchTenantResponse",
                              "CurrentTenant(CurrentTenantRequest) -> CurrentTenantResponse",
                              "Logout(LogoutRequest) -> LogoutResponse",
                          }));

  Contents c = contentsOf(f);
  // 84 is the 82 messages named below plus two map entry types. A new message changes both this
  // number and the set, so both need an edit.
  EXPECT_EQ(c.messageCount, 84);
  EXPECT_EQ(c.messages.size(), 82u);
  // Set equality fails on a missing name as well as on an extra one; grouping and order here serve
  // the reader only.
  EXPECT_EQ(
      c.messages,
      (Set{// sign-in, identity, tenant, settings, start, stop, sign-out
           "NetworkSwitches", "DeviceSettings", "EnrollRequest", "EnrollResponse", "WaitEnrollmentRequest",
           "WaitEnrollmentResponse", "Tenant", "SelectTenantRequest", "SelectTenantResponse", "ListTenantsRequest",
           "ListTenantsResponse", "SwitchTenantRequest", "SwitchTenantResponse", "CurrentTenantRequest",
           "CurrentTenantResponse", "StartRequest", "StartResponse", "StopRequest", "StopResponse",
           "GetSettingsRequest", "GetSettingsResponse", "SetSettingsRequest", "SetSettingsResponse",
           "UseIdentityRequest", "UseIdentityResponse", "AddIdentityRequest", "AddIdentityResponse",
           "RemoveIdentityRequest", "RemoveIdentityResponse", "ListIdentitiesRequest", "ListIdentitiesResponse",
           "Identity", "CurrentIdentityRequest", "CurrentIdentityResponse", "LogoutRequest", "LogoutResponse",
           "LogoutEnrollment",
           // status
           "InfoRequest", "InfoResponse", "AwaitingApproval", "InfoDetail", "ControlState", "RendezvousState",
           "ThisDeviceState", "DeviceState", "DeviceConnectionStats", "RelayServerState", "DnsServerGroupState",
           "LocalNetworkConflict",
           // reach, ports, diagnostics, verbosity, store, trace, events
           "ListReachRequest", "ListReachResponse", "ReachNetwork", "AddressList", "EditReachRequest",
           "EditReachResponse", "ListPortsRequest", "ListPortsResponse", "PortForward", "PortRange",
           "CollectDiagnosticsRequest", "CollectDiagnosticsResponse", "GetVerbosityRequest", "GetVerbosityResponse",
           "SetVerbosityRequest", "SetVerbosityResponse", "StoreEntry", "ListStoreRequest", "ListStoreResponse",
           "ResetStoreRequest", "ResetStoreResponse", "DropStoreRequest", "DropStoreResponse", "SetKeepMapRequest",
           "SetKeepMapResponse", "TcpFlagSet", "TraceRequest", "TraceStep", "TraceResponse", "WatchEventsRequest",
           "AgentEvent", "ListEventsRequest", "ListEventsResponse"}));
  // Protobuf builds these names from the map field's name in CamelCase plus "Entry", so renaming
  // the field changes the entry here.
  EXPECT_EQ(c.mapEntries, (Set{"ReachNetwork.ResolvedAddressesEntry", "AgentEvent.AttributesEntry"}));

  // Nested enums carry the name of their message. C++ joins adjacent string pieces, so a value
  // wrapped onto the next line still belongs to the entry before it, and only a comma starts a new
  // one.
  EXPECT_EQ(c.enums, (List{
                         "AgentEvent.Area: AREA_NETWORK=0 AREA_DNS=1 AREA_AUTHENTICATION=2 AREA_CONNECTIVITY=3 "
                         "AREA_SYSTEM=4",
                         "AgentEvent.Level: LEVEL_INFO=0 LEVEL_WARNING=1 LEVEL_ERROR=2 LEVEL_CRITICAL=3",
                         "LogoutOutcome: LOGOUT_OUTCOME_UNSPECIFIED=0 LOGOUT_OUTCOME_WOULD_REMOVE=1 "
                         "LOGOUT_OUTCOME_REMOVED=2 LOGOUT_OUTCOME_NOT_REGISTERED=3 LOGOUT_OUTCOME_REFUSED=4 "
                         "LOGOUT_OUTCOME_UNREACHABLE=5 LOGOUT_OUTCOME_UNSUPPORTED=6 LOGOUT_OUTCOME_LOCAL_ONLY=7",
                         "TenantStatus: TENANT_STATUS_UNSPECIFIED=0 TENANT_STATUS_ACTIVE=1",
                         "Verbosity: VERBOSITY_UNKNOWN=0 VERBOSITY_PANIC=1 VERBOSITY_FATAL=2 VERBOSITY_ERROR=3 "
                         "VERBOSITY_WARN=4 VERBOSITY_INFO=5 VERBOSITY_DEBUG=6 VERBOSITY_TRACE=7",
                     }));

  // These fields can tell unset from zero or false through their has_ accessors. Dropping the word
  // optional would keep field numbers and types but remove that distinction, and this list is
  // where it would show.
  EXPECT_EQ(c.optionals, (Set{"NetworkSwitches.client_routes_disabled",
                              "NetworkSwitches.router_role_disabled",
                              "NetworkSwitches.dns_disabled",
                              "NetworkSwitches.filtering_disabled",
                              "NetworkSwitches.lan_access_blocked",
                              "DeviceSettings.post_quantum_enabled",
                              "DeviceSettings.tunnel_interface",
                              "DeviceSettings.tunnel_port",
                              "DeviceSettings.shared_secret",
                              "DeviceSettings.auto_connect_disabled",
                              "DeviceSettings.ssh_console_allowed",
                              "DeviceSettings.post_quantum_fallback",
                              "DeviceSettings.network_monitor_enabled",
                              "DeviceSettings.notifications_disabled",
                              "DeviceSettings.on_demand_enabled",
                              "DeviceSettings.inbound_blocked",
                              "DeviceSettings.domain_refresh_interval",
                              "EnrollRequest.identity_name",
                              "EnrollRequest.os_user",
                              "StartRequest.identity_name",
                              "StartRequest.os_user",
                              "UseIdentityRequest.identity_name",
                              "UseIdentityRequest.os_user",
                              "LogoutRequest.identity_name",
                              "LogoutRequest.os_user",
                              "TraceRequest.tcp_flag_set",
                              "TraceRequest.icmp_message_type",
                              "TraceRequest.icmp_message_code",
                              "TraceStep.forward_summary"}));
  // Stays empty in spite of the optional fields above, because collect leaves their synthetic
  // oneofs out.
  EXPECT_TRUE(c.oneofs.empty());
}

TEST(SchemaDescriptorTest, Control) {
  const FileDescriptor* f = veltrana::control::v1::SealedEnvelope::descriptor()->file();
  EXPECT_EQ(f->name(), "control.proto");
  EXPECT_EQ(f->package(), "veltrana.control.v1");
  EXPECT_EQ(f->service(0)->full_name(), "veltrana.control.v1.ControlService");
  EXPECT_EQ(importsOf(f), (List{"google/protobuf/timestamp.proto", "google/protobuf/duration.proto"}));

  // Most entries show only SealedEnvelope, so a change to what travels inside it cannot show here.
  // The message set below at least pins the names of the other types.
  EXPECT_EQ(methodsOf(f), (List{
                              "Authenticate(SealedEnvelope) -> SealedEnvelope",
                              "Subscribe(SealedEnvelope) -> stream SealedEnvelope",
                              "GetPublicKey(Empty) -> PublicKeyResponse",
                              "Ping(Empty) -> Empty",
                              "GetDeviceCodeConfig(SealedEnvelope) -> SealedEnvelope",
                              "GetBrowserLoginConfig(SealedEnvelope) -> SealedEnvelope",
                              "UpdateDeviceInfo(SealedEnvelope) -> Empty",
                              "Deregister(SealedEnvelope) -> SealedEnvelope",
                              "ListTenants(SealedEnvelope) -> SealedEnvelope",
                              "ProveSecondFactor(SealedEnvelope) -> SealedEnvelope",
                              "SendSecondFactorCode(SealedEnvelope) -> SealedEnvelope",
                              "ListSecondFactors(SealedEnvelope) -> SealedEnvelope",
                              "StartSecondFactorEnrolment(SealedEnvelope) -> SealedEnvelope",
                              "ConfirmSecondFactorEnrolment(SealedEnvelope) -> SealedEnvelope",
                              "SendVerificationEmail(SealedEnvelope) -> SealedEnvelope",
                              "ChallengeSecurityKey(SealedEnvelope) -> SealedEnvelope",
                              "SetApprovalNote(SealedEnvelope) -> SealedEnvelope",
                          }));

  Contents c = contentsOf(f);
  // There are no map entries, so the count equals the size of the set below: 66 top-level messages
  // and the nested PortSelector.Span.
  EXPECT_EQ(c.messageCount, 67);
  EXPECT_TRUE(c.mapEntries.empty());
  EXPECT_EQ(c.messages,
            (Set{// service, envelope, authentication, device facts
                 "SealedEnvelope", "Empty", "PublicKeyResponse", "DeviceStateRequest", "UpdateDeviceInfoRequest",
                 "AuthenticateRequest", "AuthenticateResponse", "DeviceKeys", "DeviceInfo", "HostingContext",
                 "FileProbe", "DeviceSwitches",
                 // tenants, sign-in settings, deregistration, approval note, second factor
                 "ListMyTenantsRequest", "ListMyTenantsResponse", "MyTenant", "LastRejection",
                 "DeviceCodeConfigRequest", "BrowserLoginConfigRequest", "DeviceCodeConfig", "BrowserLoginConfig",
                 "IdpClientSettings", "DeregisterRequest", "DeregisterResponse", "SetApprovalNoteRequest",
                 "SetApprovalNoteResponse", "ProveSecondFactorRequest", "ProveSecondFactorResponse",
                 "SendSecondFactorCodeRequest", "SendSecondFactorCodeResponse", "ListSecondFactorsRequest",
                 "ListSecondFactorsResponse", "StartSecondFactorEnrolmentRequest", "StartSecondFactorEnrolmentResponse",
                 "TotpEnrolment", "SecurityKeyEnrolment", "EmailEnrolment", "ConfirmSecondFactorEnrolmentRequest",
                 "ConfirmSecondFactorEnrolmentResponse", "SendVerificationEmailRequest",
                 "SendVerificationEmailResponse", "ChallengeSecurityKeyRequest", "ChallengeSecurityKeyResponse",
                 // update stream
                 "DeviceStateUpdate", "ServiceEndpoints", "Endpoint", "CredentialedEndpoint", "RelayEndpoint",
                 "FlowLogEndpoint", "RendezvousAuth", "DeviceConfig", "AlwaysConnectedPolicy", "SshConsole",
                 "DeviceRequirement",
                 // network snapshot
                 "NetworkSnapshot", "RemoteDevice", "NetworkRoute", "DnsSettings", "DnsServerGroup", "DnsServer",
                 "PrivateZone", "DnsRecord", "FilterRule", "RouteFilterRule", "PortSelector", "PortSelector.Span",
                 "PortForward", "InterfaceAddress"}));

  EXPECT_EQ(c.enums, (List{
                         "AlwaysConnectedMode: ALWAYS_CONNECTED_MODE_OFF=0 ALWAYS_CONNECTED_MODE_ALLOWED=1 "
                         "ALWAYS_CONNECTED_MODE_FORCED=2",
                         "DeviceCodeConfig.IdpKind: IDP_KIND_HOSTED=0",
                         "DevicePresence: DEVICE_PRESENCE_UNKNOWN=0 DEVICE_PRESENCE_ONLINE=1 DEVICE_PRESENCE_OFFLINE=2",
                         "Endpoint.Transport: TRANSPORT_UDP=0 TRANSPORT_TCP=1 TRANSPORT_HTTP=2 TRANSPORT_HTTPS=3 "
                         "TRANSPORT_DTLS=4",
                         "SecondFactorMethod: SECOND_FACTOR_METHOD_UNSPECIFIED=0 SECOND_FACTOR_METHOD_TOTP=1 "
                         "SECOND_FACTOR_METHOD_OTP_EMAIL=2 SECOND_FACTOR_METHOD_SECURITY_KEY=3",
                         "TenantStatus: TENANT_STATUS_UNSPECIFIED=0 TENANT_STATUS_ACTIVE=1",
                         "TrafficDirection: TRAFFIC_DIRECTION_INBOUND=0 TRAFFIC_DIRECTION_OUTBOUND=1",
                         "TrafficProtocol: TRAFFIC_PROTOCOL_UNKNOWN=0 TRAFFIC_PROTOCOL_ANY=1 TRAFFIC_PROTOCOL_TCP=2 "
                         "TRAFFIC_PROTOCOL_UDP=3 TRAFFIC_PROTOCOL_ICMP=4 TRAFFIC_PROTOCOL_CUSTOM=5",
                         "TrafficVerdict: TRAFFIC_VERDICT_ALLOW=0 TRAFFIC_VERDICT_DENY=1",
                     }));

  EXPECT_TRUE(c.optionals.empty());
  // Setting one member of a oneof clears the others, so a PortSelector holds a port or a span but
  // not both. Moving a member out of its oneof would end that rule and alter the entry here.
  EXPECT_EQ(c.oneofs, (Set{"PortSelector.selection: port port_span",
                           "StartSecondFactorEnrolmentResponse.enrolment: totp security_key otp_email"}));

  // The one gap in a message's numbering.
  const Descriptor* tenant = veltrana::control::v1::MyTenant::descriptor();
  // FindFieldByNumber gives null where no field has the number, so declaring a field 3 fails here.
  // The two numbers after it are pinned together with their names, since the binary format carries
  // numbers and not names.
  EXPECT_EQ(tenant->FindFieldByNumber(3), nullptr);
  EXPECT_EQ(tenant->FindFieldByNumber(4)->name(), "status");
  EXPECT_EQ(tenant->FindFieldByNumber(5)->name(), "last_rejection");
}

TEST(SchemaDescriptorTest, Rendezvous) {
  const FileDescriptor* f = veltrana::rendezvous::v1::SealedEnvelope::descriptor()->file();
  EXPECT_EQ(f->name(), "rendezvous.proto");
  EXPECT_EQ(f->package(), "veltrana.rendezvous.v1");
  EXPECT_EQ(f->service(0)->full_name(), "veltrana.rendezvous.v1.RendezvousService");
  EXPECT_TRUE(importsOf(f).empty());
  // Deliver takes one envelope and returns one, while Open streams in both directions; the stream
  // marks are what tells the two apart, as the types are the same.
  EXPECT_EQ(methodsOf(f), (List{"Deliver(SealedEnvelope) -> SealedEnvelope",
                                "Open(stream SealedEnvelope) -> stream SealedEnvelope"}));

  Contents c = contentsOf(f);
  // Five messages and five names in the set below, so a map field would raise this count without
  // adding a name there.
  EXPECT_EQ(c.messageCount, 5);
  EXPECT_EQ(c.messages, (Set{"SealedEnvelope", "PlainEnvelope", "Negotiation", "LinkMode", "PostQuantumInfo"}));
  // The numbers go from 2 to 4. Binary messages carry only the number, so renumbering to close the
  // gap would make two builds read the same value as different kinds.
  EXPECT_EQ(c.enums, (List{"Negotiation.Kind: KIND_OFFER=0 KIND_ANSWER=1 KIND_CANDIDATE=2 KIND_MODE_UPDATE=4 "
                           "KIND_ENTER_IDLE=5"}));
  // With presence, is_direct can be unset, false or true; as a plain bool, unset and false would
  // read the same.
  EXPECT_EQ(c.optionals, (Set{"LinkMode.is_direct"}));

  // Field 1 of both envelopes is unused.
  for (const Descriptor* d : {veltrana::rendezvous::v1::SealedEnvelope::descriptor(),
                              veltrana::rendezvous::v1::PlainEnvelope::descriptor()}) {
    // The loop holds both envelopes to the same numbers for sender and recipient; the name
    // streamed here tells which of the two failed.
    EXPECT_EQ(d->FindFieldByNumber(1), nullptr) << d->name();
    EXPECT_EQ(d->FindFieldByNumber(2)->name(), "sender_key");
    EXPECT_EQ(d->FindFieldByNumber(3)->name(), "recipient_key");
  }
  // Packed encoding writes all values of a repeated numeric field into one length-delimited block
  // under a single tag. Turning it off would change the bytes written, although protobuf parsers
  // accept both forms.
  EXPECT_TRUE(veltrana::rendezvous::v1::Negotiation::descriptor()->FindFieldByName("supported_features")->is_packed());
}

TEST(SchemaDescriptorTest, FlowLog) {
  const FileDescriptor* f = veltrana::flowlog::v1::FlowReport::descriptor()->file();
  EXPECT_EQ(f->name(), "flowlog.proto");
  EXPECT_EQ(f->package(), "veltrana.flowlog.v1");
  EXPECT_EQ(f->service(0)->full_name(), "veltrana.flowlog.v1.FlowLogService");
  EXPECT_EQ(importsOf(f), (List{"google/protobuf/timestamp.proto"}));
  // The only method streams on both sides; losing either stream keyword changes this text.
  EXPECT_EQ(methodsOf(f), (List{"Submit(stream FlowReport) -> stream FlowReceipt"}));

  Contents c = contentsOf(f);
  EXPECT_EQ(c.messageCount, 5);
  EXPECT_EQ(c.messages, (Set{"FlowReport", "FlowReceipt", "FlowDetails", "PortPair", "IcmpHeader"}));
  // Both enums give 0 to an UNKNOWN value, which is what a proto3 enum field without presence
  // reads as when it was not sent.
  EXPECT_EQ(c.enums, (List{"FlowDirection: FLOW_DIRECTION_UNKNOWN=0 FLOW_DIRECTION_INBOUND=1 FLOW_DIRECTION_OUTBOUND=2",
                           "FlowKind: FLOW_KIND_UNKNOWN=0 FLOW_KIND_OPENED=1 FLOW_KIND_CLOSED=2 FLOW_KIND_DENIED=3"}));
  // 0 is a real ICMP type, echo reply, and also a real code, so only presence can tell a 0 that
  // was sent from a value that was not.
  EXPECT_EQ(c.optionals, (Set{"IcmpHeader.type", "IcmpHeader.code"}));
  // One FlowDetails holds ports or an ICMP header, not both. The two optional ICMP fields add no
  // entry here, because their oneofs are synthetic.
  EXPECT_EQ(c.oneofs, (Set{"FlowDetails.transport_details: ports icmp"}));
}

}  // namespace
