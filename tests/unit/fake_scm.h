// A simulated service manager and process table for the fake Windows. It plugs into
// FakeWindows::on_command and answers the argument vectors the installer passes to sc.exe,
// tasklist.exe, taskkill.exe, powershell.exe (the CIM query) and cmd.exe (the two diagnostics),
// with the English texts and exit codes of the real tools. It also runs the agent program:
// `...\varo-agent.exe enroll ...` answers as the build's script says.
//
// Behaviour travels with the binary, as it does on a real machine: a service started from a
// program file whose bytes are a key of `builds` behaves as that build's script says; any other
// program file behaves as `default_build`. Time-based behaviour (slow start, crash after N
// seconds, slow stop) runs on FakeWindows' virtual clock.
//
// Recovery actions work as Windows documents them for SERVICE_FAILURE_ACTIONS: a service whose
// process ends without reporting STOPPED (a crash, a taskkill) has failed; with the
// failure-actions flag set, so has one that reports STOPPED with an exit code other than 0.
// The n-th failure within the reset period runs the n-th action (the last one repeats); a
// restart action starts the service again after its delay, from whatever program file its
// command line names by then. A stop that the service reports with exit code 0 is no failure.
//
//   FakeWindows fw;
//   FakeScm scm(fw);
//   fw.put_file(where::kAgentExe, "old build");
//   scm.add_service("VaroAgent", R"("C:\Program Files\Varo\varo-agent.exe" service)", true);
//   scm.builds["new build"].service.start = ServiceScript::Start::Hang;
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fake_windows.h"

namespace varo::testing {

// How a service's program behaves when the service manager runs it.
struct ServiceScript {
  enum class Start {
    Run,    // START_PENDING with a PID for start_delay, then RUNNING
    Hang,   // START_PENDING forever
    Crash,  // like Run, then the process dies run_for after reaching RUNNING (exit 1067)
    // like Run, then the service reports STOPPED with 1066 and service-specific code
    // exit_error run_for after reaching RUNNING, and its process ends
    StopWithError,
    Fail,   // sc start fails with start_error; no process is left
  };
  Start start = Start::Run;
  std::chrono::milliseconds start_delay{0};
  std::chrono::milliseconds run_for{0};
  // Whether queryex shows the process id while START_PENDING (a real SCM does once the
  // process exists; false models a process that has not connected yet).
  bool pending_has_pid = true;
  uint32_t start_error = 1053;
  uint32_t exit_error = 1;

  enum class Stop {
    Stops,    // STOP_PENDING for stop_delay, then STOPPED and the process ends
    Ignores,  // acknowledges the stop (STOP_PENDING) and keeps running
    Refuses,  // does not accept stop controls: sc stop fails with 1052
  };
  Stop stop = Stop::Stops;
  std::chrono::milliseconds stop_delay{0};

  // Images of child processes the service process starts when it runs (killed with /T).
  std::vector<std::string> children;
};

// What the agent's `enroll` command does.
struct EnrollScript {
  uint32_t exit_code = 0;
  std::string stdout_text;
  std::string stderr_text;
  // On exit code 0 the agent writes agent.toml with the given support mode unless this is false.
  bool writes_config = true;
};

struct AgentBuild {
  ServiceScript service;
  EnrollScript enroll;
};

struct FakeProcess {
  uint32_t pid = 0;
  std::string image;  // "varo-agent.exe"
  std::string path;   // full program path, may be empty
  std::string build;  // the bytes of the program file when it started (a service's worker)
  uint32_t parent = 0;
  bool protected_process = false;  // taskkill is denied
  std::string session = "Services";
  uint32_t session_number = 0;
};

struct FakeService {
  enum class State { Stopped = 1, StartPending = 2, StopPending = 3, Running = 4 };
  std::string name;
  std::string display_name;
  std::string bin_path;  // as given to binPath=
  std::string start_type = "auto";
  State state = State::Stopped;
  uint32_t pid = 0;  // the service's process while it has one
  bool pid_visible = true;
  uint32_t win32_exit_code = 1077;  // never started
  std::optional<std::string> failure_reset, failure_actions, failure_flag;
  uint32_t service_exit_code = 0;  // the service-specific code of a 1066 stop
  // Failures counted for the recovery actions, and when the last one happened.
  int failures = 0;
  std::chrono::nanoseconds last_failure{};
  int recovery_restarts = 0;  // starts the service manager made on its own
  int start_requests = 0;
  int stop_requests = 0;
  ServiceScript script;  // the script of the build it was last started from
  // Bumped on every start and stop so that timers of an earlier run do nothing.
  uint64_t generation = 0;
};

const char* state_word(FakeService::State state);

struct EnrollCall {
  std::string program;
  std::vector<std::string> args;
};

class FakeScm {
 public:
  explicit FakeScm(FakeWindows& fw);
  FakeScm(const FakeScm&) = delete;
  FakeScm& operator=(const FakeScm&) = delete;

