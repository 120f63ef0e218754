// What the steps' undos share while one walk runs: the journal they come from, the mode, and what
// the undos found on the way for the walk's end (whether the service is started again, whether
// the enrollment's configuration goes). Only the transaction's own files see it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "install/progress.h"
#include "install/transaction/journal.h"
#include "install/transaction/undo_walk.h"
#include "platform/ports.h"

namespace varo {

struct WalkContext {
  System& sys;
  ProgressSink& progress;
  WalkMode mode;
  const std::vector<JournalEntry>& entries;
  const PreviousBuildSource* previous;
  WalkResult result;
  // The service ran before the run: it runs again once everything is back.
  bool ran_before = false;
  // A configuration the run's enrollment wrote where there was none: it goes at the walk's end,
  // unless a previous build came back that runs with it.
  std::string written_config;

  const JournalEntry* find(JournalStep step) const { return journal_find(entries, step); }
  bool has(JournalStep step) const { return journal_has(entries, step); }
  bool exists(std::string_view path) const { return !path.empty() && sys.files.metadata(path).has_value(); }
  // The first failure is the walk's; the walk goes on, and every later undo keeps what this one
  // could not take back.
  void failed(Error error);
};

// Both names hold the same bytes: one build under two names, or a backup no placement replaced.
bool same_build(System& sys, std::string_view a, std::string_view b);

// Each step's undo, from its own entry; in the step's own file beside its do and its commit.
void undo_recovery_actions_cleared(WalkContext& walk, const JournalEntry& entry);
void undo_service_stopped(WalkContext& walk, const JournalEntry& entry);
void undo_service_registered(WalkContext& walk, const JournalEntry& entry);
void undo_binary_backed_up(WalkContext& walk, const JournalEntry& entry);
void undo_build_placed(WalkContext& walk, const JournalEntry& entry);
void undo_config_set_aside(WalkContext& walk, const JournalEntry& entry);
void undo_enrolling(WalkContext& walk, const JournalEntry& entry);
// ...and each step's commit, for a run past its commit point.
void commit_recovery_actions(System& sys);
void commit_binary_backed_up(System& sys, ProgressSink& progress, const JournalEntry& entry);
void commit_config_set_aside(System& sys, const JournalEntry& entry);

}  // namespace varo
