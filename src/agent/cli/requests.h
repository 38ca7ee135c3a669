// The messages of the local agent API that the commands build and show:
// the request builders and answer formatters shared by a command and its
// tests. Only the units that speak to the agent include it.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent.pb.h"
#include "agent/cli/internal.h"

namespace vl::agentd {
namespace pb = ::veltrana::agent::v1;
}

namespace vl::cli {

// `resolver`: the result of ParseCustomDNSAddress.
agentd::pb::SetSettingsRequest SetupSetConfigReq(const StartInput& in, const std::optional<std::string>& resolver,
                                                 const std::string& identity, const std::string& user);
agentd::pb::EnrollRequest SetupLoginRequest(const StartInput& in, const std::string& enrollmentKey,
                                            const std::optional<std::string>& resolver);

// The enrolment retry rule: sends `enroll` under WithBackOff until it
// succeeds or fails in a way that retrying cannot mend. Answers the last
// answer, or the failure the caller ends with.
struct EnrollOutcome {
  agentd::pb::EnrollResponse answer;
  std::optional<Error> refused;  // remembered, not retried
};
Result<EnrollOutcome> EnrollWithRetry(const std::function<Result<agentd::pb::EnrollResponse>()>& enroll,
                                      Clock& clock = SystemClock::Get());

void ForgetAccountOfKeyEnrollment(const profiles::ProfileManager& manager, const std::string& identity,
                                  const std::string& key, const agentd::pb::EnrollResponse& answer);

// The tenant the user picks by number from `in` (one line); the prompt on
// `out`. Answers (tenant id, display name).
Result<std::pair<std::string, std::string>> PromptTenantSelection(std::FILE* out, std::FILE* in,
                                                                  const std::vector<agentd::pb::Tenant>& tenants);
// One tenant without a question; more through PromptTenantSelection.
Result<std::pair<std::string, std::string>> ChooseAvailableTenant(std::FILE* out, std::FILE* in,
                                                                  const std::vector<agentd::pb::Tenant>& tenants);

// One full status request (detail and relay re-probe) to the agent at
// `daemon-addr`; a failed dial gets the not-running hint.
Result<veltrana::agent::v1::InfoResponse> GetStatus(Tree& t, const Context& ctx);

// The request of `diagnose trace` from its three arguments (direction,
// source, destination) and flags; left-out TCP and UDP ports are drawn from
// `rand`. Fails before any dial on a bad direction or protocol.
Result<agentd::pb::TraceRequest> BuildTraceRequest(const std::vector<std::string>& args, const TraceFlags& f,
                                                   Rand& rand);
// The heading, one line per step and the coloured verdict; the agent's
// texts are escaped for the terminal.
void PrintTrace(std::FILE* out, const agentd::pb::TraceRequest& req, const agentd::pb::TraceResponse& resp);

// What a sign-out would do, from the dry run's answer: the sign-ins deleted
// on their control server and those signed out here only, in order.
struct LogoutPlan {
  std::vector<agentd::pb::LogoutEnrollment> remove;
  std::vector<agentd::pb::LogoutEnrollment> local;
  bool nothingSignedIn = false;
};
// Fails with the text the user must read when a sign-in is refused (the
// refusal text ends in `closing`), or, without `force`, unreachable or
// unsupported.
Result<LogoutPlan> PlanLogout(const std::vector<agentd::pb::LogoutEnrollment>& list, bool force,
                              std::string_view closing);
// The warning shown before the question.
std::string LogoutWarning(const LogoutPlan& plan);

// Prints what the real sign-out did; fails when it stopped part way.
// `connectionStopped`: the sign-out stopped the agent's connection before it
// met its first sign-in.
Result<void> ReportLogout(std::FILE* out, const std::vector<agentd::pb::LogoutEnrollment>& list, bool force,
                          bool connectionStopped);

}  // namespace vl::cli
