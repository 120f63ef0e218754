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
void kill_leftover_processes(System& sys, ProgressSink& progress);
void remove_stray_update_files(System& sys, ProgressSink& progress, std::string_view install_dir);
// Deletes the files an interrupted earlier run left in the staging folder below `install_dir`
// (a crash or a power cut mid-download); a folder that is a link is never followed.
void remove_stale_staged_files(System& sys, ProgressSink& progress, std::string_view install_dir);

}  // namespace varo
