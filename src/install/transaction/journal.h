// install/transaction: every change a run makes to the machine is journaled before it is made,
// and undone from what its journal entry says.
//
// The run's journal: every step that changes the machine is written down, on disk in the
// administrators-only data folder, before its change can be seen. A run that is cut off (killed,
// a power cut, a restart) leaves the journal behind, and the next run finishes it before it
// does anything of its own: it undoes what the cut-off run did, or completes it when only the
// last steps remained. A run that ends on its own removes the journal.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "platform/ports.h"

namespace varo {

// In the order a run takes them. Each is recorded before its change is made, so the undo of a
// step finds its change made or not, and takes either.
enum class JournalStep {
  RecoveryActionsCleared,  // the service manager no longer restarts the service on its own
  ServiceStopped,          // the service ran and was stopped for the update
  BinaryBackedUp,          // the installed build kept as varo-agent.exe.old
  BuildPlaced,             // the new build at varo-agent.exe (detail: its SHA-256)
  ConfigSetAside,          // agent.toml moved to agent.toml.old for a fresh enrollment
  Enrolling,               // the new build's enrollment writes agent.toml
  ServiceRegistered,       // the service created or pointed at the new build (detail: "created")
  ServiceStarted,          // the new build started as the service
  Committed,               // the new build passed its startup check: nothing is undone from here
};

struct JournalEntry {
  JournalStep step;
  std::string detail;

  friend bool operator==(const JournalEntry&, const JournalEntry&) = default;
};

// The journal's text: a first line naming the format, then one line per entry, "step" or
// "step detail".
std::string journal_text(const std::vector<JournalEntry>& entries);
// The entries of a journal's text; an error for anything this program did not write.
Result<std::vector<JournalEntry>> parse_journal(std::string_view text);
std::string_view journal_step_name(JournalStep step);

// Writes `bytes` to `path` so that a reader finds the old content or the new, never a part of
// it, also after a power cut: a temporary file beside it, written, flushed to the disk, then
// renamed over `path`.
Status write_atomically(System& sys, std::string_view path, std::string_view bytes);

class Journal {
 public:
  explicit Journal(System& sys, std::string path);
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // Adds the entry and puts the journal on disk. A journal that cannot be written stops the run
  // before the step: a change nothing records could not be finished after a cut.
  Status record(JournalStep step, std::string detail = {});
  bool has(JournalStep step) const;
  const JournalEntry* find(JournalStep step) const;
  const std::vector<JournalEntry>& entries() const { return entries_; }
  // The run has ended on its own (done, failed and undone, or nothing changed): nothing is
  // left for a next run to finish. A failed removal is logged; the next run then finds a
  // finished journal, whose undo finds nothing left to do.
  void close();
  // The run ends with an undo that could not finish (a failed build that would not stop, a file
  // that would not go back): the journal stays, so that the next run finishes the undo before
  // its own work instead of sweeping the backup away as a stray file. `close()` keeps it then.
  void leave_for_next_run() { left_ = on_disk_; }

 private:
  System& sys_;
  std::string path_;
  std::vector<JournalEntry> entries_;
  bool on_disk_ = false;
  bool left_ = false;
};

}  // namespace varo
