/*
 * Imitates the Windows service manager and its command-line tools for unit tests. FakeScm
 * registers as a command handler on a FakeWindows and answers sc.exe, tasklist.exe, taskkill.exe,
 * powershell.exe, cmd.exe and varo-agent.exe with text shaped like the real output. Services,
 * processes and timers live in shared maps, and each service's behaviour comes from the build
 * script chosen by the bytes of its program file. Virtual time drives state changes: answer and
 * state first run due timers, and a per-service generation counter lets a stale timer see its
 * service was restarted or stopped and do nothing.
 */
#include "fake_scm.h"

#include <algorithm>
#include <cstdio>

#include "core/locations.h"
#include "core/text.h"

namespace varo::testing {

namespace {

using State = FakeService::State;

// Marks an argument vector that no real use of the tool matches.
constexpr uint32_t kUnknown = 0xFFFFFFFFu;

// Keeps the text after the last backslash or slash, or the whole path when there is neither,
// giving image names such as varo-agent.exe.
std::string base_name(std::string_view path) {
  size_t slash = path.find_last_of("\\/");
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

CommandOutput output(uint32_t code, std::string out, std::string err = "") {
  return CommandOutput{code, std::move(out), std::move(err)};
}

// Ignores ASCII case only, matching how image names are compared in tasklist filters and process
// lookups.
bool iequals(std::string_view a, std::string_view b) { return ascii_lower(a) == ascii_lower(b); }

// Formats with snprintf into a fixed 256-byte stack buffer, so a result longer than 255 characters
// is truncated.
std::string format(const char* fmt, auto... values) {
  char buffer[256];
  std::snprintf(buffer, sizeof buffer, fmt, values...);
  return buffer;
}

// sc.exe takes "option= value" pairs; option names are not case-sensitive.
std::map<std::string, std::string> sc_options(const std::vector<std::string>& args, size_t from) {
  std::map<std::string, std::string> options;
  // Reads pairs from index from onward, each lowercased option followed by its value; a trailing
  // unpaired argument is ignored and a repeated option keeps the last value. E.g. create X
  // binPath= a.exe start= auto, read from 2, gives binpath= to a.exe and start= to auto.
  for (size_t i = from; i + 1 < args.size(); i += 2) options[ascii_lower(args[i])] = args[i + 1];
  return options;
}

}  // namespace

// The word sc.exe prints after the numeric state; service_block prints the enumerator's integer
// value beside it.
const char* state_word(State state) {
  switch (state) {
    case State::Stopped: return "STOPPED";
    case State::StartPending: return "START_PENDING";
    case State::StopPending: return "STOP_PENDING";
    case State::Running: return "RUNNING";
  }
  return "UNKNOWN";
}

// Hooks into FakeWindows twice: every recorded command is offered to answer, and every clock
// change runs due timers. Both lambdas capture this, so the FakeScm must outlive any command or
// clock change on fw.
FakeScm::FakeScm(FakeWindows& fw) : fw_(fw) {
  fw_.on_command([this](const RecordedCommand& cmd) { return answer(cmd); });
  fw_.clock_listeners.push_back([this](std::chrono::nanoseconds now) { on_clock(now); });
}

// ---------------------------------------------------------------- texts of the real tools

std::string FakeScm::message_of(uint32_t code) {
  // Codes not listed here give 'Unknown error.', so an unexpected code still yields a well-formed
  // failure text.
  switch (code) {
    case 2: return "The system cannot find the file specified.";
    case 5: return "Access is denied.";
    case 1053: return "The service did not respond to the start or control request in a timely fashion.";
    case 1056: return "An instance of the service is already running.";
    case 1060: return "The specified service does not exist as an installed service.";
    case 1061: return "The service cannot accept control messages at this time.";
    case 1052: return "The requested control is not valid for this service.";
    case 1062: return "The service has not been started.";
    case 1073: return "The specified service already exists.";
    default: return "Unknown error.";
  }
}

// "[SC] OpenService FAILED 1060:\r\n\r\nThe specified service ...\r\n\r\n"; sc.exe writes it to
// standard output and exits with the error number.
std::string FakeScm::sc_failure(const std::string& api, uint32_t code) {
  return "[SC] " + api + " FAILED " + std::to_string(code) + ":\r\n\r\n" + message_of(code) +
         "\r\n\r\n";
}

// Builds the block sc query prints, plus the PID and FLAGS lines of queryex when ex is set; every
// line ends in CRLF as the tool writes it.
std::string FakeScm::service_block(const FakeService& s, bool ex) {
  std::string out = "\r\nSERVICE_NAME: " + s.name + " \r\n";
  out += "        TYPE               : 10  WIN32_OWN_PROCESS  \r\n";
  out += format("        STATE              : %d  %s \r\n", static_cast<int>(s.state),
                state_word(s.state));
  // A stopped service gets no capabilities line; START_PENDING gets the not-stoppable line and
  // every other state the stoppable one.
  if (s.state == State::StartPending)
    out += "                                (NOT_STOPPABLE, NOT_PAUSABLE, IGNORES_SHUTDOWN)\r\n";
  else if (s.state != State::Stopped)
    out += "                                (STOPPABLE, NOT_PAUSABLE, ACCEPTS_SHUTDOWN)\r\n";
  out += format("        WIN32_EXIT_CODE    : %u  (0x%x)\r\n", s.win32_exit_code, s.win32_exit_code);
  out += format("        SERVICE_EXIT_CODE  : %u  (0x%x)\r\n", s.service_exit_code, s.service_exit_code);
  out += "        CHECKPOINT         : 0x0\r\n";
  out += s.state == State::StartPending ? "        WAIT_HINT          : 0x7d0\r\n"
                                        : "        WAIT_HINT          : 0x0\r\n";
  if (ex) {
    // PID shows 0 for a stopped service or a hidden pid, as for a pending service whose script has
    // pending_has_pid false.
    uint32_t pid = s.state != State::Stopped && s.pid_visible ? s.pid : 0;
    out += format("        PID                : %u\r\n", pid);
    out += "        FLAGS              : \r\n";
  }
  return out;
}

// ---------------------------------------------------------------- helpers for tests

FakeService& FakeScm::add_service(const std::string& name, const std::string& bin_path,
                                  bool running, const std::string& display_name) {
  // Inserts or replaces by lowercased name, resetting every field. A running service is launched
  // from the build matched to its program file and moved straight to RUNNING with a visible pid.
  // No start delay or timers apply, so crash or stop-with-error scripts are not scheduled on this
  // path.
  FakeService& s = services[ascii_lower(name)];
  s = FakeService{};
  s.name = name;
  s.bin_path = bin_path;
  s.display_name = display_name.empty() ? name : display_name;
  if (running) {
    s.script = build_for(program_of(bin_path)).service;
    launch(s);
    s.state = State::Running;
    s.pid_visible = true;
    s.win32_exit_code = 0;
  }
  return s;
}

// Looks up case-insensitively. The pointer goes into the services map and dies if that entry is
// erased, which is why timers keep the lowercased key and look the service up again.
FakeService* FakeScm::service(const std::string& name) {
  auto it = services.find(ascii_lower(name));
  return it == services.end() ? nullptr : &it->second;
}

std::optional<State> FakeScm::state(const std::string& name) {
  // Runs due timers first, so the caller sees the state as of the current virtual time.
  on_clock(fw_.now);
  if (auto* s = service(name)) return s->state;
  return std::nullopt;
}

uint32_t FakeScm::start_process(const std::string& image, const std::string& path, uint32_t parent) {
  // Each call returns next_pid_ and advances it by four, so pids handed out by one FakeScm differ.
  uint32_t pid = next_pid_;
  next_pid_ += 4;
  FakeProcess p;
  p.pid = pid;
  p.image = image;
  p.path = path;
  p.parent = parent;
  processes[pid] = p;
  return pid;
}

std::vector<uint32_t> FakeScm::pids_of(const std::string& image) const {
  std::vector<uint32_t> pids;
  for (auto& [pid, p] : processes)
    if (iequals(p.image, image)) pids.push_back(pid);
  return pids;
}

// Removing a process ends every non-stopped service running under that pid as an unreported exit,
// which lets service recovery act.
void FakeScm::end_process(uint32_t pid, uint32_t exit_code) {
  processes.erase(pid);
  for (auto& [key, s] : services)
    if (s.pid == pid && s.state != State::Stopped) service_ended(s, exit_code, false);
}

// Bumps generation so timers from the previous run are ignored. Recovery runs for an unreported
// end, such as a crash or kill, and for a reported one only with a non-zero code and failure flag
// "1". E.g. StopWithError reports 1066 and recovers only with the flag set, while a clean stop
// never recovers.
void FakeScm::service_ended(FakeService& s, uint32_t win32_exit_code, bool reported) {
  s.state = State::Stopped;
  s.pid = 0;
  s.win32_exit_code = win32_exit_code;
  ++s.generation;
  if (!reported || (win32_exit_code != 0 && s.failure_flag == "1")) recover(s);
}

namespace {

struct RecoveryAction {
  std::string type;
  std::chrono::milliseconds delay;
};

// "restart/5000/restart/5000/restart/10000" as sc failure takes it; "" clears the actions.
std::vector<RecoveryAction> parse_actions(const std::string& text) {
  std::vector<RecoveryAction> actions;
  if (text.empty()) return actions;
  std::vector<std::string> parts;
  for (size_t pos = 0;;) {
    size_t slash = text.find('/', pos);
    parts.push_back(text.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos));
    if (slash == std::string::npos) break;
    pos = slash + 1;
  }
  // Takes type and delay pairs. A pair whose delay is empty, longer than nine characters or not
  // all digits is dropped, which keeps stoul small, and an unpaired trailing part is ignored. E.g.
  // restart/5000/restart/x/ gives one restart after 5000 ms.
  for (size_t i = 0; i + 1 < parts.size(); i += 2) {
    const std::string& delay = parts[i + 1];
    if (delay.empty() || delay.size() > 9 || delay.find_first_not_of("0123456789") != std::string::npos)
      continue;
    actions.push_back({ascii_lower(parts[i]), std::chrono::milliseconds(std::stoul(delay))});
  }
  return actions;
}

}  // namespace

// The nth failure uses the nth action, and failures past the end of the list reuse the last one.
// The count restarts once a digits-only reset period in seconds has passed since the previous
// failure; a missing, zero or malformed reset never restarts it. E.g. restart/5000/restart/10000
// with reset 0: the first failure waits 5 s, later ones 10 s.
void FakeScm::recover(FakeService& s) {
  std::vector<RecoveryAction> actions = parse_actions(s.failure_actions.value_or(""));
  if (actions.empty()) return;
  std::string reset_text = s.failure_reset.value_or("0");
  bool reset_ok = !reset_text.empty() && reset_text.size() <= 9 &&
                  reset_text.find_first_not_of("0123456789") == std::string::npos;
  auto reset = std::chrono::seconds(reset_ok ? std::stoul(reset_text) : 0);
  if (s.failures > 0 && reset.count() > 0 && fw_.now - s.last_failure >= reset) s.failures = 0;
  ++s.failures;
  s.last_failure = fw_.now;
  const RecoveryAction& action = actions[std::min<size_t>(s.failures, actions.size()) - 1];
  // Only restart is acted on; any other action type just advances the failure count.
  if (action.type != "restart") return;
  // The action was queued with the configuration of the moment; the service manager starts the
  // service then unless it runs already.
  std::string key = ascii_lower(s.name);
  // The key is captured rather than a reference because the service may have been erased before
  // the timer fires.
  after(action.delay, [this, key] {
    FakeService* svc = service(key);
    if (!svc || svc->state != State::Stopped) return;
    ++svc->recovery_restarts;
    (void)start_service(*svc, nullptr);
  });
}

// A quoted binPath yields the text inside the first pair of quotes, an unquoted one everything
// before the first space. So a path containing a space must be quoted to survive, and an unclosed
// quote yields everything after it.
std::string FakeScm::program_of(const std::string& bin_path) {
  if (!bin_path.empty() && bin_path.front() == '"') {
    size_t end = bin_path.find('"', 1);
    return bin_path.substr(1, end == std::string::npos ? std::string::npos : end - 1);
  }
  return bin_path.substr(0, bin_path.find(' '));
}

// Picks the build by the exact bytes of the program file, falling back to default_build when no
// entry matches or the file is absent.
const AgentBuild& FakeScm::build_for(const std::string& program_path) const {
  if (auto bytes = fw_.file(program_path))
    if (auto it = builds.find(*bytes); it != builds.end()) return it->second;
  return default_build;
}

// Image name of the installer itself, taken from the fake's executable path.
std::string FakeScm::own_image() const { return base_name(fw_.exe_path); }

// ---------------------------------------------------------------- virtual time

void FakeScm::after(std::chrono::nanoseconds delay, std::function<void()> action) {
  // A timer set by a timer counts from when that one was due, not from when the clock was
  // next looked at: virtual time jumps.
  timers_.push_back(Timer{firing_at_.value_or(fw_.now) + delay, timer_order_++, std::move(action)});
}

// Repeatedly fires the earliest due timer, with ties broken by creation order. It rescans after
// each one because an action may add or remove timers, and returns once nothing is due at now.
// firing_at_ is set during an action so timers it adds count from that due time.
void FakeScm::on_clock(std::chrono::nanoseconds now) {
  for (;;) {
    auto due = timers_.end();
    for (auto it = timers_.begin(); it != timers_.end(); ++it)
      if (it->when <= now &&
          (due == timers_.end() || it->when < due->when ||
           (it->when == due->when && it->order < due->order)))
        due = it;
    if (due == timers_.end()) return;
    // The action is moved out and its timer erased before it runs, so an action that adds timers
    // cannot disturb the iterator or fire again.
    auto action = std::move(due->action);
    firing_at_ = due->when;
    timers_.erase(due);
    action();
    firing_at_.reset();
  }
}

// ---------------------------------------------------------------- dispatch

std::optional<Result<CommandOutput>> FakeScm::answer(const RecordedCommand& cmd) {
  // Returning nullopt declines the command so other handlers may answer it. Tools match only by
  // their bare lowercased name, while the agent is recognised by base name from any directory; a
  // tool in missing_tools fails as not found.
  on_clock(fw_.now);
  std::string program = ascii_lower(cmd.program);
  bool is_agent = base_name(program) == "varo-agent.exe";
  bool known = program == "sc.exe" || program == "tasklist.exe" || program == "taskkill.exe" ||
               program == "powershell.exe" || program == "cmd.exe" || is_agent;
  if (!known) return std::nullopt;
  if (missing_tools.count(program)) return Result<CommandOutput>(fail("program not found"));
  if (is_agent) return agent(cmd);

  std::optional<CommandOutput> out;
  if (program == "sc.exe") out = sc(cmd.args);
  else if (program == "tasklist.exe") out = tasklist(cmd.args);
  else if (program == "taskkill.exe") out = taskkill(cmd.args);
  else if (program == "powershell.exe") out = powershell(cmd.args);
  else out = this->cmd(cmd.args);
  if (out->exit_code == kUnknown) {
    // No real use passes these arguments; leave them to other handlers (or "program not found").
    unknown.push_back(cmd);
    return std::nullopt;
  }
  return Result<CommandOutput>(std::move(*out));
}

// ---------------------------------------------------------------- sc.exe

CommandOutput FakeScm::sc(const std::vector<std::string>& args) {
  // Every verb needs a verb and a service name. The service is looked up case-insensitively, and
  // every verb checks denied_verbs before existence, so a denied call reports 5 even for a missing
  // service.
  if (args.size() < 2) return output(kUnknown, "");
  const std::string verb = ascii_lower(args[0]);
  const std::string& name = args[1];
  FakeService* s = service(name);

  if (verb == "query" || verb == "queryex") {
    if (args.size() != 2) return output(kUnknown, "");
    if (denied_verbs.count(verb))
      return output(5, sc_failure("EnumQueryServicesStatus:OpenService", 5));
    if (!s) return output(1060, sc_failure("EnumQueryServicesStatus:OpenService", 1060));
    return output(0, service_block(*s, verb == "queryex"));
  }
  if (verb == "create") {
    // Without binpath= the call matches no real use and is left unanswered, and an existing name
    // gives 1073. The new entry keeps default values except the options given here.
    auto options = sc_options(args, 2);
    if (!options.count("binpath=")) return output(kUnknown, "");
    if (denied_verbs.count(verb)) return output(5, sc_failure("OpenSCManager", 5));
    if (s) return output(1073, sc_failure("CreateService", 1073));
    FakeService& created = services[ascii_lower(name)];
    created.name = name;
    created.bin_path = options["binpath="];
    created.display_name = options.count("displayname=") ? options["displayname="] : name;
    if (options.count("start=")) created.start_type = options["start="];
    return output(0, "[SC] CreateService SUCCESS\r\n");
  }
  if (verb == "config") {
    auto options = sc_options(args, 2);
    if (denied_verbs.count(verb)) return output(5, sc_failure("OpenService", 5));
    if (!s) return output(1060, sc_failure("OpenService", 1060));
    // Only options that are present change anything; other option names are ignored.
    if (options.count("binpath=")) s->bin_path = options["binpath="];
    if (options.count("start=")) s->start_type = options["start="];
    if (options.count("displayname=")) s->display_name = options["displayname="];
    return output(0, "[SC] ChangeServiceConfig SUCCESS\r\n");
  }
  if (verb == "qfailure") {
    if (denied_verbs.count(verb)) return output(5, sc_failure("OpenService", 5));
    if (!s) return output(1060, sc_failure("OpenService", 1060));
    std::string text = "[SC] QueryServiceConfig2 SUCCESS\r\n\r\nSERVICE_NAME: " + s->name + "\r\n" +
                       "        RESET_PERIOD (in seconds)    : " + s->failure_reset.value_or("0") + "\r\n" +
                       "        REBOOT_MESSAGE               : \r\n" + "        COMMAND_LINE                 : \r\n";
    const char* label = "        FAILURE_ACTIONS              : ";
    for (const RecoveryAction& action : parse_actions(s->failure_actions.value_or(""))) {
      // Each parsed action prints one line, the first behind the FAILURE_ACTIONS label and the
      // rest indented. An empty type prints NONE, and any type other than restart prints REBOOT.
      const std::string kind = action.type == "restart" ? "RESTART" : action.type == "" ? "NONE" : "REBOOT";
      text += label + kind + " -- Delay = " + std::to_string(action.delay.count()) + " milliseconds.\r\n";
      label = "                                       ";
    }
    return output(0, text + "\r\n");
  }
  if (verb == "failure" || verb == "failureflag") {
    if (denied_verbs.count(verb)) return output(5, sc_failure("OpenService", 5));
    if (!s) return output(1060, sc_failure("OpenService", 1060));
    // reset= and actions= are stored as raw text and parsed only when used, so malformed values
    // are accepted here and later dropped by parse_actions or the reset check in recover.
    if (verb == "failure") {
      auto options = sc_options(args, 2);
      if (options.count("reset=")) s->failure_reset = options["reset="];
      if (options.count("actions=")) s->failure_actions = options["actions="];
    } else {
      // failureflag takes exactly one value, stored as text and compared with "1" when a reported
      // end is judged.
      if (args.size() != 3) return output(kUnknown, "");
      s->failure_flag = args[2];
    }
    return output(0, "[SC] ChangeServiceConfig2 SUCCESS\r\n");
  }
  if (verb == "delete") {
    if (args.size() != 2) return output(kUnknown, "");
    if (denied_verbs.count(verb)) return output(5, sc_failure("OpenService", 5));
    if (!s) return output(1060, sc_failure("OpenService", 1060));
    // Windows removes a running service once it stops; every caller here stops it first, so
    // the fake removes it at once.
    services.erase(ascii_lower(name));
    return output(0, "[SC] DeleteService SUCCESS\r\n");
  }
  if (verb == "start" || verb == "stop") {
    if (args.size() != 2) return output(kUnknown, "");
    // Real sc start writes "[SC] StartService: OpenService FAILED n:" here; the shorter form
    // is kept because tests of other stages spell it out, and only the number is ever judged.
    if (denied_verbs.count(verb)) return output(5, sc_failure("OpenService", 5));
    if (!s) return output(1060, sc_failure("OpenService", 1060));
    return verb == "start" ? sc_start(*s) : sc_stop(*s);
  }
  return output(kUnknown, "");
}

// Drops every timer and process, and stops each service with a new generation and a zero failure
// count. It then starts those whose start type is auto, without counting them as start requests.
void FakeScm::reboot() {
  timers_.clear();
  processes.clear();
  for (auto& [key, s] : services) {
    ++s.generation;
    s.state = State::Stopped;
    s.pid = 0;
    s.failures = 0;
    if (s.start_type == "auto") (void)start_service(s, nullptr);
  }
}

// Starts the main process under a fixed parent pid, records the program file's bytes as its build,
// and starts the script's children under it. The service is left START_PENDING with exit codes
// cleared, and the new generation voids timers from an earlier run.
void FakeScm::launch(FakeService& s) {
  std::string program = program_of(s.bin_path);
  ++s.generation;
  s.pid = start_process(base_name(program), program, 688);
  processes[s.pid].build = fw_.file(program).value_or("");
  for (const std::string& child : s.script.children) start_process(child, "", s.pid);
  s.state = State::StartPending;
  s.win32_exit_code = 0;
  s.service_exit_code = 0;
  s.pid_visible = s.script.pending_has_pid;
}

// Every request is counted, including refused ones; a service that is not STOPPED answers 1056.
CommandOutput FakeScm::sc_start(FakeService& s) {
  ++s.start_requests;
  if (s.state != State::Stopped) return output(1056, sc_failure("StartService", 1056));
  // sc.exe prints the status StartService left behind, which is START_PENDING.
  std::string text;
  if (auto error = start_service(s, &text)) return output(*error, sc_failure("StartService", *error));
  return output(0, text);
}

// Returns a Windows error code, or nullopt once launched. A missing program gives 2 and a Fail
// script its start_error, both leaving the service stopped. After launch, RUNNING comes at once,
// after start_delay, or never for Hang; on reaching it, Crash and StopWithError scripts schedule
// their end after run_for.
std::optional<uint32_t> FakeScm::start_service(FakeService& s, std::string* status_block) {
  std::string program = program_of(s.bin_path);
  if (!fw_.file(program)) return 2;
  s.script = build_for(program).service;
  if (s.script.start == ServiceScript::Start::Fail) {
    s.win32_exit_code = s.script.start_error;
    return s.script.start_error;
  }
  launch(s);
  if (status_block) *status_block = service_block(s, true);

  std::string key = ascii_lower(s.name);
  // generation and pid are captured so each timer acts only on the run that set it; a stop,
  // restart or reboot in between bumps generation and the timer does nothing.
  uint64_t generation = s.generation;
  uint32_t pid = s.pid;
  auto reach_running = [this, key, generation, pid] {
    FakeService* svc = service(key);
    if (!svc || svc->generation != generation) return;
    svc->state = State::Running;
    svc->pid_visible = true;
    if (svc->script.start == ServiceScript::Start::Crash)
      after(svc->script.run_for, [this, key, generation, pid] {
        FakeService* again = service(key);
        // A crash ends the process with 1067 unreported, so recovery always gets its turn.
        if (again && again->generation == generation) end_process(pid, 1067);
      });
    if (svc->script.start == ServiceScript::Start::StopWithError)
      after(svc->script.run_for, [this, key, generation, pid] {
        FakeService* again = service(key);
        if (!again || again->generation != generation) return;
        // The service ends itself, reporting 1066 with the script's exit_error as service exit
        // code; recovery then depends on the failure flag.
        processes.erase(pid);
        again->service_exit_code = again->script.exit_error;
        service_ended(*again, 1066, true);
      });
  };
  if (s.script.start != ServiceScript::Start::Hang) {
    if (s.script.start_delay.count() == 0) reach_running();
    else after(s.script.start_delay, reach_running);
  }
  return std::nullopt;
}

// STOPPED answers 1062, a pending state 1061 and a Refuses script 1052. Otherwise the service goes
// STOP_PENDING under a new generation, which voids a pending crash timer. A Stops script finishes
// now or after stop_delay, and any other stop script leaves the service pending.
CommandOutput FakeScm::sc_stop(FakeService& s) {
  ++s.stop_requests;
  if (s.state == State::Stopped) return output(1062, sc_failure("ControlService", 1062));
  if (s.state != State::Running) return output(1061, sc_failure("ControlService", 1061));
  if (s.script.stop == ServiceScript::Stop::Refuses) return output(1052, sc_failure("ControlService", 1052));
  ++s.generation;
  s.state = State::StopPending;
  std::string text = service_block(s, false);
  if (s.script.stop == ServiceScript::Stop::Stops) {
    std::string key = ascii_lower(s.name);
    uint64_t generation = s.generation;
    auto finish = [this, key, generation] {
      FakeService* svc = service(key);
      if (!svc || svc->generation != generation) return;
      processes.erase(svc->pid);
      // A requested stop ends with code 0 reported, so recovery never runs for it.
      service_ended(*svc, 0, true);
    };
    if (s.script.stop_delay.count() == 0) finish();
    else after(s.script.stop_delay, finish);
  }
  return output(0, text);
}

// ---------------------------------------------------------------- tasklist.exe / taskkill.exe

CommandOutput FakeScm::tasklist(const std::vector<std::string>& args) {
  // Accepts only two shapes, both filtered by 'IMAGENAME eq ': '/FI filter' gives the table and
  // '/FI filter /NH /FO CSV' gives headerless CSV. When tasklist_error is set, the call fails with
  // that text on standard error.
  bool csv = args.size() == 5 && args[0] == "/FI" && args[2] == "/NH" && args[3] == "/FO" &&
             args[4] == "CSV";
  bool table = args.size() == 2 && args[0] == "/FI";
  static constexpr std::string_view kFilter = "IMAGENAME eq ";
  if ((!csv && !table) || !args[1].starts_with(kFilter)) return output(kUnknown, "");
  if (tasklist_error) return output(1, "", *tasklist_error);
  std::string image = args[1].substr(kFilter.size());

  std::vector<FakeProcess> rows;
  for (auto& [pid, p] : processes)
    if (iequals(p.image, image)) rows.push_back(p);
  // With list_own_process, the installer's own process joins the rows when its image matches, and
  // the rows are re-sorted by pid.
  if (list_own_process && iequals(own_image(), image)) {
    FakeProcess own;
    own.pid = fw_.pid;
    own.image = own_image();
    own.session = "Console";
    own.session_number = 1;
    rows.push_back(own);
    std::sort(rows.begin(), rows.end(), [](auto& a, auto& b) { return a.pid < b.pid; });
  }
  // With no match, the fixed no-tasks text is returned with exit code 0, as the real tool does.
  if (rows.empty()) return output(0, kNoTasks);

  std::string out;
  if (table)
    out = "\r\nImage Name                     PID Session Name        Session#    Mem Usage\r\n"
          "========================= ======== ================ =========== ============\r\n";
  for (const FakeProcess& p : rows) {
    if (csv)
      out += format("\"%s\",\"%u\",\"%s\",\"%u\",\"12,345 K\"\r\n", p.image.c_str(), p.pid,
                    p.session.c_str(), p.session_number);
    else
      out += format("%-25s %8u %-16s %11u %12s\r\n", p.image.c_str(), p.pid, p.session.c_str(),
                    p.session_number, "12,345 K");
  }
  return output(0, out);
}

void FakeScm::kill_tree(uint32_t pid, std::string& out, std::string& err) {
  // taskkill /T ends the children first and reports each process on its own line; the
  // failures go to standard error.
  std::vector<uint32_t> children;
  // Children are collected before recursing because ending a process erases it from processes,
  // which would break a loop over that map.
  for (auto& [child, p] : processes)
    if (p.parent == pid) children.push_back(child);
  for (uint32_t child : children) kill_tree(child, out, err);
  auto it = processes.find(pid);
  if (it == processes.end()) return;
  // The installer runs below its ancestors: /T ends it with them.
  if (std::find(fw_.ancestors.begin(), fw_.ancestors.end(), pid) != fw_.ancestors.end())
    installer_killed = true;
  uint32_t parent = it->second.parent;
  // A protected process stays alive and is reported as access denied; its children were already
  // ended above.
  if (it->second.protected_process) {
    err += format("ERROR: The process with PID %u (child process of PID %u) could not be "
                  "terminated.\r\nReason: Access is denied.\r\n",
                  pid, parent);
    return;
  }
  out += format("SUCCESS: The process with PID %u (child process of PID %u) has been terminated.\r\n",
                pid, parent);
  killed.push_back(pid);
  end_process(pid, 1067);
}

CommandOutput FakeScm::taskkill(const std::vector<std::string>& args) {
  // Only '/F /T /PID n' is answered, and n must be one to ten digits. The installer's own pid is
  // reported killed without touching processes, and a pid that is not alive gives 128. Otherwise
  // the tree is ended, with exit code 1 when any process could not be.
  if (args.size() != 4 || args[0] != "/F" || args[1] != "/T" || args[2] != "/PID")
    return output(kUnknown, "");
  const std::string& text = args[3];
  if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos)
    return output(1, "", "ERROR: Invalid syntax. Value expected for '/PID'.\r\n"
                         "Type \"TASKKILL /?\" for usage.\r\n");
  uint32_t pid = static_cast<uint32_t>(std::stoull(text));
  if (pid == fw_.pid) {
    installer_killed = true;
    killed.push_back(pid);
    return output(0, format("SUCCESS: The process with PID %u (child process of PID 5012) has been "
                            "terminated.\r\n",
                            pid));
  }
  if (!alive(pid)) return output(128, "", "ERROR: The process \"" + text + "\" not found.\r\n");
  std::string out, err;
  kill_tree(pid, out, err);
  return output(err.empty() ? 0 : 1, out, err);
}

