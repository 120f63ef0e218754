// The two steps that replace the agent binary, each with its do, its undo and its commit: the
// backup (BinaryBackedUp) and the placement (BuildPlaced): the staged build renamed over the
// target through the handle that verified it, the copy with retries as the fallback, and the
// check that what a copy put in place is the build that was verified.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "install/download/staged_build.h"
#include "install/transaction/journal.h"
#include "install/progress.h"
#include "install/transaction/step_records.h"
#include "platform/ports.h"

namespace varo {

// Keeps the installed build under the backup name without taking its name away: a hard link,
// or a copy where links are not offered. An earlier backup is replaced. Never fails: a backup
// that cannot be made is logged and said in `failure`, and the caller stops before replacing
// the installed build (a later failure would leave the device without an agent).
BinaryBackup backup_existing_binary(System& sys, ProgressSink& progress, std::string_view target,
                                    std::string_view backup);
// Whether a placement has written its diagnostics block: one per placement, on the first failed
// attempt, whether of the rename or of the copy.
struct PlacementDiagnostics {
  bool written = false;
};
// Copies over the destination up to `attempts` times, waiting `delay` after every failure
// (the last too). The first failure also appends a diagnostics block to the installer log,
// unless `diagnostics` says the placement has written one.
Status copy_with_retries(System& sys, ProgressSink& progress, std::string_view source,
                         std::string_view destination, uint32_t attempts,
                         std::chrono::milliseconds delay, PlacementDiagnostics* diagnostics = nullptr);
// The same loop renaming the staged file, through its open handle, over the destination.
Status move_with_retries(System& sys, ProgressSink& progress, WritableFile& staged, std::string_view source,
                         std::string_view destination, uint32_t attempts,
                         std::chrono::milliseconds delay, PlacementDiagnostics* diagnostics = nullptr);
// The staged build renamed over the target with retries; when that gives up, the handle is
// closed and the file copied with retries (a linked backup first becomes a copy of its own, so
// that the copy cannot write through it). The combined error if both give up. The target names
// a complete build throughout, old or new. A placement by copy must be verified by the caller.
Result<BinaryPlacement> place_agent_binary(System& sys, ProgressSink& progress, StagedBuild& staged,
                                           std::string_view target, BinaryBackup& backup);
// The placement stage: the installed build kept as the backup, then the staged build placed at
// the target and, when it was copied, read back against its digest; each step journaled before
// its change, with what its undo needs (the backup's path and whether it is a link, the placed
// build's digest, how it was placed). A backup that cannot be made stops the update before the
// placement: a later failure would leave the device without an agent. Whatever fails is the
// undo's to take back, from the journal.
Status place_new_build(System& sys, ProgressSink& progress, StagedBuild& staged, Journal& journal);
// Reads the placed file back and compares its SHA-256 with the digest of the verified
// download, so that nothing swapped in between the check and the run gets executed.
Status verify_placed_binary(System& sys, std::string_view target, std::string_view expected_sha256);

// A delay as the log messages show it: "2s", "500ms", "1.5s".
std::string delay_text(std::chrono::milliseconds delay);

}  // namespace varo
