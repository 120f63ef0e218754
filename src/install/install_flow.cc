#include "install/install_flow.h"

#include <optional>
#include <string>
#include <string_view>

#include "core/locations.h"
#include "core/text.h"
#include "install/service/agent_service.h"
#include "install/support_session/banner_registration.h"
#include "install/service/cleanup.h"
#include "install/download/download.h"
#include "install/elevation.h"
#include "install/agent/enrollment.h"
#include "install/transaction/interrupted_run.h"
#include "install/transaction/journal.h"
#include "install/machine_lock.h"
#include "install/transaction/placement.h"
#include "install/run_record.h"
#include "install/transaction/config_step.h"
#include "install/transaction/service_steps.h"
#include "install/transaction/undo_walk.h"
#include "install/service/service_control.h"
#include "install/service/service_startup.h"
#include "install/download/signed_builds.h"
#include "install/uninstall/uninstall_entry.h"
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

// The install and configuration directories. What this run makes gets its protected
// security in the creating call; an install folder made before is secured in place (only
// administrators can create entries in Program Files). The data folder was settled at start-up
// (made, secured in place, or made afresh) and is made again here only if it has gone since:
// securing it again in place could not take back a handle anyone opened meanwhile.
Status create_directories(System& sys) {
  for (const char* dir : {where::kInstallDir, where::kDataDir}) {
    if (auto info = sys.files.metadata(dir); info && info->is_directory) continue;
    else if (info) {
      // Something else has the name: the system's own words for it.
      auto made = sys.files.create_directories(dir);
      return fail((made ? Error("it is not a folder") : std::move(made.error())).context(std::string("creating ") + dir));
    }
    const std::string parent = parent_directory(dir);
    if (auto made = sys.files.create_directories(parent); !made)
      return fail(made.error().context("creating " + parent));
    if (auto made = sys.files.create_protected_directory(dir); !made)
      return fail(made.error().context(std::string("creating ") + dir));
  }
  return {};
}

// A linked folder is refused again here, since the lock's refusal came before the lock.
Status secure_directories(System& sys) {
  if (auto linked = refuse_linked_folders(sys); !linked) return linked;
  if (auto secured = sys.files.restrict_to_administrators(where::kInstallDir); !secured)
    return fail(std::move(secured.error()).context(std::string("securing ") + where::kInstallDir));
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

// Stages from the placement to the commit point, once the build is staged and the service
// stopped. Every failure ends in the one undo of what the journal says this run did.
InstallOutcome replace_and_start(System& sys, const InstallSettings& settings, ProgressSink& progress,
                                 StagedBuild& staged, Journal& journal) {
  const PreviousBuildSource previous{settings.server_url, settings.signed_builds};
  auto undo = [&](const Error& cause) { return undo_failed_run(sys, progress, cause, journal, previous); };

  // Stage: placement. Inputs: the verified build, still held through the handle it was written
  // through. Outputs: the new build at the target. Side effects: the installed build kept as
  // the backup and the target replaced in one rename (each journaled first).
  if (auto placed = in_stage(progress, InstallStage::Placement,
                             [&] { return place_new_build(sys, progress, staged, journal); });
      !placed)
    return undo(placed.error());

  // Stage: configuration. Side effects: agent.toml set aside (journaled first) so that the
  // agent enrolls afresh.
  if (auto aside = in_stage(progress, InstallStage::Configuration, [&] { return set_config_aside(sys, progress, journal); });
      !aside)
    return undo(aside.error());

  // Stage: enrollment. Inputs: the placed build, the server URL, the key, the support mode.
  // Side effects: the agent writes agent.toml (journaled first).
  if (auto enrolled = in_stage(progress, InstallStage::Enrollment,
                               [&] { return enroll_placed_build(sys, progress, journal, settings); });
      !enrolled)
    return undo(enrolled.error());

  // Stage: service start. Inputs: the placed, enrolled build. Side effects: the service created
  // or pointed at it, then started (each journaled first). A build the service manager cannot
  // start at all (it dies before it reports) is as bad as one that stops again, and is rolled
  // back the same way; so is a registration that failed, since the previous build must run
  // again either way.
  progress.stage_started(InstallStage::ServiceStart);
  if (auto registered = register_service_step(sys, progress, journal); !registered) {
    progress.stage_finished(InstallStage::ServiceStart, false);
    return undo(registered.error());
  }
  if (auto started = start_service_step(sys, progress, journal); !started) {
    progress.line("Startup verification failed: " + started.error().one_line() + "\n");
    progress.stage_finished(InstallStage::ServiceStart, false);
    return undo(started.error());
  }
  progress.stage_finished(InstallStage::ServiceStart, true);

  // Stage: startup check. Outputs: the service's process id. Then the commit point: the new
  // build has proved that it runs, and nothing is undone from here.
  auto running = in_stage(progress, InstallStage::StartupCheck, [&] { return check_startup(sys, progress); });
  if (!running) return undo(running.error());
  if (auto committed = journal.record(JournalStep::Committed); !committed)
    log::warn("could not record the commit point in the installer's journal",
              {log::Field::error("error", committed.error())});
  // The next run holds its builds to this one; a record written before this point would
  // outlive a build that was rolled back.
  if (staged.record)
    if (auto recorded = write_agent_version_record(sys, *staged.record); !recorded)
      log::warn("the installed agent version could not be recorded; the next run holds its build to the version "
                "recorded before",
                {log::Field::error("error", recorded.error())});
  // The one commit, as a next run would complete it: recovery actions on, the set-aside
  // configuration and the backup gone.
  commit_journal(sys, progress, journal.entries());

  // Stage: banner registration. A failure undoes only itself: the new build runs.
  if (auto banner = in_stage(progress, InstallStage::Registration,
                             [&] { return update_banner_registration(sys, settings.support_mode); });
      !banner)
    return failed(banner.error());
  // Installed apps lists the agent from here on, with its uninstaller. Without the entry the
  // agent runs all the same and can still be removed with --uninstall: a warning, no failure.
  if (auto entry = write_uninstall_entry(sys, staged.version); !entry)
    log::warn("the agent could not be listed in Installed apps", {log::Field::error("error", entry.error())});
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
        if (auto finished = finish_interrupted_run(sys, progress, where::kInstallerJournal); !finished) return finished;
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
    std::optional<AgentVersionRecord> recorded;
    if (settings.signed_builds.required) recorded = read_agent_version_record(sys);
    auto staged = download_agent(sys, progress, settings.server_url, settings.signed_builds, recorded);
    if (staged) progress.line("Downloaded agent to " + staged->path + "\n");
    return staged;
  });
  if (!download) return failed(download.error());
  StagedDrop drop(sys, *download);

  // Everything the run changes from here is journaled before it is made; the undo works from the
  // journal alone.
  Journal journal(sys, where::kInstallerJournal);
  InstallOutcome outcome = [&] {
    // Stage: service stop. Side effects: the recovery actions cleared and the service stopped
    // (each journaled first), then the run's one sweep of agent processes.
    if (auto stopped = in_stage(progress, InstallStage::ServiceStop,
                                [&] { return clear_recovery_and_stop(sys, progress, journal); });
        !stopped)
      return undo_failed_run(sys, progress, stopped.error(), journal,
                             PreviousBuildSource{settings.server_url, settings.signed_builds});
    return replace_and_start(sys, settings, progress, *download, journal);
  }();
  // The run ends here on its own, whatever its outcome: nothing is left for a next run to finish,
  // unless its undo could not finish.
  journal.close();
  return outcome;
}

}  // namespace varo
