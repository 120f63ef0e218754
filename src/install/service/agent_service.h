// VaroAgent as a run drives it: stopped for an update or a rollback, started again when a run
// gives up, given back its recovery actions. The sc.exe verbs are in service_control.h; this is
// what the install, the rollback, the uninstall and the finishing of a cut-off run do with them,
// in one place.
#pragma once

#include <chrono>
#include <string_view>

#include "core/error.h"
#include "install/progress.h"
#include "install/service/service_control.h"
#include "platform/ports.h"

namespace varo {

// What the service was doing when the run found it, for a failed run to go back to.
struct ServiceBefore {
  bool existed = false;
  bool running = false;
};

// Whether VaroAgent is registered; a failed query counts as not.
bool agent_service_registered(System& sys);
// Every run that leaves the service registered leaves it with its recovery actions.
void restore_recovery_actions(System& sys);

// The stop before a run changes the agent (an update, an uninstall), from the state the caller
// has just queried: the stop through the service manager with its lines, a wait for it, then
// the run's one sweep of agent processes (a worker that ignores the stop is ended there). A
// refused stop or a failed query is an error.
Status stop_service_for_update(System& sys, ProgressSink& progress, const ServiceState& state);
// The same, querying the state first.
Status stop_service_for_update(System& sys, ProgressSink& progress);
// The stop before an undo touches a file: a refused stop is waited out like a slow one, the
// agent processes that outlive it are ended, and then the stop must be confirmed: the service
// gone or STOPPED and no process of the agent's images running (a worker that survived its
// service, a build run from the backup's name). Anything short of that, a failed state query
// included, is an error, and the caller touches no file.
Status stop_agent_for_undo(System& sys, ProgressSink& progress);
// Starts VaroAgent again and says so ("Started service 'VaroAgent' again."); a refusal is only
// logged, as `failure_warning`. Whether it started.
bool start_agent_again(System& sys, ProgressSink& progress, std::string_view failure_warning);

}  // namespace varo
