// Replacing the agent binary: backup, copy with retries, move-replace fallback.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "core/error.h"
#include "platform/ports.h"

namespace varo {

void backup_existing_binary(System& sys, std::string_view target, std::string_view backup);
Status copy_with_retries(System& sys, std::string_view source, std::string_view destination,
                         uint32_t attempts, std::chrono::milliseconds delay);
Status move_with_retries(System& sys, std::string_view source, std::string_view destination,
                         uint32_t attempts, std::chrono::milliseconds delay);
Status place_agent_binary(System& sys, std::string_view source, std::string_view target);

}  // namespace varo
