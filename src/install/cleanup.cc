#include "install/cleanup.h"

#include <chrono>
#include <set>

#include "core/locations.h"
#include "core/text.h"
#include "install/process_control.h"
#include "install/service_control.h"
#include "startup/log.h"

namespace varo {

namespace {

using namespace std::chrono_literals;

// In sweep order: the agent, a half-finished update's backup and parked copy, and the copy of
// the installer that shows the support banner.
constexpr const char* kLeftoverImages[] = {"varo-agent.exe", "varo-agent.exe.old",
                                           "varo-agent.exe.new", "varo-support.exe"};
constexpr auto kStopDeadline = 30s;
constexpr auto kPollInterval = 500ms;

bool stopped(const std::optional<std::string>& state) { return !state || *state == "STOPPED"; }

}  // namespace

void cleanup_leftovers(System& sys, std::string_view install_dir) {
  sys.host.write_stdout("Cleaning up any leftover processes and files from a previous install/update...\n");
  kill_leftover_processes(sys);
  remove_stray_update_files(sys, install_dir);
}

void kill_leftover_processes(System& sys) {
  std::set<uint32_t> killed;
  // Errors of the two service queries are dropped: the image scan below covers the worker too.
  if (auto pid = query_service_pid_wmi(sys, where::kServiceName); pid && *pid)
    force_kill(sys, killed, **pid, "service worker (WMI)");
  if (auto pid = query_service_pid(sys, where::kServiceName); pid && *pid)
    force_kill(sys, killed, **pid, "service worker (sc queryex)");
  for (const char* image : kLeftoverImages) {
    auto pids = find_processes_by_image(sys, image);
    if (!pids) {
      log::warn("tasklist /FI IMAGENAME query failed",
                {log::Field::error("error", pids.error()), log::Field::text("image", image)});
      continue;
    }
    for (uint32_t pid : *pids) force_kill(sys, killed, pid, "leftover varo-agent process");
  }
  if (!killed.empty()) {
    // Ended processes release their files a moment after they are gone.
    sys.clock.sleep(500ms);
  } else {
    sys.host.write_stdout(std::string("No running ") + where::kAgentImage + " processes found to kill.\n");
  }
}

void remove_stray_update_files(System& sys, std::string_view install_dir) {
  for (const char* suffix : {".old", ".new"}) {
    std::string path = join_path(install_dir, std::string(where::kAgentImage) + suffix);
    if (!sys.files.metadata(path)) continue;
    if (auto removed = sys.files.delete_file(path); !removed) {
      log::warn("could not remove stray update file (non-fatal)",
                {log::Field::error("error", removed.error()), log::Field::path("path", path)});
      continue;
    }
    sys.host.write_stdout("Removed stray " + path + "\n");
  }
}

Status stop_service_for_update(System& sys) {
  const std::string name = where::kServiceName;
  auto state = query_service_state(sys, name);
  if (!state) return fail(state.error());
  if (stopped(*state)) {
    sys.host.write_stdout("Service '" + name + "' is not running.\n");
  } else {
    sys.host.write_stdout("Stopping service '" + name + "' (current state: " + **state + ")...\n");
    if (auto stop = stop_service(sys, name); !stop) return stop;
    const auto deadline = sys.clock.monotonic_now() + kStopDeadline;
    bool done = false;
    while (sys.clock.monotonic_now() < deadline) {
      auto now_state = query_service_state(sys, name);
      if (!now_state) return fail(now_state.error());
      if (stopped(*now_state)) {
        sys.host.write_stdout("Service '" + name + "' is stopped.\n");
        done = true;
        break;
      }
      sys.clock.sleep(kPollInterval);
    }
    // A worker that ignores the stop is ended by the sweep below.
    if (!done) sys.host.write_stdout("Warning: service '" + name + "' did not reach STOPPED within 30 s.\n");
  }
  kill_leftover_processes(sys);
  return {};
}

}  // namespace varo
