#include "install/service_startup.h"

#include "core/locations.h"
#include "install/service_control.h"

namespace varo {

Status register_and_start_service(System& sys, std::string_view program_path,
                                  ServiceStep* failed_step) {
  const std::string name = where::kServiceName;
  if (auto registered = register_service(sys, program_path, name, where::kServiceDisplayName);
      !registered) {
    if (failed_step) *failed_step = ServiceStep::Register;
    return registered;
  }
  sys.host.write_stdout("Registered service '" + name + "'\n");
  if (auto started = start_service(sys, name); !started) {
    if (failed_step) *failed_step = ServiceStep::Start;
    return started;
  }
  sys.host.write_stdout("Started service '" + name + "'\n");
  return {};
}

std::expected<std::optional<uint32_t>, std::string> check_startup(System& sys) {
  const std::string name = where::kServiceName;
  auto result = wait_for_service_running(sys, name);
  if (!result)
    sys.host.write_stdout("Startup verification failed: " + result.error() + "\n");
  else if (*result)
    sys.host.write_stdout("Service '" + name + "' is running as PID " + std::to_string(**result) +
                          ".\n");
  else
    sys.host.write_stdout("Service '" + name + "' is RUNNING.\n");
  return result;
}

}  // namespace varo
