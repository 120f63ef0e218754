// How a standard user ends a one-time support session. The logon banner runs with the user's
// standard token, and the data folder where the agent looks for the end marker belongs to
// administrators: no user may create files there, since any name absent at that moment (the
// configuration while it is set aside, the journal, the lock) would then be theirs. Instead the
// ad-hoc install registers a scheduled task that runs as SYSTEM, that interactive users may run
// (and delete, which only takes their own way out away), and whose only action writes the
// empty marker. Nothing of the user's reaches it: no argument, no file, no environment.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "platform/ports.h"

namespace varo {

inline constexpr const char* kEndSessionTaskName = "VaroEndSupportSession";

// SYSTEM and Administrators full control; interactive users read, run and delete.
inline constexpr const char* kEndSessionTaskSddl = "D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FRFXSD;;;IU)";

// The task's definition for `schtasks /Create /XML`: on demand only, as SYSTEM, one action that
// writes `marker` empty through cmd.exe from the system folder.
std::string end_session_task_xml(std::string_view marker);

std::vector<std::string> end_session_task_run_args();
std::vector<std::string> end_session_task_delete_args();

// Where this run puts the task's definition for schtasks to read: a folder of the data folder
// that it makes for itself.
std::string end_session_task_folder(System& sys);

// Registers (or replaces) the task for the marker of this machine's support data folder. Its
// definition is written into a folder made for it with the administrators' descriptor from the
// creating call on, held open until schtasks has read it, and removed again with the folder.
Status register_end_session_task(System& sys);
// Removes the task; every outcome is ignored (usually there is none).
void remove_end_session_task(System& sys);

}  // namespace varo
