/*
 * Answers agent service calls with gRPC's UNIMPLEMENTED status, and wraps the two generated-code
 * steps that connect a client and a server to that service. Each handler ignores its arguments and
 * returns what notImplemented builds from the handler's own name, so a call ends at once with an
 * error that says which method was asked for. The handlers share no state, so concurrent calls
 * need no lock. On the server side, an implementation object goes to RegisterAgentServiceServer
 * before the builder starts the server; on the client side, NewAgentServiceClient turns a channel
 * into a stub.
 */
#include "api/agentd/agentd.h"

#include <fmt/format.h>

namespace vl::agentd {

namespace {

// Builds the one error that all the handlers return. The method name is only put into the text, so
// "Enroll" gives "method Enroll not implemented"; callers that need to tell this case from other
// failures should test the status code, which does not depend on the wording. `method` must be a
// non-null, null-terminated string, as the literals passed below are.
grpc::Status notImplemented(const char* method) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, fmt::format("method {} not implemented", method));
}

}  // namespace

// The parameters are unnamed because nothing here reads the request or fills the response. With a
// non-OK status, gRPC sends a unary caller the status and no response message, so leaving the
// response untouched is enough.
grpc::Status UnimplementedAgentServiceServer::Enroll(grpc::ServerContext*, const pb::EnrollRequest*,
                                                     pb::EnrollResponse*) {
  // The name is a hand-written literal that the compiler does not check against the function, so
  // renaming or copying a handler means changing it too; otherwise the client is told about the
  // wrong method.
  return notImplemented("Enroll");
}

// Returns at once like the rest: no waiting happens here, so a caller that retries on error
// without a delay would spin.
grpc::Status UnimplementedAgentServiceServer::WaitEnrollment(grpc::ServerContext*, const pb::WaitEnrollmentRequest*,
                                                             pb::WaitEnrollmentResponse*) {
  return notImplemented("WaitEnrollment");
}

grpc::Status UnimplementedAgentServiceServer::Start(grpc::ServerContext*, const pb::StartRequest*, pb::StartResponse*) {
  return notImplemented("Start");
}

grpc::Status UnimplementedAgentServiceServer::Info(grpc::ServerContext*, const pb::InfoRequest*, pb::InfoResponse*) {
  return notImplemented("Info");
}

grpc::Status UnimplementedAgentServiceServer::Stop(grpc::ServerContext*, const pb::StopRequest*, pb::StopResponse*) {
  return notImplemented("Stop");
}

grpc::Status UnimplementedAgentServiceServer::GetSettings(grpc::ServerContext*, const pb::GetSettingsRequest*,
                                                          pb::GetSettingsResponse*) {
  return notImplemented("GetSettings");
}

grpc::Status UnimplementedAgentServiceServer::ListReach(grpc::ServerContext*, const pb::ListReachRequest*,
                                                        pb::ListReachResponse*) {
  return notImplemented("ListReach");
}

// Shares its request and response types with RemoveReach, so the compiler would not notice the two
// bodies being swapped; only the name in the error text tells them apart.
grpc::Status UnimplementedAgentServiceServer::AddReach(grpc::ServerContext*, const pb::EditReachRequest*,
                                                       pb::EditReachResponse*) {
  return notImplemented("AddReach");
}

grpc::Status UnimplementedAgentServiceServer::RemoveReach(grpc::ServerContext*, const pb::EditReachRequest*,
                                                          pb::EditReachResponse*) {
  return notImplemented("RemoveReach");
}

grpc::Status UnimplementedAgentServiceServer::ListPorts(grpc::ServerContext*, const pb::ListPortsRequest*,
                                                        pb::ListPortsResponse*) {
  return notImplemented("ListPorts");
}

grpc::Status UnimplementedAgentServiceServer::CollectDiagnostics(grpc::ServerContext*,
                                                                 const pb::CollectDiagnosticsRequest*,
                                                                 pb::CollectDiagnosticsResponse*) {
  return notImplemented("CollectDiagnostics");
}

grpc::Status UnimplementedAgentServiceServer::GetVerbosity(grpc::ServerContext*, const pb::GetVerbosityRequest*,
                                                           pb::GetVerbosityResponse*) {
  return notImplemented("GetVerbosity");
}

grpc::Status UnimplementedAgentServiceServer::SetVerbosity(grpc::ServerContext*, const pb::SetVerbosityRequest*,
                                                           pb::SetVerbosityResponse*) {
  return notImplemented("SetVerbosity");
}

grpc::Status UnimplementedAgentServiceServer::ListStore(grpc::ServerContext*, const pb::ListStoreRequest*,
                                                        pb::ListStoreResponse*) {
  return notImplemented("ListStore");
}

// Nothing is reset before the error goes back, so the caller never takes an ignored request for a
// completed one.
grpc::Status UnimplementedAgentServiceServer::ResetStore(grpc::ServerContext*, const pb::ResetStoreRequest*,
                                                         pb::ResetStoreResponse*) {
  return notImplemented("ResetStore");
}

