/*
 * Finishes the journal a cut-off run left behind before the current run does anything else. It
 * reads the journal. If the journal reached Committed, it completes the run through
 * commit_journal; otherwise it undoes the run through undo_journal in next-run mode. Once the
 * journal is finished, it deletes it. An unreadable journal is renamed aside and nothing is done
 * from it. A failed undo returns an error with kCutOffRunNotFinished and leaves the journal where
 * it is.
 */
#include "install/transaction/interrupted_run.h"

#include <optional>

#include "core/locations.h"
#include "install/transaction/undo_walk.h"
#include "install/download/staged_download.h"
#include "startup/log.h"

namespace varo {

namespace {

bool exists(System& sys, std::string_view path) { return !path.empty() && sys.files.metadata(path).has_value(); }

// "installer.journal" -> "installer.journal.unreadable-{stem}": kept for support, never read
// again by a run.
std::string aside_name(System& sys, std::string_view path) {
  return std::string(path) + ".unreadable-" + temp_file_stem(sys);
}

}  // namespace

Status finish_interrupted_run(System& sys, ProgressSink& progress, std::string_view journal_path) {
  // Only a journal administrators own is acted on: one anyone else could have written would
  // steer this run's renames and deletes.
  auto text = sys.files.read_private_file(journal_path);
  // Neither readable text nor any file means there was no cut-off run, so this succeeds having
  // done nothing. A file that exists but failed the private read goes on as an unreadable journal,
  // carrying the read's error.
  if (!text && !exists(sys, journal_path)) return {};
  const std::string path(journal_path);
  progress.line("Found the journal of an installer run that was cut off (" + path + "); finishing it first.\n");
  auto read = text ? parse_journal(*text) : Result<JournalRead>(std::unexpected(text.error()));
  if (!read) {
    const std::string aside = aside_name(sys, path);
    // If the rename fails, the journal keeps its own name and both messages report that name
    // instead of the aside.
    const bool kept = sys.files.rename_replace(path, aside).has_value();
    log::warn("the installer's journal cannot be read; nothing was done from it",
              {log::Field::error("error", read.error()), log::Field::path("path", kept ? aside : path)});
    progress.line("The journal cannot be read (" + read.error().one_line() + "); kept it as " +
                  (kept ? aside : path) + " for support and changed nothing from it.\n");
    // Success even here: the caller goes on with its own work, since nothing was done from the
    // journal.
    return {};
  }
  // journal_has searches every entry, so a Committed entry anywhere decides for completing rather
  // than undoing.
  if (journal_has(read->entries, JournalStep::Committed)) {
    commit_journal(sys, progress, read->entries);
    progress.line("The cut-off run's new build had passed its startup check; completed it.\n");
  } else if (WalkResult undone = undo_journal(sys, progress, WalkMode::NextRun, read->entries); undone.failure) {
    progress.line("Could not undo the cut-off run's changes (" + undone.failure->one_line() +
                  "); its journal stays for the next run.\n");
    // Returns before the delete below, so the journal stays on disk.
    return fail(std::move(*undone.failure).context(kCutOffRunNotFinished));
  } else {
    progress.line("Undid the cut-off run's changes.\n");
  }
  // Only logged: the commit or undo has already been carried out, so the run still succeeds.
  if (auto removed = sys.files.delete_file(path); !removed)
    log::warn("could not remove the finished journal " + path + " (non-fatal)",
              {log::Field::error("error", removed.error())});
  return {};
}

}  // namespace varo
