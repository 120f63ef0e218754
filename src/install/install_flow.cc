#include "install/install_flow.h"

#include <optional>
#include <string>
#include <string_view>

#include "core/locations.h"
#include "install/agent_service.h"
#include "install/banner_registration.h"
#include "install/cleanup.h"
#include "install/download.h"
#include "install/elevation.h"
#include "install/enrollment.h"
#include "install/file_digest.h"
#include "install/interrupted_run.h"
#include "install/journal.h"
#include "install/machine_lock.h"
#include "install/placement.h"
#include "install/rollback.h"
#include "install/run_record.h"
#include "install/service_control.h"
#include "install/service_startup.h"
#include "install/uninstall_entry.h"
#include "startup/log.h"

namespace varo {

namespace {

InstallOutcome failed(Error error) { return InstallOutcome::failed(std::move(error)); }

// Runs one stage between its start and end reports; the end is a success when `step` returns a
// value. Every stage reports through here, so a front end sees each start matched by one end.
template <class Step>
auto in_stage(ProgressSink& progress, InstallStage stage, Step&& step) {
  progress.stage_started(stage);
  auto result = std::forward<Step>(step)();
  progress.stage_finished(stage, result.has_value());
  return result;
}

// The install and configuration directories, with all missing parents.
Status create_directories(System& sys) {
  for (const char* dir : {where::kInstallDir, where::kDataDir})
    if (auto made = sys.files.create_directories(dir); !made)
      return fail(made.error().context(std::string("creating ") + dir));
  return {};
}

// The folders that hold what runs as SYSTEM belong to administrators: both get an owner and
// permissions that only administrators can change. A linked folder is refused again here,
// since the lock's refusal came before the lock.
Status secure_directories(System& sys) {
  if (auto linked = refuse_linked_folders(sys); !linked) return linked;
  for (const char* dir : {where::kInstallDir, where::kDataDir})
    if (auto secured = sys.files.restrict_to_administrators(dir); !secured)
      return fail(std::move(secured.error()).context(std::string("securing ") + dir));
  return {};
}

// Ad-hoc runs only: a one-time support install must not overwrite, downgrade or
// uninstall a persistent agent. Nothing has changed on the machine when it refuses.
Status ad_hoc_guard(System& sys, SupportMode mode) {
  if (mode != SupportMode::AdHoc) return {};
  auto probe = read_support_mode_probe(sys, where::kAgentToml);
  auto state = query_service_state(sys, where::kServiceName);
  if (!state) return std::unexpected(state.error());
  if (persistent_agent_present(mode, probe, state->has_value()))
    return fail(std::string("this device already has a persistent Varo agent installed (config: ") +
                where::kAgentToml +
                "). Refusing to run the one-time support installer here so it doesn't overwrite, "
                "downgrade, or uninstall the persistent agent. To replace the persistent agent "
                "intentionally, remove it from the Varo portal first.");
  return {};
}

// After the banner step: the backup is no longer needed once the new build runs.
void remove_backup(System& sys, ProgressSink& progress, const BinaryBackup& backup) {
  if (!backup.kept_at) return;
  const std::string& path = *backup.kept_at;
  if (auto removed = sys.files.delete_file(path); !removed) {
    log::warn("could not remove backup " + path + " (non-fatal)", {log::Field::error("error", removed.error())});
    return;
  }
  progress.line("Removed backup " + path + "\n");
}

// What one run changed, as it changed it: the journal (on disk, for a run that is cut off) and
// the records the undo of a failed run reads.
struct RunState {
  explicit RunState(System& sys) : journal(sys, where::kInstallerJournal) {}
  Journal journal;
  ServiceBefore before;
  BinaryBackup backup;
  std::optional<BinaryPlacement> placement;
  ConfigSetAside config{where::kAgentToml, std::nullopt, false};
};

// Nothing was replaced: the service goes back to running when it ran before the run.
void resume_service(System& sys, ProgressSink& progress, const ServiceBefore& before) {
  if (before.running) start_agent_again(sys, progress, "could not start the service again after the failed update");
  if (before.existed) restore_recovery_actions(sys);
}

// Nothing may run under the service's name but what this run starts: a start from elsewhere
// before the enrollment ran a build without its configuration, and `sc start` would answer
// 1056 for it. A query confirms it; only a service found running is stopped (and swept) again.
Status ensure_service_stopped(System& sys, ProgressSink& progress) {
  auto state = query_service_state(sys, where::kServiceName);
  if (!state) return fail(std::move(state.error()));
  if (service_stopped(*state)) return {};
  return stop_service_for_update(sys, progress, *state);
}

// Stage: service stop.
// Inputs: the service as the run finds it. Outputs: what it was doing.
// Side effects: its recovery actions cleared and it stopped through the service manager (both
// journaled first), then the run's one sweep of agent processes.
// The recovery actions go first: a worker ended by force counts as a failure, and the service
// manager would start the old build again in the middle of the update.
Result<ServiceBefore> stop_for_update(System& sys, ProgressSink& progress, Journal& journal) {
  auto state = query_service_state(sys, where::kServiceName);
  if (!state) return std::unexpected(std::move(state.error()));
  ServiceBefore before{state->has_value(), !service_stopped(*state)};
  if (before.existed) {
    if (auto recorded = journal.record(JournalStep::RecoveryActionsCleared); !recorded)
      return std::unexpected(std::move(recorded.error()));
    clear_recovery_actions(sys, where::kServiceName);
    if (before.running)
      if (auto recorded = journal.record(JournalStep::ServiceStopped); !recorded) {
        set_recovery_actions(sys, where::kServiceName);
        return std::unexpected(std::move(recorded.error()));
      }
  }
  if (auto stopped = stop_service_for_update(sys, progress, *state); !stopped) {
    resume_service(sys, progress, before);
    return std::unexpected(std::move(stopped.error()));
  }
  return before;
}

// Stage: placement.
// Inputs: the verified build, still held through the handle it was written through.
// Outputs: the new build at the target. Side effects: the installed build kept as the backup
// and the target replaced in one rename (each journaled first); `run` says what was done, also
// when placement fails after the backup.
Status place_new_build(System& sys, ProgressSink& progress, StagedBuild& staged, RunState& run) {
  if (sys.files.metadata(where::kAgentExe))
    if (auto recorded = run.journal.record(JournalStep::BinaryBackedUp); !recorded) return recorded;
  run.backup = backup_existing_binary(sys, progress, where::kAgentExe, where::kAgentBackup);
  if (auto recorded = run.journal.record(JournalStep::BuildPlaced, staged.sha256); !recorded) return recorded;
  auto placed = place_agent_binary(sys, progress, staged, where::kAgentExe, run.backup);
  if (!placed) return fail(std::move(placed.error()));
  // A copy read the staged file again by its name: what enrollment runs must be what was
  // verified, and the service would start whatever stays at the target at the next boot.
  if (placed->method == BinaryPlacement::Method::Copy)
    if (auto verified = verify_placed_binary(sys, where::kAgentExe, staged.sha256); !verified) {
      discard_placed_binary(sys, *placed);
      return verified;
    }
  run.placement = std::move(*placed);
  progress.line(std::string("Installed agent to ") + where::kAgentExe + "\n");
  return {};
}

// Stage: configuration.
// Inputs: the enrolled configuration, if any. Outputs: none.
// Side effects: agent.toml set aside (journaled first) so that the agent enrolls afresh. It is
// set aside only now, right before the enrollment, so that the service could start the new
// build without a configuration only while the enrollment runs.
Status set_config_aside(System& sys, ProgressSink& progress, RunState& run) {
  if (auto recorded = run.journal.record(JournalStep::ConfigSetAside); !recorded) return recorded;
  auto config = prepare_agent_config(sys, progress);
  if (!config) return fail(std::move(config.error()));
  run.config = std::move(*config);
  return {};
}

InstallOutcome roll_back(System& sys, ProgressSink& progress, const InstallSettings& settings,
                         std::string_view reason, const RunState& run) {
  progress.stage_started(InstallStage::Rollback);
  // The configuration goes back before the previous build starts: it is what that build was
  // enrolled with. With none set aside (a first install), a previous build from the server
  // keeps the configuration this run's enrollment wrote for the device.
  InstallOutcome outcome = [&] {
    if (run.config.moved_to)
      if (auto restored = restore_agent_config(sys, run.config); !restored)
        return InstallOutcome::failed(
            Error(std::string(reason) + "; rollback also failed: " + restored.error().one_line()));
    return rollback_to_previous_build(sys, progress, reason, settings.server_url, run.backup, run.placement);
  }();
  if (run.journal.has(JournalStep::ConfigSetAside) && !run.config.moved_to && !outcome.if_rolled_back())
    (void)restore_agent_config(sys, run.config);
  restore_recovery_actions(sys);
  progress.stage_finished(InstallStage::Rollback, outcome.if_rolled_back() != nullptr);
  return outcome;
}

// A failure before any service runs the agent (none existed and this run registered none): a
// previous build put back and started would run behind no service, so the failure is the
// run's result as it stands. A build this run replaced goes back to its name, and the
// configuration to its own; nothing claims a rollback.
InstallOutcome fail_without_service(System& sys, const Error& cause, const RunState& run) {
  if (run.journal.has(JournalStep::ConfigSetAside)) (void)restore_agent_config(sys, run.config);
  if (run.backup.kept() && run.placement)
    if (auto back = sys.files.rename_replace(*run.backup.kept_at, run.backup.target); !back)
      log::warn("could not put " + *run.backup.kept_at + " back in place (non-fatal)",
                {log::Field::error("error", back.error())});
  if (run.backup.kept() && !run.placement) (void)sys.files.delete_file(*run.backup.kept_at);
  return InstallOutcome::failed(cause);
}

// Whether the target still holds the installed build: a placement that failed never replaced
// it, unless a fallback copy wrote part of the new build into it before it failed.
bool target_still_backed_up(System& sys, const BinaryBackup& backup) {
  if (!backup.kept_at) return false;
  auto target = file_sha256(sys, backup.target);
  auto kept = file_sha256(sys, *backup.kept_at);
  return target && kept && *target == *kept;
}

// Placement failed before any configuration was touched: the installed build is still at the
// target, or comes back from the backup when a fallback copy wrote into the target.
InstallOutcome undo_placement(System& sys, ProgressSink& progress, const Error& cause, const RunState& run) {
  const std::string reason = cause.one_line();
  if (!run.before.existed) return fail_without_service(sys, cause, run);
  progress.stage_started(InstallStage::Rollback);
  Status undone;
  if (run.backup.kept() && !target_still_backed_up(sys, run.backup)) {
    undone = restore_previous_build(sys, progress, where::kAgentExe, *run.backup.kept_at, false);
  } else {
    if (run.backup.kept()) (void)sys.files.delete_file(*run.backup.kept_at);
    resume_service(sys, progress, run.before);
  }
  restore_recovery_actions(sys);
  progress.stage_finished(InstallStage::Rollback, undone.has_value());
  if (!undone) return InstallOutcome::failed(Error(reason + "; rollback also failed: " + undone.error().one_line()));
  return InstallOutcome::rolled_back(reason + "; rolled back to previous build");
}

// How a run that failed after the new build was placed ends: the rollback, except where no
// service runs the agent (see fail_without_service).
InstallOutcome undo_after_placement(System& sys, ProgressSink& progress, const InstallSettings& settings,
                                    const Error& cause, const RunState& run) {
  if (!run.before.existed && (!run.journal.has(JournalStep::ServiceRegistered) || !agent_service_registered(sys)))
    return fail_without_service(sys, cause, run);
  return roll_back(sys, progress, settings, cause.one_line(), run);
}

// Stages from the placement to the commit point, once the build is staged and the service
// stopped. Every failure ends in the one undo that fits what the run did.
InstallOutcome replace_and_start(System& sys, const InstallSettings& settings, ProgressSink& progress,
                                 StagedBuild& staged, RunState& run) {
  if (auto placed = in_stage(progress, InstallStage::Placement, [&] { return place_new_build(sys, progress, staged, run); });
      !placed)
    return undo_placement(sys, progress, placed.error(), run);

  if (auto aside = in_stage(progress, InstallStage::Configuration, [&] { return set_config_aside(sys, progress, run); });
      !aside)
    return undo_after_placement(sys, progress, settings, aside.error(), run);

  // Stage: enrollment. Inputs: the placed build, the server URL, the key, the support mode.
  // Side effects: the agent writes agent.toml (journaled first).
  if (auto enrolled = in_stage(progress, InstallStage::Enrollment, [&]() -> Status {
        if (auto recorded = run.journal.record(JournalStep::Enrolling); !recorded) return recorded;
        progress.line("Enrolling this endpoint...\n");
        return enroll_agent(sys, where::kAgentExe, settings.server_url, settings.enrollment_key,
                            settings.support_mode);
      });
      !enrolled)
    return undo_after_placement(sys, progress, settings, enrolled.error(), run);

  // Stage: service start. Inputs: the placed, enrolled build. Side effects: the service created
  // or pointed at it, then started (each journaled first). A build the service manager cannot
  // start at all (it dies before it reports) is as bad as one that stops again, and is rolled
  // back the same way; so is a registration that failed, since the previous build must run
  // again either way.
  progress.stage_started(InstallStage::ServiceStart);
  Status registered = run.journal.record(JournalStep::ServiceRegistered, run.before.existed ? "" : "created");
  if (registered) registered = register_agent_service(sys, progress, where::kAgentExe);
  if (!registered) {
    progress.stage_finished(InstallStage::ServiceStart, false);
    return undo_after_placement(sys, progress, settings, registered.error(), run);
  }
  Status started = ensure_service_stopped(sys, progress);
  if (started) started = run.journal.record(JournalStep::ServiceStarted);
  if (started) started = start_agent_service(sys, progress);
  if (!started) {
    progress.line("Startup verification failed: " + started.error().one_line() + "\n");
    progress.stage_finished(InstallStage::ServiceStart, false);
    return undo_after_placement(sys, progress, settings, started.error(), run);
  }
  progress.stage_finished(InstallStage::ServiceStart, true);

  // Stage: startup check. Outputs: the service's process id. Then the commit point: the new
  // build has proved that it runs, and nothing is undone from here.
  auto running = in_stage(progress, InstallStage::StartupCheck, [&] { return check_startup(sys, progress); });
  if (!running) return undo_after_placement(sys, progress, settings, running.error(), run);
  if (auto committed = run.journal.record(JournalStep::Committed); !committed)
    log::warn("could not record the commit point in the installer's journal",
              {log::Field::error("error", committed.error())});
  // From here the service manager may restart the new build.
  set_recovery_actions(sys, where::kServiceName);
  drop_set_aside_config(sys, run.config);

  // Stage: banner registration. A failure undoes only itself: the new build runs.
  if (auto banner = in_stage(progress, InstallStage::Registration,
                             [&] { return update_banner_registration(sys, settings.support_mode); });
      !banner)
    return failed(banner.error());
  // Installed apps lists the agent from here on, with its uninstaller. Without the entry the
  // agent runs all the same and can still be removed with --uninstall: a warning, no failure.
  if (auto entry = write_uninstall_entry(sys, staged.version); !entry)
    log::warn("the agent could not be listed in Installed apps", {log::Field::error("error", entry.error())});
  // The backup's removal belongs to no stage: it comes after the run has succeeded and cannot
  // change its outcome.
  remove_backup(sys, progress, run.backup);
  return InstallOutcome::installed(*running);
}

// Folders first: the journal and the configuration live in the data folder, which must be the
// administrators' own before anything in it is trusted.
Status prepare_folders(System& sys) {
  if (auto dirs = create_directories(sys); !dirs) return dirs;
  return secure_directories(sys);
}

// The staged build is dropped at every exit once it exists, whatever the outcome; after the
// placement by rename it is gone already.
class StagedDrop {
 public:
  StagedDrop(System& sys, StagedBuild& staged) : sys_(sys), staged_(staged) {}
  ~StagedDrop() { staged_.drop(sys_); }
  StagedDrop(const StagedDrop&) = delete;
  StagedDrop& operator=(const StagedDrop&) = delete;

