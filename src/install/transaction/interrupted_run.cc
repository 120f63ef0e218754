#include "install/transaction/interrupted_run.h"

#include <optional>

#include "core/locations.h"
#include "install/download/build_trust.h"
#include "install/download/file_digest.h"
#include "install/download/staged_download.h"
#include "install/service/agent_service.h"
#include "install/service/cleanup.h"
#include "install/service/process_control.h"
#include "install/service/service_control.h"
#include "install/waits.h"
#include "startup/log.h"

namespace varo {

namespace {

namespace key = journal_key;

bool exists(System& sys, std::string_view path) { return !path.empty() && sys.files.metadata(path).has_value(); }

// Both names hold the same bytes: one build under two names, or a backup no placement replaced.
bool same_build(System& sys, std::string_view a, std::string_view b) {
  auto first = file_sha256(sys, a);
  auto second = file_sha256(sys, b);
  return first && second && *first == *second;
}

// Whether any step of the journal touched a file: the service then has to be confirmed stopped.
// A run cut off before it touched any (an uninstall before its deletion, an update before its
// placement) leaves a service that only has to run again.
bool touches_files(const std::vector<JournalEntry>& entries) {
  for (const JournalEntry& entry : entries)
    if (entry.step != JournalStep::RecoveryActionsCleared && entry.step != JournalStep::ServiceStopped) return true;
  return false;
}

// Confirmed means the service is gone or STOPPED and no process of the agent's images runs: a
// worker that survived its service, or a build the backup would be renamed over, would keep
// its file or run from it. A stop that cannot be confirmed (a failed query, a process that will
// not end) is an error, and no file is touched.
Status confirm_stopped(System& sys, ProgressSink& progress) {
  auto state = query_service_state(sys, where::kServiceName);
  if (!state) return fail(std::move(state.error()).context("querying the agent service"));
  if (!service_stopped(*state)) {
    auto stopped = stop_agent_quietly(sys, waits::kServiceStopForRollback);
    if (!stopped) return fail(std::move(stopped.error()).context("stopping the agent service"));
    kill_leftover_processes(sys, progress, *stopped ? ServiceWorker::Gone : ServiceWorker::Unknown);
    state = query_service_state(sys, where::kServiceName);
    if (!state) return fail(std::move(state.error()).context("querying the agent service"));
    if (!service_stopped(*state))
      return fail("the agent service did not stop (state " + **state + ")");
  }
  for (int attempt = 0;; ++attempt) {
    std::vector<uint32_t> running;
    for (const char* image : {where::kAgentImage, where::kAgentBackupImage, where::kAgentParkedImage}) {
      auto pids = find_processes_by_image(sys, image);
      if (!pids) return fail(std::move(pids.error()).context(std::string("looking for ") + image + " processes"));
      running.insert(running.end(), pids->begin(), pids->end());
    }
    if (running.empty()) return {};
    if (attempt > 0)
      return fail("an agent process still runs (PID " + std::to_string(running.front()) + ")");
    kill_leftover_processes(sys, progress, ServiceWorker::Gone);
  }
}

// One backward walk over a cut-off run's journal. Each step's undo works from its own entry;
// a step that fails keeps everything an earlier step would need, and is the walk's error.
class CutOffUndo {
 public:
  CutOffUndo(System& sys, ProgressSink& progress, const std::vector<JournalEntry>& entries)
      : sys_(sys), progress_(progress), entries_(entries) {}

  Status walk() {
    if (touches_files(entries_))
      if (auto stopped = confirm_stopped(sys_, progress_); !stopped) return stopped;
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) undo(*it);
    if (failure_) return fail(std::move(*failure_));
    return {};
  }

 private:
  void undo(const JournalEntry& entry) {
    switch (entry.step) {
      case JournalStep::Committed:
      case JournalStep::ServiceStarted:  // confirmed stopped before the walk
        break;
      case JournalStep::ServiceRegistered:
        // The service is never deleted: it stays, stopped, pointing at the target, with the
        // recovery actions the journal gives it.
        if (entry.says(key::kCreated, "yes")) give_recovery_actions(entry);
        break;
      case JournalStep::Enrolling:
        undo_enrollment();
        break;
      case JournalStep::ConfigSetAside:
        undo_config(entry);
        break;
      case JournalStep::BuildPlaced:
        undo_placement(entry);
        break;
      case JournalStep::BinaryBackedUp:
        undo_backup(entry);
        break;
      case JournalStep::ServiceStopped:
        // A target that may still hold the cut-off run's build is not started.
        if (!failure_) restart_service();
        break;
      case JournalStep::RecoveryActionsCleared:
        give_recovery_actions(entry);
        break;
    }
  }

