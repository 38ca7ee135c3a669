// `diagnose collect|verbosity|keep-map|capture`: ask the running agent for a
// support archive, change its log level, keep its network map, or reconnect
// it at trace level for a while and then build the archive.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <ctime>

#include "agent/cli/dial.h"
#include "agent/statusview/statusview.h"
#include "platform/core/text.h"
#include "platform/logging/logging.h"

namespace vl::cli {

using namespace std::chrono_literals;

namespace {

// CLI11 writes the parsed options straight into an instance of this struct, so the instance has to
// stay at one address from registration until the command runs.
struct DiagnoseFlags {
  uint32_t logFileCount = 1;
  bool systemInfo = true;
};

std::string lowerText(std::string s) {
  // std::tolower is undefined for negative values other than EOF, and plain char may be signed,
  // hence the cast to unsigned char.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Sets up the command log before contacting the agent, so a log that can't be opened ends the
// command with no call made. The returned client is owned by the caller.
Result<std::unique_ptr<agentd::AgentClient>> dial(Tree& t) {
  if (auto r = InitCommandLog(t); !r)
    return Fail(fmt::format("failed initializing log {}", r.error()));
  return OpenAgent(t, Context::Background());
}

// A failed call as "<failure>: <the agent's message>".
template <typename T>
Result<T> said(Result<T> r, std::string_view failure) {
  if (!r) return Fail(fmt::format("{}: {}", failure, RpcMessage(r.error())));
  return r;
}

// A status that can't be read doesn't fail the caller: the reason goes to stderr and the result is
// empty, so the archive is still requested, just without a summary.
std::string statusOutput(Tree& t) {
  auto resp = GetStatus(t, Context::Background());
  if (!resp) {
    std::fprintf(stderr, "Could not read the agent status: %s\n", resp.error().Message().c_str());
    return "";
  }
  std::unique_ptr<statusview::Anonymizer> anonymizer;
  // Without the anonymize flag the pointer stays null, and that null is what the conversion below
  // receives.
  if (t.flags.anonymize) anonymizer = NewStatusAnonymizer();
  auto o = statusview::ConvertToStatusOutputOverview(resp->answer.get(), anonymizer.get(), {}, "");
  return statusview::ParseToFullDetailSummary(o);
}

// The values are passed by position, so their order here must follow DiagnosticsRequest.
agentd::DiagnosticsRequest collectRequest(Tree& t, const DiagnoseFlags& f, std::string status) {
  return agentd::DiagnosticsRequest{t.flags.anonymize, std::move(status), f.systemInfo, f.logFileCount};
}

std::string rfc3339Now() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S%z", &tm);
  std::string s(buf);
  // strftime's %z has no colon, but RFC 3339 wants one. "+0200" becomes "+02:00" by inserting
  // before the last two characters, and a zero offset is shortened to "Z".
  if (s.ends_with("+0000")) return s.substr(0, s.size() - 5) + "Z";
  s.insert(s.size() - 2, ":");
  return s;
}

Result<void> runCollect(Tree& t, const DiagnoseFlags& f) {
  auto c = dial(t);
  if (!c) return Fail(c.error());
  // The summary is made on this side and sent along with the request, so it has to be taken before
  // the archive is asked for.
  const std::string status = statusOutput(t);
  auto path = said((*c)->CollectDiagnostics(Context::Background(), collectRequest(t, f, status)),
                   "failed to build the archive");
  if (!path) return Fail(path.error());
  // The path is text received from the agent, so control characters in it are escaped before they
  // reach the terminal.
  std::printf("Bundle saved to:\n%s\n", EscapeControls(*path).c_str());
  return {};
}

Result<void> runVerbosity(Tree& t, const std::string& arg) {
  auto c = dial(t);
  if (!c) return Fail(c.error());
  const int level = agentd::ParseLogLevel(arg);
  // Zero is the parser's result for an unknown name. The agent has been dialled by now, so without
  // a running agent the user sees the dial error even when the level is misspelt.
  if (level == 0)
    return Fail(fmt::format("{} is not a log level. Use one of: panic, fatal, error, warn, info, debug, trace\n", arg));
  if (auto r = said((*c)->SetVerbosity(Context::Background(), level), "could not change the log level"); !r)
    return Fail(r.error());
  std::printf("Log level is now %s\n", arg.c_str());
  return {};
}

Result<void> runKeepMap(Tree& t, const std::string& arg) {
  auto c = dial(t);
  if (!c) return Fail(c.error());
  const std::string v = lowerText(arg);
  // The comparison and the final message use the lower-case copy, so "ON" works and is reported as
  // "on", while the error quotes the argument as typed.
  if (v != "on" && v != "off") return Fail(fmt::format("\"{}\" is not on or off", arg));
  if (auto r = said((*c)->SetKeepMap(Context::Background(), v == "on"),
                    "could not change whether the agent keeps the network map");
      !r)
    return Fail(r.error());
  std::printf("Keep network map in memory: %s\n", v.c_str());
  return {};
}

}  // namespace

// Rounds to the nearest second, halves upwards for positive times, then splits: 3725 s gives 3725
// / 3600 = 1, 62 % 60 = 2 and 3725 % 60 = 5, so "01:02:05". Hours are not wrapped into days, so
// 100 h prints as "100:00:00".
std::string FormatCountdown(std::chrono::nanoseconds d) {
  const double secs = std::chrono::duration<double>(d).count();
  const long long total = std::llround(secs);
  return fmt::format("{:02d}:{:02d}:{:02d}", total / 3600, (total / 60) % 60, total % 60);
}

// Waits in steps of one second and redraws the remaining time after each. The first step comes
// before the first check, so even a zero duration takes a second, and 1500 ms ends at the
// two-second tick. A cancelled context ends the wait with the error from WaitUntil.
Result<void> WaitForDurationOrCancel(const Context& ctx, std::chrono::nanoseconds d, Clock& clock) {
  const MonoTime start = clock.Now();
  for (;;) {
    if (auto r = clock.WaitUntil(ctx, clock.Now() + 1s); !r) return r;
    // Measured from the start rather than by counting ticks, so late wake-ups don't add up.
    const auto passed = clock.Now() - start;
    if (passed >= d) return {};
    // The carriage return redraws the same line. No newline is written, so the text needs the
    // explicit flush to show up.
    std::printf("\rTime left: %s", FormatCountdown(d - passed).c_str());
    std::fflush(stdout);
  }
}

namespace {

// Runs in a fixed order: note the state and level, raise the level, stop, start again, wait, build
// the archive, and only then undo the changes. The archive is therefore built while the agent is
// still connected and logging at trace.
Result<void> runCapture(Tree& t, const DiagnoseFlags& f, const std::string& arg) {
  // Parsed before anything is dialled or changed, so a bad duration such as "5x" leaves the agent
  // untouched.
  const DurationParse dur = ParseDuration(arg);
  if (!dur.ok) return Fail(fmt::format("invalid duration format: {}", dur.error));
  // Ctrl-C ends the pauses and the capture time at once.
  BlockStopSignals();
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  StopSignals signals(ctx, cancel, false, "");
  // Every pause below goes through this clock, which lets a caller that supplies its own run the
  // capture without real waiting.
  Clock& clock = t.deps.clock ? *t.deps.clock : SystemClock::Get();
  auto c = dial(t);
  if (!c) return Fail(c.error());
  agentd::AgentClient& agent = **c;
  // Calls to the agent use a context of their own. Ctrl-C cancels ctx, which the pauses wait on,
  // but doesn't cut off a call already under way.
  const Context call = Context::Background();
  auto state = said(agent.State(call), "could not read the agent status");
  if (!state) return Fail(state.error());
  // "Connecting" counts as up. The value is kept because it also decides whether the agent is
  // stopped again at the end.
  const bool wasDown = *state != "Connected" && *state != "Connecting";
  auto verbosity = said(agent.GetVerbosity(call), "could not read the current log level");
  if (!verbosity) return Fail(verbosity.error());
  const int startLevel = *verbosity;
  const int traceLevel = agentd::ParseLogLevel("trace");

  auto start = [&]() -> Result<void> {
    if (auto r = said(agent.Start(call), "failed to start"); !r) return Fail(r.error());
    std::printf("Veltrana started\n");
    return {};
  };
  auto stop = [&]() -> Result<void> {
    if (auto r = said(agent.Stop(call), "failed to stop"); !r) return Fail(r.error());
    std::printf("Veltrana stopped\n");
    return {};
  };
  auto setLevel = [&](int level, std::string_view failure) -> Result<void> {
    if (auto r = said(agent.SetVerbosity(call, level), failure); !r) return Fail(r.error());
    return {};
  };

  // An agent that was down is first brought up and given ten seconds, after which it goes through
  // the same stop and start as one that was already running.
  if (wasDown) {
    if (auto r = start(); !r) return r;
    if (auto r = clock.WaitFor(ctx, 10s); !r) return r;
  }
  // A higher number means more output. An agent already at trace skips this step and, by the same
  // test further down, the matching restore.
  if (startLevel < traceLevel) {
    if (auto r = setLevel(traceLevel, "could not switch the agent to trace logging"); !r) return r;
    std::printf("Log level switched to trace for this capture.\n");
  }
  // The level is raised before this stop, so the reconnect that follows is logged at trace from
  // its beginning.
  if (auto r = stop(); !r) return r;
  if (auto r = clock.WaitFor(ctx, 1s); !r) return r;
  // Done between the stop and the start so that the setting is already in place when the new
  // connection receives its map.
  if (auto r = said(agent.SetKeepMap(call, true), "could not make the agent keep the network map"); !r)
    return Fail(r.error());
  if (auto r = start(); !r) return r;
  if (auto r = clock.WaitFor(ctx, 3s); !r) return r;

  // Taken before the capture and held as text until the end, so the archive shows the connection
  // both before and after the waiting time.
  const std::string first = fmt::format("----- status after the start, taken at {}\n{}", rfc3339Now(), statusOutput(t));
  std::fflush(stdout);
  if (auto r = WaitForDurationOrCancel(ctx, dur.value, clock); !r) return r;
  // The leading newline leaves the countdown line, which has none of its own.
  std::printf("\nCapture time is over\nBuilding the archive...\n");
  const std::string secondHead = fmt::format("----- status before the stop, taken at {}, capture lasted {}",
                                             rfc3339Now(), FormatDuration(dur.value));
  const std::string second = statusOutput(t);
  // Both summaries travel as one text, each under its own heading: first status, second heading,
  // second status.
  auto path = said(agent.CollectDiagnostics(call, collectRequest(t, f, fmt::format("{}\n{}\n{}", first, secondHead, second))),
                   "failed to build the archive");
  if (!path) return Fail(path.error());
  if (wasDown)
    if (auto r = stop(); !r) return r;
  // The condition must stay the same as the one that guarded the raise, since startLevel is the
  // only record of the earlier level.
  if (startLevel < traceLevel) {
    if (auto r = setLevel(startLevel, "could not put the log level back"); !r) return r;
    std::string name(agentd::VerbosityName(startLevel));
    for (char& ch : name) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    std::printf("Log level is back to %s\n", name.c_str());
  }
  std::printf("Bundle saved to:\n%s\n", EscapeControls(*path).c_str());
  return {};
}

// Returns null when the parent has no such subcommand. AddDiagnoseCommands then skips it, so a
// renamed subcommand would be left without help, options and action.
Command* child(Command& parent, std::string_view name) {
  for (Command* c : parent.children)
    if (c->name == name) return c;
  return nullptr;
}

void addArchiveFlags(CLI::App& a, DiagnoseFlags& f) {
  a.add_option("-C,--log-file-count", f.logFileCount, "How many rotated log files go into the archive")
      ->default_val(1)
      ->type_name("uint32");
  // The flag is on by default, so it takes an explicit value, --system-info=false, to turn it off.
  a.add_flag("-S,--system-info", f.systemInfo, "Include system information in the archive")->default_val(true);
}

}  // namespace

// Fills in subcommands that must already be children of diagnose. It returns before the command
// line is parsed, so the flag structs are shared pointers held by the run lambdas, while the Tree
// is captured by reference and must outlive them. collect and capture have separate structs, so
// their options don't mix.
void AddDiagnoseCommands(Tree& t, Command& diagnose) {
  auto flags = std::make_shared<DiagnoseFlags>();
  auto captureFlags = std::make_shared<DiagnoseFlags>();
  diagnose.longHelp = "Gather logs, raise the log level and build an archive you can send to support.";
  if (Command* c = child(diagnose, "collect")) {
    c->longHelp =
        "Ask the agent to pack its logs, the connection status and system details into\n"
        "one archive, and print where it was saved.";
    c->examples = "  veltrana diagnose collect";
    c->run = [&t, flags](Command&, const std::vector<std::string>&) { return runCollect(t, *flags); };
    addArchiveFlags(*c->app, *flags);
  }
  if (Command* c = child(diagnose, "verbosity")) {
    c->longHelp =
        "Change how much the agent logs. The change lasts until the agent restarts.\n"
        "Levels, from least to most output:\n"
        "  panic, fatal  only failures that stop the agent\n"
        "  error         errors\n"
        "  warn          errors and warnings\n"
        "  info          normal activity (default)\n"
        "  debug         extra detail for troubleshooting\n"
        "  trace         the most detailed output";
    c->examples = "  veltrana diagnose verbosity debug";
    // The level is the first positional argument. If none were passed, at() would throw instead of
    // reading past the end.
    c->run = [&t](Command&, const std::vector<std::string>& args) { return runVerbosity(t, args.at(0)); };
  }
  if (Command* c = child(diagnose, "capture")) {
    c->longHelp =
        "Reconnect with trace logging, keep it running for the given time (for example\n"
        "5m), then build the archive and put the log level back.";
    c->examples = "  veltrana diagnose capture 5m";
    c->run = [&t, captureFlags](Command&, const std::vector<std::string>& args) {
      return runCapture(t, *captureFlags, args.at(0));
    };
    addArchiveFlags(*c->app, *captureFlags);
  }
  if (Command* c = child(diagnose, "keep-map")) {
    c->longHelp =
        "Turn on to keep the last network map this device received in memory, so the\n"
        "next archive includes it. Turn off to stop keeping it.";
    c->examples = "  veltrana diagnose keep-map on";
    c->run = [&t](Command&, const std::vector<std::string>& args) { return runKeepMap(t, args.at(0)); };
  }
}

}  // namespace vl::cli
