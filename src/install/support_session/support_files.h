// Where the agent and this program meet during a one-time support session: the folder named by
// %ProgramData%, with the agent's session file and the end marker this program writes.
#pragma once

#include <string>
#include <string_view>

#include "platform/ports.h"

namespace varo {

inline constexpr std::string_view kSessionFileName = "adhoc_session.json";
inline constexpr std::string_view kEndMarkerName = "adhoc_end_requested";

// %ProgramData%\Varo, taken as it is; C:\ProgramData\Varo when the variable is unset, and the
// relative folder "Varo" when it is empty.
std::string support_data_dir(Host& host);

}  // namespace varo
