// The install flow: brings the machine, whatever state it is in, to the point where the
// server's current agent build runs as the service VaroAgent, enrolled into its site; or fails
// with a precise reason, putting the previous build back when the new one does not start.
#pragma once

#include "core/error.h"
#include "install/install_outcome.h"
#include "install/progress.h"
#include "startup/settings.h"
#include "platform/ports.h"

namespace varo {

// Runs every stage in order on the calling thread; waits go through the Clock port. Progress
// lines and the start and end of every stage go to `progress`, recoverable problems to the
// installer log. Never ends the process: an unelevated run that started an elevated copy
// returns HandedOver, and the front end decides what that means for its exit.
InstallOutcome run_install(System& sys, const InstallSettings& settings, ProgressSink& progress);

}  // namespace varo
