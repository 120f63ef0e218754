#include "install/transaction/service_steps.h"

#include <string>

#include "core/locations.h"
#include "install/service/agent_service.h"
#include "install/service/service_control.h"
#include "install/service/service_startup.h"
#include "install/transaction/walk_context.h"
#include "startup/log.h"

namespace varo {

namespace key = journal_key;

Status clear_recovery_and_stop(System& sys, ProgressSink& progress, Journal& journal) {
  auto state = query_service_state(sys, where::kServiceName);
  if (!state) return fail(std::move(state.error()));
  if (state->has_value()) {
    // The undo gives the service back the actions it had. Where they cannot be read (Wine's
    // service manager keeps none, a machine that refuses the query, actions `sc failure` could
    // not give back as they were) it gives the product's fixed ones, which every run that
    // leaves the service registered gives it.
    std::string recovery(kFixedRecoveryActions);
    if (auto before = query_recovery_actions(sys, where::kServiceName))
      recovery = recovery_actions_text(*before);
    else
      log::record("the service's recovery actions could not be read; an undo gives it the fixed ones",
                  {log::Field::error("error", before.error())});
    if (auto recorded = journal.record(JournalStep::RecoveryActionsCleared, {{std::string(key::kRecovery), recovery}});
        !recorded)
      return recorded;
    clear_recovery_actions(sys, where::kServiceName);
    if (!service_stopped(*state))
      if (auto recorded = journal.record(JournalStep::ServiceStopped, {{std::string(key::kState), **state}}); !recorded)
        return recorded;
  }
  return stop_service_for_update(sys, progress, *state);
}

Status register_service_step(System& sys, ProgressSink& progress, Journal& journal) {
  // A service this run creates is left registered by an undo, stopped, with the fixed recovery
  // actions every registered agent service has.
  const bool created = !journal.has(JournalStep::RecoveryActionsCleared);
  if (auto recorded = journal.record(JournalStep::ServiceRegistered,
                                     {{std::string(key::kCreated), created ? "yes" : "no"},
                                      {std::string(key::kRecovery), std::string(kFixedRecoveryActions)}});
      !recorded)
    return recorded;
  return register_agent_service(sys, progress, where::kAgentExe);
}

Status start_service_step(System& sys, ProgressSink& progress, Journal& journal) {
  // A start from elsewhere before the enrollment ran a build without its configuration, and
  // `sc start` would answer that it runs already. Only a service found running is stopped (and
  // swept) again.
  auto state = query_service_state(sys, where::kServiceName);
  if (!state) return fail(std::move(state.error()));
  if (!service_stopped(*state))
    if (auto stopped = stop_service_for_update(sys, progress, *state); !stopped) return stopped;
  if (auto recorded = journal.record(JournalStep::ServiceStarted); !recorded) return recorded;
  return start_agent_service(sys, progress);
}

namespace {

void give_recovery_actions(const WalkContext& walk, const JournalEntry& entry) {
  const std::string_view recovery = entry.value(key::kRecovery);
  if (recovery == kFixedRecoveryActions) return restore_recovery_actions(walk.sys);
  if (auto actions = parse_recovery_actions_text(recovery); actions && agent_service_registered(walk.sys))
    set_recovery_actions(walk.sys, where::kServiceName, *actions);
}

}  // namespace

void undo_recovery_actions_cleared(WalkContext& walk, const JournalEntry& entry) { give_recovery_actions(walk, entry); }

void undo_service_stopped(WalkContext& walk, const JournalEntry&) { walk.ran_before = true; }

// The service is never deleted: it stays, stopped, pointing at the target, with the recovery
// actions the journal gives it.
void undo_service_registered(WalkContext& walk, const JournalEntry& entry) {
  if (entry.says(key::kCreated, "yes")) give_recovery_actions(walk, entry);
}

// From here the service manager may restart the new build.
void commit_recovery_actions(System& sys) { restore_recovery_actions(sys); }

}  // namespace varo
