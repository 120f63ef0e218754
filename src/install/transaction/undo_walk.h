// The one undo of the journal, and its one commit. A run that fails, the next run that finds a
// cut-off run's journal (or the journal of a run whose own undo could not finish) and an
// uninstall that fails before its point of no return all walk the journal backwards through
// the same step undos, each working from what its entry carries and taking the machine as it
// finds it. The walk's mode decides only what a run may do beyond the journal: fetch the
// server's previous build and report "rolled back".
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "install/install_outcome.h"
#include "install/progress.h"
#include "install/transaction/journal.h"
#include "platform/ports.h"
#include "startup/build_metadata.h"

namespace varo {

enum class WalkMode {
  FailedRun,  // the run's own undo, right after the step that failed
  NextRun,    // a later run finishing what a cut-off run (or an unfinished undo) left
  Uninstall,  // an uninstall that failed before it deleted the service
};

// Where a failed run may look for a previous build when no backup of one is left: the server
// the run installs from, under the run's own rules for builds.
struct PreviousBuildSource {
  std::string_view server_url;
  SignedBuilds signed_builds;
};

struct WalkResult {
  // The first step that could not be undone. The steps before it kept what it needed, and the
  // journal must stay for the next run.
  std::optional<Error> failure;
  bool build_brought_back = false;  // a previous build is at the target again
  bool started = false;             // the service was started again
  bool nothing_to_restore = false;  // a rollback found neither a backup nor a previous build
};

// Undoes `entries`, last first. No file is touched before the service's stop is confirmed (the
// walk fails at once otherwise). `previous` is given only to a failed run whose new build ran:
// it may then bring the server's previous build where no backup is left, and starts the build
// it brought back even where the service was not running before.
WalkResult undo_journal(System& sys, ProgressSink& progress, WalkMode mode, const std::vector<JournalEntry>& entries,
                        const PreviousBuildSource* previous = nullptr);

// Everything after the commit point, from the journal alone: the recovery actions given back,
// the set-aside configuration and the backup dropped where what replaced them is there.
void commit_journal(System& sys, ProgressSink& progress, const std::vector<JournalEntry>& entries);

// How a run that failed with `cause` ends, once `journal`'s steps are undone:
// - once its new build ran (its enrollment or its start) on a device with an agent service:
//   the rollback stage, ending RolledBack "{cause}; rolled back to previous build", or Failed
//   "{cause}; rollback also failed: {error}" or "{cause}; no previous build available to roll
//   back to";
// - before that: Failed with `cause` as it stands, and "The previous agent build runs again."
//   where the undo started it.
// An undo that could not finish leaves the journal for the next run.
InstallOutcome undo_failed_run(System& sys, ProgressSink& progress, const Error& cause, Journal& journal,
                               const PreviousBuildSource& previous);

}  // namespace varo
