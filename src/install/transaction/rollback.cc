#include "install/transaction/rollback.h"

#include <string>

#include "core/locations.h"
#include "core/text.h"
#include "core/url.h"
#include "install/service/agent_service.h"
#include "install/download/build_download.h"
#include "install/service/cleanup.h"
#include "install/download/http_errors.h"
#include "install/transaction/placement.h"
#include "install/download/portal.h"
#include "install/service/service_control.h"
#include "install/waits.h"
#include "startup/log.h"

namespace varo {

Result<std::optional<StagedBuild>> download_previous_build(System& sys, ProgressSink& progress,
                                                           std::string_view server_url,
                                                           const SignedBuilds& signed_builds) {
  const std::string build_url = previous_build_url(server_url);
  const std::string checksum_url = previous_version_json_url(server_url);
  const std::string url = display_url(build_url), shown_checksum_url = display_url(checksum_url);
  // The previous build is about to run as a service, so it passes the new build's checks: a
  // published digest must match, and over plain HTTP only a published digest proves it is the
  // server's build at all. Every check it fails only means there is none to roll back to.
  BuildSource source{build_url, checksum_url, "varo-agent-previous-",
                     [](uint16_t status) { return status >= 200 && status <= 299; },
                     "The previous build from " + url, std::nullopt};
  if (signed_builds.required) {
    source.published = fetch_published_build(sys, checksum_url);
    auto checked = check_build_metadata(sys, signed_builds, *source.published, shown_checksum_url, kRolePrevious,
                                        std::nullopt);
    if (!checked) {
      progress.line(checked.error().one_line() + "; not using the previous build.\n");
      return std::optional<StagedBuild>();
    }
  }
  auto download = download_build(sys, source);
  if (!download) return fail(std::move(download.error()));
  BuildDownload& got = *download;
  using Verdict = BuildDownload::Verdict;
  switch (got.verdict) {
    case Verdict::NoAnswer:
      // An unreachable server only means there is no previous build to be had.
      if (got.no_answer->stage != HttpFailure::Stage::Send) return fail(http_failure_in_context(*got.no_answer, url));
      progress.line("Could not reach " + url + " for rollback: " + http_failure_error(*got.no_answer).one_line() + "\n");
      return std::optional<StagedBuild>();
    case Verdict::Refused:
      progress.line("No previous build at " + url + " (HTTP " + http_status_text(got.status) +
                    "); cannot roll back further.\n");
      return std::optional<StagedBuild>();
    case Verdict::TooSmall:
      progress.line("Previous build at " + url + " looks too small (" + std::to_string(got.size) +
                    " bytes); skipping.\n");
      return std::optional<StagedBuild>();
    case Verdict::DigestMismatch:
      progress.line("Previous build at " + url + " does not match the SHA-256 published at " + shown_checksum_url +
                    " (expected " + *got.published.sha256 + ", got " + got.sha256 + "); not using it.\n");
      return std::optional<StagedBuild>();
    case Verdict::Unverifiable:
      progress.line("Previous build at " + url + " came over plain HTTP and " + shown_checksum_url +
                    " publishes no SHA-256 for it; not using it.\n");
      return std::optional<StagedBuild>();
    case Verdict::SignerRefused:
    case Verdict::Staged:
      break;
  }
  if (got.trust == BuildTrust::DigestMatch)
    progress.line("Verified SHA-256 of previous build against " + shown_checksum_url + ": " + got.sha256 + "\n");
  if (got.verdict == Verdict::SignerRefused) {
    progress.line(got.signer_refusal->one_line() + "; not using it.\n");
    return std::optional<StagedBuild>();
  }
  if (got.signer)
    progress.line("Verified Authenticode signature of previous build: signed by " + *got.signer +
                  ", the installer's own signer\n");
  progress.line("Downloaded previous build from " + url + "\n");
  return std::optional<StagedBuild>(std::move(*got.staged));
}

Status restore_previous_build(System& sys, ProgressSink& progress, std::string_view target,
                              std::string_view backup, bool placed_at_target) {
  const std::string dir = parent_directory(target);
  if (dir.empty()) return fail("target path " + std::string(target) + " has no parent directory");
  const std::string parked = join_path(dir, where::kAgentParkedImage);
  (void)sys.files.delete_file(parked);

  // The failed build may be gone already: an antivirus that quarantines it when the service
  // starts it is a common reason a build does not start. Only the backup is needed from here.
  if (placed_at_target && sys.files.metadata(target)) {
    if (auto moved = sys.files.rename_replace(target, parked); !moved) {
      if (sys.files.metadata(target))
        return fail(moved.error().context("moving failed binary to " + parked));
    } else {
      progress.line("Moved failed binary to " + parked + "\n");
    }
  }
  if (auto restored = sys.files.rename_replace(backup, target); !restored)
    return fail(restored.error().context("restoring previous binary to " + std::string(target)));
  progress.line("Restored previous build to " + std::string(target) + "\n");

  if (auto started = start_service(sys, where::kServiceName); !started)
    return fail(started.error().context("starting previous build"));
  progress.line("Started previous build of the service.\n");

  // A previous build that does not come up either is reported, not failed: the machine is as
  // close to its old state as the installer can bring it.
  auto running = wait_for_service_running(sys, where::kServiceName);
  if (!running)
    progress.line("Warning: previous build did not come back up either: " + running.error().one_line() + "\n");
  else if (*running)
    progress.line("Previous build is running as PID " + std::to_string(**running) + ".\n");
  else
    progress.line("Previous build is RUNNING.\n");
  progress.line("Rolled back to previous build; please send agent.log to support.\n");
  return {};
}

InstallOutcome rollback_also_failed(std::string_view message, const Error& error) {
  return InstallOutcome::failed(Error(std::string(message) + "; rollback also failed: " + error.one_line()));
}

InstallOutcome rolled_back_to_previous_build(std::string_view message) {
  return InstallOutcome::rolled_back(std::string(message) + "; rolled back to previous build");
}

Status stop_failed_build(System& sys, ProgressSink& progress) {
  // Waited for silently until the service is gone or stopped; only a failed state query ends
  // the rollback.
  auto stopped = stop_agent_quietly(sys, waits::kServiceStopForRollback);
  if (!stopped) return fail(std::move(stopped.error()));
  kill_leftover_processes(sys, progress, *stopped ? ServiceWorker::Gone : ServiceWorker::Unknown);
  return {};
}

InstallOutcome bring_previous_build_back(System& sys, ProgressSink& progress, std::string_view message,
                                         std::string_view server_url, const BinaryBackup& backup,
                                         const std::optional<BinaryPlacement>& placement,
                                         const SignedBuilds& signed_builds) {
  auto also_failed = [&](const Error& error) { return rollback_also_failed(message, error); };
  auto nothing_to_restore = [&] {
    return InstallOutcome::failed(Error(std::string(message) + "; no previous build available to roll back to"));
  };

  // Without a kept backup the server's previous build becomes one, at the backup's place.
  std::string restore_from = backup.kept_at.value_or(where::kAgentBackup);
  if (!backup.kept()) {
    auto staged = download_previous_build(sys, progress, server_url, signed_builds);
    if (!staged) {
      log::warn("failed to download previous build for rollback", {log::Field::error("error", staged.error())});
      return nothing_to_restore();
    }
    if (!*staged) {
      progress.line("No previous build available on the server to roll back to.\n");
      return nothing_to_restore();
    }
    // Renamed into the backup's place through the handle it was checked through: what goes
    // back into service is the build that was checked, without reading it again.
    StagedBuild& previous = **staged;
    Status placed = previous.file ? previous.file->rename_over(restore_from)
                                  : Status(fail("the staged previous build is no longer open"));
    previous.drop(sys);
    if (!placed) return also_failed(placed.error().context("staging downloaded previous build as backup"));
  }

  if (auto restored = restore_previous_build(sys, progress, backup.target, restore_from, placement.has_value());
      !restored)
    return also_failed(restored.error());
  return rolled_back_to_previous_build(message);
}

InstallOutcome rollback_to_previous_build(System& sys, ProgressSink& progress, std::string_view message,
                                          std::string_view server_url, const BinaryBackup& backup,
                                          const std::optional<BinaryPlacement>& placement,
                                          const SignedBuilds& signed_builds) {
  if (auto stopped = stop_failed_build(sys, progress); !stopped)
    return rollback_also_failed(message, stopped.error());
  return bring_previous_build_back(sys, progress, message, server_url, backup, placement, signed_builds);
}

}  // namespace varo