  // ---- the machine
  std::map<std::string, FakeService> services;  // key: lower-cased name
  std::map<uint32_t, FakeProcess> processes;
  std::map<std::string, AgentBuild> builds;  // key: exact bytes of the program file
  AgentBuild default_build;

  // ---- faults
  std::set<std::string> denied_verbs;  // sc verbs answered with error 5 ("create", "stop", ...)
  std::set<std::string> missing_tools; // lower-cased program names that fail to start
  // powershell.exe exits 1 with a CIM error instead of answering.
  bool cim_broken = false;
  // tasklist.exe fails with this text on standard error and exit code 1.
  std::optional<std::string> tasklist_error;
  // Lets a test answer `enroll` itself (it wins over the build's EnrollScript).
  std::function<CommandOutput(const RecordedCommand&)> enroll_hook;
  // The installer's own process is listed by tasklist under its executable's file name.
  bool list_own_process = true;

  // ---- what happened
  std::vector<uint32_t> killed;  // every PID taskkill ended, in order
  std::vector<EnrollCall> enrolls;
  bool installer_killed = false;  // taskkill hit FakeWindows::pid
  std::vector<RecordedCommand> unknown;  // argument vectors no real use matches

  // ---- helpers for tests
  // Registers a service; running = true also starts it now (with its build's script).
  FakeService& add_service(const std::string& name, const std::string& bin_path,
                           bool running = false, const std::string& display_name = "");
  FakeService* service(const std::string& name);
  std::optional<FakeService::State> state(const std::string& name);
  uint32_t start_process(const std::string& image, const std::string& path = "",
                         uint32_t parent = 0);
  bool alive(uint32_t pid) const { return processes.count(pid) > 0; }
  std::vector<uint32_t> pids_of(const std::string& image) const;
  // The machine starts again: every process is gone, and so is whatever the service manager
  // had queued; each service set to start automatically starts from what its program file
  // holds now.
  void reboot();
  // Ends a process (and nothing else) as if it exited without reporting STOPPED; its service,
  // if any, stops, and counts that as a failure for its recovery actions.
  void end_process(uint32_t pid, uint32_t exit_code = 1067);
  // The program path inside a service command line: the quoted part or the first word.
  static std::string program_of(const std::string& bin_path);

  // Texts of the real tools, for tests that want them unchanged.
  static std::string sc_failure(const std::string& api, uint32_t code);
  static std::string message_of(uint32_t code);
  static std::string service_block(const FakeService& s, bool ex);
  static constexpr const char* kNoTasks =
      "INFO: No tasks are running which match the specified criteria.\r\n";

 private:
  std::optional<Result<CommandOutput>> answer(const RecordedCommand& cmd);
  CommandOutput sc(const std::vector<std::string>& args);
  CommandOutput sc_start(FakeService& s);
  // Starts a stopped service from its program file; the start error, if any.
  std::optional<uint32_t> start_service(FakeService& s, std::string* status_block);
  void service_ended(FakeService& s, uint32_t win32_exit_code, bool reported);
  void recover(FakeService& s);
  CommandOutput sc_stop(FakeService& s);
  CommandOutput tasklist(const std::vector<std::string>& args);
  CommandOutput taskkill(const std::vector<std::string>& args);
  CommandOutput powershell(const std::vector<std::string>& args);
  CommandOutput cmd(const std::vector<std::string>& args);
  Result<CommandOutput> agent(const RecordedCommand& cmd);
  const AgentBuild& build_for(const std::string& program_path) const;
  void launch(FakeService& s);
  void after(std::chrono::nanoseconds delay, std::function<void()> action);
  void on_clock(std::chrono::nanoseconds now);
  void kill_tree(uint32_t pid, std::string& out, std::string& err);
  std::string own_image() const;

  FakeWindows& fw_;
  uint32_t next_pid_ = 4120;
  struct Timer {
    std::chrono::nanoseconds when;
    uint64_t order;
    std::function<void()> action;
  };
  std::vector<Timer> timers_;
  std::optional<std::chrono::nanoseconds> firing_at_;  // the due time of the timer running now
  uint64_t timer_order_ = 0;
};

}  // namespace varo::testing
