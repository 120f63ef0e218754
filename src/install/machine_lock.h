// One run at a time on a device: installs, updates and uninstalls would end each other's
// processes and race on the same files.
#pragma once

#include "core/error.h"
#include "platform/ports.h"

namespace varo {

inline constexpr const char* kInstallerLockName = "VaroInstallerRun";
inline constexpr const char* kAnotherRunMessage =
    "another Varo installation is in progress on this device; try again when it has finished";

// A standard user can create C:\ProgramData\Varo before any elevated run, or turn it (or the
// install folder) into a junction: a folder that is a reparse point is refused before anything
// is changed or created through it.
Status refuse_linked_folders(System& sys);

// A data folder that start-up could neither trust nor replace stops the run here, before the
// lock and before any change. The lock's file lives in the data folder, so a linked folder is refused first (the lock
// would otherwise be made wherever the link leads). true: held until the process ends;
// false: another run holds it.
Result<bool> take_machine_lock(System& sys);

}  // namespace varo
