// What ending a support session does outside the windows: the end marker for the agent and the
// stop of the agent service, 20 s later through a hidden PowerShell that outlives this program,
// or at once when the marker or PowerShell fails.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/ports.h"

namespace varo {

inline constexpr std::string_view kDelayedStopScript =
    "Start-Sleep -Seconds 20; $s = Get-Service -Name 'VaroAgent' -ErrorAction SilentlyContinue; "
    "if ($s -and $s.Status -eq 'Running') { Stop-Service -Name 'VaroAgent' -ErrorAction SilentlyContinue }";
inline constexpr uint32_t kDelayedStopFlags = kCreateNoWindow | kCreateNewProcessGroup;

// powershell.exe's five arguments for the delayed stop.
std::vector<std::string> delayed_stop_args();

// `sc.exe stop VaroAgent`, waited for; every outcome is ignored.
void stop_agent_service_now(System& sys);

enum class SessionEndPath {
  DelayedStop,  // marker written, PowerShell started
  StoppedNow,   // the marker or PowerShell failed: the service was stopped at once
};
// The support data folder (errors ignored), the empty marker, then the delayed stop, or the
// immediate stop when either step fails. Blocks only on the immediate stop.
SessionEndPath request_session_end(System& sys);

}  // namespace varo
