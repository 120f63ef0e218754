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
#include "install/service_control.h"
#include "install/service_startup.h"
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
void remove_backup(System& sys, ProgressSink& progress) {
  if (!sys.files.metadata(where::kAgentBackup)) return;
  if (auto removed = sys.files.delete_file(where::kAgentBackup); !removed) {
    log::warn(std::string("could not remove backup ") + where::kAgentBackup + " (non-fatal)",
              {log::Field::error("error", removed.error())});
    return;
  }
  progress.line(std::string("Removed backup ") + where::kAgentBackup + "\n");
}

// The service still points at the target and starts it at the next boot: a file that is not
// the verified download must not stay there. The previous build goes back when there is one.
void discard_unverified_binary(System& sys) {
  (void)sys.files.delete_file(where::kAgentExe);
  if (sys.files.metadata(where::kAgentBackup))
    (void)sys.files.rename_replace(where::kAgentBackup, where::kAgentExe);
}

// Stop, backup and placement: the new build in place and re-read against the verified digest.
Status place_new_build(System& sys, ProgressSink& progress, const StagedBuild& staged) {
  if (auto stopped = in_stage(progress, InstallStage::ServiceStop, [&] { return stop_service_for_update(sys); });
      !stopped)
    return stopped;
  return in_stage(progress, InstallStage::Placement, [&]() -> Status {
    backup_existing_binary(sys, where::kAgentExe, where::kAgentBackup);
    if (auto placed = place_agent_binary(sys, staged.path, where::kAgentExe); !placed) return placed;
    // The staged file sat in the user's temporary folder, writable by unelevated processes while
    // we waited: what enrollment runs must be what was verified.
    if (auto verified = verify_placed_binary(sys, where::kAgentExe, staged.sha256); !verified) {
      discard_unverified_binary(sys);
      return verified;
    }
    progress.line(std::string("Installed agent to ") + where::kAgentExe + "\n");
    return {};
  });
}

InstallOutcome roll_back(System& sys, ProgressSink& progress, std::string_view reason,
                         const InstallSettings& settings) {
  progress.stage_started(InstallStage::Rollback);
  InstallOutcome outcome = rollback_to_previous_build(sys, reason, settings.server_url);
  progress.stage_finished(InstallStage::Rollback, outcome.if_rolled_back() != nullptr);
  return outcome;
}

// From the service stop to the verified start (or the rollback), once the build is staged.
InstallOutcome replace_and_start(System& sys, const InstallSettings& settings,
                                 ProgressSink& progress, const StagedBuild& staged) {
  if (auto placed = place_new_build(sys, progress, staged); !placed) return failed(placed.error());

  if (auto enrolled = in_stage(progress, InstallStage::Enrollment, [&] {
        progress.line("Enrolling this endpoint...\n");
        return enroll_agent(sys, where::kAgentExe, settings.server_url, settings.enrollment_key,
                            settings.support_mode);
      });
      !enrolled)
    return failed(enrolled.error());

  // A build the service manager cannot start at all (it dies before it reports) is as bad as
  // one that stops again, and is rolled back the same way; a failed registration is not the
  // build's fault and fails the run.
  ServiceStep failed_step = ServiceStep::Register;
  if (auto started = in_stage(progress, InstallStage::ServiceStart, [&] {
        return register_and_start_service(sys, where::kAgentExe, &failed_step);
      });
      !started) {
    if (failed_step == ServiceStep::Register) return failed(started.error());
    const std::string reason = started.error().one_line();
    progress.line("Startup verification failed: " + reason + "\n");
    return roll_back(sys, progress, reason, settings);
  }

  auto running = in_stage(progress, InstallStage::StartupCheck, [&] { return check_startup(sys); });
  if (!running) return roll_back(sys, progress, running.error(), settings);

  if (auto banner = in_stage(progress, InstallStage::Registration,
                             [&] { return update_banner_registration(sys, settings.support_mode); });
      !banner)
    return failed(banner.error());
  // The backup's removal belongs to no stage: it comes after the run has succeeded and cannot
  // change its outcome.
  remove_backup(sys, progress);
  return InstallOutcome::installed(*running);
}

// Folders and the checks that refuse a run before it changes anything.
Status prepare(System& sys, const InstallSettings& settings) {
  if (auto dirs = create_directories(sys); !dirs) return dirs;
  if (auto allowed = ad_hoc_guard(sys, settings.support_mode); !allowed) return allowed;
  return check_support_banner_available(settings.support_mode);
}

}  // namespace

InstallOutcome run_install(System& sys, const InstallSettings& settings, ProgressSink& progress) {
  auto elevation = in_stage(progress, InstallStage::Elevation, [&] { return ensure_elevated(sys, progress); });
  if (!elevation) return failed(elevation.error());
  if (*elevation == Elevation::HandedOver) return InstallOutcome::handed_over();

  if (auto prepared = in_stage(progress, InstallStage::Preparation, [&] { return prepare(sys, settings); });
      !prepared)
    return failed(prepared.error());

  (void)in_stage(progress, InstallStage::Cleanup, [&]() -> Status {
    cleanup_leftovers(sys, where::kInstallDir);
    return {};
  });

  auto download = in_stage(progress, InstallStage::Download, [&]() -> Result<StagedBuild> {
    auto staged = download_agent(sys, settings.server_url);
    if (staged) progress.line("Downloaded agent to " + staged->path + "\n");
    return staged;
  });
  if (!download) return failed(download.error());
  StagedFile staged(sys, download->path);

  // The old enrollment goes only once a verified build is at hand: a 404 or a checksum
  // mismatch must leave the installed agent able to run (its recovery actions restart the
  // worker the sweep ended) with the configuration it was enrolled with.
  if (auto prepared = in_stage(progress, InstallStage::Configuration, [&] { return prepare_agent_config(sys); });
      !prepared)
    return failed(prepared.error());

  return replace_and_start(sys, settings, progress, *download);
}

}  // namespace varo
