#include "ui/session_end.h"

#include "core/locations.h"
#include "core/text.h"
#include "ui/session_file.h"

namespace varo {

std::vector<std::string> delayed_stop_args() {
  return {"-NoProfile", "-WindowStyle", "Hidden", "-Command", std::string(kDelayedStopScript)};
}

void stop_agent_service_now(System& sys) {
  (void)sys.processes.run_command("sc.exe", {"stop", where::kServiceName}, kCreateNoWindow);
}

SessionEndPath request_session_end(System& sys) {
  const std::string dir = support_data_dir(sys.host);
  // A folder that cannot be made shows up as a failed marker write just below.
  (void)sys.files.create_directories(dir);
  if (!sys.files.write_file(join_path(dir, kEndMarkerName), "")) {
    stop_agent_service_now(sys);
    return SessionEndPath::StoppedNow;
  }
  // Not waited for: the stop happens 20 s later, also when this program has long ended.
  if (!sys.processes.spawn_command("powershell.exe", delayed_stop_args(), kDelayedStopFlags)) {
    stop_agent_service_now(sys);
    return SessionEndPath::StoppedNow;
  }
  return SessionEndPath::DelayedStop;
}

}  // namespace varo
