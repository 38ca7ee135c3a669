// The tenant commands: list, current and switch the organization this
// device is joined to. Everything they print goes to standard error.
#include <signal.h>
#include <unicode/uchar.h>

#include <cstdio>

#include "agent/cli/dial.h"
#include "platform/core/text.h"
#include "platform/logging/logging.h"

namespace vl::cli {

namespace {

// Unicode simple case folding of UTF-8 text (bytes that do not decode are
// kept as they are).
std::u32string folded(std::string_view s) {
  // Works one code point at a time, so two names can be compared regardless of case. "É" arrives
  // as the bytes C3 89, decodes to U+00C9 and folds to U+00E9, the same value "é" gives. Simple
  // folding maps one code point to one, so "ß" does not equal "ss".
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

// Text for the terminal: the name, or the id when there is no name. Either may hold control
// characters, so they are escaped before printing.
std::string shown(const std::string& name, const std::string& id) { return EscapeControls(name.empty() ? id : name); }

Result<void> runList(Tree& t) {
  const Context ctx = Context::Background();
  auto agent = OpenAgent(t, ctx);
  if (!agent) return Fail(agent.error());
  auto list = (*agent)->ListTenants(ctx);
  if (!list) return Fail(Wrap("list tenants", list.error()));
  if (list->tenants.empty()) {
    std::fputs("No tenants known yet. Run 'veltrana tenant switch' to log in and pick one.\n", stderr);
    return {};
  }
  std::fputs("Your tenants (* = active, \u2713 = joined on this device):\n", stderr);
  for (const agentd::Tenant& tn : list->tenants) {
    // A tenant that is active, joined and waiting comes out as " * ✓  Acme (t1)  Awaiting
    // approval". A missing mark leaves a space, which keeps the columns in line.
    std::fputs(fmt::format(" {} {}  {} ({}){}\n", tn.id == list->activeId ? "*" : " ", tn.enrolled ? "\u2713" : " ",
                           shown(tn.displayName, tn.id), EscapeControls(tn.id),
                           tn.awaitingApproval ? "  Awaiting approval" : "")
                   .c_str(),
               stderr);
  }
  std::fputs("\nSwitch with: veltrana tenant switch <name>\n", stderr);
  return {};
}

Result<void> runCurrent(Tree& t) {
  const Context ctx = Context::Background();
  auto agent = OpenAgent(t, ctx);
  if (!agent) return Fail(agent.error());
  auto cur = (*agent)->CurrentTenant(ctx);
  if (!cur) return Fail(Wrap("current tenant", cur.error()));
  if (cur->id.empty()) {
    std::fputs("No active tenant.\n", stderr);
  } else {
    std::fputs(fmt::format("{} ({})\n", shown(cur->displayName, cur->id), EscapeControls(cur->id)).c_str(), stderr);
  }
  return {};
}

// What was active before a switch. known stays false when the agent could not list its tenants,
// and then nothing is switched back; known with an empty id means that no tenant was active.
struct Previous {
  std::string id, name;
  bool known = false;
};

Previous activeTenant(const Context& ctx, agentd::AgentClient& agent) {
  auto list = agent.ListTenants(ctx);
  if (!list) return {};
  for (const agentd::Tenant& tn : list->tenants)
    if (tn.id == list->activeId) return {tn.id, tn.displayName, true};
  // The active id is empty or not in the list: keep it without a name, since the id is what the
  // way back goes by.
  return {list->activeId, "", true};
}

// Undoes a switch that did not complete: clear the active tenant, choose the former one again if
// there was one, and reconnect only if the device was connected before. The command already has
// its own error to report, so failures here go to the log and end the attempt.
void returnAfterFailedSwitch(Tree& t, const Context& ctx, agentd::AgentClient& agent, const Previous& prev,
                             bool wasConnected) {
  const std::string target = prev.id.empty() ? "the enrollment of the identity" : "tenant " + prev.id;
  if (auto r = agent.ClearActiveTenant(ctx); !r) {
    logging::Warn("could not return to {} after the failed switch: {}", target, r.error());
    return;
  }
  if (!prev.id.empty()) {
    if (auto r = agent.SwitchTenant(ctx, prev.id, prev.name); !r) {
      logging::Warn("could not return to {} after the failed switch: {}", target, r.error());
      return;
    }
  }
  if (!wasConnected) return;
  agentd::EnrollRequest enroll;
  enroll.deviceName = t.flags.hostname;
  auto answer = agent.Enroll(ctx, enroll);
  if (!answer) {
    logging::Warn("not reconnecting {} after the failed switch: {}", target, answer.error());
  } else if (answer->signInRequired) {
    // Nobody is asked to sign in on the way back; the device stays disconnected and the log says
    // why.
    logging::Info("not reconnecting {} after the failed switch: it needs a sign-in", target);
  } else if (auto r = agent.Start(ctx); !r) {
    logging::Warn("could not reconnect {} after the failed switch: {}", target, r.error());
  }
}

// Two ways to a new tenant: a name or id switches the agent first and enrolls afterwards, while no
// argument enrolls to browse and then selects from the tenants offered. Both end in Start.
Result<void> runSwitch(Tree& t, const std::vector<std::string>& args) {
  const Context base = Context::Background();
  BlockStopSignals();
  if (auto r = InitCommandLog(t); !r) return Fail(fmt::format("failed initializing log {}", r.error()));
  auto opened = OpenAgent(t, base);
  if (!opened) return Fail(opened.error());
  agentd::AgentClient& agent = **opened;
  // The former tenant and the connection state are read before Stop and SwitchTenant can change
  // them. A failed state query counts as not connected.
  const Previous prev = activeTenant(base, agent);
  auto state = agent.State(base);
  const bool wasConnected = state && *state == "Connected";

  auto [watched, cancel] = Context::WithCancel(base);
  auto signals = std::make_unique<StopSignals>(watched, cancel, false, "");
  bool completed = false;
  // Its destructor runs on each return below, so the early error returns need no cleanup of their
  // own. It is declared after signals, cancel and completed, hence destroyed before them, while
  // the lambda can still use them.
  struct WayBack {
    std::function<void()> f;
    ~WayBack() { f(); }
  } wayBack{[&] {
    signals.reset();
    cancel();
    // The way back runs on base, not on watched, which has just been cancelled and would cut its
    // calls short.
    if (!completed && prev.known) returnAfterFailedSwitch(t, base, agent, prev, wasConnected);
  }};

  std::string shownName;
  if (!args.empty()) {
    const std::string& arg = args[0];
    // Without a match, or when the list cannot be had, the argument itself is taken as the id, so
    // a tenant not listed here can still be asked for.
    std::string id = arg, name;
    if (auto list = agent.ListTenants(base)) {
      for (const agentd::Tenant& tn : list->tenants) {
        // The first match in list order wins, by exact id or by name regardless of case.
        if (tn.id == arg || folded(tn.displayName) == folded(arg)) {
          id = tn.id;
          name = tn.displayName;
          break;
        }
      }
    }
    if (auto r = agent.Stop(base, true); !r) logging::Warn("stop before tenant switch: {}", r.error());
    if (auto r = agent.SwitchTenant(base, id, name); !r) return Fail(Wrap("switch tenant", r.error()));
    agentd::EnrollRequest enroll;
    enroll.organizationSwitch = true;
    enroll.tenantId = id;
    auto answer = agent.Enroll(watched, enroll);
    if (!answer) return Fail(Wrap("login", answer.error()));
    if (answer->signInRequired) {
      profiles::ProfileManager manager;
      if (auto r = HandleSSOLogin(t, watched, *answer, agent, manager, false, stderr); !r)
        return Fail(DaemonCallError("sso login", r.error()));
    }
    shownName = shown(name, id);
  } else {
    agentd::EnrollRequest enroll;
    enroll.browseTenants = true;
    auto answer = agent.Enroll(watched, enroll);
    if (!answer) return Fail(Wrap("login", answer.error()));
    std::vector<agentd::Tenant> tenants = answer->tenants;
    if (answer->signInRequired) {
      OpenURL(stderr, answer->signInLink, answer->signInCode, false);
      auto done = agent.WaitEnrollment(watched, answer->signInCode, t.flags.hostname);
      if (!done) return Fail(Wrap("the browser sign-in did not finish", done.error()));
      tenants = std::move(done->tenants);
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
    if (auto r = agent.SelectTenant(base, chosen->first, chosen->second); !r) {
      profiles::ProfileManager manager;
      auto active = manager.GetActiveProfile();
      return Fail(SignInFailure("select tenant", r.error(), active ? active->Name : "default"));
    }
    shownName = Quote(chosen->second.empty() ? chosen->first : chosen->second) + ".";
  }
  // From here on wayBack leaves the new tenant in place: a failing Start reports its error without
  // a switch back.
  completed = true;
  if (auto r = agent.Start(base); !r) return Fail(Wrap("start", r.error()));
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
  // At most one argument gets through, so runSwitch has only to tell an empty list from args[0].
  sw.rule = ArgRule::AtMost;
  sw.ruleN = 1;
  sw.run = [&t](Command&, const std::vector<std::string>& args) { return runSwitch(t, args); };
  t.Add(&g, std::move(sw));
}

}  // namespace vl::cli
