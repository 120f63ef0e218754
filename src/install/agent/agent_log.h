// The tail of the agent's own log, shown after every install run: what the agent said while it
// was enrolled and started is often the only explanation of a failed run.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.h"
#include "platform/ports.h"

namespace varo {

// Both front ends show this many lines.
inline constexpr size_t kAgentLogTailLines = 200;

// The header line and the last `lines` lines, each ending in a line feed; or why the log could
// not be read, as "Could not read PATH: ERROR". The agent writes what it likes into its log:
// `withheld` (the enrollment key) is shown as its placeholder wherever it appears.
Result<std::string> agent_log_tail(System& sys, size_t lines, std::string_view withheld = {});
// The excerpt, or the failure in parentheses without a line feed, for a text box.
std::string agent_log_tail_text(System& sys, size_t lines, std::string_view withheld = {});

}  // namespace varo
