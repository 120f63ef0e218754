// Registering and starting VaroAgent for the placed binary, and proving that it runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "platform/ports.h"

namespace varo {

Status register_and_start_service(System& sys, std::string_view program_path);
std::expected<std::optional<uint32_t>, std::string> check_startup(System& sys);

}  // namespace varo
