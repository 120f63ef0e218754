// What a rollback may do beyond the journal: fetch the server's previous build when no backup
// of the installed one is left, and say how the rollback ended.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "install/download/staged_build.h"
#include "install/install_outcome.h"
#include "install/progress.h"
#include "install/transaction/undo_walk.h"
#include "platform/ports.h"

namespace varo {

// The server's previous build, where a rollback finds no backup left: downloaded under the run's
// own rules (below) and renamed into `path` through the handle it was checked through, so that
// what goes back into service is the build that was checked. Whether one is there now; false
// with a line saying why when the server has none that can be used (an unreachable server
// included); an error only when the checked build could not be put at `path`.
Result<bool> fetch_previous_build_to(System& sys, ProgressSink& progress, const PreviousBuildSource& source,
                                     std::string_view path);
// The previous build streamed into the staging folder, with the digest taken on the way;
// nullopt when the server has none that can be used (a line says why); an error when it could
// not be fetched or staged. Nothing is left in the staging folder unless it is returned. With
// `signed_builds` required, previous/version.json must carry the portal's signed metadata for
// the role "previous", unexpired; its version is not held to the installed one.
Result<std::optional<StagedBuild>> download_previous_build(System& sys, ProgressSink& progress,
                                                           std::string_view server_url,
                                                           const SignedBuilds& signed_builds = {});
// The rollback's endings in their words: "{message}; rollback also failed: {error}",
// "{message}; no previous build available to roll back to" and
// "{message}; rolled back to previous build".
InstallOutcome rollback_also_failed(std::string_view message, const Error& error);
InstallOutcome no_previous_build_to_roll_back_to(std::string_view message);
InstallOutcome rolled_back_to_previous_build(std::string_view message);

}  // namespace varo
