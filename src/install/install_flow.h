// The install flow: brings the machine, whatever state it is in, to the point where the
// server's current agent build runs as the service VaroAgent, enrolled into its site; or fails
// with a precise reason, putting the previous build back when the new one does not start.
#pragma once

#include "core/error.h"
#include "install/install_outcome.h"
#include "startup/settings.h"
#include "platform/ports.h"

namespace varo {

// Runs every stage in order on the calling thread; waits go through the Clock port. Progress
// goes to standard output, recoverable problems to the installer log. An unelevated run may end
// the process here (an elevated copy takes over).
InstallOutcome run_install(System& sys, const InstallSettings& settings);

}  // namespace varo
