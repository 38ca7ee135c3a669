// What a client of the local agent API shares with the agent without the
// generated code: the error domain of the agent's refusals, the names of its
// log levels, and AgentClient, the calls the command line makes as plain
// records (the generated messages stay in client.cpp).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/error.h"

namespace grpc {
class Channel;
}

namespace vl::agentd {

// The error-info domain of every refusal the agent server attaches a reason
// to; the command line compares it.
inline constexpr std::string_view kErrorDomain = "agent.veltrana.dev";

// The API's Verbosity value of a level name (any letter case, "warning"
// too); 0 for a name that is no level.
int ParseLogLevel(std::string_view name);
// The name of a Verbosity value, or "" outside 1..7.
std::string_view VerbosityName(int verbosity);

// One saved sign-in of a user.
struct IdentityEntry {
  std::string name;
  bool current = false;
};

// One network a routing peer publishes, as `reach list` shows it.
struct ReachNetwork {
  std::string id;
  std::string prefix;
  bool inUse = false;
  std::vector<std::string> domains;
  // The addresses each domain resolved to, in the order the agent gave.
  std::vector<std::pair<std::string, std::vector<std::string>>> resolved;
};

// Which published networks to turn on or off: the given ids, or all of
// them; `keepCurrent` keeps the current choice (add only).
struct ReachEdit {
  std::vector<std::string> targetIds;
  bool keepCurrent = false;
  bool allNetworks = false;
};

struct PortRange {
  uint32_t first = 0;
  uint32_t last = 0;
};

// One port forwarding rule of this device.
struct PortForward {
  std::string protocol;
  std::optional<PortRange> listen;  // none: no port given
  std::string targetAddress;
  std::string targetDevice;
  std::optional<PortRange> target;
};

// A device of the network map with the SSH host key it announced.
struct DeviceHostKey {
  std::string tunnelAddress;
  std::string sshHostKey;
};

// The calls of the local agent API over an open channel. Each call carries
// the context's deadline, is cancelled when the context ends first (an
// interrupt), and answers a failed status as an error value (its RPC status
// kept, see FindRpcStatus).
class AgentClient {
 public:
  explicit AgentClient(std::shared_ptr<grpc::Channel> channel);
  ~AgentClient();
  AgentClient(const AgentClient&) = delete;
  AgentClient& operator=(const AgentClient&) = delete;

  // The connection's state as a short status asks it ("Connected", ...).
  Result<std::string> State(const Context& ctx);
  Result<void> Stop(const Context& ctx);
  // Of a full status, every device's tunnel address and SSH host key, as
  // the agent gave them (either may be empty).
  Result<std::vector<DeviceHostKey>> DeviceHostKeys(const Context& ctx);

  // The names of the states the agent keeps, and undoing or forgetting one
  // of them (or all): the count of states acted on.
  Result<std::vector<std::string>> ListStore(const Context& ctx);
  Result<int> ResetStore(const Context& ctx, const std::string& name, bool all);
  Result<int> DropStore(const Context& ctx, const std::string& name, bool all);

  Result<std::vector<ReachNetwork>> ListReach(const Context& ctx);
  Result<void> AddReach(const Context& ctx, const ReachEdit& edit);
  Result<void> RemoveReach(const Context& ctx, const ReachEdit& edit);
  Result<std::vector<PortForward>> ListPorts(const Context& ctx);

  Result<std::vector<IdentityEntry>> ListIdentities(const Context& ctx, const std::string& osUser);
  Result<void> AddIdentity(const Context& ctx, const std::string& osUser, const std::string& name);
  Result<void> RemoveIdentity(const Context& ctx, const std::string& osUser, const std::string& name);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vl::agentd