 private:
  System& sys_;
  StagedBuild& staged_;
};

}  // namespace

InstallOutcome run_install(System& sys, const InstallSettings& settings, ProgressSink& shown) {
  // Everything the run prints also goes to the installer log, which the failure message names.
  record_run_start(sys, settings);
  RecordedProgress progress(shown);

  // Stage: elevation. Outputs: whether this process runs elevated, or the status of the
  // elevated copy it started. A script reads its result from this process: it waits for the
  // elevated copy. A window run leaves the run to the copy's own window.
  auto elevation = in_stage(progress, InstallStage::Elevation, [&] {
    return ensure_elevated(sys, settings.arguments, settings.non_interactive, progress);
  });
  if (!elevation) return failed(elevation.error());
  if (!elevation->elevated) return InstallOutcome::handed_over(elevation->copy_status);

  // One run at a time: two would end each other's processes and race on the same files.
  auto lock = take_machine_lock(sys);
  if (!lock) return failed(lock.error());
  if (!*lock) return InstallOutcome::busy(Error(kAnotherRunMessage));

  // Stage: preparation. Side effects: the two folders made and secured; a run that was cut off
  // finished (undone, or completed past its commit point) before anything of this run's;
  // an ad-hoc run refused over a persistent agent.
  if (auto prepared = in_stage(progress, InstallStage::Preparation, [&]() -> Status {
        if (auto folders = prepare_folders(sys); !folders) return folders;
        finish_interrupted_run(sys, progress, where::kInstallerJournal);
        return ad_hoc_guard(sys, settings.support_mode);
      });
      !prepared)
    return failed(prepared.error());

  // Stage: cleanup. Side effects: stray update files and stale staged downloads removed. The
  // leftover processes are swept once, with the service stop.
  (void)in_stage(progress, InstallStage::Cleanup, [&]() -> Status {
    cleanup_leftover_files(sys, progress, where::kInstallDir);
    return {};
  });

  // Stage: download. Outputs: the verified build, staged and held open. Nothing on the machine
  // changes before it has been verified.
  auto download = in_stage(progress, InstallStage::Download, [&]() -> Result<StagedBuild> {
    auto staged = download_agent(sys, progress, settings.server_url);
    if (staged) progress.line("Downloaded agent to " + staged->path + "\n");
    return staged;
  });
  if (!download) return failed(download.error());
  StagedDrop drop(sys, *download);

  RunState run(sys);
  auto before = in_stage(progress, InstallStage::ServiceStop, [&] { return stop_for_update(sys, progress, run.journal); });
  if (!before) {
    run.journal.close();
    return failed(before.error());
  }
  run.before = *before;

  InstallOutcome outcome = replace_and_start(sys, settings, progress, *download, run);
  // The run ends here on its own, whatever its outcome: nothing is left for a next run to finish.
  run.journal.close();
  return outcome;
}

}  // namespace varo
