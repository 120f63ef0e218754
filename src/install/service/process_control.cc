#include "install/service/process_control.h"

#include "core/text.h"
#include "install/service/tool_output.h"
#include "startup/log.h"

namespace varo {

Result<std::vector<uint32_t>> find_processes_by_image(System& sys, std::string_view image) {
  auto run = sys.processes.run_command(
      "tasklist.exe", {"/FI", "IMAGENAME eq " + std::string(image), "/NH", "/FO", "CSV"},
      kCreateNoWindow);
  if (!run) return fail(run.error().context("tasklist /FI IMAGENAME"));
  // The exit code says nothing useful: tasklist exits 0 whether or not anything matched.
  std::vector<uint32_t> pids;
  for (const std::string& line : trimmed_lines(decode_output(run->stdout_bytes))) {
    if (line.empty() || contains(ascii_lower(line), "no tasks")) continue;
    // "image","pid","session","#","12,345 K": only the second column is read, so the commas
    // inside the memory column do not matter.
    size_t first = line.find(',');
    if (first == std::string::npos) continue;
    size_t second = line.find(',', first + 1);
    std::string field = trim_unicode(std::string_view(line).substr(
        first + 1, second == std::string::npos ? std::string::npos : second - first - 1));
    size_t begin = field.find_first_not_of('"');
    size_t end = field.find_last_not_of('"');
    field = begin == std::string::npos ? std::string() : field.substr(begin, end - begin + 1);
    if (auto pid = parse_u32(field)) pids.push_back(*pid);
  }
  return pids;
}

Result<std::optional<uint32_t>> query_service_pid_wmi(System& sys, std::string_view name) {
  const std::string script =
      "(Get-CimInstance Win32_Service -Filter \"Name='" + std::string(name) + "'\").ProcessId";
  auto run = sys.processes.run_command(
      "powershell.exe", {"-NoProfile", "-NonInteractive", "-Command", script}, kCreateNoWindow);
  if (!run) return fail(run.error().context("powershell Get-CimInstance Win32_Service"));
  // Execution policy, a broken CIM repository or a missing service all end here as "none".
  if (run->exit_code != 0) return std::nullopt;
  std::string out = decode_output(run->stdout_bytes);
  if (out.empty()) return std::nullopt;
  auto pid = parse_u32(trim_unicode(std::string_view(out).substr(0, out.find('\n'))));
  if (!pid || *pid == 0) return std::nullopt;
  return pid;
}

Status kill_process_tree(System& sys, uint32_t pid) {
  auto run = sys.processes.run_command("taskkill.exe", {"/F", "/T", "/PID", std::to_string(pid)},
                                       kCreateNoWindow);
  if (!run) return fail(run.error().context("taskkill /F /T /PID"));
  if (run->exit_code == 0) return {};
  const std::string said = output_text(*run);
  // Part of the tree ended, or the process was already gone: either way it no longer runs.
  std::string both = ascii_lower(said);
  if (contains(both, "success") || contains(both, "not found") || contains(both, "no running instance"))
    return {};
  return fail("taskkill failed: " + said);
}

void force_kill(System& sys, ProgressSink& progress, std::set<uint32_t>& killed, uint32_t pid, std::string_view what) {
  // A copy of the installer stored as varo-support.exe matches the leftover images; ending the
  // own process tree would end the install half-way. It is not a leftover, so it does not count
  // as a kill either.
  if (pid == sys.host.process_id()) return;
  // Nor the processes the installer runs under: an agent-driven update starts it from
  // varo-agent.exe, and /T on that agent would end the installer with no result line.
  for (uint32_t ancestor : sys.host.ancestor_process_ids())
    if (pid == ancestor) return;
  if (!killed.insert(pid).second) return;
  log::warn("force-killing process",
            {log::Field::number("pid", pid), log::Field::text("what", std::string(what))});
  if (auto killed_tree = kill_process_tree(sys, pid); !killed_tree) {
    log::warn("taskkill /F /T failed",
              {log::Field::error("error", killed_tree.error()), log::Field::number("pid", pid),
               log::Field::text("what", std::string(what))});
    return;
  }
  progress.line("Force-killed process tree for PID " + std::to_string(pid) + " (" + std::string(what) +
                ").\n");
}

}  // namespace varo
