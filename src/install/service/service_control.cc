/*
 * Drives the agent service through sc.exe alone. Every operation runs one sc.exe command through
 * run_sc, where only a failure to start the tool is an error by itself. A non-zero exit is judged
 * by the service manager's error number, which ended_with reads from the output because the
 * message text is localised. State and PID come from the key lines of `sc query` and `sc queryex`.
 * Recovery actions read from `sc qfailure` are turned into the form `sc failure` takes, so a
 * journal can keep them as text and give them back. The waits poll query_service_state on the
 * monotonic clock until a predicate accepts the state.
 */
#include "install/service/service_control.h"

#include "core/text.h"
#include "install/service/tool_output.h"
#include "install/waits.h"
#include "startup/log.h"

namespace varo {

namespace {

// A failure to start sc.exe comes back with `label` as its context; a run that ended with a
// non-zero exit is still a value, for the caller to judge.
Result<CommandOutput> run_sc(System& sys, std::vector<std::string> args, const char* label) {
  auto run = sys.processes.run_command("sc.exe", args, kCreateNoWindow);
  if (!run) return fail(run.error().context(label));
  return run;
}

// sc.exe localises its messages; only the error number is stable.
bool ended_with(const CommandOutput& out, uint32_t code) {
  // The exit code must be non-zero, so a successful run is never read as a failure; output such as
  // "... FAILED 1060:" gives 1060, and without such text the exit code itself is compared.
  return out.exit_code != 0 && tool_error_code(out) == code;
}

// A line "STATE : 4 RUNNING" leaves "4 RUNNING" after the key, and the second word, "RUNNING", is
// returned; the first line with at least two words wins.
std::optional<std::string> parse_state(std::string_view text) {
  for (const std::string& line : trimmed_lines(text)) {
    auto value = value_after_key(line, "STATE");
    if (!value) continue;
    auto words = split_whitespace(*value);
    if (words.size() >= 2) return words[1];
  }
  return std::nullopt;
}

// A line "PID : 1234" gives 1234; a PID of 0 is passed over, so output that only shows 0 ends as
// nullopt.
std::optional<uint32_t> parse_pid(std::string_view text) {
  for (const std::string& line : trimmed_lines(text)) {
    auto value = value_after_key(line, "PID");
    if (!value) continue;
    auto words = split_whitespace(*value);
    if (words.empty()) continue;
    if (auto pid = parse_u32(words[0]); pid && *pid != 0) return pid;
  }
  return std::nullopt;
}

}  // namespace

std::string debug_option(const std::optional<std::string>& value) {
  return value ? "Some(" + quoted_for_display(*value) + ")" : "None";
}

std::string debug_option(const std::optional<uint32_t>& value) {
  return value ? "Some(" + std::to_string(*value) + ")" : "None";
}

// Only error number 1060 (no such service) becomes nullopt; any other non-zero exit is an error
// carrying its number. A successful run without a STATE line is nullopt too, which service_stopped
// then treats like a missing service.
Result<std::optional<std::string>> query_service_state(System& sys, std::string_view name) {
  auto run = run_sc(sys, {"query", std::string(name)}, "sc.exe query");
  if (!run) return fail(run.error());
  if (run->exit_code != 0) {
    if (ended_with(*run, kServiceDoesNotExist)) return std::nullopt;
    return fail(tool_failure("sc.exe query", *run));
  }
  return parse_state(decode_output(run->stdout_bytes));
}

Result<std::optional<uint32_t>> query_service_pid(System& sys, std::string_view name) {
  auto run = run_sc(sys, {"queryex", std::string(name)}, "sc.exe queryex");
  if (!run) return fail(run.error());
  if (run->exit_code != 0) return std::nullopt;
  return parse_pid(decode_output(run->stdout_bytes));
}

// The path is quoted so that a path with spaces stays one program: exe_path `C:\a b\x.exe` gives
// the binPath `"C:\a b\x.exe" service`.
Status register_service_without_recovery(System& sys, std::string_view exe_path, std::string_view name,
                                         std::string_view display_name) {
  const std::string service(name);
  // Appended piecewise: "literal" + std::string makes GCC 12 warn (-Wrestrict) about the
  // insert at the front that the library performs.
  std::string bin = "\"";
  bin.append(exe_path).append("\" service");
  // sc.exe takes each option name ending in '=' and its value as separate arguments. When create
  // ends with 1073 (the service exists), config applies the same binPath and start type instead.
  auto created = run_sc(sys, {"create", service, "binPath=", bin, "start=", "auto", "DisplayName=",
                              std::string(display_name)},
                        "sc.exe create");
  if (!created) return fail(created.error());
  if (created->exit_code != 0) {
    if (!ended_with(*created, kServiceExists)) return fail(tool_failure("sc.exe create", *created));
    // An existing service keeps its display name; only where it runs from and how it starts
    // are brought up to date.
    auto configured = run_sc(sys, {"config", service, "binPath=", bin, "start=", "auto"}, "sc.exe config");
    if (!configured) return fail(configured.error());
    if (configured->exit_code != 0) return fail(tool_failure("sc.exe config", *configured));
  }
  return {};
}

// The reset is 86400 seconds, one day, and the actions restart after 5000, 5000 and 10000
// milliseconds; failureflag 1 is a second command, and both results are dropped.
void set_recovery_actions(System& sys, std::string_view name) {
  const std::string service(name);
  // Recovery actions are a nicety: a machine that refuses them still gets a working service.
  (void)sys.processes.run_command(
      "sc.exe",
      {"failure", service, "reset=", "86400", "actions=", "restart/5000/restart/5000/restart/10000"},
      kCreateNoWindow);
  (void)sys.processes.run_command("sc.exe", {"failureflag", service, "1"}, kCreateNoWindow);
}

// Each line is either the reset period, which must be a number and must appear, or an action with
// its delay. RESTART with 5000 gives "restart/5000" and NONE with 0 gives "/0", joined by '/', so
// RESTART 5000 then NONE 0 becomes "restart/5000//0".
Result<RecoveryActions> query_recovery_actions(System& sys, std::string_view name) {
  auto run = run_sc(sys, {"qfailure", std::string(name)}, "sc.exe qfailure");
  if (!run) return fail(run.error());
  if (run->exit_code != 0) return fail(tool_failure("sc.exe qfailure", *run));
  RecoveryActions found;
  bool reset_seen = false;
  for (const std::string& line : trimmed_lines(decode_output(run->stdout_bytes))) {
    if (auto reset = value_after_key(line, "RESET_PERIOD (in seconds)")) {
      auto seconds = parse_u32(*reset);
      if (!seconds) return fail("sc.exe qfailure: a reset period that is no number: " + *reset);
      found.reset_seconds = *seconds;
      reset_seen = true;
      continue;
    }
    // "FAILURE_ACTIONS : RESTART -- Delay = 5000 milliseconds." and its continuation lines.
    const std::string action = value_after_key(line, "FAILURE_ACTIONS").value_or(line);
    const size_t dashes = action.find(" -- Delay = ");
    if (dashes == std::string_view::npos) continue;
    const std::string kind(trim_unicode(std::string_view(action).substr(0, dashes)));
    // 12 is the length of " -- Delay = ", so the words start at the delay's digits.
    const std::vector<std::string> rest = split_whitespace(std::string_view(action).substr(dashes + 12));
    auto delay = rest.empty() ? std::nullopt : parse_u32(rest[0]);
    if (!delay) return fail("sc.exe qfailure: an action without its delay: " + std::string(action));
    // Any other kind is refused, since the restart/none form cannot express it and a restore would
    // lose it.
    if (kind != "RESTART" && kind != "NONE")
      return fail("sc.exe qfailure: an action that cannot be given back as it was: " + kind);
    if (!found.actions.empty()) found.actions += '/';
    found.actions += (kind == "RESTART" ? "restart/" : "/") + std::to_string(*delay);
  }
  // Output without the reset line was not understood, and it is not taken as "no actions".
  if (!reset_seen) return fail("sc.exe qfailure printed no reset period");
  return found;
}

// Unlike the fixed variant, no failureflag command is run here.
void set_recovery_actions(System& sys, std::string_view name, const RecoveryActions& actions) {
  (void)sys.processes.run_command("sc.exe",
                                  {"failure", std::string(name), "reset=", std::to_string(actions.reset_seconds),
                                   "actions=", actions.actions},
                                  kCreateNoWindow);
}

std::string recovery_actions_text(const RecoveryActions& actions) {
  return "reset=" + std::to_string(actions.reset_seconds) + ";actions=" + actions.actions;
}

// The inverse of recovery_actions_text: "reset=86400;actions=restart/5000" gives {86400,
// "restart/5000"}. A missing prefix, a missing ";actions=" or a reset that is no number gives
// nullopt, while an empty action list is kept as empty.
std::optional<RecoveryActions> parse_recovery_actions_text(std::string_view text) {
  constexpr std::string_view kReset = "reset=", kActions = ";actions=";
  if (!text.starts_with(kReset)) return std::nullopt;
  const size_t split = text.find(kActions);
  if (split == std::string_view::npos) return std::nullopt;
  auto reset = parse_u32(text.substr(kReset.size(), split - kReset.size()));
  if (!reset) return std::nullopt;
  return RecoveryActions{*reset, std::string(text.substr(split + kActions.size()))};
}

void clear_recovery_actions(System& sys, std::string_view name) {
  const std::string service(name);
  // An empty action list is how sc.exe removes them; a refusal leaves the update exposed to
  // the restart race, which the stop through the service manager still keeps small. The
  // failure-actions flag only says when the actions apply: with none, it is left as it is.
  auto cleared = sys.processes.run_command("sc.exe", {"failure", service, "reset=", "0", "actions=", ""},
                                           kCreateNoWindow);
  // A failure to start sc.exe and a refusal are handled alike: only a warning.
  if (!cleared || cleared->exit_code != 0)
    log::warn("could not clear the service's recovery actions for the update",
              {log::Field::text("service", service)});
}

Status start_service(System& sys, std::string_view name) {
  auto run = run_sc(sys, {"start", std::string(name)}, "sc.exe start");
  if (!run) return fail(run.error());
  if (run->exit_code == 0 || ended_with(*run, kServiceAlreadyRunning)) return {};
  return fail(tool_failure("sc.exe start", *run));
}

// Error 1062 (not active) counts as stopped; a missing service is still an error, and tool_failure
// keeps its number 1060 for stop_service_if_running.
Status stop_service(System& sys, std::string_view name) {
  auto run = run_sc(sys, {"stop", std::string(name)}, "sc.exe stop");
  if (!run) return fail(run.error());
  if (run->exit_code == 0 || ended_with(*run, kServiceNotActive)) return {};
  return fail(tool_failure("sc.exe stop", *run));
}

bool stop_service_if_running(System& sys, std::string_view name) {
  auto stopped = stop_service(sys, name);
  return stopped || stopped.error().has_code(kServiceDoesNotExist);
}

Status delete_service(System& sys, std::string_view name) {
  auto run = run_sc(sys, {"delete", std::string(name)}, "sc.exe delete");
  if (!run) return fail(run.error());
  // Already gone, which is what was asked for.
  if (run->exit_code == 0 || ended_with(*run, kServiceDoesNotExist)) return {};
  return fail(tool_failure("sc.exe delete", *run));
}

// nullopt covers both a missing service and a query that printed no STATE line.
bool service_stopped(const ServiceState& state) { return !state || *state == "STOPPED"; }

Result<ServiceWait> wait_for_service_state(System& sys, std::string_view name,
                                           std::chrono::milliseconds limit,
                                           const std::function<Result<bool>(const ServiceState&)>& reached) {
  // The state is queried and judged before the deadline is checked, so a wait makes at least one
  // query and one more after the limit has passed; between tries it sleeps waits::kServicePoll.
  const auto deadline = sys.clock.monotonic_now() + limit;
  for (;;) {
    auto state = query_service_state(sys, name);
    if (!state) return std::unexpected(std::move(state.error()));
    auto done = reached(*state);
    if (!done) return std::unexpected(std::move(done.error()));
    if (*done) return ServiceWait{std::move(*state), true};
    if (sys.clock.monotonic_now() >= deadline) return ServiceWait{std::move(*state), false};
    sys.clock.sleep(waits::kServicePoll);
  }
}

// The predicate also asks `sc queryex` on each poll and keeps the last answer in `pid`, so
// START_PENDING with a process already counts; a RUNNING service whose PID query found none
// returns nullopt.
Result<std::optional<uint32_t>> wait_for_service_running(System& sys, std::string_view name) {
  std::optional<uint32_t> pid;
  auto waited = wait_for_service_state(sys, name, waits::kServiceStart,
                                       [&](const ServiceState& state) -> Result<bool> {
                                         auto queried = query_service_pid(sys, name);
                                         if (!queried) return std::unexpected(std::move(queried.error()));
                                         pid = *queried;
                                         // A service still starting that already has its
                                         // process counts as started.
                                         return state == "RUNNING" || pid.has_value();
                                       });
  if (!waited) return std::unexpected(std::move(waited.error()));
  if (waited->reached) return pid;
  return fail("service '" + std::string(name) + "' did not reach RUNNING within " +
              waits::seconds_text(waits::kServiceStart) + " (last status: " +
              debug_option(waited->last_state) + ", pid: " + debug_option(std::optional<uint32_t>()) + ")");
}

}  // namespace varo
