// Registering and starting VaroAgent for the placed binary, and proving that it runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "platform/ports.h"

namespace varo {

// Which step failed: the install flow rolls back a new build that the service manager cannot
// start, while a failed registration fails the run.
enum class ServiceStep { Register, Start };
Status register_and_start_service(System& sys, std::string_view program_path,
                                  ServiceStep* failed_step = nullptr);
std::expected<std::optional<uint32_t>, std::string> check_startup(System& sys);

}  // namespace varo
