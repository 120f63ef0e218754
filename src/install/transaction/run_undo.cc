#include "install/transaction/run_undo.h"

#include <string>

#include "install/agent/enrollment.h"
#include "install/download/file_digest.h"
#include "install/transaction/rollback.h"
#include "install/service/service_control.h"
#include "startup/log.h"

namespace varo {

namespace {

// Whether the target still holds the installed build: a placement that failed never replaced
// it, unless a fallback copy wrote part of the new build into it before it failed.
bool target_still_backed_up(System& sys, const BinaryBackup& backup) {
  if (!backup.kept_at) return false;
  auto target = file_sha256(sys, backup.target);
  auto kept = file_sha256(sys, *backup.kept_at);
  return target && kept && *target == *kept;
}

class RunUndo {
 public:
  RunUndo(System& sys, ProgressSink& progress, std::string_view server_url, const Error& cause, RunState& run)
      : sys_(sys),
        progress_(progress),
        server_url_(server_url),
        cause_(cause),
        reason_(cause.one_line()),
        run_(run),
        // A service that existed, or that this run registered and that is there: the rollback
        // brings a build back into it. Without one, nothing would run a build put back.
        serviced_(run.before.existed ||
                  (run.journal.has(JournalStep::ServiceRegistered) && agent_service_registered(sys))) {}

  InstallOutcome walk() {
    // The rollback is what the front ends show only once the placement had begun: before it the
    // installed build never left, and the failure is the run's result as it stands.
    const bool rollback = serviced_ && run_.journal.has(JournalStep::BuildPlaced);
    // A rollback is reported only when the new build ran (its enrollment counts, as does its
    // start): a build that never ran was not rolled back from, and the run simply failed.
    const bool new_build_ran = run_.journal.has(JournalStep::Enrolling) || run_.journal.has(JournalStep::ServiceStarted);
    if (rollback && new_build_ran) progress_.stage_started(InstallStage::Rollback);
    const auto& entries = run_.journal.entries();
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) undo(it->step);
    finish();
    if (!rollback || !new_build_ran) {
      if (runs_again_ || restored_) progress_.line("The previous agent build runs again.\n");
      return InstallOutcome::failed(cause_);
    }
    InstallOutcome outcome = result();
    progress_.stage_finished(InstallStage::Rollback, outcome.if_rolled_back() != nullptr);
    return outcome;
  }

 private:
  void undo(JournalStep step) {
    // The failed build stops before any of its files is touched.
    if (run_.placement && serviced_ && !stop_tried_) stop_failed();
    switch (step) {
      case JournalStep::Committed:  // never undone: a run past its commit point does not come here
      case JournalStep::ServiceStarted:  // the failed build was stopped above
      case JournalStep::ServiceRegistered:  // the service is never deleted; it points at the target
      case JournalStep::Enrolling:  // its configuration is dealt with where the old one was set aside
        break;
      case JournalStep::ConfigSetAside:
        put_config_back();
        break;
      case JournalStep::BuildPlaced:
        take_placement_back();
        break;
      case JournalStep::BinaryBackedUp:
        drop_unused_backup();
        break;
      case JournalStep::ServiceStopped:
        // A build put back was started with it; the installed build that never left the target
        // goes back to running, as it did before the run. A target the backup had to replace and
        // could not holds no build worth starting.
        if (!backup_used_ && !run_.placement)
          runs_again_ = start_agent_again(sys_, progress_, "could not start the service again after the failed update");
        break;
      case JournalStep::RecoveryActionsCleared:
        restore_recovery_actions(sys_);
        recovery_restored_ = true;
        break;
    }
  }

  void stop_failed() {
    stop_tried_ = true;
    if (auto stopped = stop_failed_build(sys_, progress_); !stopped) note_failure(stopped.error());
    else stopped_ = true;
  }

