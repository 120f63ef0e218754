// The steps of the agent service, each with its do, its undo and its commit: its recovery
// actions cleared (RecoveryActionsCleared), its stop (ServiceStopped), its registration for the
// placed build (ServiceRegistered) and its start (ServiceStarted).
#pragma once

#include "core/error.h"
#include "install/progress.h"
#include "install/transaction/journal.h"
#include "platform/ports.h"

namespace varo {

// The service-stop stage of an install, and an uninstall's stop: the recovery actions cleared
// first (a worker ended by force counts as a failure, and the service manager would start the
// old build again in the middle of the change), then the stop, each journaled before it is made
// with the state before the run; then the run's one sweep of agent processes. A device without
// the service journals nothing.
Status clear_recovery_and_stop(System& sys, ProgressSink& progress, Journal& journal);
// The service created or pointed at the placed build (journaled first, with whether this run
// created it and the recovery actions an undo leaves it), without recovery actions until the
// build has proved that it runs.
Status register_service_step(System& sys, ProgressSink& progress, Journal& journal);
// The placed, enrolled build started as the service (journaled first). Nothing may run under
// the service's name but what this step starts: one started from elsewhere is stopped first.
Status start_service_step(System& sys, ProgressSink& progress, Journal& journal);

}  // namespace varo
