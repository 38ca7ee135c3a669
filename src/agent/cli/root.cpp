// The command tree, its help, the root's flags and their environment
// variables, and the entry that runs the chosen command.
//
// The parser reads the command line into the flag variables; the chosen
// command then binds the environment (a present variable wins), checks its
// argument rule and runs. Failures print "Error: <text>" and the command's
// usage on standard error.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>

#include "agent/cli/internal.h"
#include "agent/statedir/statedir.h"
#include "os/service/service.h"
#include "platform/buildinfo/buildinfo.h"
#include "platform/core/text.h"
#include "platform/envnames/envnames.h"
#include "platform/logging/logging.h"

namespace vl::cli {

// Recurses up to the root, so `collect` under `diagnose` gives "veltrana diagnose collect". The
// root's own name is the first word.
std::string Command::Path() const { return parent ? parent->Path() + " " + name : name; }

// True when the flag was given on the command line or taken from the environment; a default does
// not count. The environment half is filled by SetFlagsFromEnvVars, so a call made before that
// sees the command line only.
bool Tree::Changed(const std::string& name) const {
  if (setFromEnv.contains(name)) return true;
  // Commands that share a flag's value each have an option of that name.
  for (const auto& [cmd, list] : bindings)
    for (const auto& b : list)
      if (b.name == name && b.opt->count() > 0) return true;
  return false;
}

Tree::~Tree() = default;

CLI::Option* AddSwitch(Command& cmd, const std::string& names, bool& var, const std::string& help) {
  return cmd.app->add_flag(names, var, help);
}

CLI::Option* AddTextList(Command& cmd, const std::string& names, std::vector<std::string>& var,
                         const std::string& help) {
  return cmd.app->add_option(names, var, help);
}

CLI::Option* AddPort(Command& cmd, const std::string& names, uint16_t& var, const std::string& help) {
  return cmd.app->add_option(names, var, help);
}

// Registers a command with both the tree and the parser. The parent must have been added before,
// because the new command's parser node is made from the parent's. The returned reference stays
// valid while more commands are added, since each Command is a heap object of its own and only its
// pointer moves when the list grows.
Command& Tree::Add(Command* parent, Command c) {
  // The move to the heap has to come before the parser is told about `args`: the parser keeps the
  // address of that vector and writes to it during the parse.
  auto owned = std::make_unique<Command>(std::move(c));
  Command* cmd = owned.get();
  cmd->parent = parent;
  if (parent) {
    cmd->app = parent->app->add_subcommand(cmd->name, cmd->shortHelp);
    parent->children.push_back(cmd);
  } else {
    cmd->app = app.get();
  }
  // Unknown words are kept instead of refused by the parser, so that unknownFlag and the group
  // check in Execute can word the refusal themselves.
  cmd->app->allow_extras();
  // Lets a flag of a parent stand after the subcommand, as in `veltrana stop --daemon-addr
  // <address>`.
  cmd->app->fallthrough();
  cmd->app->set_help_flag("-h,--help", "help for " + cmd->name);
  // The words after a command's name are its arguments.
  if (parent) cmd->app->add_option("args", cmd->args)->group("");
  commands.push_back(std::move(owned));
  return *cmd;
}

namespace {

const char* kRootLong =
    "veltrana connects this device to your organisation's Veltrana network.\n\n"
    "Once connected, the device can reach the networks and services your\n"
    "administrator has granted it, over an encrypted tunnel, wherever it is.\n\n"
    "Run \"veltrana start\" to connect. The connection is restored automatically\n"
    "after a reboot, so this is usually a one-time step.";

const char* kRootExamples =
    "  # Connect this device, signing in through the browser\n"
    "  veltrana start\n\n"
    "  # Connect a server or CI machine with no browser, using an enrollment key\n"
    "  veltrana start --enrollment-key <key>\n\n"
    "  # Check whether the device is connected and what it can reach\n"
    "  veltrana info\n\n"
    "  # Collect logs and diagnostics to send to support\n"
    "  veltrana diagnose collect";

// A heading of the root's help. The `id` must equal a value in kGroupOf, because UsageText picks
// the commands of a heading by comparing the two strings; the order of kGroups is the order of the
// headings.
struct Group {
  const char* id;
  const char* title;
};
constexpr Group kGroups[] = {
    {"start", "Getting connected:"},
    {"use", "Everyday use:"},
    {"support", "Troubleshooting and support:"},
};

// Maps the root's direct subcommands to a heading. A command left out here keeps an empty group
// and is listed under "Additional Commands" in the root's help.
const std::map<std::string, std::string> kGroupOf = {
    {"start", "start"}, {"enroll", "start"}, {"info", "start"}, {"stop", "use"},
    {"reach", "use"},   {"ports", "use"},    {"shell", "use"},  {"identity", "use"},
    {"tenant", "use"},  {"logout", "use"},   {"diagnose", "support"}, {"agent", "support"},
    {"store", "support"}, {"version", "support"},
};

// Former names of two flags, read from the environment when the current
// names are absent.
const std::map<std::string, std::string> kFormerNames = {
    {"enrollment-key", "setup-key"},
    {"enrollment-key-file", "setup-key-file"},
};

// Builds the left column of the flag table: "-m,--management-url" becomes "-m, --management-url
// string". A flag with no short name starts with four spaces, the width of "-m, ", so that the
// long names line up. A switch takes no value (maximum 0) and gets no type word; a list gets
// "strings".
std::string optionLabel(const CLI::Option* o) {
  std::string label;
  for (const auto& s : o->get_snames()) label += "-" + s + ", ";
  if (label.empty()) label = "    ";
  for (const auto& l : o->get_lnames()) label += "--" + l;
  // Numeric flags name their type ("uint16"); the parser's own names are
  // upper case and read as text here.
  const std::string type = o->get_type_name();
  if (o->get_expected_max() == 1 && type.starts_with("uint")) {
    label += " " + type;
  } else if (o->get_expected_max() != 0) {
    label += o->get_expected_max() > 1 ? " strings" : " string";
  }
  return label;
}

// Appends one aligned row per visible option. Rows are sorted from their "--" onward, so short
// names do not affect the order. Each visible option therefore needs a long name, since there is
// no sort key without one. With no visible option nothing is appended.
void appendOptions(std::string& out, const std::vector<const CLI::Option*>& opts) {
  std::vector<std::pair<std::string, std::string>> rows;
  for (const auto* o : opts) {
    if (o->get_group().empty()) continue;  // hidden
    rows.emplace_back(optionLabel(o), o->get_description());
  }
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    auto key = [](const std::string& s) { return s.substr(s.find("--")); };
    return key(a.first) < key(b.first);
  });
  size_t width = 0;
  for (const auto& r : rows) width = std::max(width, r.first.size());
  for (const auto& [label, desc] : rows) out += fmt::format("  {:<{}}   {}\n", label, width, desc);
}

