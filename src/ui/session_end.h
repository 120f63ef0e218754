// What ending a support session does outside the windows: the end marker for the agent and the
// stop of the agent service, 20 s later through a hidden PowerShell that outlives this program,
// or at once when the marker or PowerShell fails.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ports.h"

namespace varo {

inline constexpr std::string_view kDelayedStopScript =
    "Start-Sleep -Seconds 20; $s = Get-Service -Name 'VaroAgent' -ErrorAction SilentlyContinue; "
    "if ($s -and $s.Status -eq 'Running') { Stop-Service -Name 'VaroAgent' -ErrorAction SilentlyContinue }";
inline constexpr uint32_t kDelayedStopFlags = kCreateNoWindow | kCreateNewProcessGroup;
// How long the banner waits for the end task's marker: the task runs on its own once started.
inline constexpr std::chrono::milliseconds kEndTaskWait{10000};
inline constexpr std::chrono::milliseconds kEndTaskPoll{250};
// The banner's line when nothing took effect.
inline constexpr std::string_view kSessionNotEndedText = "This account cannot end the session: ask the technician";

// powershell.exe's five arguments for the delayed stop.
std::vector<std::string> delayed_stop_args();

// `sc.exe stop VaroAgent`, waited for: true when the service manager accepted the stop (or the
// service was not running, or is not installed).
bool stop_agent_service_now(System& sys);

enum class SessionEndPath {
  DelayedStop,  // marker written, PowerShell started
  StoppedNow,   // no PowerShell, or no marker: the service manager stopped the service at once
  NotEnded,     // neither the marker nor the stop took effect: the session goes on
};
// The support data folder (errors ignored), the empty marker (written here, or by the end task
// for a standard user), then the delayed stop; the immediate stop when PowerShell cannot start
// or no marker could be had. Blocks while the tools run: never call it on a window thread.
SessionEndPath request_session_end(System& sys);

}  // namespace varo