// ---------------------------------------------------------------- powershell.exe / cmd.exe

CommandOutput FakeScm::powershell(const std::vector<std::string>& args) {
  // Answers two shapes: a hidden -Command launch, which succeeds with no output, and the CIM query
  // for one service's ProcessId. For the query the service name is cut from between the fixed
  // prefix and suffix, and cim_broken returns an access-denied error instead.
  bool query = args.size() == 4 && args[0] == "-NoProfile" && args[1] == "-NonInteractive" &&
               args[2] == "-Command";
  bool hidden = args.size() == 5 && args[0] == "-NoProfile" && args[1] == "-WindowStyle" &&
                args[2] == "Hidden" && args[3] == "-Command";
  if (hidden) return output(0, "");  // the delayed stop of a support session: started, not awaited
  static constexpr std::string_view kPrefix = "(Get-CimInstance Win32_Service -Filter \"Name='";
  static constexpr std::string_view kSuffix = "'\").ProcessId";
  if (!query || !args[3].starts_with(kPrefix) || !args[3].ends_with(kSuffix) ||
      args[3].size() < kPrefix.size() + kSuffix.size())
    return output(kUnknown, "");
  if (cim_broken)
    return output(1, "",
                  "Get-CimInstance : Access denied \r\n"
                  "At line:1 char:2\r\n"
                  "+ (Get-CimInstance Win32_Service -Filter \"Name='VaroAgent'\").ProcessId\r\n"
                  "+  ~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~\r\n"
                  "    + CategoryInfo          : PermissionDenied: (root\\cimv2:Win32_Service:String) "
                  "[Get-CimInstance], CimException\r\n"
                  "    + FullyQualifiedErrorId : HRESULT 0x80041003,Microsoft.Management.Infrastructure."
                  "CimCmdlets.GetCimInstanceCommand\r\n \r\n");
  std::string name = args[3].substr(kPrefix.size(), args[3].size() - kPrefix.size() - kSuffix.size());
  FakeService* s = service(name);
  // A missing service gives $null, which prints nothing; a stopped one has ProcessId 0.
  if (!s) return output(0, "");
  uint32_t pid = s->state != State::Stopped ? s->pid : 0;
  return output(0, std::to_string(pid) + "\r\n");
}

