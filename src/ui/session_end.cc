#include "ui/session_end.h"

#include "core/text.h"
#include "core/locations.h"
#include "install/support_session/end_session_task.h"
#include "install/service/service_control.h"
#include "install/support_session/support_files.h"

namespace varo {

namespace {

// What the agent takes for a marker: a file. A folder or a link at that name ends nothing.
bool is_marker(System& sys, const std::string& marker) {
  auto info = sys.files.metadata(marker);
  return info && !info->is_directory && !info->is_reparse_point;
}

// The logon banner runs with a standard token and cannot write into the administrators' data
// folder: the end task writes the marker as SYSTEM. schtasks /Run answers 0 once the task has
// started, not once its action has succeeded, so only the marker it leaves tells that it ran.
bool marker_written_by_task(System& sys, const std::string& marker) {
  auto run = sys.processes.run_command("schtasks.exe", end_session_task_run_args(), kCreateNoWindow);
  if (!run || run->exit_code != 0) return false;
  for (std::chrono::milliseconds waited{0};; waited += kEndTaskPoll) {
    if (is_marker(sys, marker)) return true;
    if (waited >= kEndTaskWait) return false;
    sys.clock.sleep(kEndTaskPoll);
  }
}

}  // namespace

std::vector<std::string> delayed_stop_args() {
  return {"-NoProfile", "-WindowStyle", "Hidden", "-Command", std::string(kDelayedStopScript)};
}

bool stop_agent_service_now(System& sys) {
  return stop_service_if_running(sys, where::kServiceName);
}

SessionEndPath request_session_end(System& sys) {
  const std::string dir = support_data_dir(sys.host);
  const std::string marker = join_path(dir, kEndMarkerName);
  // A folder that cannot be made shows up as a failed marker write just below.
  (void)sys.files.create_directories(dir);
  if (sys.files.write_file(marker, "") || marker_written_by_task(sys, marker)) {
    // Not waited for: the stop happens 20 s later, also when this program has long ended. The
    // marker alone already ends the session; the stop is the agent's way out if it lingers.
    if (sys.processes.spawn_command("powershell.exe", delayed_stop_args(), kDelayedStopFlags))
      return SessionEndPath::DelayedStop;
    (void)stop_agent_service_now(sys);
    return SessionEndPath::StoppedNow;
  }
  return stop_agent_service_now(sys) ? SessionEndPath::StoppedNow : SessionEndPath::NotEnded;
}

}  // namespace varo