  // The enrolled configuration goes back before a previous build starts: it is what that build
  // was enrolled with. With none set aside (a first install), what the enrollment wrote stays
  // only for a previous build that comes back with it, and goes otherwise.
  void put_config_back() {
    if (!run_.config) return;
    if (!run_.config->moved_to) {
      drop_written_config_ = true;
      return;
    }
    if (auto restored = restore_agent_config(sys_, *run_.config); !restored && serviced_)
      note_failure(restored.error());
  }

  void take_placement_back() {
    if (!serviced_) {
      // No service runs the agent: a build this run replaced only goes back to its name.
      if (run_.backup.kept() && run_.placement) {
        backup_used_ = true;
        if (auto back = sys_.files.rename_replace(*run_.backup.kept_at, run_.backup.target); !back)
          log::warn("could not put " + *run_.backup.kept_at + " back in place (non-fatal)",
                    {log::Field::error("error", back.error())});
      }
      return;
    }
    if (run_.placement) {
      // Nothing is put back over a build that may still run.
      if (!stopped_) return;
      backup_used_ = true;
      rolled_back_ = bring_previous_build_back(sys_, progress_, reason_, server_url_, run_.backup, run_.placement,
                                               run_.signed_builds);
      restored_ = rolled_back_->if_rolled_back() != nullptr;
      return;
    }
    // The placement failed: the installed build is still at the target, unless a fallback copy
    // wrote into it, and then it comes back from the backup.
    if (run_.backup.kept() && !target_still_backed_up(sys_, run_.backup)) {
      backup_used_ = true;
      if (auto restored = restore_previous_build(sys_, progress_, where::kAgentExe, *run_.backup.kept_at, false);
          !restored)
        note_failure(restored.error());
      else
        restored_ = true;
    }
  }

  // A backup that nothing was put back from is a second name (or a copy) of the build that
  // still sits at the target. Once the new build was placed it is the only copy of the old one
  // (a rollback that could not stop the failed build leaves it): it stays.
  void drop_unused_backup() {
    if (!run_.backup.kept() || backup_used_ || run_.placement) return;
    (void)sys_.files.delete_file(*run_.backup.kept_at);
  }

  void finish() {
    if (drop_written_config_ && !restored_) (void)restore_agent_config(sys_, *run_.config);
    // A service this run registered keeps its recovery actions whatever it runs now.
    if (serviced_ && !recovery_restored_) restore_recovery_actions(sys_);
    // A step that would not go back, or a backup still waiting to (the failed build would not
    // stop, or would not make way for it), is the next run's to finish: to this run's walk it
    // looks like a stray file once the run is over.
    if (failure_ || (run_.placement && !restored_ && run_.backup.kept() && sys_.files.metadata(*run_.backup.kept_at)))
      run_.journal.leave_for_next_run();
  }

  InstallOutcome result() const {
    if (failure_)
      return rollback_also_failed(reason_, *failure_);
    if (rolled_back_) return *rolled_back_;
    return rolled_back_to_previous_build(reason_);
  }

  // The first failure of the undo itself is the one reported; the walk goes on regardless, so
  // that everything else that can go back does.
  void note_failure(const Error& error) {
    if (!failure_) failure_ = error;
  }

  System& sys_;
  ProgressSink& progress_;
  std::string_view server_url_;
  const Error& cause_;
  const std::string reason_;
  RunState& run_;
  const bool serviced_;
  bool stop_tried_ = false;
  bool stopped_ = false;
  bool backup_used_ = false;
  bool restored_ = false;  // a previous build was put back and started
  bool runs_again_ = false;  // the installed build, never replaced, was started again
  bool recovery_restored_ = false;
  bool drop_written_config_ = false;
  std::optional<Error> failure_;
  std::optional<InstallOutcome> rolled_back_;
};

}  // namespace

InstallOutcome undo_run(System& sys, ProgressSink& progress, std::string_view server_url, const Error& cause,
                        RunState& run) {
  return RunUndo(sys, progress, server_url, cause, run).walk();
}

}  // namespace varo
