#include "install/service/cleanup.h"

#include <set>

#include "core/locations.h"
#include "core/text.h"
#include "install/service/process_control.h"
#include "install/service/service_control.h"
#include "install/waits.h"
#include "startup/log.h"

namespace varo {

namespace {

// In sweep order: the agent, a half-finished update's backup and parked copy, and the copy of
// the installer that shows the support banner.
constexpr const char* kLeftoverImages[] = {where::kAgentImage, where::kAgentBackupImage,
                                           where::kAgentParkedImage, where::kSupportImage};

}  // namespace

constexpr const char* kCleanupLine = "Cleaning up any leftover processes and files from a previous install/update...\n";

void cleanup_leftovers(System& sys, ProgressSink& progress, std::string_view install_dir) {
  progress.line(kCleanupLine);
  kill_leftover_processes(sys, progress);
  remove_stray_update_files(sys, progress, install_dir);
  remove_stale_staged_files(sys, progress, install_dir);
}

void cleanup_leftover_files(System& sys, ProgressSink& progress, std::string_view install_dir) {
  progress.line(kCleanupLine);
  remove_stray_update_files(sys, progress, install_dir);
  remove_stale_staged_files(sys, progress, install_dir);
}

void kill_leftover_processes(System& sys, ProgressSink& progress, ServiceWorker worker) {
  std::set<uint32_t> killed;
  // Errors of the two service queries are dropped: the image scan below covers the worker too.
  // A stopped service has no process id in either answer; a process that lingers after its
  // service stopped is found by its image.
  if (worker == ServiceWorker::Unknown) {
    if (auto pid = query_service_pid_wmi(sys, where::kServiceName); pid && *pid)
      force_kill(sys, progress, killed, **pid, "service worker (WMI)");
    if (auto pid = query_service_pid(sys, where::kServiceName); pid && *pid)
      force_kill(sys, progress, killed, **pid, "service worker (sc queryex)");
  }
  for (const char* image : kLeftoverImages) {
    auto pids = find_processes_by_image(sys, image);
    if (!pids) {
      log::warn("tasklist /FI IMAGENAME query failed",
                {log::Field::error("error", pids.error()), log::Field::text("image", image)});
      continue;
    }
    for (uint32_t pid : *pids) force_kill(sys, progress, killed, pid, "leftover varo-agent process");
  }
  if (!killed.empty())
    sys.clock.sleep(waits::kKilledProcessesSettle);
  else
    progress.line(std::string("No running ") + where::kAgentImage + " processes found to kill.\n");
}

void remove_stray_update_files(System& sys, ProgressSink& progress, std::string_view install_dir) {
  // Only what no journal speaks for is swept: a run that could not finish its undo leaves its
  // journal, whose walk decides about the backup before this sweep runs. Without one, a backup
  // without the binary it backs up is still never taken: it is the only copy of a build, and
  // putting it back is no sweep's guess to make.
  const std::string target = join_path(install_dir, where::kAgentImage);
  for (const char* image : {where::kAgentBackupImage, where::kAgentParkedImage}) {
    std::string path = join_path(install_dir, image);
    if (!sys.files.metadata(path)) continue;
    if (image == where::kAgentBackupImage && !sys.files.metadata(target)) {
      log::warn("kept a backup of the agent without the agent binary beside it", {log::Field::path("path", path)});
      continue;
    }
    if (auto removed = sys.files.delete_file(path); !removed) {
      log::warn("could not remove stray update file (non-fatal)",
                {log::Field::error("error", removed.error()), log::Field::path("path", path)});
      continue;
    }
    progress.line("Removed stray " + path + "\n");
  }
}

void remove_stale_staged_files(System& sys, ProgressSink& progress, std::string_view install_dir) {
  const std::string dir = join_path(install_dir, where::kStagingDirName);
  auto info = sys.files.metadata(dir);
  if (!info) return;
  if (info->is_reparse_point || !info->is_directory) {
    log::warn("staging folder is a link or not a folder; not sweeping it", {log::Field::path("path", dir)});
    return;
  }
  auto names = sys.files.list_files(dir);
  if (!names) {
    log::warn("could not list the staging folder (non-fatal)",
              {log::Field::error("error", names.error()), log::Field::path("path", dir)});
    return;
  }
  for (const std::string& name : *names) {
    const std::string path = join_path(dir, name);
    if (auto removed = sys.files.delete_file(path); !removed) {
      log::warn("could not remove stale staged download (non-fatal)",
                {log::Field::error("error", removed.error()), log::Field::path("path", path)});
      continue;
    }
    progress.line("Removed stale staged download " + path + "\n");
  }
}

}  // namespace varo
