// Finding and ending agent processes through tasklist, powershell (CIM) and taskkill.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "install/progress.h"
#include "platform/ports.h"

namespace varo {

Result<std::vector<uint32_t>> find_processes_by_image(System& sys, std::string_view image);
Result<std::optional<uint32_t>> query_service_pid_wmi(System& sys, std::string_view name);
Status kill_process_tree(System& sys, uint32_t pid);
// Kills each PID once per sweep (the killed set); never fails; never kills the own process.
void force_kill(System& sys, ProgressSink& progress, std::set<uint32_t>& killed, uint32_t pid, std::string_view what);

}  // namespace varo
