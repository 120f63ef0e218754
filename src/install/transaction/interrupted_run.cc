#include "install/transaction/interrupted_run.h"

#include <algorithm>

#include "core/locations.h"
#include "install/service/agent_service.h"
#include "install/download/build_trust.h"
#include "install/service/cleanup.h"
#include "install/download/file_digest.h"
#include "install/service/service_control.h"
#include "install/download/staged_download.h"
#include "install/waits.h"
#include "startup/log.h"

namespace varo {

namespace {

bool exists(System& sys, std::string_view path) { return sys.files.metadata(path).has_value(); }

bool has(const std::vector<JournalEntry>& entries, JournalStep step) {
  return std::any_of(entries.begin(), entries.end(), [step](const JournalEntry& e) { return e.step == step; });
}

void warn_undo(std::string_view what, const Error& error) {
  log::warn("could not undo a step of the cut-off run: " + std::string(what), {log::Field::error("error", error)});
}

// The service may be running the cut-off run's build (a boot started it): it stops before its
// file is replaced. A worker that does not stop in time is ended.
void stop_for_undo(System& sys, ProgressSink& progress) {
  auto state = query_service_state(sys, where::kServiceName);
  if (!state || service_stopped(*state)) return;
  auto stopped = stop_agent_quietly(sys, waits::kServiceStopForRollback);
  if (!stopped || !*stopped) kill_leftover_processes(sys, progress);
}

// The cut-off run's build leaves the target: the backup goes back over it, or, on a machine that
// had no agent, the file goes when it is the build that run placed (a file someone else put
// there is left alone).
void undo_placement(System& sys, ProgressSink& progress, const JournalEntry& placed, bool backed_up) {
  if (exists(sys, where::kAgentBackup)) {
    if (auto back = sys.files.rename_replace(where::kAgentBackup, where::kAgentExe); !back)
      return warn_undo("putting the backup back", back.error());
    progress.line(std::string("Restored previous build to ") + where::kAgentExe + "\n");
    return;
  }
  if (backed_up || !exists(sys, where::kAgentExe)) return;
  auto digest = file_sha256(sys, where::kAgentExe);
  if (!digest || !sha256_matches(placed.detail, *digest)) return;
  if (auto removed = sys.files.delete_file(where::kAgentExe); !removed)
    return warn_undo("removing the cut-off run's build", removed.error());
  progress.line(std::string("Removed the cut-off run's build from ") + where::kAgentExe + "\n");
}

// A backup that placement never used: with the installed build still at the target it is a
// second name of it; without one it is the only copy and goes back.
void undo_backup(System& sys) {
  if (!exists(sys, where::kAgentBackup)) return;
  if (exists(sys, where::kAgentExe)) {
    if (auto removed = sys.files.delete_file(where::kAgentBackup); !removed)
      warn_undo("removing the unused backup", removed.error());
    return;
  }
  if (auto back = sys.files.rename_replace(where::kAgentBackup, where::kAgentExe); !back)
    warn_undo("putting the backup back", back.error());
}

void undo_config(System& sys, ProgressSink& progress) {
  if (!exists(sys, where::kAgentTomlSetAside)) return;
  if (auto back = sys.files.rename_replace(where::kAgentTomlSetAside, where::kAgentToml); !back)
    return warn_undo("putting the configuration back", back.error());
  progress.line(std::string("Restored the configuration ") + where::kAgentToml + "\n");
}

// With no configuration set aside, whatever the enrollment wrote belongs to a build that is
// no longer there.
void undo_enrollment(System& sys, const std::vector<JournalEntry>& entries) {
  if (has(entries, JournalStep::ConfigSetAside) || has(entries, JournalStep::BinaryBackedUp)) return;
  if (exists(sys, where::kAgentToml))
    if (auto removed = sys.files.delete_file(where::kAgentToml); !removed)
      warn_undo("removing the cut-off run's configuration", removed.error());
}

void restart_service(System& sys, ProgressSink& progress) {
  // A boot may have started it already.
  if (auto state = query_service_state(sys, where::kServiceName); state && state->has_value() && !service_stopped(*state))
    return;
  start_agent_again(sys, progress, "could not undo a step of the cut-off run: starting the service again");
}

// Everything after the commit point: what a run does once its build has proved that it runs.
void complete(System& sys, ProgressSink& progress) {
  restore_recovery_actions(sys);
  if (exists(sys, where::kAgentToml) && exists(sys, where::kAgentTomlSetAside))
    (void)sys.files.delete_file(where::kAgentTomlSetAside);
  if (exists(sys, where::kAgentExe) && exists(sys, where::kAgentBackup))
    (void)sys.files.delete_file(where::kAgentBackup);
  progress.line("The cut-off run's new build had passed its startup check; completed it.\n");
}

// "installer.journal" -> "installer.journal.unreadable-{stem}": kept for support, never read
// again by a run.
std::string aside_name(System& sys, std::string_view path) {
  return std::string(path) + ".unreadable-" + temp_file_stem(sys);
}

}  // namespace

void undo_journal_entries(System& sys, ProgressSink& progress, const std::vector<JournalEntry>& entries) {
  bool stopped = false;
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    // Files are touched only once the service no longer runs from them. A run cut off before it
    // touched any (an uninstall before its deletion, an update before its placement) leaves a
    // service that only has to run again: it is not stopped for that.
    const bool service_only = it->step == JournalStep::RecoveryActionsCleared ||
                              it->step == JournalStep::ServiceStopped;
    if (!stopped && !service_only) {
      stop_for_undo(sys, progress);
      stopped = true;
    }
    switch (it->step) {
      case JournalStep::Committed:
      case JournalStep::ServiceStarted:
        break;
      case JournalStep::ServiceRegistered:
        // The service is never deleted: it stays, stopped, pointing at the target.
        break;
      case JournalStep::Enrolling:
        undo_enrollment(sys, entries);
        break;
      case JournalStep::ConfigSetAside:
        undo_config(sys, progress);
        break;
      case JournalStep::BuildPlaced:
        undo_placement(sys, progress, *it, has(entries, JournalStep::BinaryBackedUp));
        break;
      case JournalStep::BinaryBackedUp:
        undo_backup(sys);
        break;
      case JournalStep::ServiceStopped:
        restart_service(sys, progress);
        break;
      case JournalStep::RecoveryActionsCleared:
        restore_recovery_actions(sys);
        break;
    }
  }
}

