// Registering and starting VaroAgent for the placed binary, and proving that it runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/error.h"
#include "install/progress.h"
#include "platform/ports.h"

namespace varo {

// Two steps because their failures mean different things: a build the service manager cannot
// start is rolled back, while a failed registration is not the build's fault and fails the run.
Status register_agent_service(System& sys, ProgressSink& progress, std::string_view program_path);
Status start_agent_service(System& sys, ProgressSink& progress);
// The service's PID (may be none) once it runs; the wait's error when it did not come up, after
// reporting it as "Startup verification failed: ...".
Result<std::optional<uint32_t>> check_startup(System& sys, ProgressSink& progress);

}  // namespace varo