  // The backup goes back over the cut-off run's build. On a machine that had no agent, the
  // file goes when it is the build that run placed (a file someone else put there is left alone).
  void undo_placement(const JournalEntry& placed) {
    const std::string_view target = placed.value(key::kTarget);
    const JournalEntry* backed_up = journal_find(entries_, JournalStep::BinaryBackedUp);
    const std::string_view backup = backed_up ? backed_up->value(key::kBackup) : std::string_view();
    if (exists(sys_, backup)) {
      // Never replaced, or already put back: one build under both names.
      if (exists(sys_, target) && same_build(sys_, target, backup)) return;
      if (auto back = sys_.files.rename_replace(backup, target); !back)
        return failed(std::move(back.error()).context("putting " + std::string(backup) + " back over " + std::string(target)));
      progress_.line("Restored previous build to " + std::string(target) + "\n");
      return;
    }
    // The machine had a build, and no backup of it is left: what the target holds is all
    // there is.
    if (backed_up || !exists(sys_, target)) return;
    auto digest = file_sha256(sys_, target);
    if (!digest || !sha256_matches(placed.value(key::kSha256), *digest)) return;
    if (auto removed = sys_.files.delete_file(target); !removed)
      return failed(std::move(removed.error()).context("removing the cut-off run's build " + std::string(target)));
    progress_.line("Removed the cut-off run's build from " + std::string(target) + "\n");
  }

  // A backup that is a second name (or a copy) of the build at the target is no longer needed;
  // without a build at the target it is the only copy and goes back; a target that holds
  // another build (its placement could not be taken back) keeps it.
  void undo_backup(const JournalEntry& backed_up) {
    const std::string_view target = backed_up.value(key::kTarget);
    const std::string_view backup = backed_up.value(key::kBackup);
    if (!exists(sys_, backup)) return;
    // Cut before the placement began: the target never left, whatever the backup holds.
    if (!journal_has(entries_, JournalStep::BuildPlaced) && exists(sys_, target)) return drop_backup(backup);
    if (!exists(sys_, target)) {
      if (auto back = sys_.files.rename_replace(backup, target); !back)
        failed(std::move(back.error()).context("putting " + std::string(backup) + " back at " + std::string(target)));
      return;
    }
    if (!same_build(sys_, target, backup)) {
      failed(Error("kept " + std::string(backup) + ": " + std::string(target) + " holds another build"));
      return;
    }
    drop_backup(backup);
  }

  void drop_backup(std::string_view backup) {
    if (auto removed = sys_.files.delete_file(backup); !removed)
      log::warn("could not remove the unused backup " + std::string(backup) + " (non-fatal)",
                {log::Field::error("error", removed.error())});
  }

  void undo_config(const JournalEntry& aside) {
    const std::string_view config = aside.value(key::kConfig);
    const std::string_view moved_to = aside.value(key::kAside);
    if (!exists(sys_, moved_to)) return;
    if (auto back = sys_.files.rename_replace(moved_to, config); !back)
      return failed(std::move(back.error()).context("putting the configuration " + std::string(moved_to) + " back"));
    progress_.line("Restored the configuration " + std::string(config) + "\n");
  }

  // What the enrollment wrote goes when there was no configuration before it: a first install's
  // agent.toml belongs to a build that is gone. (A journal that does not say whether there was
  // one keeps it, as the runs that wrote such journals did.)
  void undo_enrollment() {
    const JournalEntry* aside = journal_find(entries_, JournalStep::ConfigSetAside);
    const bool none_before = aside ? aside->says(key::kMoved, "no")
                                   : !journal_has(entries_, JournalStep::BinaryBackedUp);
    if (!none_before) return;
    const std::string config = aside && !aside->value(key::kConfig).empty() ? std::string(aside->value(key::kConfig))
                                                                            : std::string(where::kAgentToml);
    if (!exists(sys_, config)) return;
    if (auto removed = sys_.files.delete_file(config); !removed)
      return failed(std::move(removed.error()).context("removing the cut-off run's configuration " + config));
    progress_.line("Removed the configuration the cut-off run's enrollment wrote (" + config + ")\n");
  }