std::vector<const CLI::Option*> ownOptions(const Command& cmd) {
  std::vector<const CLI::Option*> out;
  for (const auto* o : cmd.app->get_options()) out.push_back(o);
  return out;
}

// Collects the options of all ancestors, nearest first. Their --help is left out because Add gives
// each command one of its own. Hidden options are still in the result, and appendOptions drops
// them.
std::vector<const CLI::Option*> inheritedOptions(const Command& cmd) {
  std::vector<const CLI::Option*> out;
  for (const Command* p = cmd.parent; p != nullptr; p = p->parent)
    for (const auto* o : p->app->get_options())
      if (o->get_name() != "--help") out.push_back(o);
  return out;
}

}  // namespace

// Builds the usage text from the tree. A command that can run gets the "[flags]" line, one with
// children gets the "[command]" line, and one with both gets both. The headings of kGroups apply
// to the root only; deeper levels list their children with an empty group in a single block.
std::string UsageText(const Tree&, const Command& cmd) {
  std::string out = "Usage:\n";
  const std::string path = cmd.Path();
  if (cmd.run) {
    std::string use = cmd.parent ? cmd.parent->Path() + " " + cmd.use : cmd.use;
    out += fmt::format("  {} [flags]\n", use);
  }
  if (!cmd.children.empty()) out += fmt::format("  {} [command]\n", path);
  if (!cmd.examples.empty()) out += fmt::format("\nExamples:\n{}\n", cmd.examples);
  if (!cmd.children.empty()) {
    // Sorts a copy, so that printing help leaves the order of the children in the tree as it was.
    std::vector<Command*> kids = cmd.children;
    std::sort(kids.begin(), kids.end(), [](const Command* a, const Command* b) { return a->name < b->name; });
    size_t width = 0;
    for (const auto* k : kids) width = std::max(width, k->name.size());
    auto list = [&](const std::string& group) {
      std::string s;
      for (const auto* k : kids)
        if (k->group == group) s += fmt::format("  {:<{}}   {}\n", k->name, width, k->shortHelp);
      return s;
    };
    if (!cmd.parent) {
      for (const auto& g : kGroups) out += fmt::format("\n{}\n{}", g.title, list(g.id));
      if (std::string rest = list(""); !rest.empty()) out += "\nAdditional Commands:\n" + rest;
    } else {
      out += "\nAvailable Commands:\n" + list("");
    }
  }
  out += "\nFlags:\n";
  appendOptions(out, ownOptions(cmd));
  if (auto inherited = inheritedOptions(cmd); !inherited.empty()) {
    std::string g;
    appendOptions(g, inherited);
    // The list of inherited options can be non-empty while all of them are hidden, so the heading
    // depends on the text that was produced.
    if (!g.empty()) out += "\nGlobal Flags:\n" + g;
  }
  if (!cmd.children.empty())
    out += fmt::format("\nUse \"{} [command] --help\" for more information about a command.\n", path);
  return out;
}

