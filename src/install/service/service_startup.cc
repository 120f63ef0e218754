/*
 * Wraps the sc.exe service operations for the agent's fixed service name and reports each outcome
 * as a progress line: registration without recovery actions, the start, and a wait that ends with
 * the PID or with the reported failure.
 */
#include "install/service/service_startup.h"

#include <string>

#include "core/locations.h"
#include "install/service/service_control.h"

namespace varo {

Status register_agent_service(System& sys, ProgressSink& progress, std::string_view program_path) {
  const std::string name = where::kServiceName;
  if (auto registered = register_service_without_recovery(sys, program_path, name, where::kServiceDisplayName);
      !registered)
    return registered;
  progress.line("Registered service '" + name + "'\n");
  return {};
}

Status start_agent_service(System& sys, ProgressSink& progress) {
  const std::string name = where::kServiceName;
  if (auto started = start_service(sys, name); !started) return started;
  progress.line("Started service '" + name + "'\n");
  return {};
}

// One of three lines is written: the failure, the PID when one was found, or plain RUNNING when
// the service runs with no PID known; the wait's result is returned unchanged.
Result<std::optional<uint32_t>> check_startup(System& sys, ProgressSink& progress) {
  const std::string name = where::kServiceName;
  auto result = wait_for_service_running(sys, name);
  if (!result)
    progress.line("Startup verification failed: " + result.error().one_line() + "\n");
  else if (*result)
    progress.line("Service '" + name + "' is running as PID " + std::to_string(**result) + ".\n");
  else
    progress.line("Service '" + name + "' is RUNNING.\n");
  return result;
}

}  // namespace varo