grpc::Status UnimplementedAgentServiceServer::DropStore(grpc::ServerContext*, const pb::DropStoreRequest*,
                                                        pb::DropStoreResponse*) {
  return notImplemented("DropStore");
}

grpc::Status UnimplementedAgentServiceServer::SetKeepMap(grpc::ServerContext*, const pb::SetKeepMapRequest*,
                                                         pb::SetKeepMapResponse*) {
  return notImplemented("SetKeepMap");
}

grpc::Status UnimplementedAgentServiceServer::Trace(grpc::ServerContext*, const pb::TraceRequest*, pb::TraceResponse*) {
  return notImplemented("Trace");
}

// The server-streaming call: it gets a writer instead of a response object. Returning without a
// Write ends the stream with no events, so the client's first Read fails and the UNIMPLEMENTED
// status reaches it through Finish.
grpc::Status UnimplementedAgentServiceServer::WatchEvents(grpc::ServerContext*, const pb::WatchEventsRequest*,
                                                          grpc::ServerWriter<pb::AgentEvent>*) {
  return notImplemented("WatchEvents");
}

grpc::Status UnimplementedAgentServiceServer::ListEvents(grpc::ServerContext*, const pb::ListEventsRequest*,
                                                         pb::ListEventsResponse*) {
  return notImplemented("ListEvents");
}

grpc::Status UnimplementedAgentServiceServer::UseIdentity(grpc::ServerContext*, const pb::UseIdentityRequest*,
                                                          pb::UseIdentityResponse*) {
  return notImplemented("UseIdentity");
}

grpc::Status UnimplementedAgentServiceServer::SetSettings(grpc::ServerContext*, const pb::SetSettingsRequest*,
                                                          pb::SetSettingsResponse*) {
  return notImplemented("SetSettings");
}

grpc::Status UnimplementedAgentServiceServer::AddIdentity(grpc::ServerContext*, const pb::AddIdentityRequest*,
                                                          pb::AddIdentityResponse*) {
  return notImplemented("AddIdentity");
}

grpc::Status UnimplementedAgentServiceServer::RemoveIdentity(grpc::ServerContext*, const pb::RemoveIdentityRequest*,
                                                             pb::RemoveIdentityResponse*) {
  return notImplemented("RemoveIdentity");
}

grpc::Status UnimplementedAgentServiceServer::ListIdentities(grpc::ServerContext*, const pb::ListIdentitiesRequest*,
                                                             pb::ListIdentitiesResponse*) {
  return notImplemented("ListIdentities");
}

grpc::Status UnimplementedAgentServiceServer::CurrentIdentity(grpc::ServerContext*, const pb::CurrentIdentityRequest*,
                                                              pb::CurrentIdentityResponse*) {
  return notImplemented("CurrentIdentity");
}

grpc::Status UnimplementedAgentServiceServer::SelectTenant(grpc::ServerContext*, const pb::SelectTenantRequest*,
                                                           pb::SelectTenantResponse*) {
  return notImplemented("SelectTenant");
}

grpc::Status UnimplementedAgentServiceServer::ListTenants(grpc::ServerContext*, const pb::ListTenantsRequest*,
                                                          pb::ListTenantsResponse*) {
  return notImplemented("ListTenants");
}

grpc::Status UnimplementedAgentServiceServer::SwitchTenant(grpc::ServerContext*, const pb::SwitchTenantRequest*,
                                                           pb::SwitchTenantResponse*) {
  return notImplemented("SwitchTenant");
}

grpc::Status UnimplementedAgentServiceServer::CurrentTenant(grpc::ServerContext*, const pb::CurrentTenantRequest*,
                                                            pb::CurrentTenantResponse*) {
  return notImplemented("CurrentTenant");
}

grpc::Status UnimplementedAgentServiceServer::Logout(grpc::ServerContext*, const pb::LogoutRequest*,
                                                     pb::LogoutResponse*) {
  return notImplemented("Logout");
}

// Creates the stub without making a call, so an unreachable server shows up only when an RPC is
// made. The stub keeps its own reference to the channel, so the caller may drop `conn` afterwards.
// `conn` must not be null, because the generated stub registers its methods with the channel while
// it is being constructed. The caller owns the returned stub.
std::unique_ptr<AgentServiceClient> NewAgentServiceClient(const std::shared_ptr<grpc::ChannelInterface>& conn) {
  return pb::AgentService::NewStub(conn);
}

// Must run before the builder's BuildAndStart, which takes the services registered up to then.
void RegisterAgentServiceServer(grpc::ServerBuilder& builder, UnimplementedAgentServiceServer* impl) {
  // The builder stores the raw pointer and takes no ownership, so `impl` must outlive the server
  // built from it, including calls still running during shutdown.
  builder.RegisterService(impl);
}

}  // namespace vl::agentd
