// What a run that was cut off left half done, finished by the next run before its own work.
#pragma once

#include <string_view>

#include "install/transaction/journal.h"
#include "install/progress.h"
#include "platform/ports.h"

namespace varo {

// Reads the journal at `journal_path`, if there is one, and finishes it: a run that committed
// (its new build passed the startup check) is completed; any other is undone, last step first,
// each undo taking the machine as it finds it (a change that was never made, a file that has
// vanished). A journal that cannot be read is kept aside for support under another name and
// nothing is done from it. Says what it did on the progress lines (which reach installer.log).
// Runs under the machine lock; never fails the run that calls it.
void finish_interrupted_run(System& sys, ProgressSink& progress, std::string_view journal_path);

// Undoes the entries, last first, tolerating what has vanished since. Used for a journal
// found on disk; the running service is stopped before any file is touched.
void undo_journal_entries(System& sys, ProgressSink& progress, const std::vector<JournalEntry>& entries);

}  // namespace varo
