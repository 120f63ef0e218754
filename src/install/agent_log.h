// The tail of the agent's own log, shown after every install run: what the agent said while it
// was enrolled and started is often the only explanation of a failed run.
#pragma once

#include <cstddef>
#include <string>

#include "platform/ports.h"

namespace varo {

// Both front ends show this many lines.
inline constexpr size_t kAgentLogTailLines = 200;

// The header line and the last `lines` lines, each ending in a line feed; or, when the log
// cannot be read, "(Could not read PATH: ERROR)" without a line feed.
std::string agent_log_tail_text(System& sys, size_t lines);
// The same excerpt printed to standard output; a read failure prints
// "Could not read PATH: ERROR" and a line feed.
void print_agent_log_tail(System& sys, size_t lines);

}  // namespace varo