std::string HelpText(const Tree& t, const Command& cmd) {
  const std::string& top = cmd.longHelp.empty() ? cmd.shortHelp : cmd.longHelp;
  return fmt::format("{}\n\n{}", top, UsageText(t, cmd));
}

Result<void> InitCommandLog(const Tree& t) {
  // Nowhere first, so that even the refusal of a bad level stays off the
  // terminal; the command reports it.
  (void)logging::InitLog("info", {});
  // The default client.log path is not enough to make a command write a log: without --log-file or
  // its variable the list passed is empty. To honour the variable, SetFlagsFromEnvVars has to run
  // for the root first.
  return logging::InitLog(t.flags.logLevel, t.Changed("log-file") ? t.flags.logFile : std::vector<std::string>{});
}

// Picks the first entry that is a file path, skipping empty entries and the two special words. The
// result is empty when no path is left, as with {"console"}.
std::string AgentLogFile(const std::vector<std::string>& entries) {
  for (const auto& e : entries)
    if (!e.empty() && e != "console" && e != "syslog") return e;
  return {};
}

// Reads the whole file and strips white space at both ends, so a newline left by an editor does
// not become part of the key. A file holding nothing but white space is an error rather than an
// empty key.
Result<std::string> GetEnrollmentKeyFromFile(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return Fail(fmt::format("the enrollment key file cannot be read: {}", Error::FromErrno(errno, "open " + path)));
  std::string content;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) content.append(buf, n);
  // fread returns 0 both at the end of the file and on a read error. Only ferror tells them apart,
  // and it has to be asked before fclose ends the use of the stream.
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) return Fail(fmt::format("the enrollment key file cannot be read: read {}: input/output error", path));
  const auto b = content.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string::npos) return Fail(fmt::format("the enrollment key file {} is empty", path));
  // For "  abc-123 \n" the first kept character is at 2 and the last at 8, so 8 - 2 + 1 = 7
  // characters are returned. The check above guarantees that both positions exist.
  return content.substr(b, content.find_last_not_of(" \t\r\n\v\f") - b + 1);
}

// A non-empty key wins and the file is then not opened, so an unreadable file does no harm. With
// neither set, the answer is an empty key and not a failure.
Result<std::string> GetEnrollmentKey(const Flags& f) {
  if (!f.enrollmentKeyFile.empty() && f.enrollmentKey.empty()) return GetEnrollmentKeyFromFile(f.enrollmentKeyFile);
  return f.enrollmentKey;
}

// Refuses only a key that was given but is blank. A key that was never given is empty as well and
// passes, which is why Changed is asked first.
Result<void> RefuseEmptyEnrollmentKey(const Tree& t) {
  if (!t.Changed("enrollment-key")) return {};
  if (t.flags.enrollmentKey.find_first_not_of(" \t\r\n\v\f") != std::string::npos) return {};
  return Fail(
      "the enrollment key is empty; pass the key created in the admin console, or leave out --enrollment-key to sign "
      "in through the browser");
}

