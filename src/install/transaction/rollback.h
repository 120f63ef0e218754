// Putting the previous agent build back when the new one does not start: from the backup that
// the backup step kept, or else from the server's previous build. It undoes what the records
// of the backup and the placement say was done, and guesses nothing from the disk. The failed build is parked as
// varo-agent.exe.new, not deleted, so support can look at it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "install/download/download.h"
#include "install/install_outcome.h"
#include "install/progress.h"
#include "install/transaction/step_records.h"
#include "platform/ports.h"

namespace varo {

// `message` says why the new build is being rolled back; every result begins with it:
// RolledBack "{message}; rolled back to previous build", or Failed with
// "{message}; no previous build available to roll back to" or
// "{message}; rollback also failed: {error}".
// `placement` is absent when nothing was placed at the target.
InstallOutcome rollback_to_previous_build(System& sys, ProgressSink& progress, std::string_view message,
                                          std::string_view server_url, const BinaryBackup& backup,
                                          const std::optional<BinaryPlacement>& placement,
                                          const SignedBuilds& signed_builds = {});
// The previous build streamed into the staging folder, with the digest taken on the way;
// nullopt when the server has none that can be used (a line says why); an error when it could
// not be fetched or staged. Nothing is left in the staging folder unless it is returned. With
// `signed_builds` required, previous/version.json must carry the portal's signed metadata for
// the role "previous", unexpired; its version is not held to the installed one.
Result<std::optional<StagedBuild>> download_previous_build(System& sys, ProgressSink& progress,
                                                           std::string_view server_url,
                                                           const SignedBuilds& signed_builds = {});
// The rollback's two endings in their words: "{message}; rollback also failed: {error}" and
// "{message}; rolled back to previous build".
InstallOutcome rollback_also_failed(std::string_view message, const Error& error);
InstallOutcome rolled_back_to_previous_build(std::string_view message);
// The first half of the rollback: the failed service stopped, silently, and the agent processes
// that outlive it ended. Only a failed state query is an error: files are not touched then.
Status stop_failed_build(System& sys, ProgressSink& progress);
// The second half, once nothing runs the failed build: the backup, or else the server's previous
// build, put back at the target and started; the texts of rollback_to_previous_build.
InstallOutcome bring_previous_build_back(System& sys, ProgressSink& progress, std::string_view message,
                                         std::string_view server_url, const BinaryBackup& backup,
                                         const std::optional<BinaryPlacement>& placement,
                                         const SignedBuilds& signed_builds = {});
// Parks the failed build when `placed_at_target` (the placement put it there), renames the
// backup into place, starts the service and reports whether it came up; only the renames and
// the start can fail.
Status restore_previous_build(System& sys, ProgressSink& progress, std::string_view target,
                              std::string_view backup, bool placed_at_target);

}  // namespace varo
