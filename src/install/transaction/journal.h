// install/transaction: every change a run makes to the machine is journaled before it is made,
// with what its undo needs, and one backward walk over the journal undoes it.
//
// The run's journal: every step that changes the machine is written down, on disk in the
// administrators-only data folder, before its change can be seen. A run that is cut off (killed,
// a power cut, a restart) leaves the journal behind, and the next run finishes it before it
// does anything of its own: it undoes what the cut-off run did, or completes it when only the
// last steps remained. A run that ends on its own removes the journal.
#pragma once

#include <functional>
#include <map>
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
  BuildPlaced,             // the new build at varo-agent.exe
  ConfigSetAside,          // agent.toml moved to agent.toml.old for a fresh enrollment
  Enrolling,               // the new build's enrollment writes agent.toml
  ServiceRegistered,       // the service created or pointed at the new build
  ServiceStarted,          // the new build started as the service
  Committed,               // the new build passed its startup check: nothing is undone from here
};

// The names of what an entry carries for its undo.
namespace journal_key {
inline constexpr std::string_view kTarget = "target";      // the agent binary's path
inline constexpr std::string_view kBackup = "backup";      // where the installed build is kept
inline constexpr std::string_view kLinked = "linked";      // "yes": the backup is a second name of the target
inline constexpr std::string_view kSha256 = "sha256";      // the placed build's digest
inline constexpr std::string_view kMethod = "method";      // "move" or "copy", once the placement is done
inline constexpr std::string_view kConfig = "config";      // agent.toml's path
inline constexpr std::string_view kAside = "aside";        // where agent.toml is set aside
inline constexpr std::string_view kMoved = "moved";        // "yes"/"no": whether there was one to set aside
inline constexpr std::string_view kState = "state";        // the service's state before the run
inline constexpr std::string_view kRecovery = "recovery";  // the recovery actions an undo gives back
inline constexpr std::string_view kCreated = "created";    // "yes": this run registered the service
}  // namespace journal_key

// The recovery actions a journal gives back: the product's fixed ones, or none.
inline constexpr std::string_view kFixedRecoveryActions = "fixed";

struct JournalEntry {
  JournalStep step;
  // What the step's undo needs, by the names of journal_key.
  std::map<std::string, std::string, std::less<>> data;

  // The value of `key`, empty when the entry does not carry it.
  std::string_view value(std::string_view key) const;
  bool says(std::string_view key, std::string_view expected) const { return value(key) == expected; }
  friend bool operator==(const JournalEntry&, const JournalEntry&) = default;
};

// A journal as read back: its entries and the format it was written in. Format 1 (one line per
// step, the placed build's digest its only data) is read with the fixed paths its runs used
// filled in, so that it is finished by the rules it was written for.
struct JournalRead {
  int format = 0;
  std::vector<JournalEntry> entries;
};

inline constexpr int kJournalFormat = 2;

// The journal's text: a first line naming the format, then one line per entry: the step's name,
// then "key=value" for each datum, all separated by tabs (no path holds a tab).
std::string journal_text(const std::vector<JournalEntry>& entries);
// The entries of a journal's text, format 1 or 2; an error for anything this program did not write.
Result<JournalRead> parse_journal(std::string_view text);
std::string_view journal_step_name(JournalStep step);
bool journal_has(const std::vector<JournalEntry>& entries, JournalStep step);
const JournalEntry* journal_find(const std::vector<JournalEntry>& entries, JournalStep step);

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
  Status record(JournalStep step, std::map<std::string, std::string, std::less<>> data = {});
  // Adds to the data of the last entry of `step` what its change turned out to be (how the
  // placement went, whether there was a configuration to set aside). A failure is logged: the
  // entry as first written still leads its undo, which then takes the machine as it finds it.
  void amend(JournalStep step, std::string_view key, std::string value);
  bool has(JournalStep step) const { return journal_has(entries_, step); }
  const JournalEntry* find(JournalStep step) const { return journal_find(entries_, step); }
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
