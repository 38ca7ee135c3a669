// Checks shared by the agent-API operations, and the clean-up of what an
// earlier run left on the host.
#include "agent/cleanupstate/cleanupstate.h"
#include "agent/daemon/daemon.h"
#include "platform/core/text.h"
#include "platform/logging/logging.h"

namespace vl::daemon {

std::string QuoteCut80(std::string_view s) {
  // Cut at 80 characters (code points), not bytes, as the log's %.80q does.
  size_t count = 0, at = 0;
  while (at < s.size() && count < 80) {
    const unsigned char c = static_cast<unsigned char>(s[at]);
    at += c < 0x80 ? 1 : c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4;
    ++count;
  }
  return Quote(s.substr(0, std::min(at, s.size())));
}

Result<void> RefuseBadIdentity(std::string_view name, std::string_view user) {
  auto r = profiles::CheckIdentity(name, user);
  if (r) return {};
  logging::Warn("refused identity {} of user {}: {}", QuoteCut80(name), QuoteCut80(user), r.error());
  return Fail(Error::Rpc({RpcCode::InvalidArgument, r.error().Message(), {}}));
}

Result<void> RefuseBadRequestedIdentity(const std::optional<std::string>& name,
                                        const std::optional<std::string>& user) {
  if (!name) return {};
  return RefuseBadIdentity(*name, user.value_or(""));
}

ResetResult ResetAllStates(const Context& ctx, const std::string& path, const RegisterStatesFunc& registerStates) {
  if (path.empty()) return {};
  cleanupstate::Manager mgr(path);
  if (registerStates) registerStates(mgr);
  std::vector<Error> failures;
  auto done = mgr.PerformCleanup();
  if (done.err) failures.push_back(Wrap("perform cleanup", *done.err));
  if (auto w = mgr.PersistState(ctx); !w) failures.push_back(Wrap("persist state", w.error()));
  return {done.value, FormatErrorOrNil(failures)};
}

}  // namespace vl::daemon