  void restart_service() {
    // A boot may have started it already.
    if (auto state = query_service_state(sys_, where::kServiceName);
        state && state->has_value() && !service_stopped(*state))
      return;
    start_agent_again(sys_, progress_, "could not undo a step of the cut-off run: starting the service again");
  }

  void give_recovery_actions(const JournalEntry& entry) {
    if (entry.says(key::kRecovery, kFixedRecoveryActions)) restore_recovery_actions(sys_);
  }

  void failed(Error error) {
    log::warn("could not undo a step of the cut-off run", {log::Field::error("error", error)});
    if (!failure_) failure_ = std::move(error);
  }

  System& sys_;
  ProgressSink& progress_;
  const std::vector<JournalEntry>& entries_;
  std::optional<Error> failure_;
};

// Everything after the commit point: what a run does once its build has proved that it runs.
void complete(System& sys, ProgressSink& progress, const std::vector<JournalEntry>& entries) {
  restore_recovery_actions(sys);
  if (const JournalEntry* aside = journal_find(entries, JournalStep::ConfigSetAside))
    if (exists(sys, aside->value(key::kConfig)) && exists(sys, aside->value(key::kAside)))
      (void)sys.files.delete_file(aside->value(key::kAside));
  if (const JournalEntry* backed_up = journal_find(entries, JournalStep::BinaryBackedUp))
    if (exists(sys, backed_up->value(key::kTarget)) && exists(sys, backed_up->value(key::kBackup)))
      (void)sys.files.delete_file(backed_up->value(key::kBackup));
  progress.line("The cut-off run's new build had passed its startup check; completed it.\n");
}

// "installer.journal" -> "installer.journal.unreadable-{stem}": kept for support, never read
// again by a run.
std::string aside_name(System& sys, std::string_view path) {
  return std::string(path) + ".unreadable-" + temp_file_stem(sys);
}

}  // namespace

Status undo_journal_entries(System& sys, ProgressSink& progress, const std::vector<JournalEntry>& entries) {
  return CutOffUndo(sys, progress, entries).walk();
}

Status finish_interrupted_run(System& sys, ProgressSink& progress, std::string_view journal_path) {
  // Only a journal administrators own is acted on: one anyone else could have written would
  // steer this run's renames and deletes.
  auto text = sys.files.read_private_file(journal_path);
  if (!text && !exists(sys, journal_path)) return {};
  const std::string path(journal_path);
  progress.line("Found the journal of an installer run that was cut off (" + path + "); finishing it first.\n");
  auto read = text ? parse_journal(*text) : Result<JournalRead>(std::unexpected(text.error()));
  if (!read) {
    const std::string aside = aside_name(sys, path);
    const bool kept = sys.files.rename_replace(path, aside).has_value();
    log::warn("the installer's journal cannot be read; nothing was done from it",
              {log::Field::error("error", read.error()), log::Field::path("path", kept ? aside : path)});
    progress.line("The journal cannot be read (" + read.error().one_line() + "); kept it as " +
                  (kept ? aside : path) + " for support and changed nothing from it.\n");
    return {};
  }
  if (journal_has(read->entries, JournalStep::Committed)) {
    complete(sys, progress, read->entries);
  } else if (auto undone = undo_journal_entries(sys, progress, read->entries); !undone) {
    progress.line("Could not undo the cut-off run's changes (" + undone.error().one_line() +
                  "); its journal stays for the next run.\n");
    return fail(std::move(undone.error()).context(kCutOffRunNotFinished));
  } else {
    progress.line("Undid the cut-off run's changes.\n");
  }
  if (auto removed = sys.files.delete_file(path); !removed)
    log::warn("could not remove the finished journal " + path + " (non-fatal)",
              {log::Field::error("error", removed.error())});
  return {};
}

}  // namespace varo
