// Clearing what earlier installs left behind: agent processes, stray update files, stale
// staged downloads.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "install/progress.h"
#include "platform/ports.h"

namespace varo {

// The header line, the sweep of leftover processes, stray update files, stale staged downloads.
void cleanup_leftovers(System& sys, ProgressSink& progress, std::string_view install_dir);
// An install's cleanup step: the header line, stray update files and stale staged downloads.
// The run sweeps leftover processes once, with the service stop (agent_service.h).
void cleanup_leftover_files(System& sys, ProgressSink& progress, std::string_view install_dir);
// Whether the caller saw the service stopped or absent just before the sweep: the service
// manager then names no worker, and asking it (a PowerShell among the queries) finds nothing.
enum class ServiceWorker { Unknown, Gone };
// Ends the service's worker and every process of the agent's images (and the support banner's).
void kill_leftover_processes(System& sys, ProgressSink& progress, ServiceWorker worker = ServiceWorker::Unknown);
void remove_stray_update_files(System& sys, ProgressSink& progress, std::string_view install_dir);
// Deletes the files an interrupted earlier run left in the staging folder below `install_dir`
// (a crash or a power cut mid-download); a folder that is a link is never followed.
void remove_stale_staged_files(System& sys, ProgressSink& progress, std::string_view install_dir);

}  // namespace varo
