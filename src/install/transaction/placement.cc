#include "install/transaction/placement.h"

#include <functional>
#include <optional>

#include "core/locations.h"
#include "core/text.h"
#include "install/download/build_trust.h"
#include "install/transaction/diagnostics.h"
#include "install/download/file_digest.h"
#include "install/transaction/rollback.h"
#include "install/transaction/walk_context.h"
#include "install/waits.h"
#include "startup/log.h"

namespace varo {

namespace {

struct RetryTexts {
  std::string event;    // the WARN message
  std::string context;  // context of the kept error
  // The diagnostics block of a failed attempt.
  std::function<std::string(const Error&)> diagnose;
};

// The shared loop of both placements: run `operation`, report success through `on_success`,
// otherwise log, optionally diagnose, keep the error, and wait. The wait follows the last
// attempt too, so the policy's worst case (attempts x delay) holds whatever the outcome.
Status retry(System& sys, uint32_t attempts,
             std::chrono::milliseconds delay, const RetryTexts& texts,
             const std::function<Status()>& operation,
             const std::function<void(uint32_t)>& on_success, PlacementDiagnostics* diagnostics) {
  PlacementDiagnostics own;
  if (!diagnostics) diagnostics = &own;
  std::optional<Error> last;
  for (uint32_t attempt = 1; attempt <= attempts; ++attempt) {
    Status result = operation();
    if (result) {
      on_success(attempt);
      return {};
    }
    log::warn(texts.event, {log::Field::number("attempt", attempt),
                            log::Field::number("attempts", attempts),
                            log::Field::error("error", result.error())});
    if (!diagnostics->written) {
      diagnostics->written = true;
      append_diagnostics_to_log(sys, texts.diagnose(result.error()));
    }
    last = std::move(result.error()).context(texts.context);
    sys.clock.sleep(delay);
  }
  if (!last) return fail(texts.context + ": no attempt was made");
  return fail(std::move(*last));
}

}  // namespace

std::string delay_text(std::chrono::milliseconds delay) {
  auto ms = delay.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  if (ms < 1000) return std::to_string(ms) + "ms";
  std::string fraction = std::to_string(1000 + ms % 1000).substr(1);
  while (fraction.back() == '0') fraction.pop_back();
  return std::to_string(ms / 1000) + "." + fraction + "s";
}

BinaryBackup backup_existing_binary(System& sys, ProgressSink& progress, std::string_view target,
                                    std::string_view backup) {
  BinaryBackup done{std::string(target), std::nullopt, false, {}};
  if (!sys.files.metadata(target)) return done;
  if (sys.files.metadata(backup)) (void)sys.files.delete_file(backup);
  // A link costs nothing whatever the build's size and leaves the target untouched; a copy
  // serves where the volume offers no links.
  Status kept = sys.files.hard_link(target, backup);
  done.linked = kept.has_value();
  if (!kept) kept = sys.files.copy_file(target, backup);
  if (!kept) {
    log::warn("backing up " + std::string(target) + " to " + std::string(backup) + " failed",
              {log::Field::error("error", kept.error())});
    done.failure = kept.error().one_line();
    return done;
  }
  progress.line("Backed up existing " + std::string(target) + " to " + std::string(backup) + "\n");
  done.kept_at = std::string(backup);
  return done;
}

Status copy_with_retries(System& sys, ProgressSink& progress, std::string_view source,
                         std::string_view destination, uint32_t attempts,
                         std::chrono::milliseconds delay, PlacementDiagnostics* diagnostics) {
  const std::string src(source), dst(destination);
  RetryTexts texts{"copy to " + dst + " failed; retrying after " + delay_text(delay), "copying " + src + " to " + dst,
                   [&](const Error& error) { return collect_copy_diagnostics(sys, dst, error); }};
  return retry(
      sys, attempts, delay, texts, [&] { return sys.files.copy_file(src, dst); },
      [&](uint32_t attempt) {
        progress.line("Copied to " + dst + " on attempt " + std::to_string(attempt) + "\n");
      },
      diagnostics);
}

Status move_with_retries(System& sys, ProgressSink& progress, WritableFile& staged, std::string_view source,
                         std::string_view destination, uint32_t attempts,
                         std::chrono::milliseconds delay, PlacementDiagnostics* diagnostics) {
  const std::string src(source), dst(destination);
  RetryTexts texts{"move to " + dst + " failed; retrying after " + delay_text(delay), "moving " + src + " to " + dst,
                   [&](const Error& error) { return collect_rename_diagnostics(sys, src, dst, error); }};
  return retry(
      sys, attempts, delay, texts, [&] { return staged.rename_over(dst); },
      [&](uint32_t attempt) {
        progress.line("Moved " + src + " to " + dst + " on attempt " + std::to_string(attempt) + "\n");
      },
      diagnostics);
}

namespace {

// Before the copy writes into the target in place, a backup that is a second name of the
// target becomes a file of its own: otherwise the copy would overwrite the old build under
// both names.
Status detach_backup(System& sys, BinaryBackup& backup) {
  if (!backup.kept() || !backup.linked) return {};
  const std::string& path = *backup.kept_at;
  if (auto removed = sys.files.delete_file(path); !removed)
    return fail(std::move(removed.error()).context("replacing the linked backup " + path));
  backup.linked = false;
  if (auto copied = sys.files.copy_file(backup.target, path); !copied) {
    backup.kept_at.reset();
    return fail(std::move(copied.error()).context("copying " + backup.target + " to " + path));
  }
  return {};
}

}  // namespace

Result<BinaryPlacement> place_agent_binary(System& sys, ProgressSink& progress, StagedBuild& staged,
                                           std::string_view target, BinaryBackup& backup) {
  BinaryPlacement done{BinaryPlacement::Method::Move, staged.path, std::string(target)};
  // A target locked for a few seconds is what support most needs to see: the first failed
  // attempt is diagnosed, the rename's as the copy's.
  PlacementDiagnostics diagnostics;
  Status moved = staged.file ? Status{} : Status(fail("the staged build is no longer open"));
  if (moved)
    moved = move_with_retries(sys, progress, *staged.file, staged.path, target, waits::kPlacementAttempts,
                              waits::kPlacementDelay, &diagnostics);
  if (moved) {
    // Flushed before the rename; a failure to close changes nothing on the disk.
    (void)staged.file->close();
    staged.file.reset();
    return done;
  }
  progress.line("Move-replace failed after retries; falling back to copy...\n");
  if (staged.file) (void)staged.file->close();
  staged.file.reset();
  done.method = BinaryPlacement::Method::Copy;
  Status copied = detach_backup(sys, backup);
  if (copied)
    copied = copy_with_retries(sys, progress, staged.path, target, waits::kPlacementAttempts,
                               waits::kPlacementDelay, &diagnostics);
  if (copied) return done;
  return fail("copy failed: " + copied.error().one_line() +
              "; move-replace also failed: " + moved.error().one_line());
}

Status verify_placed_binary(System& sys, std::string_view target, std::string_view expected_sha256) {
  auto digest = file_sha256(sys, target);
  if (!digest)
    return fail(std::move(digest.error()).context("reading back " + std::string(target)));
  const std::string& found = *digest;
  if (sha256_matches(expected_sha256, found)) return {};
  return fail("the file placed at " + std::string(target) +
              " is not the verified download (SHA-256 expected " + std::string(expected_sha256) +
              ", found " + found + "); refusing to run it");
}

// ---- the steps: do, undo, commit

namespace key = journal_key;

Status place_new_build(System& sys, ProgressSink& progress, StagedBuild& staged, Journal& journal) {
  if (sys.files.metadata(where::kAgentExe))
    if (auto recorded = journal.record(JournalStep::BinaryBackedUp, {{std::string(key::kTarget), where::kAgentExe},
                                                                     {std::string(key::kBackup), where::kAgentBackup}});
        !recorded)
      return recorded;
  BinaryBackup backup = backup_existing_binary(sys, progress, where::kAgentExe, where::kAgentBackup);
  if (!backup.failure.empty())
    return fail(std::string("could not back up ") + where::kAgentExe + " to " + where::kAgentBackup + ": " +
                backup.failure + "; the installed build was left in place");
  if (backup.kept()) journal.amend(JournalStep::BinaryBackedUp, key::kLinked, backup.linked ? "yes" : "no");
  if (auto recorded = journal.record(JournalStep::BuildPlaced, {{std::string(key::kTarget), where::kAgentExe},
                                                                {std::string(key::kSha256), staged.sha256}});
      !recorded)
    return recorded;
  auto placed = place_agent_binary(sys, progress, staged, where::kAgentExe, backup);
  // A linked backup the copy had to make a file of its own is one no longer.
  if (backup.kept() && !backup.linked) journal.amend(JournalStep::BinaryBackedUp, key::kLinked, "no");
  if (!placed) return fail(std::move(placed.error()));
  // The undo of a copy takes whatever the copy left at the target, verified or not.
  journal.amend(JournalStep::BuildPlaced, key::kMethod, placed->method == BinaryPlacement::Method::Copy ? "copy" : "move");
  // A copy read the staged file again by its name: what enrollment runs must be what was
  // verified, and the service would start whatever stays at the target at the next boot.
  if (placed->method == BinaryPlacement::Method::Copy)
    if (auto verified = verify_placed_binary(sys, where::kAgentExe, staged.sha256); !verified) return verified;
  progress.line(std::string("Installed agent to ") + where::kAgentExe + "\n");
  return {};
}

namespace {

// The backup goes back to the target's name; whatever the target holds is parked as
// varo-agent.exe.new for support to look at (the next run's sweep removes it). A backup that
// will not move leaves the target as it was found.
void put_build_back(WalkContext& walk, const std::string& backup, const std::string& target) {
  System& sys = walk.sys;
  const std::string parked = join_path(parent_directory(target), where::kAgentParkedImage);
  (void)sys.files.delete_file(parked);
  bool moved_aside = false;
  if (walk.exists(target)) {
    if (auto moved = sys.files.rename_replace(target, parked); !moved) {
      // An antivirus that quarantines the build as it starts is a common reason it failed:
      // a target gone meanwhile needs no parking.
      if (walk.exists(target)) {
        return walk.failed(moved.error().context("moving failed binary to " + parked));
      }
    } else {
      moved_aside = true;
    }
  }
  if (auto back = sys.files.rename_replace(backup, target); !back) {
    if (moved_aside) (void)sys.files.rename_replace(parked, target);
    return walk.failed(std::move(back.error()).context("putting " + backup + " back over " + target));
  }
  if (moved_aside) walk.progress.line("Moved failed binary to " + parked + "\n");
  walk.progress.line("Restored previous build to " + target + "\n");
  walk.result.build_brought_back = true;
}

}  // namespace

void undo_build_placed(WalkContext& walk, const JournalEntry& placed) {
  const std::string target(placed.value(key::kTarget));
  const JournalEntry* backed_up = walk.find(JournalStep::BinaryBackedUp);
  std::string backup(backed_up ? backed_up->value(key::kBackup) : std::string_view());
  if (walk.exists(backup)) {
    // Never replaced (the placement failed before it took the name), or already put back: one
    // build under both names.
    if (walk.exists(target) && same_build(walk.sys, target, backup)) return;
    put_build_back(walk, backup, target);
    return;
  }
  // No backup is left: a rollback may bring the server's previous build in its place.
  if (walk.previous) {
    if (backup.empty()) backup = where::kAgentBackup;
    auto fetched = fetch_previous_build_to(walk.sys, walk.progress, *walk.previous, backup);
    if (!fetched) return walk.failed(std::move(fetched.error()));
    if (*fetched) {
      put_build_back(walk, backup, target);
      return;
    }
    walk.result.nothing_to_restore = true;
  }
  // The device had a build and no backup of it is left: what the target holds is all there is.
  if (backed_up || !walk.exists(target)) return;
  // A first install: the build this run placed goes, as does whatever its copy left there
  // unverified; a file someone else put there stays.
  auto digest = file_sha256(walk.sys, target);
  const bool ours = (digest && sha256_matches(placed.value(key::kSha256), *digest)) || placed.says(key::kMethod, "copy");
  if (!ours) return;
  if (auto removed = walk.sys.files.delete_file(target); !removed)
    return walk.failed(std::move(removed.error()).context("removing the undone build " + target));
  walk.progress.line("Removed the undone build from " + target + "\n");
}

void undo_binary_backed_up(WalkContext& walk, const JournalEntry& backed_up) {
  const std::string target(backed_up.value(key::kTarget));
  const std::string backup(backed_up.value(key::kBackup));
  if (!walk.exists(backup)) return;
  auto drop = [&] {
    if (auto removed = walk.sys.files.delete_file(backup); !removed)
      log::warn("could not remove the unused backup " + backup + " (non-fatal)",
                {log::Field::error("error", removed.error())});
  };
  // The placement never began: the target never left, whatever the backup holds.
  if (!walk.has(JournalStep::BuildPlaced) && walk.exists(target)) return drop();
  if (!walk.exists(target)) {
    if (auto back = walk.sys.files.rename_replace(backup, target); !back)
      return walk.failed(std::move(back.error()).context("putting " + backup + " back at " + target));
    walk.progress.line("Restored previous build to " + target + "\n");
    walk.result.build_brought_back = true;
    return;
  }
  // Never the only copy: a target that holds another build (its placement could not be taken
  // back) keeps the backup beside it.
  if (!same_build(walk.sys, target, backup))
    return walk.failed(Error("kept " + backup + ": " + target + " holds another build"));
  drop();
}

void commit_binary_backed_up(System& sys, ProgressSink& progress, const JournalEntry& backed_up) {
  const std::string target(backed_up.value(key::kTarget));
  const std::string backup(backed_up.value(key::kBackup));
  if (backup.empty() || !sys.files.metadata(backup) || !sys.files.metadata(target)) return;
  if (auto removed = sys.files.delete_file(backup); !removed) {
    log::warn("could not remove backup " + backup + " (non-fatal)", {log::Field::error("error", removed.error())});
    return;
  }
  progress.line("Removed backup " + backup + "\n");
}

}  // namespace varo
