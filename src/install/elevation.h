// The elevation gate at the start of every install run. The executable asks for no elevation
// when it is loaded; an unelevated run starts an elevated copy of itself through the shell
// (the UAC prompt) and leaves the run to it.
#pragma once

#include "core/error.h"
#include "install/progress.h"
#include "platform/ports.h"

namespace varo {

enum class Elevation {
  Elevated,    // this process has administrator rights and goes on
  HandedOver,  // an elevated copy has started and owns the run; this one must stop here
};

// Elevated when the process already is; HandedOver once an elevated copy has started;
// otherwise why elevation could not be had. Never ends the process: its front end does.
Result<Elevation> ensure_elevated(System& sys, ProgressSink& progress);
// ShellExecuteW "runas" on the own executable without arguments; success means the elevated
// copy is on its way.
Status relaunch_elevated(System& sys);

}  // namespace varo
