// What a run that was cut off left half done, finished by the next run before its own work.
#pragma once

#include <string_view>
#include <vector>

#include "core/error.h"
#include "install/progress.h"
#include "install/transaction/journal.h"
#include "platform/ports.h"

namespace varo {

// The context of the error a run ends with when a cut-off run's journal could not be finished.
inline constexpr const char* kCutOffRunNotFinished = "a cut-off installer run could not be finished";

// Reads the journal at `journal_path`, if there is one, and finishes it: a run that committed
// (its new build passed the startup check) is completed; any other is undone, last step first,
// each undo working from what its entry says and taking the machine as it finds it (a change
// that was never made, a file that has vanished). A journal that cannot be read is kept aside for
// support under another name and nothing is done from it. Says what it did on the progress
// lines (which reach installer.log). Runs under the machine lock.
// An error, with the journal left in place, when the cut-off run could not be finished: no file
// is touched while the service's stop is not confirmed, and a step that would not go back keeps
// everything the steps before it need. The caller then does none of its own work; the next run
// tries again.
Status finish_interrupted_run(System& sys, ProgressSink& progress, std::string_view journal_path);

}  // namespace varo
