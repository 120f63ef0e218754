#include "install/transaction/placement.h"

#include <functional>
#include <optional>

#include "install/download/build_trust.h"
#include "install/transaction/diagnostics.h"
#include "install/download/file_digest.h"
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

void discard_placed_binary(System& sys, const BinaryPlacement& placement) {
  (void)sys.files.delete_file(placement.target);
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

}  // namespace varo
