// Probe commands for the start-up layer: the installer log and the host facts it relies on.
#include <cstdio>

#include "startup/log.h"
#include "probe.h"

// log_warn MESSAGE [NAME=TEXT...]: sets the installer log up as start-up does and raises one
// WARN event with text fields, then a DEBUG event (hidden by the default filter).
VARO_PROBE_COMMAND(log_warn, "log_warn MESSAGE [NAME=TEXT...]: one WARN event through the installer log") {
  if (args.empty()) return 64;
  varo::log::setup(sys);
  std::vector<varo::log::Field> fields;
  for (size_t i = 1; i < args.size(); ++i) {
    size_t eq = args[i].find('=');
    if (eq == std::string::npos) return 64;
    fields.push_back(varo::log::Field::text(args[i].substr(0, eq), args[i].substr(eq + 1)));
  }
  varo::log::warn(args[0], std::move(fields));
  varo::log::event(varo::log::Level::Debug, varo::log::kInstallTarget, "debug event");
  return 0;
}

// host_info [ENV_NAME]: what the host and clock ports report, one fact per line.
VARO_PROBE_COMMAND(host_info, "host_info [ENV_NAME]: own path, pid, temp dir, system time, an env value") {
  auto exe = sys.host.own_executable_path();
  std::string out = "exe=" + (exe ? *exe : "<" + exe.error().one_line() + ">") + "\n";
  out += "pid=" + std::to_string(sys.host.process_id()) + "\n";
  out += "temp=" + sys.host.temp_directory() + "\n";
  auto now = sys.clock.system_time_ns();
  out += "system_ns=" + (now ? std::to_string(*now) : std::string("<none>")) + "\n";
  if (!args.empty()) {
    auto value = sys.host.env(args[0]);
    out += "env=" + (value ? "[" + *value + "]" : std::string("<unset>")) + "\n";
  }
  sys.host.write_stdout(out);
  return 0;
}

// run_elevated [--no-wait] PROGRAM ARGS...: starts PROGRAM as the installer starts its elevated
// copy (ShellExecuteExW "runas", the arguments as one command line) and reports what it gave.
VARO_PROBE_COMMAND(run_elevated, "run_elevated [--no-wait] PROGRAM ARGS...: the elevated-copy launch and its status") {
  bool wait = !(args.size() > 0 && args[0] == "--no-wait");
  size_t first = wait ? 0 : 1;
  if (args.size() <= first) return 64;
  std::vector<std::string> rest(args.begin() + static_cast<std::ptrdiff_t>(first + 1), args.end());
  varo::ElevatedRun run = sys.host.run_elevated(args[first], rest, wait);
  sys.host.write_stdout("launch_error=" +
                        (run.launch_error ? std::to_string(*run.launch_error) : std::string("none")) +
                        "\nexit_code=" + std::to_string(run.exit_code) + "\n");
  return 0;
}