// The setter keeps a reference to `var`, so the variable must live as long as the binding. It
// ignores whether the option was given, and that is how the environment replaces a value from the
// command line.
Binding TextBinding(const std::string& name, CLI::Option* opt, std::string& var) {
  return {name, opt, [&var](const std::string& v, bool) -> Result<void> {
            var = v;
            return {};
          }};
}

// A value that ParseBool cannot read fails before `var` is written, so the switch keeps the value
// it had.
Binding SwitchBinding(const std::string& name, CLI::Option* opt, bool& var) {
  return {name, opt, [&var](const std::string& v, bool) -> Result<void> {
            auto p = ParseBool(v);
            if (!p.ok) return Fail(fmt::format("invalid argument {} for a true or false flag", Quote(v)));
            var = p.value;
            return {};
          }};
}

// Copies environment values into the flags bound to `cmd` itself; flags of its parents need a call
// with the parent. It must follow the parse, because the setters are told whether the option was
// given. Call it once per command: a second call would append the entries of a given list flag
// again.
void SetFlagsFromEnvVars(Tree& t, const Command& cmd) {
  auto it = t.bindings.find(&cmd);
  if (it == t.bindings.end()) return;
  for (const Binding& b : it->second) {
    auto found = envnames::LookupFlag(b.name);
    if (!found) {
      // The former name is tried only when the current one is absent. A current variable that is
      // present but refused below does not fall back to it.
      if (auto former = kFormerNames.find(b.name); former != kFormerNames.end()) found = envnames::LookupFlag(former->second);
    }
    if (!found) continue;
    if (auto r = b.set(found->value, b.opt->count() > 0); !r) {
      // A bad variable is logged and skipped instead of ending the command. As the name is not put
      // into setFromEnv, Changed does not report the flag on account of that variable.
      logging::Info("could not set flag {} from {}: {}", b.name, found->name, r.error());
      continue;
    }
    t.setFromEnv.insert(b.name);
  }
}

