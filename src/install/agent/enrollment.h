// install/agent: the agent's own files: its configuration, its enrollment, its log.
//
// The agent's configuration and its enrollment through `varo-agent.exe enroll`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "install/progress.h"
#include "startup/settings.h"
#include "platform/ports.h"

namespace varo {

// agent.toml is a few lines of settings; anything much larger is not one and is not read.
inline constexpr uint64_t kMaxAgentConfigBytes = 1024 * 1024;

// The top-level `support_mode` string of agent.toml exactly as written; nullopt when the file
// is unreadable, larger than kMaxAgentConfigBytes, not UTF-8, not TOML, or has no such string.
// Never fails.
std::optional<std::string> read_support_mode_probe(System& sys, std::string_view config_path);
// The same probe over agent.toml's bytes.
std::optional<std::string> parse_support_mode_probe(std::string_view text);
// True when a one-time support install must be refused because a persistent agent is here.
bool persistent_agent_present(SupportMode requested, const std::optional<std::string>& probe,
                              bool service_exists);
// Runs `agent enroll --server ... --code ... --support-mode ...` without a window and waits.
Status enroll_agent(System& sys, std::string_view agent_path, std::string_view server_url,
                    std::string_view enrollment_key, SupportMode mode);

}  // namespace varo
