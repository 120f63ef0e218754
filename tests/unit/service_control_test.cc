/*
 * Unit tests for the sc.exe wrappers, run against a fake Windows whose command handlers answer
 * each sc.exe call with a scripted CommandOutput of exit code, standard output and standard error.
 * The table-driven tests clear fw.command_handlers, install one answer, call the wrapper, and
 * check both the parsed result and the argv recorded in fw.commands. Other tests drive the fake
 * service manager scm instead, by denying verbs or scripting how a service starts. This lets
 * registration, start, stop and the wait for RUNNING run end to end while fw.now and fw.sleeps
 * advance without real time passing.
 */
#include "install/service/service_control.h"

#include <gtest/gtest.h>

#include "control_fixture.h"

namespace varo::testing {
namespace {

using namespace std::chrono_literals;

// The binPath registration must write: the agent path in quotes, then the service argument, so the
// space in the path stays part of the program name.
const std::string kBin = R"("C:\Program Files\Varo\varo-agent.exe" service)";

// Outputs as sc.exe prints them on English and German Windows (samples gathered from public
// transcripts; the block layout is the tool's own).
const std::string kRunningEx =
    "\r\nSERVICE_NAME: THMservice\r\n"
    "        TYPE               : 10  WIN32_OWN_PROCESS\r\n"
    "        STATE              : 4  RUNNING\r\n"
    "                                (STOPPABLE, NOT_PAUSABLE, ACCEPTS_SHUTDOWN)\r\n"
    "        WIN32_EXIT_CODE    : 0  (0x0)\r\n"
    "        SERVICE_EXIT_CODE  : 0  (0x0)\r\n"
    "        CHECKPOINT         : 0x0\r\n"
    "        WAIT_HINT          : 0x0\r\n"
    "        PID                : 4956\r\n"
    "        FLAGS              :\r\n";
// Exit code 0, START_PENDING and a nonzero PID: the state reads as START_PENDING, yet the PID is
// still reported.
const std::string kStartPendingEx =
    "\r\nSERVICE_NAME: Spooler\r\n"
    "        TYPE               : 110  WIN32_OWN_PROCESS  (interactive)\r\n"
    "        STATE              : 2  START_PENDING\r\n"
    "                                (NOT_STOPPABLE, NOT_PAUSABLE, IGNORES_SHUTDOWN)\r\n"
    "        WIN32_EXIT_CODE    : 0  (0x0)\r\n"
    "        SERVICE_EXIT_CODE  : 0  (0x0)\r\n"
    "        CHECKPOINT         : 0x0\r\n"
    "        WAIT_HINT          : 0x7d0\r\n"
    "        PID                : 34908\r\n"
    "        FLAGS              :\r\n";
// A stopped service reports PID 0, which query_service_pid has to turn into no PID rather than 0.
const std::string kStoppedEx =
    "\r\nSERVICE_NAME: Eagle\r\n"
    "        TYPE               : 1  KERNEL_DRIVER\r\n"
    "        STATE              : 1  STOPPED\r\n"
    "        WIN32_EXIT_CODE    : 1077  (0x435)\r\n"
    "        SERVICE_EXIT_CODE  : 0  (0x0)\r\n"
    "        CHECKPOINT         : 0x0\r\n"
    "        WAIT_HINT          : 0x0\r\n"
    "        PID                : 0\r\n"
    "        FLAGS              :\r\n";
// Both missing-service samples carry 1060, and the German one shows that the parser must key on
// that number, not on the English words.
const std::string kMissing =
    "[SC] EnumQueryServicesStatus:OpenService FAILED 1060:\r\n\r\n"
    "The specified service does not exist as an installed service.\r\n\r\n";
const std::string kMissingGerman =
    "[SC] EnumQueryServicesStatus:OpenService FEHLER 1060:\r\n\r\n"
    "Der angegebene Dienst ist kein installierter Dienst.\r\n\r\n";
// The same text the fake manager prints for a denied start or stop, which is why later error
// strings end with kDenied.
const std::string kDenied = "[SC] OpenService FAILED 5:\r\n\r\nAccess is denied.\r\n\r\n";

class ServiceControl : public ControlTest {};

// Exit code 1060, on either stream, means no such service and gives an empty state, not an error.
// Otherwise the first upper-case STATE line whose value has a word after the number yields that
// word, trimmed, e.g. "1  STOPPED " gives STOPPED.
TEST_F(ServiceControl, QueryStateReadsTheStateWordOrNone) {
  struct Case {
    const char* name;
    CommandOutput out;
    std::optional<std::string> state;
  } cases[] = {
      {"running", {0, kRunningEx, ""}, "RUNNING"},
      {"2  START_PENDING", {0, kStartPendingEx, ""}, "START_PENDING"},
      {"stopped", {0, kStoppedEx, ""}, "STOPPED"},
      {"missing service (1060)", {1060, kMissing, ""}, std::nullopt},
      {"missing, German text: only the number counts", {1060, kMissingGerman, ""}, std::nullopt},
      {"1060 on standard error", {1, "", "OpenService FAILED 1060"}, std::nullopt},
      {"a STATE line with one word is skipped", {0, "        STATE              : 4\r\n", ""}, std::nullopt},
      {"the search goes on after a one-word line",
       {0, "STATE : 4\r\n        STATE              : 1  STOPPED \r\n", ""}, "STOPPED"},
      {"several colons", {0, "STATE:::  4  RUNNING", ""}, "RUNNING"},
      {"lower-case key is not a state line", {0, "state : 4 RUNNING\r\n", ""}, std::nullopt},
      {"localised key is not a state line", {0, "        ESTADO             : 4  RUNNING\r\n", ""}, std::nullopt},
      {"no output", {0, "", ""}, std::nullopt},
      {"invalid UTF-8 around the line", {0, "\xFF\xFE\r\n  STATE : 4  RUNNING\xFF\r\n", ""}, "RUNNING\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fw.command_handlers.clear();
    answer("sc.exe", c.out);
    auto state = query_service_state(sys, "VaroAgent");
    // Every row here is a successful query: a missing service or an unreadable reply gives an
    // empty optional, never an error.
    ASSERT_TRUE(state.has_value()) << state.error().one_line();
    EXPECT_EQ(*state, c.state);
  }
  // Only the last run is checked, since every row issues the same query with no console window.
  EXPECT_EQ(fw.commands.back().args, (std::vector<std::string>{"query", "VaroAgent"}));
  EXPECT_EQ(fw.commands.back().flags, kCreateNoWindow);
}

TEST_F(ServiceControl, QueryStateFailuresCarryTheToolOutput) {
  answer("sc.exe", {5, kDenied, "more\r\n"});
  auto denied = query_service_state(sys, "VaroAgent");
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(denied.error().one_line(), "sc.exe query failed: " + kDenied + "more\r\n");

  fw.command_handlers.clear();
  auto missing_tool = query_service_state(sys, "VaroAgent");
  ASSERT_FALSE(missing_tool.has_value());
  EXPECT_EQ(missing_tool.error().one_line(), "sc.exe query: program not found");
}

// `sc qfailure` as Windows prints it, read back into what `sc failure` takes; what could not be
// given back as it was is an error, so that the caller falls back to the fixed actions.
TEST_F(ServiceControl, QueryRecoveryActionsReadsWhatFailureGivesBack) {
  // Header and empty reboot and command fields shared by every row; only the reset period and the
  // action lines vary.
  const std::string head = "[SC] QueryServiceConfig2 SUCCESS\r\n\r\nSERVICE_NAME: VaroAgent\r\n";
  const std::string rest = "        REBOOT_MESSAGE               : \r\n        COMMAND_LINE                 : \r\n";
  // Each FAILURE_ACTIONS line becomes verb/delay joined by slashes, with RESTART as restart and
  // NONE as an empty verb, so NONE 0 then RESTART 1000 gives /0/restart/1000. RUN PROCESS, a
  // missing RESET_PERIOD line, or a nonzero exit all fail.
  struct Case {
    const char* name;
    CommandOutput out;
    std::optional<RecoveryActions> read;  // nullopt: an error
  } cases[] = {
      {"three restarts",
       {0, head + "        RESET_PERIOD (in seconds)    : 86400\r\n" + rest +
               "        FAILURE_ACTIONS              : RESTART -- Delay = 5000 milliseconds.\r\n"
               "                                       RESTART -- Delay = 10000 milliseconds.\r\n",
        ""},
       RecoveryActions{86400, "restart/5000/restart/10000"}},
      {"none at all", {0, head + "        RESET_PERIOD (in seconds)    : 0\r\n" + rest, ""}, RecoveryActions{0, ""}},
      {"a restart after doing nothing",
       {0, head + "        RESET_PERIOD (in seconds)    : 60\r\n" + rest +
               "        FAILURE_ACTIONS              : NONE -- Delay = 0 milliseconds.\r\n"
               "                                       RESTART -- Delay = 1000 milliseconds.\r\n",
        ""},
       RecoveryActions{60, "/0/restart/1000"}},
      {"a command to run cannot be given back as it was",
       {0, head + "        RESET_PERIOD (in seconds)    : 60\r\n" + rest +
               "        FAILURE_ACTIONS              : RUN PROCESS -- Delay = 1000 milliseconds.\r\n",
        ""},
       std::nullopt},
      {"no reset period", {0, head + rest, ""}, std::nullopt},
      {"Wine's service manager refuses the query", {124, "[SC] QueryServiceConfig2 FAILED 124:\r\n", ""}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fw.command_handlers.clear();
    answer("sc.exe", c.out);
    auto read = query_recovery_actions(sys, "VaroAgent");
    // Errors are flattened to nullopt here, so a failing row is checked only for failing, not for
    // its message.
    EXPECT_EQ(read ? std::optional(*read) : std::nullopt, c.read);
    if (read) {
      // Each row that reads back is formatted to text and parsed again, and the pair must give
      // back the same reset period and action string.
      EXPECT_EQ(parse_recovery_actions_text(recovery_actions_text(*read)), *read) << "the journal's form round-trips";
    }
  }
  EXPECT_EQ(fw.commands.back().args, (std::vector<std::string>{"qfailure", "VaroAgent"}));
}

TEST_F(ServiceControl, QueryPidReadsANonZeroPid) {
  struct Case {
    const char* name;
    CommandOutput out;
    // In queryex output, the first PID line whose value parses as a nonzero 32-bit number wins: a
    // leading plus and trailing words are accepted, 4294967296 (one past the range) is skipped,
    // and a nonzero exit yields no PID whatever the text says.
    std::optional<uint32_t> pid;
  } cases[] = {
      {"running", {0, kRunningEx, ""}, 4956},
      {"start pending with a process", {0, kStartPendingEx, ""}, 34908},
      {"PID 0 of a stopped service", {0, kStoppedEx, ""}, std::nullopt},
      {"failed run, whatever it says", {1060, "PID : 77\r\n", ""}, std::nullopt},
      {"plus sign", {0, "PID : +42\r\n", ""}, 42},
      {"overflow is skipped", {0, "PID : 4294967296\r\nPID : 4294967295\r\n", ""}, 4294967295u},
      {"not a number, then a number", {0, "PID : abc\r\nPID\r\n  PID : 7 extra\r\n", ""}, 7},
      {"zero, then a number", {0, "PID : 0\r\nPID : 9\r\n", ""}, 9},
      {"no PID line (sc query form)", {0, "STATE : 4 RUNNING\r\n", ""}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fw.command_handlers.clear();
    answer("sc.exe", c.out);
    auto pid = query_service_pid(sys, "VaroAgent");
    ASSERT_TRUE(pid.has_value());
    EXPECT_EQ(*pid, c.pid);
  }
  EXPECT_EQ(fw.commands.back().args, (std::vector<std::string>{"queryex", "VaroAgent"}));
  fw.command_handlers.clear();
  // A missing tool is the only failure this function reports, checked once the handlers are
  // cleared so sc.exe goes unanswered.
  EXPECT_EQ(query_service_pid(sys, "VaroAgent").error().one_line(), "sc.exe queryex: program not found");
}

// Registration as an install makes it: the service first, its recovery actions once it runs.
Status register_with_recovery(System& sys, std::string_view display_name = "Varo Agent Service") {
  // A failed create or config returns here, so no failure or failureflag command runs after it.
  if (auto registered = register_service_without_recovery(sys, where::kAgentExe, "VaroAgent", display_name);
      !registered)
    return registered;
  // Nothing from set_recovery_actions reaches the returned Status; RegisterOutcomes relies on
  // refused recovery calls still counting as registered.
  set_recovery_actions(sys, "VaroAgent");
  return {};
}

TEST_F(ServiceControl, RegisterCreatesWithRecoveryActions) {
  ASSERT_TRUE(register_with_recovery(sys));
  // Order expected: create with auto start and the display name, then failure with an 86400-second
  // (one-day) reset and three restarts, then failureflag 1.
  EXPECT_EQ(argv_of("sc.exe"),
            (std::vector<std::vector<std::string>>{
                {"create", "VaroAgent", "binPath=", kBin, "start=", "auto", "DisplayName=", "Varo Agent Service"},
                {"failure", "VaroAgent", "reset=", "86400", "actions=", "restart/5000/restart/5000/restart/10000"},
                {"failureflag", "VaroAgent", "1"}}));
  // The fake manager must hold what the commands set, so the arguments parsed as the service
  // manager takes them.
  FakeService* s = scm.service("VaroAgent");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->bin_path, kBin);
  EXPECT_EQ(s->display_name, "Varo Agent Service");
  EXPECT_EQ(s->start_type, "auto");
  EXPECT_EQ(s->failure_actions, "restart/5000/restart/5000/restart/10000");
  EXPECT_EQ(s->failure_flag, "1");
}

TEST_F(ServiceControl, RegisterReconfiguresAnExistingServiceAndKeepsItsDisplayName) {
  scm.add_service("VaroAgent", R"(C:\old\agent.exe)", false, "Old Name");
  ASSERT_TRUE(register_with_recovery(sys));
  auto calls = argv_of("sc.exe");
  // Four runs: create, failing because the service exists, then config, failure and failureflag.
  // config carries no DisplayName, which is why the old name stays.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[1], (std::vector<std::string>{"config", "VaroAgent", "binPath=", kBin, "start=", "auto"}));
  EXPECT_EQ(scm.service("VaroAgent")->bin_path, kBin);
  EXPECT_EQ(scm.service("VaroAgent")->display_name, "Old Name");
}

// Each row either scripts the create and config replies through a handler placed ahead of the fake
// manager, or denies verbs in the manager itself, and it counts sc.exe runs. Error 1073 means the
// service exists and leads on to config even when only standard error shows it; the same words
// without the number are a plain failure.
TEST_F(ServiceControl, RegisterOutcomes) {
  struct Case {
    const char* name;
    std::optional<CommandOutput> create, config;
    std::set<std::string> denied;
    std::optional<std::string> error;
    size_t sc_runs;
  } cases[] = {
      {"exists, its number only on standard error", CommandOutput{1, "", "[SC] CreateService FAILED 1073:\r\n"},
       std::nullopt, {}, std::nullopt, 4},
      // sc.exe localises its words: only the number says the service exists.
      {"the phrase without the number", CommandOutput{1, "", "The specified service ALREADY EXISTS."}, std::nullopt,
       {}, "sc.exe create failed: The specified service ALREADY EXISTS.", 1},
      {"create refused", std::nullopt, std::nullopt, {"create"},
       "sc.exe create failed: [SC] OpenSCManager FAILED 5:\r\n\r\nAccess is denied.\r\n\r\n", 1},
      {"create fails otherwise", CommandOutput{87, "[SC] CreateService FAILED 87:\r\n", "err"}, std::nullopt, {},
       "sc.exe create failed: [SC] CreateService FAILED 87:\r\nerr", 1},
      {"config refused", CommandOutput{1073, "[SC] CreateService FAILED 1073:\r\n", ""},
       CommandOutput{5, kDenied, ""}, {}, "sc.exe config failed: " + kDenied, 2},
      {"recovery actions refused: still registered", std::nullopt, std::nullopt, {"failure", "failureflag"},
       std::nullopt, 3},
  };
  // The fake manager's handler, kept so every row starts from it alone.
  const auto service_manager = fw.command_handlers.front();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fw.commands.clear();
    // Resetting commands, handlers, services and denials per row keeps one row's runs out of the
    // next row's count.
    fw.command_handlers = {service_manager};
    scm.services.clear();
    scm.denied_verbs = c.denied;
    if (c.create || c.config)
      fw.command_handlers.insert(fw.command_handlers.begin(), [&](const RecordedCommand& cmd)
                                     -> std::optional<Result<CommandOutput>> {
        if (cmd.args[0] == "create" && c.create) return Result<CommandOutput>(*c.create);
        if (cmd.args[0] == "config" && c.config) return Result<CommandOutput>(*c.config);
        // With only create scripted, config still needs a success reply, since the manager holds
        // no service after the handler answered create.
        if (cmd.args[0] == "config") return Result<CommandOutput>(CommandOutput{0, "[SC] ChangeServiceConfig SUCCESS\r\n", ""});
        // Returning nullopt passes the command on to the next handler, here the fake manager.
        return std::nullopt;
      });
    auto registered = register_with_recovery(sys);
    EXPECT_EQ(registered ? std::nullopt : std::optional(registered.error().one_line()), c.error);
    // The run count shows where registration stopped, e.g. "config refused" runs create and config
    // only, for 2.
    EXPECT_EQ(fw.commands.size(), c.sc_runs);
  }
  // With no handler at all, the first command, create, already reports the missing program.
  fw.command_handlers.clear();
  EXPECT_EQ(register_with_recovery(sys, "x").error().one_line(),
            "sc.exe create: program not found");
}

// stop on a stopped service and start on a running one succeed, while a denial, a missing service
// or a missing tool each fail with the verb in the message.
TEST_F(ServiceControl, StartAndStopTolerateTheirNoOpErrors) {
  fw.put_file(where::kAgentExe, "agent");
  scm.add_service("VaroAgent", kBin);
  EXPECT_TRUE(stop_service(sys, "VaroAgent")) << "1062: not started";
  EXPECT_TRUE(start_service(sys, "VaroAgent"));
  EXPECT_EQ(scm.state("VaroAgent"), FakeService::State::Running);
  EXPECT_TRUE(start_service(sys, "VaroAgent")) << "1056: already running";
  EXPECT_TRUE(stop_service(sys, "VaroAgent"));
  EXPECT_EQ(scm.state("VaroAgent"), FakeService::State::Stopped);
  EXPECT_EQ(argv_of("sc.exe").front(), (std::vector<std::string>{"stop", "VaroAgent"}));
  EXPECT_EQ(argv_of("sc.exe")[1], (std::vector<std::string>{"start", "VaroAgent"}));

  scm.denied_verbs = {"start", "stop"};
  EXPECT_EQ(start_service(sys, "VaroAgent").error().one_line(), "sc.exe start failed: " + kDenied);
  EXPECT_EQ(stop_service(sys, "VaroAgent").error().one_line(), "sc.exe stop failed: " + kDenied);
  scm.denied_verbs.clear();
  const std::string missing =
      "[SC] OpenService FAILED 1060:\r\n\r\nThe specified service does not exist as an installed service.\r\n\r\n";
  // Unlike query, start and stop report a missing service as a failure carrying the tool's text.
  EXPECT_EQ(stop_service(sys, "Nope").error().one_line(), "sc.exe stop failed: " + missing);
  EXPECT_EQ(start_service(sys, "Nope").error().one_line(), "sc.exe start failed: " + missing);
  fw.command_handlers.clear();
  EXPECT_EQ(start_service(sys, "VaroAgent").error().one_line(), "sc.exe start: program not found");
  EXPECT_EQ(stop_service(sys, "VaroAgent").error().one_line(), "sc.exe stop: program not found");
}

// The wait polls sc query every 500 ms for up to 15 s. RUNNING, or START_PENDING with a PID, ends
// it and returns the PID; a timeout reports the last state and PID in debug_option form.
TEST_F(ServiceControl, WaitForRunning) {
  using Start = ServiceScript::Start;
  struct Case {
    const char* name;
    ServiceScript script;
    bool installed = true;
    std::optional<std::string> failure;
    bool pid = true;
    std::chrono::milliseconds waited;
  };
  // A default script starts at once. Hang stays START_PENDING, with a PID unless pending_has_pid
  // is false; slow reaches RUNNING after 3 s; crash runs 2 s and then stops.
  ServiceScript run, pending_with_pid, hang, slow, crash;
  pending_with_pid.start = Start::Hang;
  hang.start = Start::Hang;
  hang.pending_has_pid = false;
  slow.start_delay = 3s;
  slow.pending_has_pid = false;
  crash.start = Start::Crash;
  crash.run_for = 2s;
  Case cases[] = {
      {"running at the first check", run, true, std::nullopt, true, 0ms},
      {"START_PENDING with a PID ends the wait", pending_with_pid, true, std::nullopt, true, 0ms},
      {"RUNNING after 3 s", slow, true, std::nullopt, true, 3000ms},
      {"RUNNING, then crashing later, still counts", crash, true, std::nullopt, true, 0ms},
      {"never starts", hang, true,
       "service 'VaroAgent' did not reach RUNNING within 15 s (last status: Some(\"START_PENDING\"), pid: None)",
       false, 15000ms},
      {"not installed", run, false,
       "service 'VaroAgent' did not reach RUNNING within 15 s (last status: None, pid: None)", false, 15000ms},
  };
  fw.put_file(where::kAgentExe, "agent");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scm.services.clear();
    // Every service started in this row follows the script, since it comes from the manager's
    // default build.
    scm.default_build.service = c.script;
    if (c.installed) {
      scm.add_service("VaroAgent", kBin);
      ASSERT_TRUE(start_service(sys, "VaroAgent"));
    }
    // Elapsed fake time counts the polls: 3000 ms is six 500 ms sleeps before RUNNING, and 15000
    // ms is the full timeout.
    auto started = fw.now;
    auto waited = wait_for_service_running(sys, "VaroAgent");
    EXPECT_EQ(fw.now - started, c.waited);
    if (c.failure) {
      ASSERT_FALSE(waited.has_value());
      EXPECT_EQ(waited.error().one_line(), *c.failure);
    } else {
      ASSERT_TRUE(waited.has_value()) << waited.error().one_line();
      // The returned value is the PID the fake manager gave the process.
      EXPECT_EQ(*waited, scm.service("VaroAgent")->pid);
    }
  }
  // 15 s in 500 ms steps: 31 checks, 30 sleeps, none of them real.
  EXPECT_EQ(fw.sleeps.size() - 6, 60u);  // two failing cases of 30 sleeps, after the 6 of the slow start
}

// A query error ends the wait at once with no sleep, unlike a missing service, which keeps polling
// until the 15 s timeout.
TEST_F(ServiceControl, WaitEndsOnAQueryError) {
  scm.add_service("VaroAgent", kBin);
  scm.denied_verbs = {"query"};
  EXPECT_EQ(wait_for_service_running(sys, "VaroAgent").error().one_line(),
            "sc.exe query failed: [SC] EnumQueryServicesStatus:OpenService FAILED 5:\r\n\r\nAccess is denied.\r\n\r\n");
  // missing_tools makes the fake runner fail to find sc.exe while the handlers stay in place.
  scm.missing_tools = {"sc.exe"};
  EXPECT_EQ(wait_for_service_running(sys, "VaroAgent").error().one_line(), "sc.exe query: program not found");
  EXPECT_TRUE(fw.sleeps.empty());
}

// debug_option prints an optional as None or Some(...), quoting a string and escaping quotes,
// backslashes and newlines, and prints numbers bare.
TEST(DebugOption, WritesSomeOrNone) {
  EXPECT_EQ(debug_option(std::optional<std::string>("RUNNING")), "Some(\"RUNNING\")");
  EXPECT_EQ(debug_option(std::optional<std::string>()), "None");
  EXPECT_EQ(debug_option(std::optional<std::string>("a\"b\\c\n")), "Some(\"a\\\"b\\\\c\\n\")");
  EXPECT_EQ(debug_option(std::optional<uint32_t>(4242)), "Some(4242)");
  EXPECT_EQ(debug_option(std::optional<uint32_t>()), "None");
}

}  // namespace
}  // namespace varo::testing
