// The agent service, driven only through sc.exe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "platform/ports.h"

namespace varo {

// The state word ("RUNNING", "STOPPED", "START_PENDING", ...) or nullopt when the service does
// not exist or sc printed no usable STATE line.
Result<std::optional<std::string>> query_service_state(System& sys, std::string_view name);
// A non-zero PID or nullopt; only a start failure is an error.
Result<std::optional<uint32_t>> query_service_pid(System& sys, std::string_view name);
Status register_service(System& sys, std::string_view exe_path, std::string_view name,
                        std::string_view display_name);
Status start_service(System& sys, std::string_view name);
Status stop_service(System& sys, std::string_view name);
// Success with the PID (may be none), or the failure as text for the caller's own messages.
std::expected<std::optional<uint32_t>, std::string> wait_for_service_running(System& sys,
                                                                             std::string_view name);
// Some("RUNNING") / None, the form used in the wait's failure text.
std::string debug_option(const std::optional<std::string>& value);
std::string debug_option(const std::optional<uint32_t>& value);

}  // namespace varo