namespace {

// Splits at each comma and keeps empty pieces: "a,,b" gives "a", "" and "b", and an empty string
// gives one empty entry.
std::vector<std::string> splitList(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t comma = s.find(',', start);
    out.push_back(s.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

// Unlike the text setter, this one adds to entries from the command line. With `--log-file b.log`
// and the variable "a.log,console" the list becomes b.log, a.log, console; without the option the
// two entries replace the default.
Binding listFlag(const std::string& name, CLI::Option* opt, std::vector<std::string>& var) {
  return {name, opt, [&var](const std::string& v, bool given) -> Result<void> {
            auto entries = splitList(v);
            if (given) {
              var.insert(var.end(), entries.begin(), entries.end());
            } else {
              var = std::move(entries);
            }
            return {};
          }};
}

// Declares the root's flags twice over: as parser options and as bindings for the environment. A
// flag without a binding would ignore its variable. It needs `root_` to be set, since that pointer
// is the key of the bindings.
void addRootFlags(Tree& t) {
  Flags& f = t.flags;
  CLI::App& a = *t.app;
  const std::string root = statedir::ResolveRoot();
  f.logFile = {root + "/client.log"};
  f.config = root + "/config.json";
  auto& b = t.bindings[t.root_];
  auto text = [&](const std::string& names, const std::string& name, std::string& var, const std::string& help,
                  bool hidden) {
    CLI::Option* o = a.add_option(names, var, help);
    if (hidden) o->group("");
    b.push_back(TextBinding(name, o, var));
    return o;
  };
  {
    // An empty address would be handed to the RPC library's name resolver.
    CLI::Option* o = text("--daemon-addr", "daemon-addr", f.daemonAddr,
                          "Address the CLI uses to reach the local service [unix|tcp|npipe]://[path|host:port|name]",
                          true);
    // This check covers only what the parser reads. Environment values bypass the parser, so the
    // setter below repeats the test.
    o->check([](const std::string& v) { return v.empty() ? std::string("the --daemon-addr value is empty") : ""; });
    // Replaces the setter that `text` has just stored. It relies on `b.back()` still being the
    // --daemon-addr binding, so no other binding may be added in between.
    b.back().set = [&f](const std::string& v, bool) -> Result<void> {
      if (v.empty()) return Fail("the value is empty");
      f.daemonAddr = v;
      return {};
    };
  }
  text("-m,--management-url", "management-url", f.managementURL,
       fmt::format("Veltrana service URL. The hosted endpoint is built in; override only when support asks "
                   "(default \"{}\")",
                   buildinfo::MgmtURL()),
       true);
  text("--admin-url", "admin-url", f.adminURL,
       fmt::format("Admin console URL. The hosted endpoint is built in; override only when support asks "
                   "(default \"{}\")",
                   buildinfo::AdminURL()),
       true);
  text("-l,--log-level", "log-level", f.logLevel, "Log verbosity: trace, debug, info, warn, error", false);
  // The comma delimiter gives the command line the same splitting that splitList does for the
  // variable.
  CLI::Option* logFile = a.add_option("--log-file", f.logFile,
                                      "Where to write logs: file paths, console for standard output, syslog for the "
                                      "system log. Repeat the flag or separate entries with commas to use several")
                             ->delimiter(',')
                             ->group("");
  b.push_back(listFlag("log-file", logFile, f.logFile));
  CLI::Option* key = text("-k,--enrollment-key", "enrollment-key", f.enrollmentKey,
                          "Enrollment key for unattended enrollment, created in the Veltrana admin console. Use this "
                          "on servers and CI machines that have no browser",
                          false);
  CLI::Option* keyFile = text("--enrollment-key-file", "enrollment-key-file", f.enrollmentKeyFile,
                              "Path to a file holding the enrollment key. Ignored when --enrollment-key is given",
                              false);
  // The parser enforces this for the command line only. A key from a variable can still meet a
  // file from a flag, and GetEnrollmentKey settles that case in favour of the key.
  key->excludes(keyFile);
  text("--approval-note", "approval-note", f.approvalNote,
       "Note to the Owner, Admins and Network Admins, 0\u2013200 characters, sent with the request when the device "
       "has to wait for approval. Ignored when no approval is needed",
       false);
  text("--preshared-key", "preshared-key", f.presharedKey,
       "WireGuard pre-shared key. Devices only talk to each other when they hold the same key", true);
  text("-n,--hostname", "hostname", f.hostname, "Name this device appears under in your network", false);
  CLI::Option* anon = a.add_flag("-A,--anonymize", f.anonymize,
                                 "Mask IP addresses and external domains in status output and logs, so a capture is "
                                 "safe to share");
  b.push_back(SwitchBinding("anonymize", anon, f.anonymize));
  text("-c,--config", "config", f.config, "Ignored. Accepted so that old scripts keep working", true);
  text("-s,--service", "service", f.service, "Veltrana system service name", true);
}

Result<void> notBuiltYet(Command& cmd, const std::vector<std::string>&) {
  return Fail(fmt::format("\"{}\" is not available in this build of the agent yet", cmd.Path()));
}

// One table row for a command to add. An empty `parent` means the root, and `n` becomes the count
// of `rule`, except that -1 marks a group without a run. A parent's row must stand before those of
// its children, because a row whose parent is not found is skipped.
struct PendingCommand {
  const char* parent;
  const char* name;
  const char* use;
  const char* shortHelp;
  ArgRule rule;
  int n;
};

// The commands whose run operations are still to be built.
const PendingCommand kPending[] = {
    {"", "diagnose", "diagnose", "Collect logs and diagnostics for support", ArgRule::Any, -1},
    {"diagnose", "collect", "collect", "Build an archive of logs and status for support", ArgRule::Any, 0},
    {"diagnose", "verbosity", "verbosity <level>", "Change how much the agent logs until it restarts",
     ArgRule::Exactly, 1},
    {"diagnose", "capture", "capture <time>", "Log at trace level for a while, then build the archive",
     ArgRule::Exactly, 1},
    {"diagnose", "keep-map", "keep-map [on|off]", "Keep the last network map in memory for the archive",
     ArgRule::Exactly, 1},
    {"", "tenant", "tenant", "Switch the organisation this device is joined to", ArgRule::Any, -1},
    {"tenant", "list", "list", "List the tenants this device has already joined", ArgRule::Any, 0},
    {"tenant", "current", "current", "Show the currently active tenant", ArgRule::Any, 0},
    {"tenant", "switch", "switch [name|account-id]",
     "Switch the active tenant. With no argument, log in and pick from all your tenants; with a name/id, switch "
     "directly (reuses the tenant's existing peer).",
     ArgRule::AtMost, 1},
};

// Looks at direct children only and matches the exact name; null when there is none.
Command* findChild(Command& parent, const std::string& name) {
  for (Command* c : parent.children)
    if (c->name == name) return c;
  return nullptr;
}

}  // namespace

Tree::Tree(const Deps& d) : deps(d), app(std::make_unique<CLI::App>("", "veltrana")) {
  Command root;
  root.name = "veltrana";
  root.use = "veltrana";
  root.shortHelp = "Connect this device to your Veltrana network";
  root.longHelp = kRootLong;
  root.examples = kRootExamples;
  // The root comes first: addRootFlags stores its bindings under this pointer, and all later
  // commands hang below it.
  root_ = &Add(nullptr, std::move(root));
  addRootFlags(*this);

  Command agent;
  agent.name = "agent";
  agent.use = "agent";
  agent.shortHelp = "Manage the background agent";
  Command& agentCmd = Add(root_, std::move(agent));
  AddAgentCommands(*this, agentCmd);
  AddServiceCommands(*this, agentCmd);
  AddClientCommands(*this);
  AddIdentityCommands(*this);
  AddTenantCommands(*this);
  AddStartCommands(*this);
  AddStoreCommands(*this);
  AddReachCommands(*this);
  AddShellCommand(*this);
  AddLogoutCommand(*this);

  for (const PendingCommand& s : kPending) {
    Command* parent = s.parent[0] ? findChild(*root_, s.parent) : root_;
    if (parent == nullptr) continue;
    // A command that one of the calls above has added wins over its row in the table, so this loop
    // has to run after them.
    if (findChild(*parent, s.name) != nullptr) continue;
    Command c;
    c.name = s.name;
    c.use = s.use;
    c.shortHelp = s.shortHelp;
    c.rule = s.rule;
    c.ruleN = s.n;
    // -1: a group that shows its help; -2: its run shows its help.
    if (s.n == -2) {
      c.run = [this](Command& cmd, const std::vector<std::string>&) -> Result<void> {
        std::fputs(HelpText(*this, cmd).c_str(), stdout);
        return {};
      };
      c.ruleN = 0;
    } else if (s.n != -1) {
      c.run = notBuiltYet;
    }
    Add(parent, std::move(c));
  }
  // Both calls dereference the result of findChild, so "diagnose" must exist by now. Its row in
  // kPending sees to that when nothing earlier added it.
  AddDiagnoseCommands(*this, *findChild(*root_, "diagnose"));
  AddTraceCommand(*this, *findChild(*root_, "diagnose"));
  // assignCommandGroups: the root's direct subcommands get their group.
  for (Command* c : root_->children)
    if (auto g = kGroupOf.find(c->name); g != kGroupOf.end()) c->group = g->second;
}

namespace {

// Answers the text of the refusal, or nothing when the arguments fit. With a rule of exactly 1,
// two words give "accepts 1 arg(s), received 2".
std::optional<std::string> checkArgs(const Command& cmd, const std::vector<std::string>& args) {
  const int n = static_cast<int>(args.size());
  switch (cmd.rule) {
    case ArgRule::Any:
      break;
    case ArgRule::None:
      if (n > 0) return fmt::format("unknown command {} for {}", Quote(args[0]), Quote(cmd.Path()));
      break;
    case ArgRule::Exactly:
      if (n != cmd.ruleN) return fmt::format("accepts {} arg(s), received {}", cmd.ruleN, n);
      break;
    case ArgRule::AtLeast:
      if (n < cmd.ruleN) return fmt::format("requires at least {} arg(s), only received {}", cmd.ruleN, n);
      break;
    case ArgRule::AtMost:
      if (n > cmd.ruleN) return fmt::format("accepts at most {} arg(s), received {}", cmd.ruleN, n);
      break;
    case ArgRule::OneHost:
      if (n != 1) return std::string("requires exactly one [user@]host argument");
      break;
  }
  // The command's own check runs only after the count has passed, so it can rely on the number of
  // arguments the rule promises.
  if (cmd.argCheck) return cmd.argCheck(args);
  return std::nullopt;
}

// Follows the subcommands the parser has met down to the deepest one and maps each parser node
// back to its Command by pointer. It also serves after a failed parse, where it gives the command
// whose usage is printed.
Command* selected(Tree& t) {
  Command* cur = t.root_;
  for (;;) {
    auto subs = cur->app->get_subcommands();
    if (subs.empty()) return cur;
    Command* next = nullptr;
    for (Command* c : cur->children)
      if (c->app == subs.front()) next = c;
    if (next == nullptr) return cur;
    cur = next;
  }
}

// The first word on the way from the root to `cmd` that looks like a flag
// and that no command took, as the refusal of it. The parser hands such
// words on to the parent (so that a command sees its parents' flags) and
// keeps the ones no command knows.
std::optional<std::string> unknownFlag(const Command& cmd) {
  std::vector<const Command*> chain;
  for (const Command* c = &cmd; c != nullptr; c = c->parent) chain.push_back(c);
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    for (const std::string& word : (*it)->app->remaining()) {
      // A lone "-" and the "--" separator are not flags and are passed over.
      if (word.size() < 2 || word[0] != '-' || word == "--") continue;
      // The value is cut off: "--colour=red" is reported as "--colour". A short form names its
      // first letter, so "-xv" gives 'x' in -xv.
      if (word[1] == '-') return fmt::format("unknown flag: {}", word.substr(0, word.find('=')));
      return fmt::format("unknown shorthand flag: '{}' in {}", word[1], word);
    }
  }
  return std::nullopt;
}

// Prints the refusal on standard error and answers 1, which Execute returns as its own result.
// With `hint` a one-line pointer to --help replaces the full usage.
int fail(Tree& t, const Command& cmd, const std::string& text, bool hint = false) {
  std::fprintf(stderr, "Error: %s\n", text.c_str());
  if (hint) {
    std::fprintf(stderr, "Run '%s --help' for usage.\n", cmd.Path().c_str());
  } else {
    std::fputs(UsageText(t, cmd).c_str(), stderr);
  }
  return 1;
}

}  // namespace

// Runs in a fixed order: parse, unknown flags, group or argument rule, then the command. It does
// not bind the environment itself, so flag values seen before `run` come from the command line or
// the defaults.
int Execute(int argc, char** argv, const Deps& deps) {
  Tree t(deps);
  try {
    // A request for help arrives as an exception that is itself a kind of ParseError, so its
    // handler must stand first; otherwise --help would be printed as an error.
    t.app->parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::fputs(HelpText(t, *selected(t)).c_str(), stdout);
    return 0;
  } catch (const CLI::ParseError& e) {
    // The parser names no option in the refusals of hidden ones.
    std::string text = e.what();
    if (text.starts_with(": ")) text.erase(0, 2);
    return fail(t, *selected(t), text);
  }
  Command& cmd = *selected(t);
  // Comes before the arguments are looked at, because the root's leftover words may include flags,
  // and those would be reported as unknown commands.
  if (auto bad = unknownFlag(cmd)) return fail(t, cmd, *bad);
  // Add gives the root no "args" option, so its words are found among those the parser left over.
  std::vector<std::string> args = cmd.parent ? cmd.args : cmd.app->remaining();
  if (!cmd.run) {
    // A group: a word that names no subcommand is refused, otherwise help.
    if (!args.empty())
      return fail(t, cmd, fmt::format("unknown command {} for {}", Quote(args[0]), Quote(cmd.Path())), true);
    std::fputs(HelpText(t, cmd).c_str(), stdout);
    return 0;
  }
  if (auto bad = checkArgs(cmd, args)) return fail(t, cmd, *bad);
  auto r = cmd.run(cmd, args);
  // A failure marked ErrReported still gives exit status 1, but neither a message nor the usage is
  // printed here.
  if (!r && Is(r.error(), ErrReported)) return 1;
  if (!r) return fail(t, cmd, r.error().Message());
  return 0;
}

}  // namespace vl::cli
