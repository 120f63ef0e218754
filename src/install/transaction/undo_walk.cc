#include "install/transaction/undo_walk.h"

#include <string>

#include "core/locations.h"
#include "install/download/build_trust.h"
#include "install/download/file_digest.h"
#include "install/service/agent_service.h"
#include "install/service/service_control.h"
#include "install/transaction/rollback.h"
#include "install/transaction/walk_context.h"
#include "startup/log.h"

namespace varo {

namespace key = journal_key;

void WalkContext::failed(Error error) {
  log::warn("could not undo a step of the installer's journal", {log::Field::error("error", error)});
  if (!result.failure) result.failure = std::move(error);
}

bool same_build(System& sys, std::string_view a, std::string_view b) {
  auto first = file_sha256(sys, a);
  auto second = file_sha256(sys, b);
  return first && second && *first == *second;
}

namespace {

// Whether any step touched a file: the service then has to be confirmed stopped first. A run
// that ended before it touched any (an uninstall before its deletion, an update before its
// placement) leaves a service that only has to run again.
bool touches_files(const std::vector<JournalEntry>& entries) {
  for (const JournalEntry& entry : entries)
    if (entry.step != JournalStep::RecoveryActionsCleared && entry.step != JournalStep::ServiceStopped) return true;
  return false;
}

void undo(WalkContext& walk, const JournalEntry& entry) {
  switch (entry.step) {
    case JournalStep::Committed:       // a walk never goes back past the commit point
    case JournalStep::ServiceStarted:  // the stop was confirmed before the walk
      break;
    case JournalStep::ServiceRegistered:
      undo_service_registered(walk, entry);
      break;
    case JournalStep::Enrolling:
      undo_enrolling(walk, entry);
      break;
    case JournalStep::ConfigSetAside:
      undo_config_set_aside(walk, entry);
      break;
    case JournalStep::BuildPlaced:
      undo_build_placed(walk, entry);
      break;
    case JournalStep::BinaryBackedUp:
      undo_binary_backed_up(walk, entry);
      break;
    case JournalStep::ServiceStopped:
      undo_service_stopped(walk, entry);
      break;
    case JournalStep::RecoveryActionsCleared:
      undo_recovery_actions_cleared(walk, entry);
      break;
  }
}

// The target still holds the build the journal placed: it never passed its check, and is not
// started by an undo.
bool target_holds_placed_build(WalkContext& walk) {
  const JournalEntry* placed = walk.find(JournalStep::BuildPlaced);
  if (!placed || !walk.exists(placed->value(key::kTarget))) return false;
  auto digest = file_sha256(walk.sys, placed->value(key::kTarget));
  return digest && sha256_matches(placed->value(key::kSha256), *digest);
}

std::string_view start_failure_warning(WalkMode mode) {
  switch (mode) {
    case WalkMode::FailedRun: return "could not start the service again after the failed update";
    case WalkMode::NextRun: return "could not start the service again after undoing the cut-off run";
    case WalkMode::Uninstall: return "could not start the service again after the failed uninstall";
  }
  return {};
}

// A rollback's build is started whatever the service did before the run, and shown running:
// the device had an agent that ran, and the rollback is what brings it back.
void start_brought_back_build(WalkContext& walk) {
  if (auto started = start_service(walk.sys, where::kServiceName); !started)
    return walk.failed(started.error().context("starting previous build"));
  walk.result.started = true;
  walk.progress.line("Started previous build of the service.\n");
  // A previous build that does not come up either is reported, not failed: the machine is as
  // close to its old state as the installer can bring it.
  auto running = wait_for_service_running(walk.sys, where::kServiceName);
  if (!running)
    walk.progress.line("Warning: previous build did not come back up either: " + running.error().one_line() + "\n");
  else if (*running)
    walk.progress.line("Previous build is running as PID " + std::to_string(**running) + ".\n");
  else
    walk.progress.line("Previous build is RUNNING.\n");
  walk.progress.line("Rolled back to previous build; please send agent.log to support.\n");
}

// After every step: what the enrollment alone wrote goes, and the service runs again where it
// ran before (or where a rollback brought a build back). Nothing of it after a failed step.
void finish(WalkContext& walk) {
  if (walk.result.failure) return;
  if (!walk.written_config.empty() && !walk.result.build_brought_back && walk.exists(walk.written_config)) {
    if (auto removed = walk.sys.files.delete_file(walk.written_config); !removed)
      return walk.failed(std::move(removed.error()).context("removing the configuration " + walk.written_config));
    walk.progress.line("Removed the configuration the undone enrollment wrote (" + walk.written_config + ")\n");
  }
  auto state = query_service_state(walk.sys, where::kServiceName);
  if (!state || !state->has_value()) return;
  if (walk.previous && walk.result.build_brought_back) return start_brought_back_build(walk);
  // A boot may have started it already.
  if (!walk.ran_before || !service_stopped(*state) || target_holds_placed_build(walk)) return;
  walk.result.started = start_agent_again(walk.sys, walk.progress, start_failure_warning(walk.mode));
}

}  // namespace

WalkResult undo_journal(System& sys, ProgressSink& progress, WalkMode mode, const std::vector<JournalEntry>& entries,
                        const PreviousBuildSource* previous) {
  WalkContext walk{sys, progress, mode, entries, previous, {}, false, {}};
  if (touches_files(entries))
    if (auto stopped = stop_agent_for_undo(sys, progress); !stopped) {
      walk.failed(std::move(stopped.error()));
      return walk.result;
    }
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) undo(walk, *it);
  finish(walk);
  return walk.result;
}

