/*
 * Drives the VaroAgent service around a run: it stops the service before an update or an undo,
 * starts it again, and restores its recovery actions. Both stop paths wait through
 * wait_until_stopped and then hand leftover processes to kill_leftover_processes. They tell it
 * whether the service's worker is known to be Gone or is Unknown. The undo path also demands
 * confirmation, from a fresh state query and from finding no process of any agent image.
 */
#include "install/service/agent_service.h"

#include <string>

#include "core/locations.h"
#include "install/service/cleanup.h"
#include "install/service/process_control.h"
#include "install/waits.h"
#include "startup/log.h"

namespace varo {

namespace {

// The one wait after a stop: until the service is gone or stopped, or `limit` has passed.
Result<bool> wait_until_stopped(System& sys, std::chrono::milliseconds limit) {
  // The predicate is tested on each state the wait sees. `reached` is false when the limit passed
  // first, which callers turn into a warning or an Unknown worker rather than an error.
  auto waited = wait_for_service_state(sys, where::kServiceName, limit,
                                       [](const ServiceState& now) -> Result<bool> { return service_stopped(now); });
  if (!waited) return std::unexpected(std::move(waited.error()));
  return waited->reached;
}

}  // namespace

bool agent_service_registered(System& sys) {
  auto state = query_service_state(sys, where::kServiceName);
  // A failed query and a query that finds no service (an empty optional) both give false.
  return state && state->has_value();
}

void restore_recovery_actions(System& sys) {
  if (agent_service_registered(sys)) set_recovery_actions(sys, where::kServiceName);
}

Status stop_service_for_update(System& sys, ProgressSink& progress) {
  auto state = query_service_state(sys, where::kServiceName);
  if (!state) return fail(state.error());
  return stop_service_for_update(sys, progress, *state);
}

// For an already stopped service, the stop and the wait are skipped and the worker counts as Gone.
// A stop that outlasts its wait marks the worker Unknown instead. In every case that does not
// return early, the process sweep runs.
Status stop_service_for_update(System& sys, ProgressSink& progress, const ServiceState& state) {
  const std::string name = where::kServiceName;
  ServiceWorker worker = ServiceWorker::Gone;
  if (service_stopped(state)) {
    progress.line("Service '" + name + "' is not running.\n");
  } else {
    progress.line("Stopping service '" + name + "' (current state: " + *state + ")...\n");
    // A refused stop returns at once, before any wait or sweep.
    if (auto stop = stop_service(sys, name); !stop) return stop;
    auto stopped = wait_until_stopped(sys, waits::kServiceStopForUpdate);
    if (!stopped) return fail(stopped.error());
    if (*stopped) {
      progress.line("Service '" + name + "' is stopped.\n");
    } else {
      progress.line("Warning: service '" + name + "' did not reach STOPPED within " +
                    waits::seconds_text(waits::kServiceStopForUpdate) + ".\n");
      worker = ServiceWorker::Unknown;
    }
  }
  kill_leftover_processes(sys, progress, worker);
  return {};
}

// Unlike the update path, the stop request's own result is ignored; only the wait and the checks
// after it decide.
Status stop_agent_for_undo(System& sys, ProgressSink& progress) {
  (void)stop_service(sys, where::kServiceName);
  auto stopped = wait_until_stopped(sys, waits::kServiceStopForRollback);
  if (!stopped) return fail(std::move(stopped.error()).context("querying the agent service"));
  kill_leftover_processes(sys, progress, *stopped ? ServiceWorker::Gone : ServiceWorker::Unknown);
  auto state = query_service_state(sys, where::kServiceName);
  if (!state) return fail(std::move(state.error()).context("querying the agent service"));
  if (!service_stopped(*state)) return fail("the agent service did not stop (state " + **state + ")");
  // The loop makes at most two passes. The first may find processes and sweep them once more. The
  // second fails if any of the three images still runs, naming the first PID it finds.
  for (int attempt = 0;; ++attempt) {
    std::vector<uint32_t> running;
    for (const char* image : {where::kAgentImage, where::kAgentBackupImage, where::kAgentParkedImage}) {
      auto pids = find_processes_by_image(sys, image);
      if (!pids) return fail(std::move(pids.error()).context(std::string("looking for ") + image + " processes"));
      running.insert(running.end(), pids->begin(), pids->end());
    }
    if (running.empty()) return {};
    if (attempt > 0) return fail("an agent process still runs (PID " + std::to_string(running.front()) + ")");
    kill_leftover_processes(sys, progress, ServiceWorker::Gone);
  }
}

// When the start is refused, only `failure_warning` is logged and nothing goes to progress; the
// caller sees false.
bool start_agent_again(System& sys, ProgressSink& progress, std::string_view failure_warning) {
  if (auto started = start_service(sys, where::kServiceName); !started) {
    log::warn(failure_warning, {log::Field::error("error", started.error())});
    return false;
  }
  progress.line(std::string("Started service '") + where::kServiceName + "' again.\n");
  return true;
}

}  // namespace varo
