// Where the agent and this program meet during a one-time support session: the machine's
// ProgramData folder as Windows reports it, with the agent's session file and the end marker.
#pragma once

#include <string>
#include <string_view>

#include "platform/ports.h"

namespace varo {

inline constexpr std::string_view kSessionFileName = "adhoc_session.json";
inline constexpr std::string_view kEndMarkerName = "adhoc_end_requested";

// <ProgramData>\Varo, ProgramData being the folder the system reports for the machine (the one
// SYSTEM's agent sees), whatever the caller's environment says; C:\ProgramData\Varo when the
// system cannot say.
std::string support_data_dir(Host& host);

}  // namespace varo
