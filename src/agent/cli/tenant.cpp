// The tenant commands: list, current and switch the organization this
// device is joined to. Everything they print goes to standard error.
#include <grpcpp/channel.h>
#include <signal.h>
#include <unicode/uchar.h>

#include <cstdio>

#include "agent/cli/call.h"
#include "api/agentd/agentd.h"
#include "platform/core/text.h"
#include "platform/logging/logging.h"

namespace vl::cli {

namespace pb = agentd::pb;

namespace {

// Unicode simple case folding of UTF-8 text (bytes that do not decode are
// kept as they are).
std::u32string folded(std::string_view s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    char32_t cp = c;
    size_t len = 1;
    if (c >= 0xF0 && i + 3 < s.size()) {
      cp = ((c & 0x07) << 18) | ((s[i + 1] & 0x3F) << 12) | ((s[i + 2] & 0x3F) << 6) | (s[i + 3] & 0x3F);
      len = 4;
    } else if (c >= 0xE0 && i + 2 < s.size()) {
      cp = ((c & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
      len = 3;
    } else if (c >= 0xC0 && i + 1 < s.size()) {
      cp = ((c & 0x1F) << 6) | (s[i + 1] & 0x3F);
      len = 2;
    }
    out.push_back(static_cast<char32_t>(u_foldCase(static_cast<UChar32>(cp), U_FOLD_CASE_DEFAULT)));
    i += len;
  }
  return out;
}

std::string shown(const std::string& name, const std::string& id) { return EscapeControls(name.empty() ? id : name); }

Result<void> runList(Tree& t) {
  const Context ctx = Context::Background();
  auto d = DialAgent(t, ctx);
  if (!d) return Fail(d.error());
  auto resp = CallAgent(ctx, &agentd::AgentServiceClient::ListTenants, *d->stub, pb::ListTenantsRequest{});
  if (!resp) return Fail(Wrap("list tenants", resp.error()));
  if (resp->tenants_size() == 0) {
    std::fputs("No tenants known yet. Run 'veltrana tenant switch' to log in and pick one.\n", stderr);
    return {};
  }
  std::fputs("Your tenants (* = active, \u2713 = joined on this device):\n", stderr);
  for (const auto& tn : resp->tenants()) {
    std::fputs(fmt::format(" {} {}  {} ({}){}\n", tn.tenant_id() == resp->active_tenant_id() ? "*" : " ",
                           tn.enrolled() ? "\u2713" : " ", shown(tn.display_name(), tn.tenant_id()),
                           EscapeControls(tn.tenant_id()), tn.awaiting_approval() ? "  Awaiting approval" : "")
                   .c_str(),
               stderr);
  }
  std::fputs("\nSwitch with: veltrana tenant switch <name>\n", stderr);
  return {};
}

Result<void> runCurrent(Tree& t) {
  const Context ctx = Context::Background();
  auto d = DialAgent(t, ctx);
  if (!d) return Fail(d.error());
  auto resp = CallAgent(ctx, &agentd::AgentServiceClient::CurrentTenant, *d->stub, pb::CurrentTenantRequest{});
  if (!resp) return Fail(Wrap("current tenant", resp.error()));
  if (resp->tenant_id().empty()) {
    std::fputs("No active tenant.\n", stderr);
  } else {
    std::fputs(fmt::format("{} ({})\n", shown(resp->display_name(), resp->tenant_id()),
                           EscapeControls(resp->tenant_id()))
                   .c_str(),
               stderr);
  }
  return {};
}

struct Previous {
  std::string id, name;
  bool known = false;
};

Previous activeTenant(const Context& ctx, agentd::AgentServiceClient& stub) {
  auto resp = CallAgent(ctx, &agentd::AgentServiceClient::ListTenants, stub, pb::ListTenantsRequest{});
  if (!resp) return {};
  for (const auto& tn : resp->tenants())
    if (tn.tenant_id() == resp->active_tenant_id()) return {tn.tenant_id(), tn.display_name(), true};
  return {resp->active_tenant_id(), "", true};
}

void returnAfterFailedSwitch(Tree& t, const Context& ctx, agentd::AgentServiceClient& stub, const Previous& prev,
                             bool wasConnected) {
  const std::string target = prev.id.empty() ? "the enrollment of the identity" : "tenant " + prev.id;
  pb::SwitchTenantRequest clear;
  clear.set_clear_active_tenant(true);
  if (auto r = CallAgent(ctx, &agentd::AgentServiceClient::SwitchTenant, stub, clear); !r) {
    logging::Warn("could not return to {} after the failed switch: {}", target, r.error());
    return;
  }
  if (!prev.id.empty()) {
    pb::SwitchTenantRequest back;
    back.set_tenant_id(prev.id);
    back.set_display_name(prev.name);
    if (auto r = CallAgent(ctx, &agentd::AgentServiceClient::SwitchTenant, stub, back); !r) {
      logging::Warn("could not return to {} after the failed switch: {}", target, r.error());
      return;
    }
  }
  if (!wasConnected) return;
  pb::EnrollRequest enroll;
  enroll.set_device_name(t.flags.hostname);
  auto answer = CallAgent(ctx, &agentd::AgentServiceClient::Enroll, stub, enroll);
  if (!answer) {
    logging::Warn("not reconnecting {} after the failed switch: {}", target, answer.error());
  } else if (answer->sign_in_required()) {
    logging::Info("not reconnecting {} after the failed switch: it needs a sign-in", target);
  } else if (auto r = CallAgent(ctx, &agentd::AgentServiceClient::Start, stub, pb::StartRequest{}); !r) {
    logging::Warn("could not reconnect {} after the failed switch: {}", target, r.error());
  }
}

Result<void> runSwitch(Tree& t, const std::vector<std::string>& args) {
  const Context base = Context::Background();
  BlockStopSignals();
  if (auto r = InitCommandLog(t); !r) return Fail(fmt::format("failed initializing log {}", r.error()));
  auto d = DialAgent(t, base);
  if (!d) return Fail(d.error());
  agentd::AgentServiceClient& stub = *d->stub;
  const Previous prev = activeTenant(base, stub);
  auto info = CallAgent(base, &agentd::AgentServiceClient::Info, stub, pb::InfoRequest{});
  const bool wasConnected = info && info->state() == "Connected";

  auto [watched, cancel] = Context::WithCancel(base);
  auto signals = std::make_unique<StopSignals>(watched, cancel, false, "");
  bool completed = false;
  struct WayBack {
    std::function<void()> f;
    ~WayBack() { f(); }
  } wayBack{[&] {
    signals.reset();
    cancel();
    if (!completed && prev.known) returnAfterFailedSwitch(t, base, stub, prev, wasConnected);
  }};

  std::string shownName;
  if (!args.empty()) {
    const std::string& arg = args[0];
    std::string id = arg, name;
    if (auto list = CallAgent(base, &agentd::AgentServiceClient::ListTenants, stub, pb::ListTenantsRequest{})) {
      for (const auto& tn : list->tenants()) {
        if (tn.tenant_id() == arg || folded(tn.display_name()) == folded(arg)) {
          id = tn.tenant_id();
          name = tn.display_name();
          break;
        }
      }
    }
    pb::StopRequest stop;
    stop.set_organization_switch(true);
    if (auto r = CallAgent(base, &agentd::AgentServiceClient::Stop, stub, stop); !r)
      logging::Warn("stop before tenant switch: {}", r.error());
    pb::SwitchTenantRequest sw;
    sw.set_tenant_id(id);
    sw.set_display_name(name);
    if (auto r = CallAgent(base, &agentd::AgentServiceClient::SwitchTenant, stub, sw); !r)
      return Fail(Wrap("switch tenant", r.error()));
    pb::EnrollRequest enroll;
    enroll.set_organization_switch(true);
    enroll.set_tenant_id(id);
    auto answer = CallAgent(watched, &agentd::AgentServiceClient::Enroll, stub, enroll);
    if (!answer) return Fail(Wrap("login", answer.error()));
    if (answer->sign_in_required()) {
      profiles::ProfileManager manager;
      if (auto r = HandleSSOLogin(t, watched, *answer, stub, manager, false, stderr); !r)
        return Fail(DaemonCallError("sso login", r.error()));
    }
    shownName = shown(name, id);
  } else {
    pb::EnrollRequest enroll;
    enroll.set_browse_tenants(true);
    auto answer = CallAgent(watched, &agentd::AgentServiceClient::Enroll, stub, enroll);
    if (!answer) return Fail(Wrap("login", answer.error()));
    std::vector<pb::Tenant> tenants(answer->tenants().begin(), answer->tenants().end());
    if (answer->sign_in_required()) {
      OpenURL(stderr, answer->sign_in_link(), answer->sign_in_code(), false);
      pb::WaitEnrollmentRequest wait;
      wait.set_sign_in_code(answer->sign_in_code());
      wait.set_device_name(t.flags.hostname);
      auto done = CallAgent(watched, &agentd::AgentServiceClient::WaitEnrollment, stub, wait);
      if (!done) return Fail(Wrap("the browser sign-in did not finish", done.error()));
      tenants.assign(done->tenants().begin(), done->tenants().end());
    }
    if (tenants.empty()) return Fail("no tenants available for your account");
    // An interrupt during the choice ends the process at once.
    signals.reset();
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    auto chosen = PromptTenantSelection(stderr, stdin, tenants);
    if (!chosen) return Fail(chosen.error());
    pb::SelectTenantRequest sel;
    sel.set_tenant_id(chosen->first);
    sel.set_display_name(chosen->second);
    if (auto r = CallAgent(base, &agentd::AgentServiceClient::SelectTenant, stub, sel); !r) {
      profiles::ProfileManager manager;
      auto active = manager.GetActiveProfile();
      return Fail(SignInFailure("select tenant", r.error(), active ? active->Name : "default"));
    }
    shownName = Quote(chosen->second.empty() ? chosen->first : chosen->second) + ".";
  }
  completed = true;
  if (auto r = CallAgent(base, &agentd::AgentServiceClient::Start, stub, pb::StartRequest{}); !r)
    return Fail(Wrap("start", r.error()));
  std::fputs(fmt::format("Switched to tenant {}\n", shownName).c_str(), stderr);
  return {};
}

}  // namespace

void AddTenantCommands(Tree& t) {
  Command group;
  group.name = "tenant";
  group.use = "tenant";
  group.shortHelp = "Switch the organisation this device is joined to";
  Command& g = t.Add(t.root_, std::move(group));

  Command list;
  list.name = "list";
  list.use = "list";
  list.shortHelp = "List the tenants this device has already joined";
  list.run = [&t](Command&, const std::vector<std::string>&) { return runList(t); };
  t.Add(&g, std::move(list));

  Command current;
  current.name = "current";
  current.use = "current";
  current.shortHelp = "Show the currently active tenant";
  current.run = [&t](Command&, const std::vector<std::string>&) { return runCurrent(t); };
  t.Add(&g, std::move(current));

  Command sw;
  sw.name = "switch";
  sw.use = "switch [name|account-id]";
  sw.shortHelp =
      "Switch the active tenant. With no argument, log in and pick from all your tenants; with a name/id, switch "
      "directly (reuses the tenant's existing peer).";
  sw.rule = ArgRule::AtMost;
  sw.ruleN = 1;
  sw.run = [&t](Command&, const std::vector<std::string>& args) { return runSwitch(t, args); };
  t.Add(&g, std::move(sw));
}

}  // namespace vl::cli
