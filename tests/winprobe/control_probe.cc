// The command runner, service control and the leftover sweep of the real Win32 build.
#include <cstdio>
#include <string>

#include "core/locations.h"
#include "core/text.h"
#include "install/service/agent_service.h"
#include "install/service/cleanup.h"
#include "install/transaction/diagnostics.h"
#include "install/service/process_control.h"
#include "install/service/service_control.h"
#include "main/console_driver.h"
#include "startup/log.h"
#include "probe.h"

namespace {

// Writes the line, newline added, through the host's stdout rather than printf.
void say(varo::System& sys, const std::string& line) { sys.host.write_stdout(line + "\n"); }

}  // namespace

VARO_PROBE_COMMAND(run, "run PROGRAM ARGS...: runs it; prints exit=, stdout=, stderr= (hex) and decoded= (hex)") {
  if (args.empty()) return 64;
  std::vector<std::string> rest(args.begin() + 1, args.end());
  // Everything after the program name is passed as its arguments, with no console window.
  auto out = sys.processes.run_command(args[0], rest, varo::kCreateNoWindow);
  if (!out) {
    say(sys, "error=" + out.error().one_line());
    return 3;
  }
  say(sys, "exit=" + std::to_string(out->exit_code));
  say(sys, "stdout=" + varo::bytes_hex_lower(out->stdout_bytes));
  say(sys, "stderr=" + varo::bytes_hex_lower(out->stderr_bytes));
  // The stdout bytes go through decode_output and are printed in hex too, so the raw and decoded
  // forms can be compared byte for byte.
  say(sys, "decoded=" + varo::bytes_hex_lower(varo::decode_output(out->stdout_bytes)));
  return 0;
}

// Arguments travel in hex so that no quoting of the Unix side or of Wine's loader stands
// between the test and the runner.
VARO_PROBE_COMMAND(runx, "runx PROGRAM HEXARG...: like run, each argument given as hex bytes") {
  if (args.empty()) return 64;
  std::vector<std::string> decoded{args[0]};
  for (size_t i = 1; i < args.size(); ++i) {
    std::string bytes;
    // Each pair of hex digits becomes one byte: "4142" gives "AB"; a trailing odd digit is dropped
    // because the loop needs k + 1 below the size.
    for (size_t k = 0; k + 1 < args[i].size(); k += 2) bytes += static_cast<char>(std::stoi(args[i].substr(k, 2), nullptr, 16));
    decoded.push_back(bytes);
  }
  // The program name stays first, followed by the decoded arguments, and probe_run carries on as
  // run does.
  return probe_run(sys, decoded);
}

VARO_PROBE_COMMAND(spawn, "spawn PROGRAM ARGS...: starts it without waiting; prints spawned or error=") {
  if (args.empty()) return 64;
  // Started in its own process group with no window; exit 3 when it could not be started.
  auto started = sys.processes.spawn_command(args[0], {args.begin() + 1, args.end()},
                                             varo::kCreateNoWindow | varo::kCreateNewProcessGroup);
  say(sys, started ? "spawned" : "error=" + started.error().one_line());
  return started ? 0 : 3;
}

VARO_PROBE_COMMAND(query_state, "query_state: VaroAgent's state (sc query), PID (sc queryex) and PID (CIM)") {
  // Three separate queries: each line prints its value or its error, and the command exits 0 in
  // every case.
  auto state = varo::query_service_state(sys, varo::where::kServiceName);
  auto pid = varo::query_service_pid(sys, varo::where::kServiceName);
  auto wmi = varo::query_service_pid_wmi(sys, varo::where::kServiceName);
  say(sys, "state=" + (state ? varo::debug_option(*state) : "error: " + state.error().one_line()));
  say(sys, "pid=" + (pid ? varo::debug_option(*pid) : "error: " + pid.error().one_line()));
  say(sys, "wmi=" + (wmi ? varo::debug_option(*wmi) : "error: " + wmi.error().one_line()));
  return 0;
}

VARO_PROBE_COMMAND(stop_for_update, "stop_for_update: stop_service_for_update with the installer log; prints result=") {
  varo::log::setup(sys);
  varo::ConsoleProgress progress(sys);
  auto stopped = varo::stop_service_for_update(sys, progress);
  say(sys, stopped ? "result=ok" : "result=error: " + stopped.error().one_line());
  return stopped ? 0 : 1;
}

// With no argument the sweep works on the default install directory.
VARO_PROBE_COMMAND(cleanup, "cleanup [DIR]: cleanup_leftovers (default C:\\Program Files\\Varo) with the installer log") {
  varo::log::setup(sys);
  varo::ConsoleProgress progress(sys);
  varo::cleanup_leftovers(sys, progress, args.empty() ? varo::where::kInstallDir : args[0]);
  say(sys, "result=done");
  return 0;
}

VARO_PROBE_COMMAND(diagnostics, "diagnostics DEST ERROR: a WARN event, the copy diagnostics block, another WARN event") {
  if (args.size() != 2) return 64;
  varo::log::setup(sys);
  varo::log::warn("before the block");
  // The WARN events before and after surround the diagnostics block, so the log shows where the
  // block lands; args[1] becomes the error's text.
  varo::append_diagnostics_to_log(sys, varo::collect_copy_diagnostics(sys, args[0], varo::Error(args[1])));
  varo::log::warn("after the block");
  say(sys, "result=done");
  return 0;
}

VARO_PROBE_COMMAND(service_verbs, "service_verbs AGENT: register twice, start twice, wait, stop twice; one line per step") {
  if (args.size() != 1) return 64;
  const std::string name = varo::where::kServiceName;
  auto line = [&](const char* step, const varo::Status& s) {
    say(sys, std::string(step) + "=" + (s ? "ok" : "error: " + s.error().one_line()));
  };
  // Registered as an install registers it: the service, then its recovery actions.
  auto registered = [&](std::string_view display_name) {
    // Recovery actions are set only when registration succeeded; their own result is not checked.
    varo::Status s = varo::register_service_without_recovery(sys, args[0], name, display_name);
    if (s) varo::set_recovery_actions(sys, name);
    return s;
  };
  line("register", registered(varo::where::kServiceDisplayName));
  // A second registration under a different display name shows how an already registered service
  // is answered.
  line("register_again", registered("Another Name"));
  line("start", varo::start_service(sys, name));
  // Started again while the first start may still be in progress or done.
  line("start_again", varo::start_service(sys, name));
  auto waited = varo::wait_for_service_running(sys, name);
  say(sys, "wait=" + (waited ? varo::debug_option(*waited) : "error: " + waited.error().one_line()));
  line("stop", varo::stop_service(sys, name));
  // The stop is not waited for; the second one may meet STOP_PENDING or STOPPED.
  while (true) {
    auto state = varo::query_service_state(sys, name);
    if (!state || *state == "STOPPED") break;
    sys.clock.sleep(std::chrono::milliseconds(200));
  }
  // The second stop meets a service that is already stopped.
  line("stop_again", varo::stop_service(sys, name));
  return 0;
}