CommandOutput FakeScm::cmd(const std::vector<std::string>& args) {
  if (args.size() != 2 || args[0] != "/C") return output(kUnknown, "");
  // openfiles finds nothing unless the "maintain objects list" flag is on, so findstr matches
  // nothing and exits 1; handle.exe is not part of Windows and 2>nul hides cmd's complaint.
  // The installer names the commands by their paths in the system directory.
  auto runs = [&](std::string_view tool) {
    // A tool counts as run when the command starts with its name and a space, or contains a
    // backslash path ending in its .exe name followed by a space.
    return args[1].starts_with(std::string(tool) + " ") || contains(args[1], "\\" + std::string(tool) + ".exe ");
  };
  if (runs("openfiles")) return output(1, "");
  if (runs("handle") || args[1].starts_with("handle.exe ")) return output(9009, "");
  return output(kUnknown, "");
}

// ---------------------------------------------------------------- the agent program

Result<CommandOutput> FakeScm::agent(const RecordedCommand& cmd) {
  // A missing program file fails to spawn with kNotFound. Only enroll is recognised, and each
  // enroll is recorded and answered by enroll_hook or the build's EnrollScript. A successful
  // script with writes_config writes the --server value and the --support-mode value, persistent
  // when absent; the last occurrence of each flag wins.
  if (!fw_.file(cmd.program)) return fail(FakeWindows::kNotFound);
  if (cmd.args.empty() || cmd.args[0] != "enroll") {
    unknown.push_back(cmd);
    return output(1, "", "unknown command\r\n");
  }
  enrolls.push_back({cmd.program, cmd.args});
  if (enroll_hook) return enroll_hook(cmd);
  const EnrollScript& script = build_for(cmd.program).enroll;
  if (script.exit_code == 0 && script.writes_config) {
    std::string mode = "persistent";
    for (size_t i = 0; i + 1 < cmd.args.size(); ++i)
      if (cmd.args[i] == "--support-mode") mode = cmd.args[i + 1];
    std::string server;
    for (size_t i = 0; i + 1 < cmd.args.size(); ++i)
      if (cmd.args[i] == "--server") server = cmd.args[i + 1];
    fw_.put_file(where::kAgentToml,
                 "server_url = \"" + server + "\"\nsupport_mode = \"" + mode + "\"\n");
  }
  return output(script.exit_code, script.stdout_text, script.stderr_text);
}

}  // namespace varo::testing