void finish_interrupted_run(System& sys, ProgressSink& progress, std::string_view journal_path) {
  // Only a journal administrators own is acted on: one anyone else could have written would
  // steer this run's renames and deletes.
  auto text = sys.files.read_private_file(journal_path);
  if (!text && !exists(sys, journal_path)) return;
  const std::string path(journal_path);
  progress.line("Found the journal of an installer run that was cut off (" + path + "); finishing it first.\n");
  auto entries = text ? parse_journal(*text) : Result<std::vector<JournalEntry>>(std::unexpected(text.error()));
  if (!entries) {
    const std::string aside = aside_name(sys, path);
    const bool kept = sys.files.rename_replace(path, aside).has_value();
    log::warn("the installer's journal cannot be read; nothing was done from it",
              {log::Field::error("error", entries.error()), log::Field::path("path", kept ? aside : path)});
    progress.line("The journal cannot be read (" + entries.error().one_line() + "); kept it as " +
                  (kept ? aside : path) + " for support and changed nothing from it.\n");
    return;
  }
  if (has(*entries, JournalStep::Committed)) {
    complete(sys, progress);
  } else {
    undo_journal_entries(sys, progress, *entries);
    progress.line("Undid the cut-off run's changes.\n");
  }
  if (auto removed = sys.files.delete_file(path); !removed)
    log::warn("could not remove the finished journal " + path + " (non-fatal)",
              {log::Field::error("error", removed.error())});
}

}  // namespace varo