void commit_journal(System& sys, ProgressSink& progress, const std::vector<JournalEntry>& entries) {
  commit_recovery_actions(sys);
  for (const JournalEntry& entry : entries) {
    if (entry.step == JournalStep::ConfigSetAside) commit_config_set_aside(sys, entry);
    if (entry.step == JournalStep::BinaryBackedUp) commit_binary_backed_up(sys, progress, entry);
  }
}

InstallOutcome undo_failed_run(System& sys, ProgressSink& progress, const Error& cause, Journal& journal,
                               const PreviousBuildSource& previous) {
  const auto& entries = journal.entries();
  // A service that existed, or one this run registered and that is there: a rollback brings a
  // build back into it. Without one, nothing would run a build brought back.
  const bool serviced = journal_has(entries, JournalStep::RecoveryActionsCleared) ||
                        (journal_has(entries, JournalStep::ServiceRegistered) && agent_service_registered(sys));
  // A rollback is reported only when the new build ran (its enrollment counts, as does its
  // start): a build that never ran was not rolled back from, and the run simply failed.
  const bool new_build_ran =
      journal_has(entries, JournalStep::Enrolling) || journal_has(entries, JournalStep::ServiceStarted);
  const bool rollback = serviced && journal_has(entries, JournalStep::BuildPlaced) && new_build_ran;
  if (rollback) progress.stage_started(InstallStage::Rollback);
  WalkResult walked = undo_journal(sys, progress, WalkMode::FailedRun, entries, rollback ? &previous : nullptr);
  if (walked.failure) journal.leave_for_next_run();
  if (!rollback) {
    if (walked.started) progress.line("The previous agent build runs again.\n");
    return InstallOutcome::failed(cause);
  }
  const std::string reason = cause.one_line();
  InstallOutcome outcome = walked.failure            ? rollback_also_failed(reason, *walked.failure)
                           : walked.nothing_to_restore ? no_previous_build_to_roll_back_to(reason)
                                                       : rolled_back_to_previous_build(reason);
  progress.stage_finished(InstallStage::Rollback, outcome.if_rolled_back() != nullptr);
  return outcome;
}

}  // namespace varo
