// The undo of an install run that fails before its commit point. The run's journal says which
// steps changed the machine; the undo walks it backwards and undoes exactly those, each as this
// run's records say it was done, taking the machine as it finds it (a build that vanished, a
// backup already moved back). A run that is cut off is finished from the same journal by the
// next run (interrupted_run.h), which has only the journal and the disk to go by.
#pragma once

#include <optional>
#include <string_view>

#include "core/error.h"
#include "core/locations.h"
#include "install/service/agent_service.h"
#include "install/install_outcome.h"
#include "install/transaction/journal.h"
#include "install/progress.h"
#include "install/transaction/step_records.h"
#include "platform/ports.h"
#include "startup/build_metadata.h"

namespace varo {

// What one run changed, as it changed it: the journal (on disk, for a run that is cut off) and
// the records of the steps, which say how each was done.
struct RunState {
  explicit RunState(System& sys) : journal(sys, where::kInstallerJournal) {}
  Journal journal;
  ServiceBefore before;
  BinaryBackup backup;
  std::optional<BinaryPlacement> placement;
  // Absent until the configuration step has done its work: a step that failed set nothing
  // aside, and its undo must not take the enrolled configuration for one the enrollment wrote.
  std::optional<ConfigSetAside> config;
  // What the rollback asks of the server's previous build's metadata.
  SignedBuilds signed_builds;
};

// How a run that failed with `cause` ends, once its journaled steps are undone:
// - where no service runs the agent (none existed and this run registered none): Failed with
//   `cause` as it stands; a build this run replaced is back at its name, the configuration back
//   as it was, and nothing claims a rollback (a previous build behind no service runs nowhere);
// - once the placement had begun: the rollback stage, ending RolledBack
//   "{cause}; rolled back to previous build", or Failed "{cause}; rollback also failed: {error}"
//   or "{cause}; no previous build available to roll back to";
// - before it (the service's stop): Failed with `cause`, the service running again if it ran.
// An undo that could not finish leaves the run's journal for the next run to finish.
InstallOutcome undo_run(System& sys, ProgressSink& progress, std::string_view server_url, const Error& cause,
                        RunState& run);

}  // namespace varo
