#include "install/install_flow.h"

#include <string>
#include <string_view>

#include "core/locations.h"
#include "install/banner_registration.h"
#include "install/cleanup.h"
#include "install/download.h"
#include "install/elevation.h"
#include "install/enrollment.h"
#include "install/placement.h"
#include "install/rollback.h"
#include "install/run_record.h"
#include "install/service_control.h"
#include "install/service_startup.h"
#include "startup/log.h"

namespace varo {

namespace {

constexpr const char* kInstallerLockName = "VaroInstallerRun";
constexpr const char* kAnotherRunMessage =
    "another Varo installation is in progress on this device; try again when it has finished";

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

// The staged download is removed at every exit once it exists, whatever the outcome; after a
// successful move-replace it is already gone and the failed delete is of no interest.
class StagedFile {
 public:
  StagedFile(System& sys, std::string path) : sys_(sys), path_(std::move(path)) {}
  ~StagedFile() { (void)sys_.files.delete_file(path_); }
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  System& sys_;
  std::string path_;
};

// The install and configuration directories, with all missing parents.
Status create_directories(System& sys) {
  for (const char* dir : {where::kInstallDir, where::kDataDir})
    if (auto made = sys.files.create_directories(dir); !made)
      return fail(made.error().context(std::string("creating ") + dir));
  return {};
}

// The folders that hold what runs as SYSTEM belong to administrators. A standard user can
// create C:\ProgramData\Varo before any elevated run, or turn it into a junction: a folder that
// is a reparse point is refused before anything is changed through it, and both get an owner
// and permissions that only administrators can change.
Status secure_directories(System& sys) {
  for (const char* dir : {where::kInstallDir, where::kDataDir})
    if (auto info = sys.files.metadata(dir); info && info->is_reparse_point)
      return fail(std::string(dir) +
                  " is a junction or a symbolic link, which could redirect the installer's changes "
                  "elsewhere; refusing to use it. Remove it and run the installer again.");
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

// After the banner step: the backup the backup step kept is no longer needed once the new build
// runs.
void remove_backup(System& sys, ProgressSink& progress, const BinaryBackup& backup) {
  if (!backup.renamed_to) return;
  const std::string& path = *backup.renamed_to;
  if (auto removed = sys.files.delete_file(path); !removed) {
    log::warn("could not remove backup " + path + " (non-fatal)", {log::Field::error("error", removed.error())});
    return;
  }
  progress.line("Removed backup " + path + "\n");
}

// What the run changed on the way to the new build, for the rollback to undo.
struct Replacement {
  BinaryBackup backup;
  BinaryPlacement placement;
};

// Stop, backup and placement: the new build in place and re-read against the verified digest.
// `backup` says what the backup step did, also when placement fails after it.
Result<Replacement> place_new_build(System& sys, ProgressSink& progress, const StagedBuild& staged,
                                    BinaryBackup& backup) {
  if (auto stopped = in_stage(progress, InstallStage::ServiceStop,
                              [&] { return stop_service_for_update(sys, progress); });
      !stopped)
    return std::unexpected(std::move(stopped.error()));
  return in_stage(progress, InstallStage::Placement, [&]() -> Result<Replacement> {
    backup = backup_existing_binary(sys, progress, where::kAgentExe, where::kAgentBackup);
    auto placed = place_agent_binary(sys, progress, staged.path, where::kAgentExe, backup);
    if (!placed) return std::unexpected(std::move(placed.error()));
    // The staged file sat in the user's temporary folder, writable by unelevated processes while
    // we waited: what enrollment runs must be what was verified. The service still points at the
    // target, so a file that is not the verified download must not stay there.
    if (auto verified = verify_placed_binary(sys, where::kAgentExe, staged.sha256); !verified) {
      discard_placed_binary(sys, *placed);
      return std::unexpected(std::move(verified.error()));
    }
    progress.line(std::string("Installed agent to ") + where::kAgentExe + "\n");
    return Replacement{backup, std::move(*placed)};
  });
}

// What the service was doing when the run found it, for a failed run to go back to.
struct ServiceBefore {
  bool existed = false;
  bool running = false;
};

// Takes the service out of the service manager's hands for the update: its recovery actions go
// first, then it is stopped through the service manager, before any forced kill. A stop the
// service reports is no failure; a worker ended by force is, and the service manager would
// start the old build again in the middle of the update.
Result<ServiceBefore> quiesce_service(System& sys, ProgressSink& progress) {
  auto state = query_service_state(sys, where::kServiceName);
  if (!state) return std::unexpected(std::move(state.error()));
  ServiceBefore before{state->has_value(), !service_stopped(*state)};
  if (!before.existed) return before;
  clear_recovery_actions(sys, where::kServiceName);
  if (auto stopped = stop_service_for_update(sys, progress); !stopped) {
    set_recovery_actions(sys, where::kServiceName);
    return std::unexpected(std::move(stopped.error()));
  }
  return before;
}

bool service_registered(System& sys) {
  auto state = query_service_state(sys, where::kServiceName);
  return state && state->has_value();
}

// Every run that leaves the service registered leaves it with its recovery actions.
void restore_recovery_actions(System& sys) {
  if (auto state = query_service_state(sys, where::kServiceName); state && state->has_value())
    set_recovery_actions(sys, where::kServiceName);
}

// Nothing was replaced: the service goes back to running when it ran before the run.
void resume_service(System& sys, ProgressSink& progress, const ServiceBefore& before) {
  if (before.running) {
    if (auto started = start_service(sys, where::kServiceName); started)
      progress.line(std::string("Started service '") + where::kServiceName + "' again.\n");
    else
      log::warn("could not start the service again after the failed update",
                {log::Field::error("error", started.error())});
  }
  restore_recovery_actions(sys);
}

// Nothing may run under the service's name but what this run starts: a start from elsewhere
// before the enrollment ran a build without its configuration, and `sc start` would answer
// 1056 for it.
Status ensure_service_stopped(System& sys, ProgressSink& progress) {
  auto state = query_service_state(sys, where::kServiceName);
  if (!state) return fail(std::move(state.error()));
  if (service_stopped(*state)) return {};
  return stop_service_for_update(sys, progress);
}

InstallOutcome roll_back(System& sys, ProgressSink& progress, const InstallSettings& settings,
                         std::string_view reason, const Replacement& done, const ConfigSetAside& config) {
  progress.stage_started(InstallStage::Rollback);
  // The configuration goes back before the previous build starts: it is what that build was
  // enrolled with. With none set aside (a first install), a previous build from the server
  // keeps the configuration this run's enrollment wrote for the device.
  InstallOutcome outcome = [&] {
    if (config.moved_to)
      if (auto restored = restore_agent_config(sys, config); !restored)
        return InstallOutcome::failed(
            Error(std::string(reason) + "; rollback also failed: " + restored.error().one_line()));
    return rollback_to_previous_build(sys, progress, reason, settings.server_url, done.backup, done.placement);
  }();
  if (!config.moved_to && !outcome.if_rolled_back()) (void)restore_agent_config(sys, config);
  restore_recovery_actions(sys);
  progress.stage_finished(InstallStage::Rollback, outcome.if_rolled_back() != nullptr);
  return outcome;
}

// A failure before any service runs the agent (none existed and this run registered none): a
// previous build put back and started would run behind no service, so the failure is the
// run's result as it stands. A build this run replaced goes back to its name, and the
// configuration to its own; nothing claims a rollback.
InstallOutcome fail_without_service(System& sys, const Error& cause, const BinaryBackup& backup,
                                    const ConfigSetAside& config) {
  (void)restore_agent_config(sys, config);
  if (backup.kept())
    if (auto back = sys.files.rename_replace(*backup.renamed_to, backup.target); !back)
      log::warn("could not put " + *backup.renamed_to + " back in place (non-fatal)",
                {log::Field::error("error", back.error())});
  return InstallOutcome::failed(cause);
}

// Placement failed: the old binary is either still at the target or under the backup name.
InstallOutcome undo_placement(System& sys, ProgressSink& progress, const Error& cause,
                              const BinaryBackup& backup, const ConfigSetAside& config,
                              const ServiceBefore& before) {
  const std::string reason = cause.one_line();
  if (!before.existed) {
    restore_recovery_actions(sys);
    return fail_without_service(sys, cause, backup, config);
  }
  progress.stage_started(InstallStage::Rollback);
  Status undone = restore_agent_config(sys, config);
  if (undone && backup.kept())
    undone = restore_previous_build(sys, progress, where::kAgentExe, *backup.renamed_to, false);
  else if (undone)
    resume_service(sys, progress, before);
  restore_recovery_actions(sys);
  progress.stage_finished(InstallStage::Rollback, undone.has_value());
  if (!undone) return InstallOutcome::failed(Error(reason + "; rollback also failed: " + undone.error().one_line()));
  return InstallOutcome::rolled_back(reason + "; rolled back to previous build");
}

// From the service stop to the verified start (or the rollback), once the build is staged.
InstallOutcome replace_and_start(System& sys, const InstallSettings& settings, ProgressSink& progress,
                                 const StagedBuild& staged, const ConfigSetAside& config,
                                 const ServiceBefore& before) {
  BinaryBackup backup;
  auto replaced = place_new_build(sys, progress, staged, backup);
  if (!replaced) return undo_placement(sys, progress, replaced.error(), backup, config, before);

  if (auto enrolled = in_stage(progress, InstallStage::Enrollment, [&] {
        progress.line("Enrolling this endpoint...\n");
        return enroll_agent(sys, where::kAgentExe, settings.server_url, settings.enrollment_key,
                            settings.support_mode);
      });
      !enrolled) {
    if (!before.existed) return fail_without_service(sys, enrolled.error(), replaced->backup, config);
    return roll_back(sys, progress, settings, enrolled.error().one_line(), *replaced, config);
  }

  // A build the service manager cannot start at all (it dies before it reports) is as bad as
  // one that stops again, and is rolled back the same way; so is a registration that failed,
  // since the previous build must run again either way.
  progress.stage_started(InstallStage::ServiceStart);
  if (auto registered = register_agent_service(sys, progress, where::kAgentExe); !registered) {
    progress.stage_finished(InstallStage::ServiceStart, false);
    if (!before.existed && !service_registered(sys))
      return fail_without_service(sys, registered.error(), replaced->backup, config);
    return roll_back(sys, progress, settings, registered.error().one_line(), *replaced, config);
  }
  Status started = ensure_service_stopped(sys, progress);
  if (started) started = start_agent_service(sys, progress);
  if (!started) {
    const std::string reason = started.error().one_line();
    progress.line("Startup verification failed: " + reason + "\n");
    progress.stage_finished(InstallStage::ServiceStart, false);
    return roll_back(sys, progress, settings, reason, *replaced, config);
  }
  progress.stage_finished(InstallStage::ServiceStart, true);

  auto running = in_stage(progress, InstallStage::StartupCheck, [&] { return check_startup(sys, progress); });
  if (!running) return roll_back(sys, progress, settings, running.error().one_line(), *replaced, config);
  // The new build has proved that it runs: from here the service manager may restart it.
  set_recovery_actions(sys, where::kServiceName);
  drop_set_aside_config(sys, config);

  if (auto banner = in_stage(progress, InstallStage::Registration,
                             [&] { return update_banner_registration(sys, settings.support_mode); });
      !banner)
    return failed(banner.error());
  // The backup's removal belongs to no stage: it comes after the run has succeeded and cannot
  // change its outcome.
  remove_backup(sys, progress, replaced->backup);
  return InstallOutcome::installed(*running);
}

// Folders and the checks that refuse a run before it changes anything.
Status prepare(System& sys, const InstallSettings& settings) {
  if (auto dirs = create_directories(sys); !dirs) return dirs;
  if (auto secured = secure_directories(sys); !secured) return secured;
  return ad_hoc_guard(sys, settings.support_mode);
}

}  // namespace

InstallOutcome run_install(System& sys, const InstallSettings& settings, ProgressSink& shown) {
  // Everything the run prints also goes to the installer log, which the failure message names.
  record_run_start(sys, settings);
  RecordedProgress progress(shown);
  auto elevation = in_stage(progress, InstallStage::Elevation, [&] {
    // A script reads its result from this process: it waits for the elevated copy. A window
    // run leaves the run to the copy's own window.
    return ensure_elevated(sys, settings.arguments, settings.non_interactive, progress);
  });
  if (!elevation) return failed(elevation.error());
  if (!elevation->elevated) return InstallOutcome::handed_over(elevation->copy_status);

  // One run at a time: two would end each other's processes and race on the same files.
  auto lock = sys.host.hold_machine_lock(kInstallerLockName);
  if (!lock) return failed(lock.error());
  if (!*lock) return InstallOutcome::busy(Error(kAnotherRunMessage));

  if (auto prepared = in_stage(progress, InstallStage::Preparation, [&] { return prepare(sys, settings); });
      !prepared)
    return failed(prepared.error());

  auto before = in_stage(progress, InstallStage::Cleanup, [&]() -> Result<ServiceBefore> {
    auto quiet = quiesce_service(sys, progress);
    if (quiet) cleanup_leftovers(sys, progress, where::kInstallDir);
    return quiet;
  });
  if (!before) return failed(before.error());

  auto download = in_stage(progress, InstallStage::Download, [&]() -> Result<StagedBuild> {
    auto staged = download_agent(sys, progress, settings.server_url);
    if (staged) progress.line("Downloaded agent to " + staged->path + "\n");
    return staged;
  });
  if (!download) {
    resume_service(sys, progress, *before);
    return failed(download.error());
  }
  StagedFile staged(sys, download->path);

  // The old enrollment is set aside only once a verified build is at hand, and comes back
  // when the update fails.
  auto config = in_stage(progress, InstallStage::Configuration, [&] { return prepare_agent_config(sys, progress); });
  if (!config) {
    resume_service(sys, progress, *before);
    return failed(config.error());
  }

  return replace_and_start(sys, settings, progress, *download, *config, *before);
}

}  // namespace varo
