// The agent's configuration and its enrollment through `varo-agent.exe enroll`.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "main/settings.h"
#include "platform/ports.h"

namespace varo {

std::optional<std::string> read_support_mode_probe(System& sys, std::string_view config_path);
bool persistent_agent_present(SupportMode requested, const std::optional<std::string>& probe,
                              bool service_exists);
Status prepare_agent_config(System& sys);
Status enroll_agent(System& sys, std::string_view agent_path, std::string_view server_url,
                    std::string_view enrollment_key, SupportMode mode);

}  // namespace varo
