// The elevation gate at the start of every install run. The executable asks for no elevation
// when it is loaded; an unelevated run starts an elevated copy of itself through the shell
// (the UAC prompt) and ends.
#pragma once

#include "core/error.h"
#include "platform/ports.h"

namespace varo {

// Returns when the process is elevated; ends the process with status 0 once an elevated copy
// has started; otherwise returns why elevation could not be had.
Status ensure_elevated(System& sys);
// ShellExecuteW "runas" on the own executable without arguments. Never returns on success.
Status relaunch_elevated(System& sys);

}  // namespace varo
