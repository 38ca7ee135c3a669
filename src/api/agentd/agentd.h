// The local agent API's server base and client binding.
//
// UnimplementedAgentServiceServer is the base every agent service derives
// from: an operation it does not override answers Unimplemented with
// "method <Name> not implemented". The generated service answers with an
// empty message instead, which the command line cannot show.
//
// This header pulls in the generated gRPC code; include it only where the
// agent API is served or called (the agent service and the command line).
#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/server_builder.h>

#include <memory>

#include "agent.grpc.pb.h"

namespace vl::agentd {

namespace pb = ::veltrana::agent::v1;

// Holds nothing. Calls run concurrently on the RPC server's threads; a
// derived implementation guards its own state.
class UnimplementedAgentServiceServer : public pb::AgentService::Service {
 public:
  grpc::Status Enroll(grpc::ServerContext* ctx, const pb::EnrollRequest* req, pb::EnrollResponse* resp) override;
  grpc::Status WaitEnrollment(grpc::ServerContext* ctx, const pb::WaitEnrollmentRequest* req,
                              pb::WaitEnrollmentResponse* resp) override;
  grpc::Status Start(grpc::ServerContext* ctx, const pb::StartRequest* req, pb::StartResponse* resp) override;
  grpc::Status Info(grpc::ServerContext* ctx, const pb::InfoRequest* req, pb::InfoResponse* resp) override;
  grpc::Status Stop(grpc::ServerContext* ctx, const pb::StopRequest* req, pb::StopResponse* resp) override;
  grpc::Status GetSettings(grpc::ServerContext* ctx, const pb::GetSettingsRequest* req,
                           pb::GetSettingsResponse* resp) override;
  grpc::Status ListReach(grpc::ServerContext* ctx, const pb::ListReachRequest* req,
                         pb::ListReachResponse* resp) override;
  grpc::Status AddReach(grpc::ServerContext* ctx, const pb::EditReachRequest* req,
                        pb::EditReachResponse* resp) override;
  grpc::Status RemoveReach(grpc::ServerContext* ctx, const pb::EditReachRequest* req,
                           pb::EditReachResponse* resp) override;
  grpc::Status ListPorts(grpc::ServerContext* ctx, const pb::ListPortsRequest* req,
                         pb::ListPortsResponse* resp) override;
  grpc::Status CollectDiagnostics(grpc::ServerContext* ctx, const pb::CollectDiagnosticsRequest* req,
                                  pb::CollectDiagnosticsResponse* resp) override;
  grpc::Status GetVerbosity(grpc::ServerContext* ctx, const pb::GetVerbosityRequest* req,
                            pb::GetVerbosityResponse* resp) override;
  grpc::Status SetVerbosity(grpc::ServerContext* ctx, const pb::SetVerbosityRequest* req,
                            pb::SetVerbosityResponse* resp) override;
  grpc::Status ListStore(grpc::ServerContext* ctx, const pb::ListStoreRequest* req,
                         pb::ListStoreResponse* resp) override;
  grpc::Status ResetStore(grpc::ServerContext* ctx, const pb::ResetStoreRequest* req,
                          pb::ResetStoreResponse* resp) override;
  grpc::Status DropStore(grpc::ServerContext* ctx, const pb::DropStoreRequest* req,
                         pb::DropStoreResponse* resp) override;
  grpc::Status SetKeepMap(grpc::ServerContext* ctx, const pb::SetKeepMapRequest* req,
                          pb::SetKeepMapResponse* resp) override;
  grpc::Status Trace(grpc::ServerContext* ctx, const pb::TraceRequest* req, pb::TraceResponse* resp) override;
  grpc::Status WatchEvents(grpc::ServerContext* ctx, const pb::WatchEventsRequest* req,
                           grpc::ServerWriter<pb::AgentEvent>* stream) override;
  grpc::Status ListEvents(grpc::ServerContext* ctx, const pb::ListEventsRequest* req,
                          pb::ListEventsResponse* resp) override;
  grpc::Status UseIdentity(grpc::ServerContext* ctx, const pb::UseIdentityRequest* req,
                           pb::UseIdentityResponse* resp) override;
  grpc::Status SetSettings(grpc::ServerContext* ctx, const pb::SetSettingsRequest* req,
                           pb::SetSettingsResponse* resp) override;
  grpc::Status AddIdentity(grpc::ServerContext* ctx, const pb::AddIdentityRequest* req,
                           pb::AddIdentityResponse* resp) override;
  grpc::Status RemoveIdentity(grpc::ServerContext* ctx, const pb::RemoveIdentityRequest* req,
                              pb::RemoveIdentityResponse* resp) override;
  grpc::Status ListIdentities(grpc::ServerContext* ctx, const pb::ListIdentitiesRequest* req,
                              pb::ListIdentitiesResponse* resp) override;
  grpc::Status CurrentIdentity(grpc::ServerContext* ctx, const pb::CurrentIdentityRequest* req,
                               pb::CurrentIdentityResponse* resp) override;
  grpc::Status SelectTenant(grpc::ServerContext* ctx, const pb::SelectTenantRequest* req,
                            pb::SelectTenantResponse* resp) override;
  grpc::Status ListTenants(grpc::ServerContext* ctx, const pb::ListTenantsRequest* req,
                           pb::ListTenantsResponse* resp) override;
  grpc::Status SwitchTenant(grpc::ServerContext* ctx, const pb::SwitchTenantRequest* req,
                            pb::SwitchTenantResponse* resp) override;
  grpc::Status CurrentTenant(grpc::ServerContext* ctx, const pb::CurrentTenantRequest* req,
                             pb::CurrentTenantResponse* resp) override;
  grpc::Status Logout(grpc::ServerContext* ctx, const pb::LogoutRequest* req, pb::LogoutResponse* resp) override;
};

// The client side is the generated stub: one blocking operation per method,
// call options taken from the ClientContext and passed on unchanged.
using AgentServiceClient = pb::AgentService::Stub;

// Makes a client over an open channel, which it only keeps.
std::unique_ptr<AgentServiceClient> NewAgentServiceClient(const std::shared_ptr<grpc::ChannelInterface>& conn);

// Registers `impl` (not owned; it must outlive the server) under the
// service's description.
void RegisterAgentServiceServer(grpc::ServerBuilder& builder, UnimplementedAgentServiceServer* impl);

}  // namespace vl::agentd
